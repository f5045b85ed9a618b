#include "model/whisper_config.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace {

std::string read_whole(const std::filesystem::path& path, const char* what) {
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

std::vector<int> int_list(const nlohmann::json& config, const char* key) {
  std::vector<int> out;
  if (!config.contains(key) || config[key].is_null()) return out;
  for (const auto& item : config[key]) out.push_back(item.get<int>());
  return out;
}

}  // namespace

WhisperConfig read_whisper_config(const std::filesystem::path& config_json) {
  const std::string text = read_whole(config_json, "конфигурации");
  WhisperConfig config;
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object()) throw RecognizerError("это не объект JSON");
    config.suppress_ids = int_list(json, "suppress_ids");
    config.suppress_ids_begin = int_list(json, "suppress_ids_begin");
    config.lang_ids = int_list(json, "lang_ids");
    if (json.contains("alignment_heads") && !json["alignment_heads"].is_null()) {
      for (const auto& pair : json["alignment_heads"]) {
        if (!pair.is_array() || pair.size() != 2)
          throw RecognizerError("неверный элемент alignment_heads");
        config.alignment_heads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
      }
    }
    if (json.contains("layer_norm_epsilon") && !json["layer_norm_epsilon"].is_null()) {
      config.layer_norm_epsilon = json["layer_norm_epsilon"].get<float>();
    }
  } catch (const std::exception& e) {
    throw RecognizerError("Файл конфигурации модели «" +
                          transcriber_core::path_to_utf8(config_json) + "» повреждён: " + e.what());
  }
  return config;
}

std::vector<std::string> read_vocabulary_txt(const std::filesystem::path& vocabulary_txt) {
  const std::string text = read_whole(vocabulary_txt, "словаря");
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
  const std::filesystem::path json_path = model_folder / "vocabulary.json";
  std::error_code ec;
  if (!std::filesystem::exists(json_path, ec)) {
    return read_vocabulary_txt(model_folder / "vocabulary.txt");
  }
  const std::string text = read_whole(json_path, "словаря");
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
