#include "golden.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_folder.h"

namespace {

enum class Golden { unset, empty, present, missing };
enum class Outcome { found, skipped, failed };

struct Case {
  Golden golden;
  const char* ci;
  Outcome expected;
};

TEST(GoldenLookup, SkipsLocallyAndFailsInCiWhenTheDataIsAbsent) {
  const app::test::TempFolder folder;
  const std::string present = folder.path().string();
  const std::string missing = (folder.path() / "absent").string();
  const Case cases[] = {
      {Golden::present, nullptr, Outcome::found},   {Golden::present, "true", Outcome::found},
      {Golden::unset, nullptr, Outcome::skipped},   {Golden::empty, nullptr, Outcome::skipped},
      {Golden::missing, nullptr, Outcome::skipped}, {Golden::unset, "", Outcome::skipped},
      {Golden::unset, "false", Outcome::skipped},   {Golden::unset, "0", Outcome::skipped},
      {Golden::unset, "true", Outcome::failed},     {Golden::unset, "1", Outcome::failed},
      {Golden::empty, "true", Outcome::failed},     {Golden::missing, "true", Outcome::failed},
  };
  for (const Case& c : cases) {
    const char* golden = c.golden == Golden::unset     ? nullptr
                         : c.golden == Golden::empty   ? ""
                         : c.golden == Golden::present ? present.c_str()
                                                       : missing.c_str();
    SCOPED_TRACE(std::string("ZT_GOLDEN_DIR=") + (golden ? golden : "(unset)") +
                 " CI=" + (c.ci ? c.ci : "(unset)"));
    const auto lookup = zt::test::find_golden(golden, c.ci);
    EXPECT_EQ(lookup.dir.has_value(), c.expected == Outcome::found);
    EXPECT_EQ(lookup.must_fail, c.expected == Outcome::failed);
    if (c.expected == Outcome::found) {
      EXPECT_EQ(*lookup.dir, folder.path());
    } else {
      EXPECT_NE(lookup.absence.find("ZT_GOLDEN_DIR"), std::string::npos) << lookup.absence;
    }
  }
}

}  // namespace
