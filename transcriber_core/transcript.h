#pragma once
// The segment record and its three text renderings. Results separate lines with a single "\n";
// turning that into the platform's line end is the writer's business.

#include <filesystem>
#include <string>
#include <vector>

namespace transcriber_core {

// One recognised stretch of speech: seconds from the start of the audio and the text as the
// recognizer delivered it (it may carry blanks at either end or be empty).
struct TranscriptSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;

  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// "HH:MM:SS:mmm", or "HH:MM:SS,mmm" when `srt`; hours take as many digits as they need.
// Milliseconds are rounded ties-to-even; negative times give zero.
std::string format_timestamp(double seconds, bool srt = false);

// The trimmed texts of the non-blank segments, one per line.
std::string transcript_text(const std::vector<TranscriptSegment>& segments);

// "[HH:MM:SS:mmm] text" per non-blank segment, by its start time.
std::string transcript_with_timestamps(const std::vector<TranscriptSegment>& segments);

// SRT subtitles ending with one "\n". Blocks are numbered by position in the whole list, so a
// skipped blank segment leaves a gap in the numbering.
std::string transcript_srt(const std::vector<TranscriptSegment>& segments);

// File-name stem for the result files: the source's last component without its extension,
// trimmed ("расшифровка" when nothing is left), with each of <>:"/\|?* replaced by "_".
std::string safe_output_stem(const std::filesystem::path& source);

}  // namespace transcriber_core
