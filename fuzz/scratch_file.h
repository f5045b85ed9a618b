#pragma once
// Fuzzing inputs for code that reads files by path: each fuzzer process writes its current input
// to a file of its own in the temporary folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zt::fuzz {

// A name no other fuzzer process uses; the file is removed when the process ends normally.
inline std::filesystem::path scratch_file(const std::string& name) {
  static const std::filesystem::path folder = [] {
    std::random_device seed;
    auto path = std::filesystem::temp_directory_path() /
                ("zt-fuzz-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return path;
  }();
  return folder / name;
}

inline void write_file(const std::filesystem::path& file, const uint8_t* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out.flush()) std::abort();
}

}  // namespace zt::fuzz
