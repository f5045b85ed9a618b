#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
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
using transcriber_core::TranscriptSegment;

const QString kDictionaryTitle = QStringLiteral("Словарь");
const QString kDifferentAnswer = QStringLiteral("Введите отличающийся правильный вариант.");

std::string read(const fs::path& file) {
  return zt::test::read_text_file(file);
}

std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

class CorrectionCommandsTest : public ::testing::Test {
 protected:
  app::test::WindowInside& open_with_dictionary(const std::string& json) {
    fs::create_directories(harness_.data_dir);
    std::ofstream(harness_.data_dir / "dictionary.json", std::ios::binary) << json;
    return harness_.open();
  }

  app::test::WindowInside& window() { return *harness_.inside; }
  fs::path dictionary_file() const { return harness_.data_dir / "dictionary.json"; }

  void finish_run(std::vector<TranscriptSegment> segments, double duration = 150.0) {
    if (!harness_.window) harness_.open();
    window().finish_run(std::move(segments), duration);
  }

  // Selects `length` characters of the preview from `start`, as the mouse would.
  void select(int start, int length) {
    QTextCursor cursor = window().preview->textCursor();
    cursor.setPosition(start);
    cursor.setPosition(start + length, QTextCursor::KeepAnchor);
    window().preview->setTextCursor(cursor);
  }

  // Selects the first occurrence of `text` in the preview.
  void select(const QString& text) {
    const int start = window().preview->toPlainText().indexOf(text);
    ASSERT_GE(start, 0) << text.toStdString();
    select(start, static_cast<int>(text.size()));
  }

  // Presses "ЗАМЕНИТЬ ВЕЗДЕ И ЗАПОМНИТЬ", the input dialog answering `answer` (nothing: cancel).
  void remember(std::optional<QString> answer) {
    harness_.dialogs->text_answers.push_back(std::move(answer));
    ASSERT_TRUE(window().remember_button->isEnabled());
    window().remember_button->click();
  }

  zt::test::WindowHarness harness_;
};

TEST_F(CorrectionCommandsTest, ACorrectionReplacesEverywhereAndIsRemembered) {
  finish_run({{0.0, 2.0, " Наш коленарь "}, {2.0, 3.0, ""}, {3.0, 5.0, "коленарь, коленарь!"}});
  const QString stats_before = window().stats_var.get();
  EXPECT_EQ(stats_before, QStringLiteral("Длительность: 2.5 мин. · Символов: 32 · Фрагментов: 3"));

  select(QStringLiteral("коленарь"));
  remember(QStringLiteral("  календарь "));

  const auto asked = harness_.dialogs->of_kind("get_text");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, QStringLiteral("Запомнить исправление"));
  EXPECT_EQ(asked[0].text, QStringLiteral("Заменить везде:\n\nколенарь\n\nна:"));
  EXPECT_EQ(asked[0].initial, QString());

  EXPECT_EQ(
      window().state.segments,
      (std::vector<TranscriptSegment>{
          {0.0, 2.0, " Наш календарь "}, {2.0, 3.0, ""}, {3.0, 5.0, "календарь, календарь!"}}));
  EXPECT_EQ(window().preview->toPlainText(),
            QStringLiteral("Наш календарь\nкалендарь, календарь!"));
  // Only the character count moves: the duration and the fragments are those of the run.
  EXPECT_EQ(window().stats_var.get(),
            QStringLiteral("Длительность: 2.5 мин. · Символов: 35 · Фрагментов: 3"));
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 1"));
  EXPECT_EQ(window().status_var.get(),
            QStringLiteral("Исправление запомнено: «коленарь» → «календарь»."));
  EXPECT_EQ(read(dictionary_file()), "{\n  \"коленарь\": \"календарь\"\n}");
  EXPECT_EQ(window().dictionary->find("коленарь"), "календарь");
  EXPECT_TRUE(harness_.dialogs->of_kind("error").empty());
  EXPECT_TRUE(harness_.dialogs->of_kind("info").empty());
}

TEST_F(CorrectionCommandsTest, AStoredWordOpensWithItsReplacementAndKeepsItsPlace) {
  open_with_dictionary(R"({"первое": "1", "ошипка": "ашибка", "последнее": "9"})");
  finish_run({{0.0, 1.0, "одна ошипка"}});

  select(QStringLiteral("ошипка"));
  remember(QStringLiteral("ошибка"));

  const auto asked = harness_.dialogs->of_kind("get_text");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].initial, QStringLiteral("ашибка"));
  EXPECT_EQ(window().dictionary->entries(),
            (std::vector<app::CorrectionDictionary::Entry>{
                {"первое", "1"}, {"ошипка", "ошибка"}, {"последнее", "9"}}));
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 3"));
  EXPECT_EQ(window().preview->toPlainText(), QStringLiteral("одна ошибка"));
}

TEST_F(CorrectionCommandsTest, ASelectionEndingWithTheLineBreakIsTrimmedFirst) {
  finish_run({{0.0, 1.0, "слово"}, {1.0, 2.0, "дальше"}});
  select(0, 6);  // "слово" and the line break after it
  remember(QStringLiteral("Слово"));
  EXPECT_EQ(harness_.dialogs->of_kind("get_text").at(0).text,
            QStringLiteral("Заменить везде:\n\nслово\n\nна:"));
  EXPECT_EQ(window().preview->toPlainText(), QStringLiteral("Слово\nдальше"));
}

