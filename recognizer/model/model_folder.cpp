#include "model/model_folder.h"

namespace recognizer::model {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

fs::path vocabulary_file(const fs::path& folder) {
  const fs::path json = folder / "vocabulary.json";
  return is_file(json) ? json : folder / "vocabulary.txt";
}

std::vector<std::string> missing_model_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const char* name : {"model.bin", "config.json", "tokenizer.json"}) {
    if (!is_file(folder / name)) missing.emplace_back(name);
  }
  if (!is_file(vocabulary_file(folder))) missing.emplace_back("vocabulary.txt");
  return missing;
}

bool is_complete_model_folder(const fs::path& folder) {
  return missing_model_files(folder).empty();
}

}  // namespace recognizer::model
