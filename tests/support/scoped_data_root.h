#pragma once
// Points the program's data folder lookups at another root for the duration of a test: HOME, or
// LOCALAPPDATA on Windows.

#include <filesystem>

#include "environment.h"
#include "transcriber_core/utf8_path.h"

namespace zt::test {

#ifdef _WIN32
inline constexpr const char* kDataRootVariable = "LOCALAPPDATA";
#else
inline constexpr const char* kDataRootVariable = "HOME";
#endif

class ScopedDataRoot {
 public:
  explicit ScopedDataRoot(const std::filesystem::path& root)
      : variable_(kDataRootVariable, transcriber_core::path_to_utf8(root)) {}

 private:
  ScopedEnvironmentVariable variable_;
};

}  // namespace zt::test
