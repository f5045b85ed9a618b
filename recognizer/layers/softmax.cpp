#include "layers/softmax.h"

#include <cstdint>

#include "kernels/elementwise.h"

namespace recognizer::layers {

void softmax(std::span<float> values) {
  kernels::softmax_rows(values.data(), 1, static_cast<int64_t>(values.size()));
}

void log_softmax(std::span<float> values) {
  kernels::log_softmax_rows(values.data(), 1, static_cast<int64_t>(values.size()));
}

}  // namespace recognizer::layers
