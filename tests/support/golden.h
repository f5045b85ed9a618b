#pragma once
// Where the reference outputs live: the ZT_GOLDEN_DIR environment variable. Tests that need them
// skip with a message when it is not set (a newcomer's clone has no golden data).

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

namespace zt::test {

inline std::optional<std::filesystem::path> golden_dir() {
  const char* value = std::getenv("ZT_GOLDEN_DIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path dir(value);
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  return dir;
}

}  // namespace zt::test

// Use at the top of a test body: binds `name` to the golden folder or skips the test.
#define ZT_REQUIRE_GOLDEN(name)                                                    \
  const auto name##_opt = ::zt::test::golden_dir();                                \
  if (!name##_opt) GTEST_SKIP() << "ZT_GOLDEN_DIR is not set: golden data absent"; \
  const std::filesystem::path& name = *name##_opt
