#pragma once
// Turning one window's generated tokens into timed segments, and deciding where the next window
// starts (the seek, in 10 ms feature frames).

#include <cstdint>
#include <span>
#include <vector>

namespace recognizer::pipeline {

inline constexpr double kFrameSeconds = 0.01;   // one feature frame
inline constexpr double kTimePrecision = 0.02;  // one timestamp step
inline constexpr int64_t kFramesPerTimestamp = 2;

struct RawSegment {
  double start = 0.0;
  double end = 0.0;
  std::vector<int32_t> tokens;  // with their timestamp tokens
};

struct WindowSplit {
  std::vector<RawSegment> segments;
  int64_t next_seek = 0;
};

// `tokens`: the window's generated ids (no end-of-text). Pairs of consecutive timestamps close
// segments; text after the last complete pair is left for the next window, unless the window ends
// with a single timestamp (nothing more was said). Times are seek·0.01 + index·0.02 seconds.
WindowSplit split_by_timestamps(std::span<const int32_t> tokens, int32_t timestamp_begin,
                                int64_t seek, int64_t segment_frames);

}  // namespace recognizer::pipeline
