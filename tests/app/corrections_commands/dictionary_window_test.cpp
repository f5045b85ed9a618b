#include "app/corrections/dictionary_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../output_gui/file_size_limit.h"
#include "param_name.h"
#include "text_file.h"
#include "window_harness.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<app::CorrectionDictionary::Entry>;

std::string read(const fs::path& file) {
  return zt::test::read_text_file(file);
}

std::vector<std::string> keys_of(const Entries& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.first);
  return keys;
}

struct OrderCase {
  const char* name;
  std::vector<std::string> keys;  // in dictionary order
  std::vector<std::string> shown;
};

class DisplayOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DisplayOrderTest, SortsByCaseFoldingKeepingDictionaryOrderForTies) {
  Entries entries;
  for (const auto& key : GetParam().keys) entries.emplace_back(key, "v");
  EXPECT_EQ(keys_of(app::sorted_for_display(entries)), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayOrderTest,
    ::testing::Values(
        // Folded forms compared by code point: а (U+0430) < я (U+044F) < ё (U+0451).
        OrderCase{"cyrillic", {"Яблоко", "апельсин", "Ёж"}, {"апельсин", "Яблоко", "Ёж"}},
        OrderCase{"case_ties", {"word", "WORD", "Word"}, {"word", "WORD", "Word"}},
        OrderCase{"case_ties_after_others", {"Word", "word", "apple"}, {"apple", "Word", "word"}},
        // Full folding: ß folds to "ss", so it ties with "SS" and keeps its place.
        OrderCase{"full_folding",
                  {"straße", "STRASSE", "strasse", "strand"},
                  {"strand", "straße", "STRASSE", "strasse"}},
        OrderCase{"mixed_case_letters", {"b", "Z", "a"}, {"a", "b", "Z"}}),
    zt::test::NameOfCase());

TEST(CaseFolding, FoldsFullyAndLeavesInvalidTextAlone) {
  EXPECT_EQ(app::case_folded("ЁЖ Straße"), "ёж strasse");
  EXPECT_EQ(app::case_folded(""), "");
  EXPECT_EQ(app::case_folded("\xFF"), "\xFF");
}

class DictionaryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(harness_.data_dir);
    std::ofstream(dictionary_file(), std::ios::binary)
        << R"({"Яблоко": "яблоко", "апельсин": "Апельсин", "Ёж": "ёжик"})";
    harness_.open();
  }

  app::test::WindowInside& window() { return *harness_.inside; }
  fs::path dictionary_file() const { return harness_.data_dir / "dictionary.json"; }

  app::DictionaryWindow* open_dictionary() {
    const auto before = window().app.findChildren<app::DictionaryWindow*>();
    window().dictionary_button->click();
    for (auto* shown : window().app.findChildren<app::DictionaryWindow*>()) {
      if (!before.contains(shown)) return shown;
    }
    ADD_FAILURE() << "no dictionary window opened";
    return nullptr;
  }

  // The window's one list of pairs.
  static QListWidget* list(const app::DictionaryWindow& dictionary_window) {
    auto* only = dictionary_window.findChild<QListWidget*>(QStringLiteral("dictionaryList"));
    EXPECT_NE(only, nullptr);
    return only;
  }

  static QStringList rows(const app::DictionaryWindow& dictionary_window) {
    QStringList texts;
    for (int i = 0; i < list(dictionary_window)->count(); ++i) {
      texts << list(dictionary_window)->item(i)->text();
    }
    return texts;
  }

  static void delete_row(app::DictionaryWindow& dictionary_window, int row) {
    list(dictionary_window)->setCurrentRow(row);
    dictionary_window.delete_button()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  zt::test::WindowHarness harness_;
};

TEST_F(DictionaryWindowTest, ListsThePairsSortedInANonModalWindowOverTheMainOne) {
  app::DictionaryWindow* shown = open_dictionary();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->windowTitle(), QStringLiteral("Мой словарь"));
  // Its own size, unless the system's fonts make the contents need more.
  EXPECT_EQ(shown->size(), QSize(620, 420).expandedTo(shown->minimumSizeHint()));
  EXPECT_TRUE(shown->isVisible());
  EXPECT_FALSE(shown->isModal());
  EXPECT_TRUE(shown->isWindow());
  EXPECT_EQ(shown->parentWidget(), &window().app);
  EXPECT_EQ(list(*shown)->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(rows(*shown),
            (QStringList{QStringLiteral("апельсин  →  Апельсин"),
                         QStringLiteral("Яблоко  →  яблоко"), QStringLiteral("Ёж  →  ёжик")}));

  // A second window may be open beside the first; neither follows later changes.
  app::DictionaryWindow* second = open_dictionary();
  ASSERT_NE(second, nullptr);
  window().dictionary->store("аа", "бб");
  EXPECT_EQ(rows(*shown).size(), 3);
  EXPECT_TRUE(shown->isVisible());
  EXPECT_TRUE(second->isVisible());
}

