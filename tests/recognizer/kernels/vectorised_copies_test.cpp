// Builds that compile the vectorised loops' AVX2 and AVX-512 copies from files of their own: each
// level must run the copy compiled for it. A copy built without its level's options, or a dispatch
// to the wrong copy, passes every check of the results and only costs speed, so the copies report
// the instruction set their compiler was told to use.

#include <gtest/gtest.h>

#include "cpu_levels.h"
#include "kernels/cpu_level.h"
#include "kernels/elementwise.h"

namespace recognizer::kernels {
namespace {

TEST(VectorisedCopies, EachLevelRunsTheCopyCompiledForIt) {
  for_each_cpu_level([] { EXPECT_EQ(vectorised_copy_level(), cpu_level()); });
}

}  // namespace
}  // namespace recognizer::kernels
