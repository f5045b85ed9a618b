#include "app/recognition/model_locator.h"

#include <exception>

#include "app/recognition/constants.h"
#include "transcriber_core/utf8_path.h"

namespace app {
namespace {

std::string quoted(const std::filesystem::path& path) {
  return "«" + transcriber_core::path_to_utf8(path) + "»";
}

// The cache for the detector's weights next to a model that is not fetched: a data folder that
// cannot be had only means they are not there.
std::filesystem::path cache_if_available(const RecognizerBackend& backend) {
  try {
    return backend.model_cache_dir();
  } catch (const std::exception&) {
    return {};
  }
}

// Found beside the program or in the cache (fetched there when the model may be fetched too);
// without them the engine lets the signal detector stand in and says why.
void locate_vad_weights(const JobOptions& options, const RecognizerBackend& backend,
                        recognizer::ModelOptions& model_options) {
  if (!options.vad_filter || options.vad_method != recognizer::VadMethod::silero ||
      !backend.locate_vad_weights)
    return;
  try {
    model_options.vad_weights = backend.locate_vad_weights(model_options);
  } catch (const recognizer::RecognizerAborted&) {
    throw;
  } catch (const recognizer::RecognizerError& missing) {
    model_options.vad_weights.clear();
    model_options.vad_weights_problem = missing.what();
  }
}

// The hub's failure, with where a model can be had without it.
[[noreturn]] void offline(const recognizer::ModelHubUnreachable& failure,
                          const RecognizerBackend& backend,
                          const recognizer::ModelOptions& model_options) {
  std::string message = failure.what();
  std::optional<std::filesystem::path> place;
  if (backend.portable_model_place) place = backend.portable_model_place();
  if (place) {
    message += " Без сети программа берёт модель из папки " + quoted(*place) +
               " рядом с ней: положите туда папку модели (например, скачанную на другом "
               "компьютере) или";
  } else {
    message += " Без сети";
  }
  message += " скопируйте с компьютера, где модель уже скачана, папку кэша моделей " +
             quoted(model_options.download_root) + ".";
  throw recognizer::RecognizerError(message, failure.detail());
}

}  // namespace

std::unique_ptr<recognizer::SpeechModel> load_chosen_model(const JobOptions& options,
                                                           const RecognizerBackend& backend,
                                                           recognizer::ModelOptions model_options,
                                                           std::string& stage) {
  if (backend.portable_vad_weights)
    model_options.vad_weights = backend.portable_vad_weights().value_or(std::filesystem::path());
  std::optional<std::filesystem::path> folder = options.model.folder;
  if (!folder && options.model.name.empty()) folder = backend.portable_model_dir();
  if (folder) {
    stage = "загрузка модели из папки " + transcriber_core::path_to_utf8(*folder);
    model_options.local_files_only = true;
    model_options.download_root = cache_if_available(backend);
    locate_vad_weights(options, backend, model_options);
    return backend.load_model_from_folder(*folder, model_options);
  }
  const std::string name =
      options.model.name.empty() ? std::string(MODEL_NAME) : options.model.name;
  model_options.download_root = backend.model_cache_dir();
  model_options.local_files_only = false;
  stage = "загрузка модели «" + name + "» (папка моделей " +
          transcriber_core::path_to_utf8(model_options.download_root) + ")";
  locate_vad_weights(options, backend, model_options);
  try {
    return backend.load_model_by_name(name, model_options);
  } catch (const recognizer::ModelHubUnreachable& failure) {
    offline(failure, backend, model_options);
  }
}

ModelChoice model_choice(const std::string& text) {
  if (text.empty()) return {};
  const std::filesystem::path path = transcriber_core::path_from_utf8(text);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {path, ""};
  const auto slash = text.find('/');
  const bool repository_shape =
      slash != std::string::npos && slash > 0 && text.find('/', slash + 1) == std::string::npos &&
      text.find_first_of("\\:~") == std::string::npos && text.front() != '.';
  if (repository_shape || text.find_first_of("/\\") == std::string::npos) return {{}, text};
  return {path, ""};
}

}  // namespace app
