#pragma once
// Spoken-language identification on one encoded window: the decoder's distribution of the token
// that follows start-of-transcript, restricted to the language tokens.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "decoding/step_model.h"

namespace recognizer::decoding {

struct LanguageScore {
  int32_t token;
  float probability;
};

// Softmax over the logits of `language_tokens` only; best first.
std::vector<LanguageScore> detect_language(SpeechNetwork& network, const EncodedWindow& window,
                                           int32_t sot, std::span<const int32_t> language_tokens);

}  // namespace recognizer::decoding
