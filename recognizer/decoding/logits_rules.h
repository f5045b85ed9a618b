#pragma once
// The masks applied to a hypothesis' next-token logits before they are turned into log-probs:
// suppressed ids, the blank/end-of-text mask of the first step and Whisper's timestamp grammar.
// Masked entries get the lowest float, as CTranslate2 does, not -inf.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "decoding/decoding_options.h"

namespace recognizer::decoding {

inline constexpr float kMaskedLogit = std::numeric_limits<float>::lowest();

class LogitsRules {
 public:
  LogitsRules(const SpecialTokens& tokens, const SearchOptions& options, int vocab_size);

  // `generated`: the hypothesis' tokens so far (its step index is generated.size()).
  void apply(std::span<const int32_t> generated, std::span<float> logits) const;

 private:
  void apply_timestamp_rules(std::span<const int32_t> generated, std::span<float> logits) const;

  SpecialTokens tokens_;
  std::vector<int32_t> suppress_;
  std::vector<int32_t> suppress_begin_;
  bool timestamps_;
  int32_t max_initial_timestamp_ = -1;  // id; -1: no limit
  int vocab_size_;
};

// log-softmax in place (max-subtracted, float32).
void log_softmax(std::span<float> values);

// Probability of `id` under softmax(logits).
float softmax_probability(std::span<const float> logits, int32_t id);

}  // namespace recognizer::decoding
