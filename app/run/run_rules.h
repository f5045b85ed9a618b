#pragma once
// The run controller's pure rules: texts and button states as functions of their inputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transcriber_core/transcript.h"

namespace app {

// The open-file dialog's filters, the first one selected.
struct FileFilter {
  std::string_view name;
  std::string_view patterns;
};
inline constexpr std::array<FileFilter, 2> SUPPORTED_FILES = {{
    {"Видео и аудио", "*.mp4 *.mov *.mkv *.avi *.webm *.mp3 *.wav *.m4a *.aac *.flac *.ogg"},
    {"Все файлы", "*.*"},
}};

// Elapsed or media time: "07:05" below an hour, "1:00:00" from an hour on; whole seconds rounded
// with ties to even, negative times shown as "00:00".
std::string _clock(double seconds);

// "Длительность: 12.6 мин. · Символов: 12 345 · Фрагментов: 87" for the transcript `text`
// (its code points counted) of `segments` (all counted, empty ones included).
std::string statistics_line(double duration_seconds, const std::string& text,
                            const std::vector<transcriber_core::TranscriptSegment>& segments);

// The status line after a finished run: `outcome`, then how many damaged parts of the audio were
// left out, when any were.
std::string finished_status(std::string outcome, std::int64_t skipped_damaged);

// Which of the three run-dependent buttons are enabled at a moment of the run.
enum class RunMoment { start_up, run_accepted, done_with_text, done_without_text, error };

struct ButtonStates {
  bool start = true;
  bool save = false;
  bool remember = false;
};

// The states after `moment`, given those before it (some moments leave buttons unchanged).
ButtonStates buttons_after(RunMoment moment, ButtonStates before);

}  // namespace app
