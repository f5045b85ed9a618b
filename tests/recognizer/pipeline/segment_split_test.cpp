#include "pipeline/segment_split.h"

#include <gtest/gtest.h>

#include <vector>

#include "param_name.h"

namespace recognizer::pipeline {
namespace {

constexpr int32_t kTs = 100;  // <|0.00|> of this test's vocabulary

struct Expected {
  double start, end;
  std::vector<int32_t> tokens;
};

struct SplitCase {
  const char* name;
  std::vector<int32_t> tokens;
  int64_t seek;
  int64_t frames;
  std::vector<Expected> segments;
  int64_t next_seek;
};

class SplitByTimestamps : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitByTimestamps, GivesSegmentsAndSeek) {
  const SplitCase& c = GetParam();
  const WindowSplit split = split_by_timestamps(c.tokens, kTs, c.seek, c.frames);
  ASSERT_EQ(split.segments.size(), c.segments.size());
  for (size_t i = 0; i < c.segments.size(); ++i) {
    EXPECT_DOUBLE_EQ(split.segments[i].start, c.segments[i].start) << i;
    EXPECT_DOUBLE_EQ(split.segments[i].end, c.segments[i].end) << i;
    EXPECT_EQ(split.segments[i].tokens, c.segments[i].tokens) << i;
  }
  EXPECT_EQ(split.next_seek, c.next_seek);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitByTimestamps,
    ::testing::Values(
        // Pairs, then a single closing time: everything is kept and the whole window consumed.
        SplitCase{"pairs_then_single_ending",
                  {100, 1, 2, 150, 150, 3, 200},
                  0,
                  3000,
                  {{0.0, 1.0, {100, 1, 2, 150}}, {1.0, 2.0, {150, 3, 200}}},
                  3000},
        // Text after the last pair is dropped; the next window starts at the pair's time.
        SplitCase{
            "unfinished_tail", {100, 1, 150, 150, 2}, 500, 3000, {{5.0, 6.0, {100, 1, 150}}}, 600},
        // No pair: one segment up to the last time.
        SplitCase{"no_pair", {100, 1, 2, 130}, 0, 2000, {{0.0, 0.6, {100, 1, 2, 130}}}, 2000},
        // Only <|0.00|>: the segment lasts the whole window.
        SplitCase{"only_zero_time", {100, 1, 2}, 300, 1234, {{3.0, 15.34, {100, 1, 2}}}, 1534},
        SplitCase{"no_time_at_all", {1, 2}, 0, 3000, {{0.0, 30.0, {1, 2}}}, 3000}),
    zt::test::NameOfCase());

TEST(SplitByTimestamps, TimesAreSeekPlusTimestampSteps) {
  // The reference adds the two products in double precision; the sum is not rounded.
  const int32_t tokens[] = {kTs + 1, 5, kTs + 7, kTs + 7};
  const WindowSplit split = split_by_timestamps(tokens, kTs, 828, 3000);
  ASSERT_EQ(split.segments.size(), 1u);
  EXPECT_EQ(split.segments[0].start, 828 * 0.01 + 1 * 0.02);
  EXPECT_EQ(split.segments[0].end, 828 * 0.01 + 7 * 0.02);
  EXPECT_EQ(split.next_seek, 828 + 14);
}

}  // namespace
}  // namespace recognizer::pipeline
