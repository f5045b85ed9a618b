// The level of our vector kernels the program picks on this processor, against the level the
// test's caller read from the operating system (ZT_EXPECTED_CPU_LEVEL: portable, avx2 or
// avx512_vnni). A build whose detection does not work on its system would quietly run the
// portable loops everywhere; this catches that, for the Windows build under Wine too.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "environment.h"
#include "kernels/cpu_level.h"

namespace recognizer::kernels {
namespace {

std::string level_name(CpuLevel level) {
  switch (level) {
    case CpuLevel::portable:
      return "portable";
    case CpuLevel::avx2:
      return "avx2";
    case CpuLevel::avx512_vnni:
      return "avx512_vnni";
  }
  return "unknown";
}

TEST(CpuLevel, IsTheHighestTheProcessorAndSystemOffer) {
  const std::optional<std::string> expected =
      zt::test::environment_variable("ZT_EXPECTED_CPU_LEVEL");
  if (!expected) GTEST_SKIP() << "ZT_EXPECTED_CPU_LEVEL is not set";
  EXPECT_EQ(level_name(cpu_level()), *expected);
}

}  // namespace
}  // namespace recognizer::kernels
