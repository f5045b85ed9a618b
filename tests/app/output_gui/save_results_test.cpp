#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "text_file.h"
#include "transcriber_core/utf8_path.h"
#include "window_harness.h"

namespace {

namespace fs = std::filesystem;
using transcriber_core::path_from_utf8;
using transcriber_core::path_to_utf8;
using transcriber_core::TranscriptSegment;

const QString kAppName = QStringLiteral("ЗОЛТИВ-ТРАНСКРИБАТОР");

std::string read(const fs::path& file) {
  return zt::test::read_text_file(file);
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(path_to_utf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SaveResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.open();
    target_ = harness_.folder.path() / "out";
    fs::create_directories(target_);
  }

  app::test::WindowInside& window() { return *harness_.inside; }

  // The state after a finished run over `media` that produced `segments`.
  void finish_run(const std::string& media, std::vector<TranscriptSegment> segments) {
    harness_.choose(harness_.make_media(media));
    window().finish_run(std::move(segments), 12.0);
  }

  // Presses the save button with the folder dialog answering `folder`.
  void save_into(const fs::path& folder) {
    harness_.dialogs->folder_answers.push_back(QString::fromStdString(path_to_utf8(folder)));
    ASSERT_TRUE(window().save_button->isEnabled());
    window().save_button->click();
  }

  zt::test::WindowHarness harness_;
  fs::path target_;
  const std::vector<TranscriptSegment> two_segments_{{0.0, 1.0, "Первый"}, {1.0, 2.5, " второй "}};
};

TEST_F(SaveResultsTest, WritesTheThreeFilesAndListsThemInTheInformationBox) {
  finish_run("lecture.mp4", two_segments_);
  save_into(target_);

  EXPECT_EQ(listing(target_), (std::vector<std::string>{"lecture.srt", "lecture_с_таймкодами.txt",
                                                        "lecture_текст.txt"}));
  EXPECT_EQ(read(target_ / path_from_utf8("lecture_текст.txt")), "Первый\nвторой\n");
  EXPECT_EQ(read(target_ / path_from_utf8("lecture_с_таймкодами.txt")),
            "[00:00:00:000] Первый\n[00:00:01:000] второй\n");
  EXPECT_EQ(
      read(target_ / "lecture.srt"),
      "1\n00:00:00,000 --> 00:00:01,000\nПервый\n\n2\n00:00:01,000 --> 00:00:02,500\nвторой\n");

  const auto folders = harness_.dialogs->of_kind("choose_folder");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].title, QStringLiteral("Выберите папку для готового текста"));
  const auto infos = harness_.dialogs->of_kind("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].title, kAppName);
  EXPECT_EQ(infos[0].text, QStringLiteral("Готово. Сохранены три файла:\nlecture_текст.txt\n"
                                          "lecture_с_таймкодами.txt\nlecture.srt"));
  EXPECT_TRUE(harness_.dialogs->of_kind("error").empty());
}

TEST_F(SaveResultsTest, WithoutATranscriptAsksForARunFirst) {
  window().save_button->setEnabled(true);
  window().save_button->click();
  harness_.choose(harness_.make_media("only-chosen.mp4"));
  window().save_button->click();

  const auto errors = harness_.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.title, kAppName);
    EXPECT_EQ(error.text, QStringLiteral("Сначала выполните распознавание."));
  }
  EXPECT_TRUE(harness_.dialogs->of_kind("choose_folder").empty());
}

