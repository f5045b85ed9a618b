// zoltiv-export-model: a hub checkpoint of Whisper written as a converted model folder.

#include <iostream>
#include <string>
#include <vector>

#include "model/export.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr const char* kUsage =
    "Использование: zoltiv-export-model ПАПКА_КОНТРОЛЬНОЙ_ТОЧКИ НОВАЯ_ПАПКА\n"
    "  Переписывает модель Whisper из формата хаба (config.json, generation_config.json,\n"
    "  tokenizer.json, model.safetensors) в формат сконвертированной модели (model.bin в\n"
    "  float16, config.json, vocabulary.txt, tokenizer.json). НОВАЯ_ПАПКА не должна "
    "существовать.\n";

// Returns the process exit code: 0 after a conversion or --help, 1 when the conversion throws, 2
// when the argument count is wrong. args holds the user's arguments without the program name, so
// two entries mean source and destination.
int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() != 2) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    recognizer::model::export_converted_model(transcriber_core::path_from_utf8(args[0]),
                                              transcriber_core::path_from_utf8(args[1]));
  } catch (const recognizer::RecognizerError& e) {
    // The first matching handler wins, so this one stands before std::exception: its message is
    // printed as it is, while other exceptions get a prefix saying what failed.
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Не удалось переписать модель: " << e.what() << "\n";
    return 1;
  }
  std::cout << "Модель записана в «" << args[1] << "».\n";
  return 0;
}

}  // namespace

#ifdef _WIN32
// Output is UTF-8 whatever the console's code page.
int wmain(int argc, wchar_t** argv) {
  // Must come before run, which may print the usage text at once.
  SetConsoleOutputCP(CP_UTF8);
  return run(transcriber_core::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
  return run(transcriber_core::utf8_arguments(argc, argv));
}
#endif
