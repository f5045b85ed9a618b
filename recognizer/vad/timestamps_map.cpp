#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "vad/vad.h"

namespace recognizer::vad {

double round_to_hundredths(double value) {
  if (!std::isfinite(value)) return value;
  // Printing with two decimals rounds the exact binary value correctly, ties to even, which
  // arithmetic such as floor(x·100 + 0.5) does not.
  char text[64];
  const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  if (printed.ec != std::errc()) throw std::runtime_error("cannot round a time value");
  double rounded = 0.0;
  std::from_chars(text, printed.ptr, rounded);
  return rounded;
}

SpeechTimestampsMap::SpeechTimestampsMap(std::span<const SpeechChunk> chunks) {
  int64_t previous_end = 0;
  int64_t silent_samples = 0;
  for (const SpeechChunk& chunk : chunks) {
    silent_samples += chunk.start - previous_end;
    previous_end = chunk.end;
    chunk_end_sample_.push_back(chunk.end - silent_samples);
    total_silence_before_.push_back(static_cast<double>(silent_samples) / kSampleRate);
  }
}

std::size_t SpeechTimestampsMap::get_chunk_index(double time, bool is_end) const {
  if (chunk_end_sample_.empty()) return 0;
  const auto sample = static_cast<int64_t>(time * kSampleRate);
  if (is_end) {
    const auto exact = std::find(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
    if (exact != chunk_end_sample_.end())
      return static_cast<std::size_t>(exact - chunk_end_sample_.begin());
  }
  const auto after = std::upper_bound(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
  return std::min(static_cast<std::size_t>(after - chunk_end_sample_.begin()),
                  chunk_end_sample_.size() - 1);
}

double SpeechTimestampsMap::get_original_time(double time, bool is_end) const {
  const double silence =
      total_silence_before_.empty() ? 0.0 : total_silence_before_[get_chunk_index(time, is_end)];
  return round_to_hundredths(silence + time);
}

}  // namespace recognizer::vad
