#include "model/text_file.h"

#include <algorithm>
#include <fstream>

#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

std::string read_model_text(const std::filesystem::path& path, const char* what) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw RecognizerError(std::string("Нет файла ") + what + " модели «" +
                          transcriber_core::path_to_utf8(path) + "».");
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  std::string text(static_cast<size_t>(std::max<std::streamoff>(size, 0)), '\0');
  if (size < 0 || !in.seekg(0) || !in.read(text.data(), size)) {
    throw RecognizerError(std::string("Не удалось прочитать файл ") + what + " модели «" +
                          transcriber_core::path_to_utf8(path) + "».");
  }
  return text;
}

}  // namespace recognizer::model
