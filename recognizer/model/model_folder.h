#pragma once
// Which files make a folder a model the engine can load. Two layouts are accepted:
//
//   converted     model.bin, config.json, tokenizer.json and a vocabulary (vocabulary.json where
//                 a newer converter wrote one, otherwise vocabulary.txt);
//   transformers  a hub checkpoint as published: config.json (the network's dimensions),
//                 tokenizer.json (the vocabulary and its added tokens) and the weights, either
//                 model.safetensors or model.safetensors.index.json together with every shard it
//                 names.
//
// generation_config.json is not required: checkpoints saved before it existed carry the
// suppressed tokens in config.json, the language and no-timestamps ids follow from the
// tokenizer's added tokens, and the alignment heads default to the upper half of the decoder.
// When present it is read (and fetched), like preprocessor_config.json in either layout.
//
// Every file must be a regular file (links followed). The loader checks this before reading
// anything; the portable folder, the model cache and the download apply the same rule.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace recognizer::model {

enum class ModelLayout { converted, transformers };

// The layout whose files `folder` holds completely; converted when it holds both.
std::optional<ModelLayout> model_layout(const std::filesystem::path& folder);

// The names of the files `folder` lacks for `layout`, in the order above. A missing vocabulary
// is named vocabulary.txt; missing weights of a checkpoint are named model.safetensors; a shard
// the index names but the folder lacks is named as the index writes it. An index that cannot be
// read counts as present here: the loader reports what is wrong with it.
std::vector<std::string> missing_model_files(const std::filesystem::path& folder,
                                             ModelLayout layout);

// The files `folder` lacks for the layout it looks like: empty when model_layout() has a value,
// otherwise the transformers layout's list when model.safetensors or its index is there, and the
// converted layout's list when not.
std::vector<std::string> missing_model_files(const std::filesystem::path& folder);

bool is_complete_model_folder(const std::filesystem::path& folder);

// The vocabulary file the engine reads from a converted folder: vocabulary.json when it is a
// file there, otherwise vocabulary.txt (which may be missing).
std::filesystem::path vocabulary_file(const std::filesystem::path& folder);

// The weights of a checkpoint folder: model.safetensors when it is a file there, otherwise the
// shards model.safetensors.index.json names (see safetensors_shards), otherwise
// model.safetensors (which may be missing).
std::vector<std::filesystem::path> safetensors_files(const std::filesystem::path& folder);

// What a download fetches to make a model folder out of a repository whose files are
// `repository_files` (names relative to the repository root, '/' separated).
struct ModelDownload {
  ModelLayout layout = ModelLayout::converted;
  // The required files, then the optional ones the repository has. For a sharded checkpoint
  // this holds the index but not the shards: read them from the fetched index with
  // safetensors_shards() and fetch those too (or fetch what missing_model_files() names).
  std::vector<std::string> files;
};

// The converted layout when the repository has all its files, else the transformers layout when
// it has all of those; std::nullopt when it has neither (nothing worth fetching).
std::optional<ModelDownload> model_download(const std::vector<std::string>& repository_files);

// The shard file names (relative, '/' separated, each once, in order of first appearance) that
// model.safetensors.index.json's "weight_map" gives. RecognizerError in Russian naming the index
// when it is unreadable or malformed, and naming the shard when check_relative_file_name refuses
// it.
std::vector<std::string> safetensors_shards(const std::filesystem::path& index_json);

// Refuses (RecognizerError in Russian naming `name` and `source`) a file name from an index or a
// hub answer that could lead outside the model folder: empty, absolute, with a drive or stream
// colon, a NUL, or an empty, "." or ".." part ('/' and '\' both separate parts, on every system).
void check_relative_file_name(const std::string& name, const std::string& source);

}  // namespace recognizer::model
