/*
 * Hands the span to the shared row kernels as a matrix of one row, so its size becomes the row
 * length.
 */
#include "kernels/softmax.h"

#include <cstdint>

#include "kernels/elementwise.h"

namespace recognizer::kernels {

void softmax(std::span<float> values) {
  softmax_rows(values.data(), 1, static_cast<int64_t>(values.size()));
}

void log_softmax(std::span<float> values) {
  log_softmax_rows(values.data(), 1, static_cast<int64_t>(values.size()));
}

}  // namespace recognizer::kernels
