#pragma once
// Running the command-line tools that make test fixtures (espeak-ng, sox, ffmpeg).

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zt::test {

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A path as one shell word (fixture folders have spaces and Cyrillic letters in them).
inline std::string quote(const std::filesystem::path& path) {
  std::string word = "\"";  // appended, not `"\"" + ...`: GCC 12 -O3 misreports that (-Wrestrict)
  word += path.string();
  word += '"';
  return word;
}

// Runs a command quietly; true when it succeeded.
inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace zt::test
