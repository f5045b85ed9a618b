#include "transcriber_core/transcript.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "transcriber_core/text_rules.h"
#include "transcriber_core/utf8_path.h"

namespace transcriber_core {

namespace {

std::string zero_padded(std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Appends `part` to `out` with `separator` between neighbours.
void join_into(std::string& out, std::string_view separator, std::string_view part) {
  if (!out.empty()) out.append(separator);
  out.append(part);
}

}  // namespace

std::string format_timestamp(double seconds, bool srt) {
  const std::int64_t ms = std::max<std::int64_t>(0, round_half_even(seconds * 1000.0));
  const std::int64_t hours = ms / 3600000;
  const std::int64_t minutes = ms % 3600000 / 60000;
  const std::int64_t secs = ms % 60000 / 1000;
  const std::int64_t millis = ms % 1000;
  std::string result = zero_padded(hours, 2);
  result += ':';
  result += zero_padded(minutes, 2);
  result += ':';
  result += zero_padded(secs, 2);
  result += srt ? ',' : ':';
  result += zero_padded(millis, 3);
  return result;
}

std::string transcript_text(const std::vector<TranscriptSegment>& segments) {
  std::string joined;
  for (const TranscriptSegment& segment : segments) {
    const std::string text = trim(segment.text);
    if (!text.empty()) join_into(joined, "\n", text);
  }
  return trim(joined);
}

std::string transcript_with_timestamps(const std::vector<TranscriptSegment>& segments) {
  std::string joined;
  for (const TranscriptSegment& segment : segments) {
    const std::string text = trim(segment.text);
    if (text.empty()) continue;
    std::string line = "[";
    line += format_timestamp(segment.start);
    line += "] ";
    line += text;
    join_into(joined, "\n", line);
  }
  return trim(joined);
}

std::string transcript_srt(const std::vector<TranscriptSegment>& segments) {
  std::string joined;
  std::size_t number = 0;
  for (const TranscriptSegment& segment : segments) {
    ++number;
    const std::string text = trim(segment.text);
    if (text.empty()) continue;
    std::string block = std::to_string(number);
    block += '\n';
    block += format_timestamp(segment.start, true);
    block += " --> ";
    block += format_timestamp(segment.end, true);
    block += '\n';
    block += text;
    join_into(joined, "\n\n", block);
  }
  return trim(joined) + "\n";
}

std::string safe_output_stem(const std::filesystem::path& source) {
  // A trailing separator names the same file or folder as the path without it.
  std::filesystem::path path = source;
  while (!path.empty() && path.filename().empty() && path.has_relative_path()) {
    path = path.parent_path();
  }
  const std::string name = path_to_utf8(path.filename());
  const std::size_t point = name.rfind('.');
  const bool has_extension = point != std::string::npos && point != 0 && point + 1 != name.size();
  std::string stem = trim(has_extension ? std::string_view(name).substr(0, point) : name);
  if (stem.empty()) return "расшифровка";
  constexpr std::string_view kUnsafe = "<>:\"/\\|?*";
  std::replace_if(
      stem.begin(), stem.end(), [&](char c) { return kUnsafe.find(c) != kUnsafe.npos; }, '_');
  return stem;
}

}  // namespace transcriber_core
