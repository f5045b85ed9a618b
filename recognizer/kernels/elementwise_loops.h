#pragma once
// The row-wise and element-wise loops left to the compiler's vectoriser, compiled once per
// processor level (see vector_math.h); elementwise.cpp and level_copies.cpp include this.

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/vector_math.h"

namespace recognizer::kernels {

namespace ZT_VECTOR_NS {

ZT_VECTOR_BODY void layer_norm_row_body(const float* x, int64_t n, const float* gamma,
                                        const float* beta, float eps, float* y) {
  double sum = 0.0;
  double sum_squares = 0.0;
  ZT_SIMD(reduction(+ : sum, sum_squares))
  for (int64_t i = 0; i < n; ++i) {
    sum += x[i];
    sum_squares += static_cast<double>(x[i]) * x[i];
  }
  const double mean = sum / static_cast<double>(n);
  // Not std::max: the loops call no shared inline code (see vector_math.h).
  const double spread = sum_squares / static_cast<double>(n) - mean * mean;
  const double variance = spread < 0.0 ? 0.0 : spread;
  const float mean_f = static_cast<float>(mean);
  const float inv_std = static_cast<float>(1.0 / std::sqrt(variance + eps));
  ZT_SIMD()
  for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - mean_f) * inv_std * gamma[i] + beta[i];
}

ZT_VECTOR_BODY float row_max_body(const float* x, int64_t n) {
  constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
  float m = kMinusInfinity;
  ZT_SIMD(reduction(max : m))
  for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// x ← e^(x − shift); returns the sum of the results.
ZT_VECTOR_BODY float exp_shifted_sum_body(float* x, int64_t n, float shift) {
  float sum = 0.0f;
  ZT_SIMD(reduction(+ : sum))
  for (int64_t i = 0; i < n; ++i) {
    const float e = vmath::exp(x[i] - shift);
    x[i] = e;
    sum += e;
  }
  return sum;
}

ZT_VECTOR_BODY float exp_shifted_sum_const_body(const float* x, int64_t n, float shift) {
  float sum = 0.0f;
  ZT_SIMD(reduction(+ : sum))
  for (int64_t i = 0; i < n; ++i) sum += vmath::exp(x[i] - shift);
  return sum;
}

ZT_VECTOR_BODY void scale_row_body(float* x, int64_t n, float factor) {
  ZT_SIMD()
  for (int64_t i = 0; i < n; ++i) x[i] *= factor;
}

ZT_VECTOR_BODY void subtract_max_and_log_sum_body(float* x, int64_t n, float max, float log_sum) {
  ZT_SIMD()
  for (int64_t i = 0; i < n; ++i) x[i] = (x[i] - max) - log_sum;
}

ZT_VECTOR_BODY void gelu_elements_body(float* x, int64_t count) {
  ZT_SIMD()
  for (int64_t i = 0; i < count; ++i) x[i] = vmath::gelu(x[i]);
}

ZT_VECTOR_BODY void exp_elements_body(float* x, int64_t count) {
  ZT_SIMD()
  for (int64_t i = 0; i < count; ++i) x[i] = vmath::exp(x[i]);
}

ZT_VECTOR_BODY CpuLevel compiled_level_body() {
  return ZT_VECTOR_COMPILED_LEVEL;
}

}  // namespace ZT_VECTOR_NS

ZT_VECTOR_LEVELS(void, layer_norm_row,
                 (const float* x, int64_t n, const float* gamma, const float* beta, float eps,
                  float* y),
                 (x, n, gamma, beta, eps, y))
ZT_VECTOR_LEVELS(float, row_max, (const float* x, int64_t n), (x, n))
ZT_VECTOR_LEVELS(float, exp_shifted_sum, (float* x, int64_t n, float shift), (x, n, shift))
ZT_VECTOR_LEVELS(float, exp_shifted_sum_const, (const float* x, int64_t n, float shift),
                 (x, n, shift))
ZT_VECTOR_LEVELS(void, scale_row, (float* x, int64_t n, float factor), (x, n, factor))
ZT_VECTOR_LEVELS(void, subtract_max_and_log_sum, (float* x, int64_t n, float max, float log_sum),
                 (x, n, max, log_sum))
ZT_VECTOR_LEVELS(void, gelu_elements, (float* x, int64_t count), (x, count))
ZT_VECTOR_LEVELS(void, exp_elements, (float* x, int64_t count), (x, count))
ZT_VECTOR_LEVELS(CpuLevel, compiled_level, (), ())

}  // namespace recognizer::kernels
