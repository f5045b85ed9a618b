#pragma once
// The recurrent layer's loops left to the compiler's vectoriser, compiled once per processor level
// (see vector_math.h); recurrent.cpp and level_copies.cpp include this.

#include <cstdint>

#include "kernels/vector_math.h"

namespace recognizer::kernels {

namespace ZT_VECTOR_NS {

inline float sigmoid(float x) {
  return 1.0f / (1.0f + vmath::exp(-x));
}

// From e^(−2|x|), which cannot overflow, so that large arguments give ±1 exactly.
inline float tanh(float x) {
  const float a = x < 0.0f ? -x : x;
  const float e = vmath::exp(-2.0f * a);
  const float t = (1.0f - e) / (1.0f + e);
  return x < 0.0f ? -t : t;
}

// One step. Rᵀ is read row by row, each row scaled by one element of h and added to all gates:
// long contiguous vector operations instead of one short dot product per gate.
ZT_VECTOR_BODY void lstm_step_body(const float* input_gates, int64_t hidden,
                                   const float* recurrent_t, float* gates, float* h, float* c) {
  const int64_t width = 4 * hidden;
  ZT_SIMD()
  for (int64_t j = 0; j < width; ++j) gates[j] = input_gates[j];
  for (int64_t k = 0; k < hidden; ++k) {
    const float hk = h[k];
    const float* row = recurrent_t + k * width;
    ZT_SIMD()
    for (int64_t j = 0; j < width; ++j) gates[j] += hk * row[j];
  }
  const float* i_gate = gates;
  const float* o_gate = gates + hidden;
  const float* f_gate = gates + 2 * hidden;
  const float* c_gate = gates + 3 * hidden;
  ZT_SIMD()
  for (int64_t j = 0; j < hidden; ++j) {
    const float cell = sigmoid(f_gate[j]) * c[j] + sigmoid(i_gate[j]) * tanh(c_gate[j]);
    c[j] = cell;
    h[j] = sigmoid(o_gate[j]) * tanh(cell);
  }
}

}  // namespace ZT_VECTOR_NS

ZT_VECTOR_LEVELS(void, lstm_step,
                 (const float* input_gates, int64_t hidden, const float* recurrent_t, float* gates,
                  float* h, float* c),
                 (input_gates, hidden, recurrent_t, gates, h, c))

}  // namespace recognizer::kernels
