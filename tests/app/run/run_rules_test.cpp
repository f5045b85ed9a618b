#include "app/run/run_rules.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(Clock, RoundsTiesToEvenAndShowsHoursOnlyWhenThereAreAny) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "00:00"},      {-3.0, "00:00"},       {1.5, "00:02"},    {2.5, "00:02"},
      {59.5, "01:00"},     {425.0, "07:05"},      {3599.4, "59:59"}, {3599.5, "1:00:00"},
      {3600.0, "1:00:00"}, {36005.0, "10:00:05"}, {120.0, "02:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_clock(seconds), text) << seconds;
}

TEST(StatisticsLine, MinutesWithOneDecimalAndGroupedCharacterCount) {
  const std::string text(12345, 'a');
  const std::vector<transcriber_core::TranscriptSegment> segments(87);
  EXPECT_EQ(statistics_line(754.2, text, segments),
            "Длительность: 12.6 мин. · Символов: 12 345 · Фрагментов: 87");
}

TEST(StatisticsLine, CountsCodePointsAndEverySegment) {
  const std::vector<transcriber_core::TranscriptSegment> segments = {{0, 1, "Ёж"}, {1, 2, "  "}};
  EXPECT_EQ(statistics_line(0.0, "Ёж", segments),
            "Длительность: 0.0 мин. · Символов: 2 · Фрагментов: 2");
  EXPECT_EQ(statistics_line(3.0, "Ёж", segments),
            "Длительность: 0.1 мин. · Символов: 2 · Фрагментов: 2");
}

TEST(ButtonTable, EachMomentSetsOrKeepsTheThreeButtons) {
  struct Case {
    RunMoment moment;
    ButtonStates before;
    ButtonStates after;
  };
  const Case cases[] = {
      {RunMoment::start_up, {false, true, true}, {true, false, false}},
      {RunMoment::run_accepted, {true, true, true}, {false, false, false}},
      {RunMoment::done_with_text, {false, false, false}, {true, true, true}},
      {RunMoment::done_without_text, {false, false, false}, {true, false, false}},
      {RunMoment::error, {false, false, false}, {true, false, false}},
      {RunMoment::error, {false, true, true}, {true, true, true}},
  };
  for (const Case& c : cases) {
    const ButtonStates after = buttons_after(c.moment, c.before);
    EXPECT_EQ(after.start, c.after.start) << static_cast<int>(c.moment);
    EXPECT_EQ(after.save, c.after.save) << static_cast<int>(c.moment);
    EXPECT_EQ(after.remember, c.after.remember) << static_cast<int>(c.moment);
  }
}

}  // namespace
}  // namespace app
