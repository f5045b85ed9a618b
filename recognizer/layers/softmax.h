#pragma once
// Probabilities from a row of scores, computed as the attention layers compute theirs
// (max-subtracted exponentials), for the parts above the network that read probabilities off
// its logits.

#include <span>

namespace recognizer::layers {

// softmax(values), in place.
void softmax(std::span<float> values);

// log(softmax(values)), in place.
void log_softmax(std::span<float> values);

}  // namespace recognizer::layers
