#pragma once
// Probabilities from one row of scores, computed as the attention kernels compute theirs
// (max-subtracted exponentials), for the levels that read probabilities off the network's logits.

#include <span>

namespace recognizer::kernels {

// softmax(values), in place.
void softmax(std::span<float> values);

// log(softmax(values)), in place.
void log_softmax(std::span<float> values);

}  // namespace recognizer::kernels
