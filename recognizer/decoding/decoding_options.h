#pragma once
// What a decoding run needs to know besides the network: the special token ids of the vocabulary
// and the search settings.

#include <cstdint>
#include <vector>

namespace recognizer::decoding {

struct SpecialTokens {
  int32_t eot = 50257;
  int32_t sot = 50258;
  int32_t no_timestamps = 50363;
  int32_t timestamp_begin =
      50364;  // <|0.00|>; every id from here to the vocabulary's end is a time
  int32_t no_speech = 50362;
};

struct SearchOptions {
  int beam_size = 5;
  float patience = 1.0f;
  float length_penalty = 1.0f;
  int max_steps = 224;  // generated tokens at most, end-of-text included
  // Above 0 the search samples best_of independent hypotheses from the tempered distribution.
  float temperature = 0.0f;
  int best_of = 5;
  uint64_t seed = 0;
  // Masked at every step (explicit ids: no -1 expansion here).
  std::vector<int32_t> suppress_tokens;
  // Masked at the first step only (blank and end-of-text).
  std::vector<int32_t> suppress_begin;
  bool timestamps = true;
  // The first timestamp may not exceed timestamp_begin + this index; negative: no limit.
  int max_initial_timestamp_index = 50;
};

struct SearchResult {
  std::vector<int32_t> tokens;  // generated ids without end-of-text
  // Cumulative log-probability (end-of-text included) divided by length^length_penalty.
  float score = 0.0f;
  float no_speech_prob = 0.0f;
};

}  // namespace recognizer::decoding