TEST_F(CorrectionCommandsTest, ASelectionOfExactly120CodePointsIsAccepted) {
  // Letters outside ASCII: the limit counts code points, not bytes.
  finish_run({{0.0, 1.0, repeat("ж", 130)}});
  select(0, 120);
  remember(QStringLiteral("ж"));
  EXPECT_TRUE(harness_.dialogs->of_kind("error").empty());
  EXPECT_EQ(window().dictionary->size(), 1u);
  EXPECT_EQ(window().preview->toPlainText(), QString(11, QChar(u'ж')));
}

// Refusals: each leaves the transcript, the preview, the dictionary and its file alone.
struct Refusal {
  const char* name;
  std::vector<TranscriptSegment> segments;
  int select_start;  // -1: no selection
  int select_length;
  std::optional<QString> answer;
  const char* kind;  // the box shown, "" when nothing is shown
  QString message;
  bool asks;  // whether the input dialog is shown
};

class CorrectionRefusalTest : public CorrectionCommandsTest,
                              public ::testing::WithParamInterface<Refusal> {};

TEST_P(CorrectionRefusalTest, ChangesNothing) {
  const Refusal& refusal = GetParam();
  finish_run(refusal.segments);
  const QString preview_before = window().preview->toPlainText();
  const QString status_before = window().status_var.get();
  if (refusal.select_start >= 0) select(refusal.select_start, refusal.select_length);

  remember(refusal.answer);

  EXPECT_EQ(harness_.dialogs->of_kind("get_text").size(), refusal.asks ? 1u : 0u);
  const std::string kind = refusal.kind;
  std::size_t boxes = 0;
  for (const auto& shown : harness_.dialogs->shown) {
    if (shown.kind != "error" && shown.kind != "info") continue;
    ++boxes;
    EXPECT_EQ(shown.kind, kind);
    EXPECT_EQ(shown.title, kDictionaryTitle);
    EXPECT_EQ(shown.text, refusal.message);
  }
  EXPECT_EQ(boxes, kind.empty() ? 0u : 1u);
  EXPECT_EQ(window().state.segments, refusal.segments);
  EXPECT_EQ(window().preview->toPlainText(), preview_before);
  EXPECT_EQ(window().status_var.get(), status_before);
  EXPECT_EQ(window().dictionary->size(), 0u);
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 0"));
  EXPECT_FALSE(fs::exists(dictionary_file()));
}

const std::vector<TranscriptSegment> kTwoLines{{0.0, 1.0, "первая строка"},
                                               {1.0, 2.0, "вторая строка"}};
const std::vector<TranscriptSegment> kLong{{0.0, 1.0, repeat("ж", 130)}};
const QString kSelectFirst =
    QStringLiteral("Сначала выделите ошибочное слово или короткую фразу в тексте.");
const QString kOneLine =
    QStringLiteral("Выделите одно слово или короткую фразу без переноса строки.");

INSTANTIATE_TEST_SUITE_P(
    Refusals, CorrectionRefusalTest,
    ::testing::Values(
        Refusal{"NoSelection", kTwoLines, -1, 0, QStringLiteral("x"), "info", kSelectFirst, false},
        Refusal{"BlanksOnly",
                {{0.0, 1.0, "а   б"}},
                1,
                3,
                QStringLiteral("x"),
                "info",
                kSelectFirst,
                false},
        Refusal{"Over120CodePoints", kLong, 0, 121, QStringLiteral("ж"), "error", kOneLine, false},
        Refusal{"TwoLines", kTwoLines, 8, 10, QStringLiteral("x"), "error", kOneLine, false},
        Refusal{"SameText", kTwoLines, 0, 6, QStringLiteral(" первая "), "error", kDifferentAnswer,
                true},
        Refusal{"BlankAnswer", kTwoLines, 0, 6, QStringLiteral(" \t\u3000"), "error",
                kDifferentAnswer, true},
        Refusal{"Cancelled", kTwoLines, 0, 6, std::nullopt, "", QString(), true}),
    zt::test::NameOfCase());

TEST_F(CorrectionCommandsTest, AFailedDictionarySaveKeepsThePairInMemoryOnly) {
  ZT_REQUIRE_FILE_SIZE_LIMIT();
  open_with_dictionary(R"({"первое": "1"})");
  finish_run({{0.0, 1.0, "одна ошипка"}});
  const std::string file_before = read(dictionary_file());
  const QString preview_before = window().preview->toPlainText();
  const QString stats_before = window().stats_var.get();
  const QString status_before = window().status_var.get();

  select(QStringLiteral("ошипка"));
  {
    const zt::test::FileSizeLimit disk_full(1);
    remember(QStringLiteral("ошибка"));
  }

  const auto errors = harness_.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, QStringLiteral("ЗОЛТИВ-ТРАНСКРИБАТОР"));
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("dictionary.json")))
      << errors[0].text.toStdString();

  EXPECT_EQ(window().dictionary->entries(),
            (std::vector<app::CorrectionDictionary::Entry>{{"первое", "1"}, {"ошипка", "ошибка"}}));
  EXPECT_EQ(read(dictionary_file()), file_before);
  EXPECT_EQ(window().state.segments, (std::vector<TranscriptSegment>{{0.0, 1.0, "одна ошипка"}}));
  EXPECT_EQ(window().preview->toPlainText(), preview_before);
  EXPECT_EQ(window().stats_var.get(), stats_before);
  EXPECT_EQ(window().status_var.get(), status_before);
  EXPECT_EQ(window().dictionary_var.get(), QStringLiteral("СЛОВАРЬ: 1"));
}

}  // namespace
