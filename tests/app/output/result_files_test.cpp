#include "app/output/result_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "transcriber_core/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using app::LineEnd;
using transcriber_core::path_from_utf8;
using transcriber_core::TranscriptSegment;

class ResultFilesTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // File names in the folder, sorted, as UTF-8.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(transcriber_core::path_to_utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  app::test::TempFolder temp_;
  const fs::path& folder_ = temp_.path();
  // A blank segment in the middle: left out of every document, but it still takes SRT number 2.
  const std::vector<TranscriptSegment> segments_{
      {0.0, 1.5, " Привет"}, {1.5, 2.0, "  "}, {2.0, 3.25, "мир "}};
};

TEST_F(ResultFilesTest, NamesFollowTheSourceStemInWritingOrder) {
  EXPECT_EQ(
      app::result_file_names("/media/lecture.mp4"),
      (std::vector<std::string>{"lecture_текст.txt", "lecture_с_таймкодами.txt", "lecture.srt"}));
  EXPECT_EQ(app::result_file_names(path_from_utf8("/tmp/a:b?.wav"))[2], "a_b_.srt");
}

struct LineEndCase {
  LineEnd line_end;
  const char* eol;
};

class ResultFilesLineEndTest : public ResultFilesTest,
                               public ::testing::WithParamInterface<LineEndCase> {};

TEST_P(ResultFilesLineEndTest, WritesTheThreeDocumentsWithTheGivenLineEnds) {
  const std::string eol = GetParam().eol;
  const auto written = app::write_result_files(folder_, path_from_utf8("/видео/Лекция.mp4"),
                                               segments_, GetParam().line_end);

  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], folder_ / path_from_utf8("Лекция_текст.txt"));
  EXPECT_EQ(written[1], folder_ / path_from_utf8("Лекция_с_таймкодами.txt"));
  EXPECT_EQ(written[2], folder_ / path_from_utf8("Лекция.srt"));
  EXPECT_EQ(read(written[0]), "Привет" + eol + "мир" + eol);
  EXPECT_EQ(read(written[1]), "[00:00:00:000] Привет" + eol + "[00:00:02:000] мир" + eol);
  EXPECT_EQ(read(written[2]), "1" + eol + "00:00:00,000 --> 00:00:01,500" + eol + "Привет" + eol +
                                  eol + "3" + eol + "00:00:02,000 --> 00:00:03,250" + eol + "мир" +
                                  eol);
  // Nothing else is left in the folder (no temporary files), and no byte-order mark.
  EXPECT_EQ(listing(), (std::vector<std::string>{"Лекция.srt", "Лекция_с_таймкодами.txt",
                                                 "Лекция_текст.txt"}));
  EXPECT_NE(read(written[0]).rfind("\xEF\xBB\xBF", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(LineEnds, ResultFilesLineEndTest,
                         ::testing::Values(LineEndCase{LineEnd::lf, "\n"},
                                           LineEndCase{LineEnd::crlf, "\r\n"}),
                         [](const auto& info) {
                           return info.param.line_end == LineEnd::lf ? "lf" : "crlf";
                         });

TEST_F(ResultFilesTest, ReplacesExistingFilesOfTheSameNames) {
  std::ofstream(folder_ / path_from_utf8("talk_текст.txt"), std::ios::binary)
      << "an old and much longer transcript that must not survive";
  app::write_result_files(folder_, "talk.wav", {{0, 1, "old"}}, LineEnd::lf);
  app::write_result_files(folder_, "talk.wav", {{0, 1, "new"}}, LineEnd::lf);
  EXPECT_EQ(read(folder_ / path_from_utf8("talk_текст.txt")), "new\n");
  EXPECT_EQ(read(folder_ / "talk.srt"), "1\n00:00:00,000 --> 00:00:01,000\nnew\n");
  EXPECT_EQ(listing().size(), 3u);
}

TEST_F(ResultFilesTest, AnEmptyTranscriptStillGivesThreeFiles) {
  const auto written = app::write_result_files(folder_, "empty.mp3", {}, LineEnd::crlf);
  EXPECT_EQ(read(written[0]), "\r\n");
  EXPECT_EQ(read(written[1]), "\r\n");
  EXPECT_EQ(read(written[2]), "\r\n");
}

TEST_F(ResultFilesTest, StopsAtTheFirstFileThatCannotBeWrittenAndKeepsTheEarlierOnes) {
  // A folder sitting where the second file should go cannot be replaced by a file.
  const fs::path blocker = folder_ / path_from_utf8("lecture_с_таймкодами.txt");
  fs::create_directory(blocker);

  try {
    app::write_result_files(folder_, "lecture.mp4", segments_, LineEnd::lf);
    FAIL() << "the write was reported as a success";
  } catch (const std::exception& failure) {
    EXPECT_NE(std::string(failure.what()).find("lecture_с_таймкодами.txt"), std::string::npos)
        << failure.what();
  }
  EXPECT_EQ(read(folder_ / path_from_utf8("lecture_текст.txt")), "Привет\nмир\n");
  EXPECT_TRUE(fs::is_directory(blocker));
  EXPECT_TRUE(fs::is_empty(blocker));
  EXPECT_FALSE(fs::exists(folder_ / "lecture.srt"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"lecture_с_таймкодами.txt", "lecture_текст.txt"}));
}

TEST_F(ResultFilesTest, AFolderThatIsAFileFailsWithTheFirstFileNamed) {
  const fs::path not_a_folder = folder_ / "plain-file";
  std::ofstream(not_a_folder) << "x";
  try {
    app::write_result_files(not_a_folder, "lecture.mp4", segments_, LineEnd::lf);
    FAIL() << "the write was reported as a success";
  } catch (const std::exception& failure) {
    EXPECT_NE(std::string(failure.what()).find("lecture_текст.txt"), std::string::npos)
        << failure.what();
  }
  EXPECT_EQ(read(not_a_folder), "x");
}

}  // namespace
