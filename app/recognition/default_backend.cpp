#include <thread>

#include "app/recognition/transcribe_worker.h"
#include "app/storage/storage_paths.h"

namespace app {

RecognizerBackend default_backend() {
  RecognizerBackend backend;
  backend.probe_duration = [](const std::filesystem::path& media) {
    return recognizer::probe_duration(media);
  };
  backend.load_model_from_folder = [](const std::filesystem::path& folder,
                                      const recognizer::ModelOptions& options) {
    return recognizer::load_model_from_folder(folder, options);
  };
  backend.load_model_by_name = [](const std::string& name,
                                  const recognizer::ModelOptions& options) {
    return recognizer::load_model_by_name(name, options);
  };
  backend.portable_model_dir = [] { return portable_model_dir(); };
  backend.model_cache_dir = [] { return model_cache_dir(); };
  backend.portable_vad_weights = [] { return portable_vad_weights(); };
  backend.portable_model_place = [] { return portable_model_place(); };
  backend.locate_vad_weights = [](const recognizer::ModelOptions& options) {
    return recognizer::locate_vad_weights(options);
  };
  backend.logical_processors = [] { return std::thread::hardware_concurrency(); };
  return backend;
}

}  // namespace app
