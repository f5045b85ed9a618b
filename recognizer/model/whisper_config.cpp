#include "model/whisper_config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "model/checkpoint.h"
#include "model/json_number.h"
#include "model/model_folder.h"
#include "model/text_file.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace {

constexpr int64_t kMaxInt = std::numeric_limits<int>::max();

// The feature extraction this engine performs, as preprocessor_config.json states it.
constexpr std::pair<const char*, int64_t> kFixedFeatureSettings[] = {
    {"sampling_rate", 16000}, {"n_fft", 400},        {"hop_length", 160},
    {"chunk_length", 30},     {"n_samples", 480000}, {"nb_max_frames", 3000},
};

}  // namespace

WhisperConfig read_whisper_config(const std::filesystem::path& config_json) {
  const std::string text = read_model_text(config_json, "конфигурации");
  WhisperConfig config;
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object()) throw RecognizerError("это не объект JSON");
    config.suppress_ids = json_id_list(json, "suppress_ids");
    config.suppress_ids_begin = json_id_list(json, "suppress_ids_begin");
    config.lang_ids = json_id_list(json, "lang_ids");
    config.alignment_heads = json_alignment_heads(json);
    if (json_present(json, "layer_norm_epsilon")) {
      const nlohmann::json& value = json["layer_norm_epsilon"];
      // Converted to float only once known to be a small positive number.
      const double epsilon = value.is_number() ? value.get<double>() : -1.0;
      if (!(epsilon > 0.0 && epsilon < 1.0))
        throw RecognizerError("layer_norm_epsilon: " + value.dump() + " — не число от 0 до 1");
      config.layer_norm_epsilon = static_cast<float>(epsilon);
    }
    if (json_present(json, "num_mel_bins"))
      config.num_mel_bins =
          static_cast<int>(json_integer(json["num_mel_bins"], 1, 1024, "num_mel_bins"));
  } catch (const std::exception& e) {
    throw RecognizerError("Файл конфигурации модели «" +
                          transcriber_core::path_to_utf8(config_json) + "» повреждён: " + e.what());
  }
  return config;
}

PreprocessorConfig read_preprocessor_config(const std::filesystem::path& preprocessor_json) {
  PreprocessorConfig config;
  std::error_code ec;
  if (!std::filesystem::exists(preprocessor_json, ec)) return config;
  const std::string text = read_model_text(preprocessor_json, "параметров признаков");
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object()) throw RecognizerError("это не объект JSON");
    if (json_present(json, "feature_size"))
      config.feature_size =
          static_cast<int>(json_integer(json["feature_size"], 1, 1024, "feature_size"));
    for (const auto& [key, ours] : kFixedFeatureSettings) {
      if (!json_present(json, key)) continue;
      const int64_t value = json_integer(json[key], 1, kMaxInt, key);
      if (value != ours) {
        throw RecognizerError(std::string(key) + " = " + std::to_string(value) +
                              ", а программа умеет только " + std::to_string(ours));
      }
    }
  } catch (const std::exception& e) {
    throw RecognizerError("Файл параметров признаков модели «" +
                          transcriber_core::path_to_utf8(preprocessor_json) +
                          "» не подходит: " + e.what());
  }
  return config;
}

std::vector<std::string> read_vocabulary_txt(const std::filesystem::path& vocabulary_txt) {
  const std::string text = read_model_text(vocabulary_txt, "словаря");
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    tokens.emplace_back(text, start, end - start);
    start = end + 1;
  }
  const bool all_cr =
      !tokens.empty() && std::all_of(tokens.begin(), tokens.end(),
                                     [](const auto& t) { return !t.empty() && t.back() == '\r'; });
  if (all_cr) {
    for (auto& t : tokens) t.pop_back();
  }
  if (tokens.empty())
    throw RecognizerError("Словарь модели пуст: «" +
                          transcriber_core::path_to_utf8(vocabulary_txt) + "».");
  return tokens;
}

std::vector<std::string> read_vocabulary(const std::filesystem::path& model_folder) {
  if (model_layout(model_folder) == ModelLayout::transformers) {
    return read_checkpoint_vocabulary(model_folder / "tokenizer.json",
                                      read_checkpoint_dims(model_folder / "config.json").n_vocab);
  }
  const std::filesystem::path file = vocabulary_file(model_folder);
  if (file.filename() == "vocabulary.txt") return read_vocabulary_txt(file);
  const std::filesystem::path& json_path = file;
  const std::string text = read_model_text(json_path, "словаря");
  std::vector<std::string> tokens;
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    tokens = json.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    throw RecognizerError("Файл словаря модели «" + transcriber_core::path_to_utf8(json_path) +
                          "» повреждён: " + e.what());
  }
  if (tokens.empty())
    throw RecognizerError("Словарь модели пуст: «" + transcriber_core::path_to_utf8(json_path) +
                          "».");
  return tokens;
}

}  // namespace recognizer::model
