#pragma once
// A file of the model folder opened to be read in parts, with the length that every size claimed
// inside it is checked against.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

namespace recognizer::model {

struct InputFile {
  std::unique_ptr<std::ifstream> stream;
  uint64_t size = 0;
};

// RecognizerError naming the file when it is missing or not a regular file, its size cannot be
// had, or it cannot be opened. `kind` names the file in the messages, in the genitive: "модели"
// gives "Файл модели «…» не найден или не является файлом.".
InputFile open_input_file(const std::filesystem::path& path, std::string_view kind);

}  // namespace recognizer::model
