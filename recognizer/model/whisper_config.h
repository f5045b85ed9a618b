#pragma once
// The text files beside model.bin: config.json (decoding-related ids), preprocessor_config.json
// (the audio features the model was trained on) and the vocabulary.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace recognizer::model {

struct WhisperConfig {
  // Ids suppressed at every step when a caller asks for the model's default suppression (-1).
  std::vector<int> suppress_ids;
  // Ids suppressed at the first generated step only.
  std::vector<int> suppress_ids_begin;
  // The language tokens, in the order language detection reports them.
  std::vector<int> lang_ids;
  // (decoder layer, head) pairs used for word alignment.
  std::vector<std::pair<int, int>> alignment_heads;
  float layer_norm_epsilon = 1e-5f;
  // Mel bands of the features, when the file says.
  std::optional<int> num_mel_bins;
};

// Reads config.json. Missing keys keep their defaults (empty lists, epsilon 1e-5); a missing or
// unreadable file, invalid JSON, a key of the wrong type or a number out of its range (negative
// ids, fractions, 1e30) throws RecognizerError naming the file.
WhisperConfig read_whisper_config(const std::filesystem::path& config_json);

// preprocessor_config.json: the feature extraction the model expects.
struct PreprocessorConfig {
  std::optional<int> feature_size;  // mel bands
};

// Reads preprocessor_config.json; a folder without one (older conversions) gives an empty config.
// RecognizerError naming the file when it is unreadable or malformed, when a number is out of
// range, or when it asks for audio features other than the ones this engine computes (16 kHz,
// 400-sample windows every 160 samples, 30 s chunks).
PreprocessorConfig read_preprocessor_config(const std::filesystem::path& preprocessor_json);

// One token per line, line index = id. Empty lines are tokens (id 50256 of the multilingual
// vocabulary is the empty string); a final newline does not start a token; a trailing '\r' is
// removed only when every line has one. Throws RecognizerError when missing or unreadable.
std::vector<std::string> read_vocabulary_txt(const std::filesystem::path& vocabulary_txt);

// The vocabulary of a model folder: vocabulary.json (a JSON array of strings, written by newer
// converters) when it is a file there, otherwise vocabulary.txt; for a hub checkpoint, the table
// its tokenizer.json gives (checkpoint.h).
std::vector<std::string> read_vocabulary(const std::filesystem::path& model_folder);

}  // namespace recognizer::model