TEST_F(DictionaryWindowTest, DeletingTheSelectedPairSavesUpdatesTheCaptionAndCloses) {
  window().finish_run({{0.0, 1.0, "Ёж и Яблоко"}}, 1.0);
  QPointer<app::DictionaryWindow> shown = open_dictionary();
  ASSERT_TRUE(shown);

  delete_row(*shown, 2);  // Ёж

  EXPECT_FALSE(shown);
  EXPECT_EQ(window().dictionary->entries(),
            (Entries{{"Яблоко", "яблоко"}, {"апельсин", "Апельсин"}}));
  EXPECT_EQ(read(dictionary_file()),
            "{\n  \"Яблоко\": \"яблоко\",\n  \"апельсин\": \"Апельсин\"\n}");
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 2"));
  // The transcript is not corrected backwards.
  EXPECT_EQ(window().preview->toPlainText(), QStringLiteral("Ёж и Яблоко"));
  EXPECT_TRUE(harness_.dialogs->shown.empty());
}

TEST_F(DictionaryWindowTest, DeletingTheLastPairLeavesAnEmptyObject) {
  for (int remaining = 3; remaining > 0; --remaining) {
    QPointer<app::DictionaryWindow> shown = open_dictionary();
    ASSERT_TRUE(shown);
    delete_row(*shown, 0);
    EXPECT_FALSE(shown);
  }
  EXPECT_EQ(read(dictionary_file()), "{}");
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 0"));
}

TEST_F(DictionaryWindowTest, WithoutASelectionNothingHappens) {
  QPointer<app::DictionaryWindow> shown = open_dictionary();
  ASSERT_TRUE(shown);
  const std::string file_before = read(dictionary_file());
  shown->delete_button()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->isVisible());
  EXPECT_EQ(window().dictionary->size(), 3u);
  EXPECT_EQ(read(dictionary_file()), file_before);
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 3"));
}

TEST_F(DictionaryWindowTest, AKeyAlreadyDeletedElsewhereLeavesTheWindowOpen) {
  QPointer<app::DictionaryWindow> first = open_dictionary();
  QPointer<app::DictionaryWindow> second = open_dictionary();
  ASSERT_TRUE(first && second);
  delete_row(*first, 0);
  const std::string file_before = read(dictionary_file());

  delete_row(*second, 0);  // the same key, gone by now

  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(rows(*second).size(), 3);
  EXPECT_EQ(window().dictionary->size(), 2u);
  EXPECT_EQ(read(dictionary_file()), file_before);
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 2"));
  EXPECT_TRUE(harness_.dialogs->shown.empty());
}

TEST_F(DictionaryWindowTest, AFailedSaveKeepsTheDeletionInMemoryAndTheWindowOpen) {
  ZT_REQUIRE_FILE_SIZE_LIMIT();
  QPointer<app::DictionaryWindow> shown = open_dictionary();
  ASSERT_TRUE(shown);
  const std::string file_before = read(dictionary_file());
  {
    const zt::test::FileSizeLimit disk_full(1);
    delete_row(*shown, 0);
  }

  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->isVisible());
  EXPECT_FALSE(window().dictionary->contains("апельсин"));
  EXPECT_EQ(window().dictionary->size(), 2u);
  EXPECT_EQ(read(dictionary_file()), file_before);
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 3"));
  const auto errors = harness_.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, QStringLiteral("ЗОЛТИВ-ТРАНСКРИБАТОР"));
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("dictionary.json")));
}

TEST_F(DictionaryWindowTest, TheWheelOverTheWindowScrollsTheMainPage) {
  window().app.resize(840, 600);
  window().app.show();
  app::DictionaryWindow* shown = open_dictionary();
  ASSERT_NE(shown, nullptr);
  QScrollBar* page = window().page_canvas->verticalScrollBar();
  ASSERT_GT(page->maximum(), 0);
  ASSERT_EQ(page->value(), 0);

  QWheelEvent notch_down(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(list(*shown)->viewport(), &notch_down);

  EXPECT_GT(page->value(), 0);
  EXPECT_EQ(list(*shown)->verticalScrollBar()->value(), 0);
}

}  // namespace
