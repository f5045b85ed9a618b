// Entry point of every test program. CTest runs each test case in a process of its own and several
// at once, so each process gets a fresh temporary folder of its own: fixtures may then use fixed
// names below it without racing each other. The folder is removed at the end.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "environment.h"
#include "transcriber_core/utf8_path.h"

namespace {

std::filesystem::path make_private_temp_folder() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    std::filesystem::path candidate = base / ("zt-test-" + std::to_string(random() % 1000000000));
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
}

void point_temporary_files_at(const std::filesystem::path& folder) {
  const std::string value = transcriber_core::path_to_utf8(folder);
#ifdef _WIN32
  for (const char* name : {"TMP", "TEMP", "TEST_TMPDIR"})
    zt::test::set_environment_variable(name, value);
  // GoogleTest reads its folder through the C runtime's own copy of the environment.
  _wputenv_s(L"TEST_TMPDIR", folder.wstring().c_str());
#else
  for (const char* name : {"TMPDIR", "TEST_TMPDIR"})
    zt::test::set_environment_variable(name, value);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::filesystem::path folder = make_private_temp_folder();
  point_temporary_files_at(folder);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}
