#pragma once
// Weights files laid out for a test (the published file, a damaged copy, one of the wrong size)
// and the message the engine refuses one with.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "recognizer/recognizer.h"

namespace zt::test {

// Writes `content` as the whole of `file`, making its folders first.
inline void write_weights_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// The message of the RecognizerError that `action` ends with, or "(no failure)".
inline std::string refusal_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const recognizer::RecognizerError& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace zt::test
