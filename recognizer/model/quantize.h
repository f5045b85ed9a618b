#pragma once
// Symmetric per-row int8 quantization, the same formula CTranslate2 uses for weights at
// load time and for activations at run time:
//   scale = 127 / max|x|   (1 when the row is all zeros)
//   q     = round_half_to_even(x × scale), stored as int8 (always within −127…127)
// The dequantized value is q / scale.

#include <cstdint>
#include <span>

namespace recognizer::model {

// Quantizes one row into `out` (same length) and returns its scale. A row holding inf or NaN has
// no meaningful scale: it gets zeros and a NaN scale, for the caller to reject.
float quantize_row_s8(std::span<const float> row, std::span<int8_t> out);

// Rounds to the nearest integer, ties to even, for |x| < 2^22 (always the case after scaling by
// 127/max|x|), independent of the floating-point environment's libm.
inline float round_half_even_small(float x) {
  // 1.5 × 2^23: for |x| < 2^22 the sum lies in [2^23, 2^24), where the float spacing is exactly 1,
  // so the addition itself rounds x (ties to even, as the shift is even).
  constexpr float kShift = 12582912.0f;
  return (x + kShift) - kShift;
}

}  // namespace recognizer::model
