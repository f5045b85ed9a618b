#include "transcriber_core/transcript.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcriber_core/utf8_path.h"

namespace transcriber_core {
namespace {

TEST(FormatTimestampTest, PlainAndSrtForms) {
  struct Case {
    double seconds;
    const char* plain;
    const char* srt;
  };
  const Case cases[] = {
      {3723.4567, "01:02:03:457", "01:02:03,457"},
      {0.0025, "00:00:00:002", "00:00:00,002"},  // 2.5 ms: ties to even
      {0.0015, "00:00:00:002", "00:00:00,002"},
      {0.0035, "00:00:00:004", "00:00:00,004"},
      {-3.0, "00:00:00:000", "00:00:00,000"},
      {-0.0004, "00:00:00:000", "00:00:00,000"},
      {0.0, "00:00:00:000", "00:00:00,000"},
      {360000.0, "100:00:00:000", "100:00:00,000"},
      {59.9996, "00:01:00:000", "00:01:00,000"},  // the carry reaches the minutes
      {3599.9999, "01:00:00:000", "01:00:00,000"},
      {1.5, "00:00:01:500", "00:00:01,500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_timestamp(c.seconds), c.plain);
    EXPECT_EQ(format_timestamp(c.seconds, true), c.srt);
  }
}

const std::vector<TranscriptSegment> kThreeSegments = {
    {0.0, 1.5, " Привет"}, {1.5, 2.0, "  "}, {2.0, 3.25, "мир "}};

TEST(RenderingTest, ThreeSegmentsWithABlankOneInTheMiddle) {
  EXPECT_EQ(transcript_text(kThreeSegments), "Привет\nмир");
  EXPECT_EQ(transcript_with_timestamps(kThreeSegments),
            "[00:00:00:000] Привет\n[00:00:02:000] мир");
  EXPECT_EQ(transcript_srt(kThreeSegments),
            "1\n00:00:00,000 --> 00:00:01,500\nПривет\n\n"
            "3\n00:00:02,000 --> 00:00:03,250\nмир\n");
}

TEST(RenderingTest, EmptyAndAllBlankLists) {
  const std::vector<std::vector<TranscriptSegment>> lists = {
      {}, {{0.0, 1.0, ""}}, {{0.0, 1.0, " \n"}, {1.0, 2.0, "\u3000"}}};
  for (const auto& list : lists) {
    EXPECT_EQ(transcript_text(list), "");
    EXPECT_EQ(transcript_with_timestamps(list), "");
    EXPECT_EQ(transcript_srt(list), "\n");
  }
}

TEST(RenderingTest, SrtNumbersCountSkippedSegments) {
  const std::vector<TranscriptSegment> segments = {
      {0.0, 1.0, ""}, {1.0, 2.0, " "}, {2.0, 3.0, "a"}, {3.0, 4.0, ""}, {4.0, 5.0, "b"}};
  EXPECT_EQ(transcript_srt(segments),
            "3\n00:00:02,000 --> 00:00:03,000\na\n\n5\n00:00:04,000 --> 00:00:05,000\nb\n");
}

TEST(RenderingTest, InnerLineBreaksOfASegmentAreKept) {
  const std::vector<TranscriptSegment> segments = {{0.0, 1.0, "\u200bодин\nдва "}};
  EXPECT_EQ(transcript_text(segments), "\u200bодин\nдва");
}

TEST(SafeOutputStemTest, StemRules) {
  struct Case {
    std::string source;
    std::string stem;
  };
  const Case cases[] = {
      {"dir/lecture.part1.mp4", "lecture.part1"},
      {"lecture.mp4", "lecture"},
      {"dir/.hidden", ".hidden"},
      {"dir/name.", "name."},
      {"dir/ .mp4", "расшифровка"},
      {"dir/a:b?.wav", "a_b_"},
      {"dir/<x>|\"y\"*.ogg", "_x___y__"},
      {"dir/  запись лекции .mkv", "запись лекции"},
      {"dir/Лекция.mp3", "Лекция"},
      {"dir/noext", "noext"},
      {"dir/lecture.mp4/", "lecture"},
      {"", "расшифровка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(safe_output_stem(path_from_utf8(c.source)), c.stem);
  }
}

TEST(Utf8PathTest, RoundTripsCyrillic) {
  const std::string text = "папка/файл ёж.txt";
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)).size(), text.size());
  EXPECT_EQ(path_from_utf8(text).filename(), path_from_utf8("файл ёж.txt"));
}

}  // namespace
}  // namespace transcriber_core
