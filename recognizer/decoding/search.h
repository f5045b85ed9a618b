#pragma once
// Generation over one encoded window: beam search at temperature 0, best-of-N sampling above it.
// Both follow CTranslate2's bookkeeping so that the same logits give the same tokens and scores.

#include <cstdint>
#include <span>

#include "decoding/decoding_options.h"
#include "decoding/step_model.h"

namespace recognizer::decoding {

// `prefix`: context prompt + start-of-transcript sequence; prefix[sot_index] is the
// start-of-transcript token (its output gives the no-speech probability).
SearchResult generate(StepModel& model, std::span<const int32_t> prefix, int sot_index,
                      const SpecialTokens& tokens, const SearchOptions& options);

}  // namespace recognizer::decoding
