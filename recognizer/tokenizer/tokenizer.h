#pragma once
// Whisper's byte-level BPE tokenizer as a converted model folder describes it: vocabulary.txt gives
// the id of every token the network knows (special tokens included), tokenizer.json gives the BPE
// merges used to turn text into ids.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace recognizer::tokenizer {

// The 256 bytes as the printable characters that byte-level BPE strings are made of (UTF-8).
const std::string& byte_to_symbol(uint8_t byte);

// Bytes decoded as UTF-8 where every ill-formed part becomes U+FFFD, one per maximal invalid
// subpart (the same substitution as Python's errors="replace").
std::string utf8_lossy(std::string_view bytes);

class Tokenizer {
 public:
  // The vocabulary and tokenizer.json of a model folder; RecognizerError if either is missing or
  // malformed or lacks Whisper's special tokens.
  static Tokenizer from_folder(const std::filesystem::path& folder);
  // `vocabulary`: id → token string, as the model folder lists it; `tokenizer_json`: the content
  // of tokenizer.json.
  Tokenizer(std::vector<std::string> vocabulary, std::string_view tokenizer_json);

  int vocab_size() const { return static_cast<int>(vocabulary_.size()); }
  const std::string& token(int id) const { return vocabulary_.at(static_cast<size_t>(id)); }
  std::optional<int> token_id(std::string_view token) const;

  int eot() const { return eot_; }
  int sot() const { return sot_; }
  int transcribe() const { return transcribe_; }
  int translate() const { return translate_; }
  int sot_lm() const { return sot_lm_; }
  int sot_prev() const { return sot_prev_; }
  int no_speech() const { return no_speech_; }
  int no_timestamps() const { return no_timestamps_; }
  int timestamp_begin() const { return no_timestamps_ + 1; }
  bool is_timestamp(int id) const { return id >= timestamp_begin(); }

  // Multilingual models carry the empty token (id 50256 in the published vocabulary).
  bool is_multilingual() const { return multilingual_; }
  // Language codes in id order ("en", "zh", ..., "ru", ...).
  const std::vector<std::string>& language_codes() const { return language_codes_; }
  std::optional<int> language_token(std::string_view code) const;
  std::optional<std::string> language_code(int id) const;
  // [sot, language, task] for multilingual models, [sot] otherwise; `task` is "transcribe" or
  // "translate". RecognizerError on an unknown language or task.
  std::vector<int> sot_sequence(std::string_view language, std::string_view task) const;

  // Text of the ids below eot: specials and timestamps are skipped, invalid UTF-8 from tokens
  // that split a character becomes U+FFFD.
  std::string decode(std::span<const int> ids) const;
  // Ids of UTF-8 text, taken literally (text that looks like a special token is ordinary text).
  // RecognizerError when the text is not valid UTF-8.
  std::vector<int> encode(std::string_view text) const;

  // Punctuation and symbol tokens that the decoder is kept from producing, sorted.
  const std::vector<int>& non_speech_tokens() const { return non_speech_tokens_; }
  // The suppression list a decoder uses: -1 in `suppress_tokens` stands for the non-speech tokens;
  // the task, start and no-speech tokens are always added. Sorted, without duplicates.
  std::vector<int> suppressed_tokens(std::span<const int> suppress_tokens) const;

 private:
  struct PairHash {
    size_t operator()(uint64_t key) const noexcept { return std::hash<uint64_t>{}(key); }
  };
  struct Merge {
    int rank;
    int merged;
  };

  int required_id(std::string_view token) const;
  void encode_piece(std::string_view piece, std::vector<int>& out) const;
  std::vector<int> compute_non_speech_tokens() const;

  std::vector<std::string> vocabulary_;
  std::unordered_map<std::string, int> vocabulary_ids_;
  // BPE of tokenizer.json.
  std::unordered_map<std::string, int> bpe_ids_;
  std::unordered_map<uint64_t, Merge, PairHash> merges_;
  int byte_ids_[256] = {};

  int eot_ = 0, sot_ = 0, transcribe_ = 0, translate_ = 0, sot_lm_ = 0, sot_prev_ = 0,
      no_speech_ = 0, no_timestamps_ = 0;
  bool multilingual_ = false;
  int first_language_id_ = 0;
  std::vector<std::string> language_codes_;
  std::vector<int> non_speech_tokens_;
};

}  // namespace recognizer::tokenizer
