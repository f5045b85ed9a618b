#include "recognizer/recognizer.h"

namespace recognizer {

// Placeholder until the engine lands.
std::unique_ptr<SpeechModel> load_model_from_folder(const std::filesystem::path&,
                                                    const ModelOptions&) {
  throw RecognizerError("Движок распознавания ещё не подключён.");
}

std::unique_ptr<SpeechModel> load_model_by_name(const std::string&, const ModelOptions&) {
  throw RecognizerError("Движок распознавания ещё не подключён.");
}

}  // namespace recognizer
