#include "app/run/run_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "transcriber_core/text_rules.h"

namespace app {

std::string _clock(double seconds) {
  const std::int64_t total = std::max<std::int64_t>(0, transcriber_core::round_half_even(seconds));
  const std::int64_t hours = total / 3600;
  const int minutes = static_cast<int>(total % 3600 / 60);
  const int secs = static_cast<int>(total % 60);
  char text[48];
  if (hours != 0) {
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(hours), minutes,
                  secs);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d", minutes, secs);
  }
  return text;
}

std::string statistics_line(double duration_seconds, const std::string& text,
                            const std::vector<transcriber_core::TranscriptSegment>& segments) {
  // to_chars, unlike printf, ignores the process locale (the UI toolkit adopts the user's, which
  // may use a decimal comma), and rounds the exact binary value as the format requires.
  char minutes[64];
  const auto result = std::to_chars(minutes, minutes + sizeof minutes, duration_seconds / 60.0,
                                    std::chars_format::fixed, 1);
  const std::string minutes_text(minutes, result.ptr);
  return "Длительность: " + minutes_text + " мин. · Символов: " +
         transcriber_core::group_digits(
             static_cast<std::int64_t>(transcriber_core::code_point_length(text))) +
         " · Фрагментов: " + std::to_string(segments.size());
}

std::string finished_status(std::string outcome, std::int64_t skipped_damaged) {
  if (skipped_damaged > 0)
    outcome += " Пропущено повреждённых участков звука: " + std::to_string(skipped_damaged) + ".";
  return outcome;
}

ButtonStates buttons_after(RunMoment moment, ButtonStates before) {
  switch (moment) {
    case RunMoment::start_up:
      return {true, false, false};
    case RunMoment::run_accepted:
      return {false, false, false};
    case RunMoment::done_with_text:
      return {true, true, true};
    case RunMoment::done_without_text:
    case RunMoment::error:
      return {true, before.save, before.remember};
  }
  return before;
}

}  // namespace app
