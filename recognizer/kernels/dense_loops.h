#pragma once
// The dense layers' loops left to the compiler's vectoriser, compiled once per processor level
// (see vector_math.h); dense.cpp and level_copies.cpp include this.

#include <cstdint>

#include "kernels/dense.h"
#include "kernels/vector_math.h"

namespace recognizer::kernels {

namespace ZT_VECTOR_NS {

// y_row (op)= acc_row · rescale + bias, then the activation; rescale is 1/(row scale × weight
// scale) for the int8 product and 1 for the float one. The activation is a template argument:
// chosen inside the vector loop, every activation would be computed for every element and the
// unwanted ones blended away.
template <Activation kActivation, typename Acc>
ZT_VECTOR_BODY void finish_row_with(const Acc* acc, float row_scale, const float* weight_scales,
                                    const DenseOptions& options, int64_t n, float* y) {
  const float* bias = options.bias;
  const bool add_bias = bias != nullptr;
  const bool accumulate = options.output == Output::accumulate;
  ZT_SIMD()
  for (int64_t j = 0; j < n; ++j) {
    float v = static_cast<float>(acc[j]);
    if (weight_scales != nullptr) v = v * (1.0f / (row_scale * weight_scales[j]));
    if (add_bias) v += bias[j];
    if constexpr (kActivation == Activation::gelu) v = vmath::gelu(v);
    if constexpr (kActivation == Activation::relu) v = v > 0.0f ? v : 0.0f;
    y[j] = accumulate ? y[j] + v : v;
  }
}

template <typename Acc>
ZT_VECTOR_BODY void finish_row_of(const Acc* acc, float row_scale, const float* weight_scales,
                                  const DenseOptions& options, int64_t n, float* y) {
  switch (options.activation) {
    case Activation::none:
      return finish_row_with<Activation::none>(acc, row_scale, weight_scales, options, n, y);
    case Activation::gelu:
      return finish_row_with<Activation::gelu>(acc, row_scale, weight_scales, options, n, y);
    case Activation::relu:
      return finish_row_with<Activation::relu>(acc, row_scale, weight_scales, options, n, y);
  }
}

ZT_VECTOR_BODY void finish_int8_row_body(const int32_t* acc, float row_scale,
                                         const float* weight_scales, const DenseOptions& options,
                                         int64_t n, float* y) {
  finish_row_of(acc, row_scale, weight_scales, options, n, y);
}

ZT_VECTOR_BODY void finish_float_row_body(const float* acc, const DenseOptions& options, int64_t n,
                                          float* y) {
  finish_row_of(acc, 1.0f, nullptr, options, n, y);
}

// CTranslate2 feeds activations to a u8 × s8 product: it stores round(x·scale + 128) as uint8
// and compensates the 128 with the weights' row sums. The sum x·scale + 128 is rounded to float
// first, which moves a few values sitting within 2^-17 of a half onto the half itself (then ties go
// to even). Storing that same value minus 128 as int8 keeps CTranslate2's rounding exactly while
// the int32 product needs no compensation.
ZT_VECTOR_BODY float quantize_row_body(const float* x, int64_t k, int8_t* q) {
  float amax = 0.0f;
  ZT_SIMD(reduction(max : amax))
  for (int64_t i = 0; i < k; ++i) {
    const float a = x[i] < 0.0f ? -x[i] : x[i];
    amax = a > amax ? a : amax;
  }
  const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
  constexpr float kRoundShift = 12582912.0f;  // 1.5 × 2^23: adding it rounds half to even
  ZT_SIMD()
  for (int64_t i = 0; i < k; ++i) {
    const float shifted = x[i] * scale + 128.0f;
    const float rounded = (shifted + kRoundShift) - kRoundShift;
    q[i] = static_cast<int8_t>(static_cast<int32_t>(rounded) - 128);
  }
  return scale;
}

}  // namespace ZT_VECTOR_NS

ZT_VECTOR_LEVELS(void, finish_int8_row,
                 (const int32_t* acc, float row_scale, const float* weight_scales,
                  const DenseOptions& options, int64_t n, float* y),
                 (acc, row_scale, weight_scales, options, n, y))
ZT_VECTOR_LEVELS(void, finish_float_row,
                 (const float* acc, const DenseOptions& options, int64_t n, float* y),
                 (acc, options, n, y))
ZT_VECTOR_LEVELS(float, quantize_row, (const float* x, int64_t k, int8_t* q), (x, k, q))

}  // namespace recognizer::kernels
