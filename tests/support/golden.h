#pragma once
// Where the reference outputs live: the ZT_GOLDEN_DIR environment variable. A developer's clone
// may have no golden data, so tests needing it skip there; a CI run (CI set, as CI services do)
// fails them instead, because a green run that compared nothing would hide exactly what these
// tests guard.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "environment.h"

namespace zt::test {

struct GoldenLookup {
  std::optional<std::filesystem::path> dir;
  std::string absence;  // why there is no folder, for the skip or failure message
  bool must_fail = false;
};

// CI services set CI to "true" (some to "1"); "false" or "0" means a local run.
inline bool is_ci_run(const char* ci) {
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

// The rule itself, with the two variables' values (UTF-8) passed in (nullptr when unset).
inline GoldenLookup find_golden(const char* golden_dir, const char* ci) {
  GoldenLookup lookup;
  if (golden_dir == nullptr || *golden_dir == '\0') {
    lookup.absence = "ZT_GOLDEN_DIR is not set: golden data absent";
  } else if (const std::filesystem::path dir = transcriber_core::path_from_utf8(golden_dir);
             !std::filesystem::is_directory(dir)) {
    lookup.absence = std::string("ZT_GOLDEN_DIR names ") + golden_dir + ", which is not a folder";
  } else {
    lookup.dir = dir;
    return lookup;
  }
  lookup.must_fail = is_ci_run(ci);
  if (lookup.must_fail) lookup.absence += " (a CI run must compare with the golden data)";
  return lookup;
}

inline GoldenLookup find_golden() {
  const std::optional<std::string> golden_dir = environment_variable("ZT_GOLDEN_DIR");
  const std::optional<std::string> ci = environment_variable("CI");
  return find_golden(golden_dir ? golden_dir->c_str() : nullptr, ci ? ci->c_str() : nullptr);
}

}  // namespace zt::test

// Use at the top of a test body: binds `name` to the golden folder, or skips the test (fails it
// in a CI run) when there is none.
#define ZT_REQUIRE_GOLDEN(name)                                   \
  const auto name##_lookup = ::zt::test::find_golden();           \
  if (!name##_lookup.dir) {                                       \
    if (name##_lookup.must_fail) FAIL() << name##_lookup.absence; \
    GTEST_SKIP() << name##_lookup.absence;                        \
  }                                                               \
  const std::filesystem::path& name = *name##_lookup.dir
