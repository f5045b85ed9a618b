#pragma once
// Running the command-line tools that make test fixtures (espeak-ng, sox, ffmpeg).
//
// Those tools exist on the build machine, not on Windows: a native run can keep every fixture it
// makes (ZT_FIXTURE_RECORD names the folder), and a run of the Windows build under Wine then takes
// the same files from there (ZT_FIXTURE_REPLAY) instead of running the tools. Fixtures are named by
// the test that makes them and their order in it, so the commands may name any temporary path.

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "environment.h"

namespace zt::test {

inline std::optional<std::filesystem::path> fixture_folder(const char* variable) {
  const std::optional<std::string> value = environment_variable(variable);
  if (!value || value->empty()) return std::nullopt;
  return transcriber_core::path_from_utf8(*value);
}

inline bool replaying_fixtures() {
  return fixture_folder("ZT_FIXTURE_REPLAY").has_value();
}

inline bool have_tool(const std::string& name) {
  if (replaying_fixtures()) return true;
#ifdef _WIN32
  return std::system(("where /q " + name).c_str()) == 0;
#else
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

// A path as one shell word (fixture folders have spaces and Cyrillic letters in them).
inline std::string quote(const std::filesystem::path& path) {
  std::string word = "\"";  // appended, not `"\"" + ...`: GCC 12 -O3 misreports that (-Wrestrict)
  word += transcriber_core::path_to_utf8(path);
  word += '"';
  return word;
}

// Runs a command quietly; true when it succeeded.
inline bool run_quietly(const std::string& command) {
#ifdef _WIN32
  return std::system((command + " >NUL 2>&1").c_str()) == 0;
#else
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

// The recorded name of the next fixture made by the running test (or test suite set-up).
inline std::string next_fixture_key() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  std::string owner;
  if (const ::testing::TestInfo* test = unit.current_test_info()) {
    owner = std::string(test->test_suite_name()) + "." + test->name();
  } else if (const ::testing::TestSuite* suite = unit.current_test_suite()) {
    owner = suite->name();
  }
  static std::map<std::string, int> made;
  std::string key = owner + "." + std::to_string(made[owner]++);
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  return key;
}

// Makes `output` with `command` (or takes the recorded file when replaying); true on success.
inline bool make_fixture(const std::filesystem::path& output, const std::string& command) {
  namespace fs = std::filesystem;
  const std::string key = next_fixture_key();
  std::error_code error;
  if (const auto replay = fixture_folder("ZT_FIXTURE_REPLAY")) {
    fs::copy_file(*replay / key, output, fs::copy_options::overwrite_existing, error);
    if (error) ADD_FAILURE() << "fixture " << key << " was not recorded in " << *replay;
    return !error;
  }
  if (!run_quietly(command)) return false;
  if (const auto record = fixture_folder("ZT_FIXTURE_RECORD")) {
    // Through a temporary name: test processes running side by side may record the same fixture.
    fs::create_directories(*record, error);
    const fs::path partial = *record / (key + ".partial" + std::to_string(std::random_device()()));
    fs::copy_file(output, partial, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(partial, *record / key, error);
    if (error) ADD_FAILURE() << "could not record fixture " << key << ": " << error.message();
  }
  return true;
}

}  // namespace zt::test