TEST_F(SaveResultsTest, CancellingTheFolderDialogWritesNothingAndSaysNothing) {
  finish_run("lecture.mp4", two_segments_);
  window().save_button->click();  // no queued answer: cancelled

  EXPECT_EQ(harness_.dialogs->of_kind("choose_folder").size(), 1u);
  EXPECT_TRUE(harness_.dialogs->of_kind("info").empty());
  EXPECT_TRUE(harness_.dialogs->of_kind("error").empty());
  EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(SaveResultsTest, SavingAgainReplacesTheFilesAndNamesFollowTheFileChosenLast) {
  finish_run("lecture.mp4", two_segments_);
  save_into(target_);
  window().finish_run({{0.0, 1.0, "Новый"}}, 1.0);
  save_into(target_);
  EXPECT_EQ(read(target_ / path_from_utf8("lecture_текст.txt")), "Новый\n");
  EXPECT_EQ(listing(target_).size(), 3u);

  // A file chosen after the run names the files; the content is still the last run's. Windows
  // allows no ':' in file names, so there the name has nothing to replace.
#ifdef _WIN32
  harness_.choose(harness_.make_media("a b.wav"));
  save_into(target_);
  EXPECT_EQ(read(target_ / path_from_utf8("a b_текст.txt")), "Новый\n");
#else
  harness_.choose(harness_.make_media("a:b.wav"));
  save_into(target_);
  EXPECT_EQ(read(target_ / path_from_utf8("a_b_текст.txt")), "Новый\n");
#endif
  EXPECT_EQ(listing(target_).size(), 6u);
  EXPECT_EQ(harness_.dialogs->of_kind("info").size(), 3u);
}

TEST_F(SaveResultsTest, AFailedWriteIsReportedAndLeavesTheWindowAndEarlierFilesAlone) {
  finish_run("lecture.mp4", two_segments_);
  // A folder where the second file should go cannot be replaced by a file.
  fs::create_directory(target_ / path_from_utf8("lecture_с_таймкодами.txt"));
  const QString preview_before = window().preview->toPlainText();
  const QString status_before = window().status_var.get();
  const QString stats_before = window().stats_var.get();

  testing::internal::CaptureStderr();
  save_into(target_);
  const std::string diagnostic = testing::internal::GetCapturedStderr();

  const auto errors = harness_.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, kAppName);
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("lecture_с_таймкодами.txt")))
      << errors[0].text.toStdString();
  EXPECT_NE(diagnostic.find("lecture_с_таймкодами.txt"), std::string::npos) << diagnostic;
  EXPECT_TRUE(harness_.dialogs->of_kind("info").empty());

  // The first file stays, the third is never written, and nothing half-written is left behind.
  EXPECT_EQ(listing(target_),
            (std::vector<std::string>{"lecture_с_таймкодами.txt", "lecture_текст.txt"}));
  EXPECT_EQ(read(target_ / path_from_utf8("lecture_текст.txt")), "Первый\nвторой\n");
  EXPECT_TRUE(fs::is_empty(target_ / path_from_utf8("lecture_с_таймкодами.txt")));

  EXPECT_EQ(window().state.segments, two_segments_);
  EXPECT_EQ(window().preview->toPlainText(), preview_before);
  EXPECT_EQ(window().status_var.get(), status_before);
  EXPECT_EQ(window().stats_var.get(), stats_before);
  EXPECT_TRUE(window().save_button->isEnabled());
}

TEST_F(SaveResultsTest, AFileThatCannotBeWrittenWholeKeepsItsOldContent) {
  ZT_REQUIRE_FILE_SIZE_LIMIT();
  finish_run("lecture.mp4", two_segments_);
  const fs::path old_file = target_ / path_from_utf8("lecture_текст.txt");
  std::ofstream(old_file, std::ios::binary) << "the transcript saved last time";
  {
    const zt::test::FileSizeLimit disk_full(1);
    save_into(target_);
  }

  const auto errors = harness_.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("lecture_текст.txt")));
  EXPECT_EQ(read(old_file), "the transcript saved last time");
  EXPECT_EQ(listing(target_), (std::vector<std::string>{"lecture_текст.txt"}));
  EXPECT_TRUE(harness_.dialogs->of_kind("info").empty());
}

TEST_F(SaveResultsTest, AFolderThatIsARegularFileIsReportedWithoutTouchingIt) {
  finish_run("lecture.mp4", two_segments_);
  const fs::path not_a_folder = harness_.folder.path() / "not-a-folder";
  std::ofstream(not_a_folder) << "keep me";

  save_into(not_a_folder);

  const auto errors = harness_.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, kAppName);
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("lecture_текст.txt")));
  EXPECT_EQ(read(not_a_folder), "keep me");
  EXPECT_TRUE(harness_.dialogs->of_kind("info").empty());
}

TEST_F(SaveResultsTest, AFolderRemovedMeanwhileIsExplainedInThePlainWordsOfTheProgram) {
  finish_run("lecture.mp4", two_segments_);
  const fs::path removed = harness_.folder.path() / "removed";

  save_into(removed);

  const auto errors = harness_.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  const QStringList lines = errors[0].text.split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 2) << errors[0].text.toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("Не удалось записать файл «") +
                          QString::fromStdString(
                              path_to_utf8(removed / path_from_utf8("lecture_текст.txt"))) +
                          QStringLiteral("»: по этому пути нет нужной папки или файла."));
  // The system's own wording stays, as a detail under the cause.
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Сообщение системы: "))) << lines[1].toStdString();
  EXPECT_FALSE(fs::exists(removed));
}

}  // namespace
