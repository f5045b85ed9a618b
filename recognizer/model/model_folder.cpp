#include "model/model_folder.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/text_file.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "model.safetensors.index.json";
constexpr const char* kSingleWeights = "model.safetensors";
// Read when present, in either layout.
constexpr const char* kOptionalFiles[] = {"generation_config.json", "preprocessor_config.json"};

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::vector<std::string> missing_converted(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const char* name : {"model.bin", "config.json", "tokenizer.json"}) {
    if (!is_file(folder / name)) missing.emplace_back(name);
  }
  if (!is_file(vocabulary_file(folder))) missing.emplace_back("vocabulary.txt");
  return missing;
}

std::vector<std::string> missing_transformers(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const char* name : {"config.json", "tokenizer.json"}) {
    if (!is_file(folder / name)) missing.emplace_back(name);
  }
  if (is_file(folder / kSingleWeights)) return missing;
  if (!is_file(folder / kIndex)) {
    missing.emplace_back(kSingleWeights);
    return missing;
  }
  std::vector<std::string> shards;
  try {
    shards = safetensors_shards(folder / kIndex);
  } catch (const RecognizerError&) {
    return missing;
  }
  for (const auto& shard : shards) {
    if (!is_file(folder / transcriber_core::path_from_utf8(shard))) missing.push_back(shard);
  }
  return missing;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<ModelLayout> model_layout(const fs::path& folder) {
  if (missing_converted(folder).empty()) return ModelLayout::converted;
  if (missing_transformers(folder).empty()) return ModelLayout::transformers;
  return std::nullopt;
}

std::vector<std::string> missing_model_files(const fs::path& folder, ModelLayout layout) {
  return layout == ModelLayout::converted ? missing_converted(folder)
                                          : missing_transformers(folder);
}

std::vector<std::string> missing_model_files(const fs::path& folder) {
  if (model_layout(folder)) return {};
  const bool looks_like_checkpoint = is_file(folder / kSingleWeights) || is_file(folder / kIndex);
  return missing_model_files(
      folder, looks_like_checkpoint ? ModelLayout::transformers : ModelLayout::converted);
}

bool is_complete_model_folder(const fs::path& folder) {
  return model_layout(folder).has_value();
}

fs::path vocabulary_file(const fs::path& folder) {
  const fs::path json = folder / "vocabulary.json";
  return is_file(json) ? json : folder / "vocabulary.txt";
}

std::vector<fs::path> safetensors_files(const fs::path& folder) {
  if (is_file(folder / kSingleWeights) || !is_file(folder / kIndex))
    return {folder / kSingleWeights};
  std::vector<fs::path> files;
  for (const auto& shard : safetensors_shards(folder / kIndex))
    files.push_back(folder / transcriber_core::path_from_utf8(shard));
  return files;
}

std::optional<ModelDownload> model_download(const std::vector<std::string>& repository_files) {
  ModelDownload download;
  const auto take = [&](const std::string& name) {
    if (has(repository_files, name)) download.files.push_back(name);
  };
  if (has(repository_files, "model.bin") && has(repository_files, "config.json") &&
      has(repository_files, "tokenizer.json") &&
      (has(repository_files, "vocabulary.json") || has(repository_files, "vocabulary.txt"))) {
    download.layout = ModelLayout::converted;
    for (const char* name : {"model.bin", "config.json", "tokenizer.json"}) take(name);
    // The loader prefers vocabulary.json, so a repository with both needs only that one.
    if (has(repository_files, "vocabulary.json"))
      take("vocabulary.json");
    else
      take("vocabulary.txt");
  } else if (has(repository_files, "config.json") && has(repository_files, "tokenizer.json") &&
             (has(repository_files, kSingleWeights) || has(repository_files, kIndex))) {
    download.layout = ModelLayout::transformers;
    take("config.json");
    take("tokenizer.json");
    if (has(repository_files, kSingleWeights))
      take(kSingleWeights);
    else
      take(kIndex);
  } else {
    return std::nullopt;
  }
  for (const char* name : kOptionalFiles) take(name);
  return download;
}

void check_relative_file_name(const std::string& name, const std::string& source) {
  const auto refuse = [&](const char* why) {
    throw RecognizerError("Недопустимое имя файла «" + name + "» в " + source + ": " + why + ".");
  };
  if (name.empty()) refuse("имя пустое");
  if (name.find('\0') != std::string::npos) refuse("в имени нулевой символ");
  if (name.find(':') != std::string::npos) refuse("в имени есть двоеточие (диск или поток)");
  if (name.front() == '/' || name.front() == '\\') refuse("путь абсолютный");
  // Both separators count on every system: a name that is harmless here may climb out on Windows.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..")
      refuse("путь выходит за пределы папки модели или содержит пустую часть");
    start = end + 1;
  }
}

std::vector<std::string> safetensors_shards(const fs::path& index_json) {
  const std::string text = read_model_text(index_json, "оглавления весов");
  const std::string source = "«" + transcriber_core::path_to_utf8(index_json) + "»";
  std::vector<std::string> shards;
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object() || !json.contains("weight_map") || !json["weight_map"].is_object())
      throw RecognizerError("нет объекта weight_map");
    for (const auto& [tensor, file] : json["weight_map"].items()) {
      if (!file.is_string()) throw RecognizerError("у тензора " + tensor + " имя файла не строка");
      if (!has(shards, file.get<std::string>())) shards.push_back(file.get<std::string>());
    }
    if (shards.empty()) throw RecognizerError("weight_map пуст");
  } catch (const std::exception& e) {
    throw RecognizerError("Оглавление весов модели " + source + " повреждено: " + e.what());
  }
  for (const auto& name : shards) check_relative_file_name(name, source);
  return shards;
}

}  // namespace recognizer::model
