#pragma once
// Synthetic Whisper models in the converted model folder format (model.bin, config.json,
// vocabulary.txt, tokenizer.json), with the real architecture, the real multilingual token layout
// and random weights from a fixed seed. For tests and benchmarks: no real weights are needed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recognizer::test_model {

enum class StorageType { float16, float32, int8 };

// converted: model.bin, config.json, vocabulary.txt, tokenizer.json (as the converter writes);
// transformers: the hub checkpoint of the same weights (config.json with the dimensions,
// generation_config.json, tokenizer.json, model.safetensors), float16 or float32 only.
enum class TestModelLayout { converted, transformers };

struct TestModelDims {
  int n_mels = 80;
  int n_audio_ctx = 1500;
  int n_text_ctx = 448;
  int d_model = 64;
  int heads = 2;  // encoder and decoder alike
  int layers = 2;
  int ffn_dim = 256;
};

TestModelDims tiny_dims();   // 64 wide, 2 heads, 2+2 layers
TestModelDims small_dims();  // 768 wide, 12 heads, 12+12 layers, FFN 3072 (the real "small")

struct TestModelOptions {
  TestModelDims dims = tiny_dims();
  StorageType dtype = StorageType::float16;
  uint64_t seed = 1;
  // A model folder whose vocabulary.txt and tokenizer.json are copied (and whose config.json
  // suppression and language ids are reused); none: the synthetic vocabulary below.
  std::optional<std::filesystem::path> vocab_from;
  // The tiny synthetic vocabulary instead of the full one (without vocab_from).
  bool tiny_vocabulary = false;
  // Written to config.json as layer_norm_epsilon; none: the key is left out, as converters do.
  std::optional<float> layer_norm_epsilon;
  TestModelLayout layout = TestModelLayout::converted;
};

// Writes the layout's files (with preprocessor_config.json) into `out_dir` (created if needed).
// The same options but the layout give the same model in both layouts.
void write_test_model(const std::filesystem::path& out_dir, const TestModelOptions& options);

// The multilingual layout: ids 0…255 the byte symbols, then 50,000 merges (common Russian and
// English letter pairs first), id 50256 the empty token, then the special tokens from
// <|endoftext|> = 50257 to <|notimestamps|> = 50363 and the timestamps <|0.00|>…<|30.00|>
// (50364…51864): 51,865 tokens.
struct SyntheticVocabulary {
  std::vector<std::string> tokens;
  std::vector<std::pair<std::string, std::string>> merges;  // in priority order
  size_t text_tokens = 0;  // the tokens before <|endoftext|>, the empty one included
};
const SyntheticVocabulary& synthetic_vocabulary();
// The same layout in 350 tokens (the byte symbols, 80 merges, the empty token, the special tokens
// with two languages, en and ru, and three timestamps), for fixtures that must stay small.
const SyntheticVocabulary& tiny_vocabulary();

// The byte-level alphabet: the symbol standing for each byte (e.g. 0x20 → "Ġ").
const std::vector<std::string>& byte_symbols();
// UTF-8 text → its byte-level form (" мир" → "ĠÐ¼Ð¸ÑĢ").
std::string to_byte_level(std::string_view text);
// The tokens that follow the 50,257 text tokens, in id order.
std::vector<std::string> special_tokens();

void write_vocabulary_txt(const std::filesystem::path& path,
                          const std::vector<std::string>& tokens);
// A tokenizer.json for a byte-level BPE whose first `text_tokens` entries of `tokens` are the
// model vocabulary and the rest are special added tokens.
void write_tokenizer_json(const std::filesystem::path& path, const std::vector<std::string>& tokens,
                          size_t text_tokens,
                          const std::vector<std::pair<std::string, std::string>>& merges);

}  // namespace recognizer::test_model
