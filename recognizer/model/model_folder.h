#pragma once
// Which files make a folder a converted model that the engine can load: model.bin, config.json,
// tokenizer.json and a vocabulary, each a regular file (links followed). The vocabulary is
// vocabulary.json where a newer converter wrote one, otherwise vocabulary.txt. The loader checks
// this before reading anything, and the download takes a cached or fetched snapshot by the same
// rule.

#include <filesystem>
#include <string>
#include <vector>

namespace recognizer::model {

// The vocabulary file the engine reads from `folder`: vocabulary.json when it is a file there,
// otherwise vocabulary.txt (which may be missing).
std::filesystem::path vocabulary_file(const std::filesystem::path& folder);

// The names of the files `folder` lacks, in the order above; a missing vocabulary is named
// vocabulary.txt. Empty for a complete folder.
std::vector<std::string> missing_model_files(const std::filesystem::path& folder);

bool is_complete_model_folder(const std::filesystem::path& folder);

}  // namespace recognizer::model
