#include <vector>

#include <gtest/gtest.h>

#include "vad/vad.h"

namespace recognizer::vad {
namespace {

TEST(RoundToHundredths, RoundsTheExactBinaryValueTiesToEven) {
  const std::vector<std::pair<double, double>> cases = {
      {0.125, 0.12},    // an exact tie goes to the even digit
      {0.375, 0.38},    // and here up to the even digit
      {2.675, 2.67},    // 2.67499999... in binary
      {1.005, 1.0},     // 1.00499999...
      {14.548, 14.55},  //
      {0.0, 0.0},       //
      {62.0, 62.0},     //
      {-0.004, -0.0},   //
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(round_to_hundredths(value), expected) << value;
}

TEST(SpeechTimestampsMap, AddsTheSilenceRemovedBeforeEachChunk) {
  // Chunks at 0.5-1.0 s and 1.5-2.5 s: the second one starts 1.0 s later in the file than in
  // the speech-only audio, whose chunk ends are at 0.5 s and 1.5 s.
  const std::vector<SpeechChunk> chunks = {{8000, 16000}, {24000, 40000}};
  const SpeechTimestampsMap map(chunks);
  struct Case {
    double time;
    bool is_end;
    std::size_t chunk;
    double original;
  };
  const std::vector<Case> cases = {
      {0.0, false, 0, 0.5},    {0.3, false, 0, 0.8}, {0.3, true, 0, 0.8},
      {0.5, false, 1, 1.5},  // a start on a chunk end belongs to the next chunk
      {0.5, true, 0, 1.0},   // an end there stays in its chunk
      {0.49999, true, 0, 1.0}, {1.2, false, 1, 2.2}, {1.5, true, 1, 2.5},
      {1.5, false, 1, 2.5},  // past the last chunk end the last chunk still applies
      {9.0, false, 1, 10.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.get_chunk_index(c.time, c.is_end), c.chunk) << c.time << " end " << c.is_end;
    EXPECT_DOUBLE_EQ(map.get_original_time(c.time, c.is_end), c.original)
        << c.time << " end " << c.is_end;
  }
}

// The reference's chunks for the 62 s test recording and times it mapped through them.
TEST(SpeechTimestampsMap, MapsTimesAsTheReferenceDid) {
  const std::vector<SpeechChunk> chunks = {{2816, 192768},   {229120, 356608}, {456960, 525568},
                                           {641280, 702208}, {801536, 870656}, {905472, 992000}};
  const SpeechTimestampsMap map(chunks);
  EXPECT_EQ(map.get_original_time(10.18), 10.36);
  EXPECT_EQ(map.get_original_time(12.10, true), 14.55);
  EXPECT_EQ(map.get_original_time(0.0), 0.18);
  // 189952 samples = 11.872 s, the end of the first chunk in the speech-only audio.
  EXPECT_EQ(map.get_chunk_index(11.8721, true), 1u);
  EXPECT_EQ(map.get_chunk_index(11.8719, true), 0u);
}

}  // namespace
}  // namespace recognizer::vad
