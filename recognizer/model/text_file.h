#pragma once
// Reading the small text files of a model folder whole, with messages that say which file of the
// model is missing or unreadable.

#include <filesystem>
#include <string>

namespace recognizer::model {

// The bytes of `path`. RecognizerError "Нет файла <what> модели «path»." when it is not a regular
// file, "Не удалось прочитать файл <what> модели «path»." when reading fails. `what` is a
// genitive noun ("конфигурации", "словаря").
std::string read_model_text(const std::filesystem::path& path, const char* what);

}  // namespace recognizer::model
