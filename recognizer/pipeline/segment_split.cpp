#include "pipeline/segment_split.h"

namespace recognizer::pipeline {

WindowSplit split_by_timestamps(std::span<const int32_t> tokens, int32_t timestamp_begin,
                                int64_t seek, int64_t segment_frames) {
  const auto is_time = [&](int32_t t) { return t >= timestamp_begin; };
  const double time_offset = static_cast<double>(seek) * kFrameSeconds;
  const size_t n = tokens.size();
  const bool single_timestamp_ending = n >= 2 && !is_time(tokens[n - 2]) && is_time(tokens[n - 1]);

  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i)
    if (is_time(tokens[i]) && is_time(tokens[i - 1])) cuts.push_back(i);

  WindowSplit split;
  if (!cuts.empty()) {
    if (single_timestamp_ending) cuts.push_back(n);
    size_t last = 0;
    for (size_t cut : cuts) {
      RawSegment s;
      s.tokens.assign(tokens.begin() + static_cast<ptrdiff_t>(last),
                      tokens.begin() + static_cast<ptrdiff_t>(cut));
      s.start = time_offset + (s.tokens.front() - timestamp_begin) * kTimePrecision;
      s.end = time_offset + (s.tokens.back() - timestamp_begin) * kTimePrecision;
      split.segments.push_back(std::move(s));
      last = cut;
    }
    if (single_timestamp_ending) {
      split.next_seek = seek + segment_frames;
    } else {
      // The unfinished text after the last pair is decoded again from its start time.
      split.next_seek = seek + (tokens[last - 1] - timestamp_begin) * kFramesPerTimestamp;
    }
    return split;
  }

  double duration = static_cast<double>(segment_frames) * kFrameSeconds;
  for (size_t i = n; i-- > 0;) {
    if (is_time(tokens[i])) {
      if (tokens[i] != timestamp_begin) duration = (tokens[i] - timestamp_begin) * kTimePrecision;
      break;
    }
  }
  RawSegment s;
  s.tokens.assign(tokens.begin(), tokens.end());
  s.start = time_offset;
  s.end = time_offset + duration;
  split.segments.push_back(std::move(s));
  split.next_seek = seek + segment_frames;
  return split;
}

}  // namespace recognizer::pipeline
