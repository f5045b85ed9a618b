#include "model/input_file.h"

#include <string>
#include <system_error>

#include "recognizer/recognizer.h"
#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

InputFile open_input_file(const std::filesystem::path& path, std::string_view kind) {
  const std::string named = std::string(kind) + " «" + transcriber_core::path_to_utf8(path) + "»";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw RecognizerError("Файл " + named + " не найден или не является файлом.");
  InputFile file;
  file.size = std::filesystem::file_size(path, ec);
  if (ec)
    throw RecognizerError("Не удалось узнать размер файла " + named + ": " +
                          transcriber_core::brief_failure_reason(ec));
  file.stream = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file.stream) throw RecognizerError("Не удалось открыть файл " + named + ".");
  return file;
}

}  // namespace recognizer::model
