// The public entry points of the speech engine.

#include <new>

#include "download/download.h"
#include "pipeline/whisper_engine.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer {

std::unique_ptr<SpeechModel> load_model_from_folder(const std::filesystem::path& folder,
                                                    const ModelOptions& options) {
  if (options.device != "cpu")
    throw RecognizerError("Поддерживается только устройство cpu, а не «" + options.device + "».");
  try {
    return std::make_unique<pipeline::WhisperEngine>(folder, options);
  } catch (const RecognizerError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw RecognizerError("Недостаточно памяти для загрузки модели «" +
                          transcriber_core::path_to_utf8(folder) + "».");
  } catch (const std::exception& e) {
    throw RecognizerError("Не удалось загрузить модель из «" +
                          transcriber_core::path_to_utf8(folder) + "»: " + e.what());
  }
}

void check_model_name(const std::string& model_name) {
  download::repositories_for(model_name);
}

std::filesystem::path locate_model(const std::string& model_name, const ModelOptions& options) {
  return download::ensure_model(model_name, options);
}

std::filesystem::path locate_vad_weights(const ModelOptions& options) {
  return download::locate_vad_weights(options);
}

std::unique_ptr<SpeechModel> load_model_by_name(const std::string& model_name,
                                                const ModelOptions& options) {
  return load_model_from_folder(locate_model(model_name, options), options);
}

}  // namespace recognizer
