#include "model/quantize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace recognizer::model {

float quantize_row_s8(std::span<const float> row, std::span<int8_t> out) {
  // The maximum is taken over the magnitude bit patterns: for non-negative floats integer order is
  // numeric order, infinities and NaNs sort above every finite value, and the loop vectorizes
  // (a float max reduction would not, without relaxed floating-point rules).
  uint32_t max_bits = 0;
  for (const float v : row) {
    const uint32_t bits = std::bit_cast<uint32_t>(v) & 0x7fffffffu;
    max_bits = bits > max_bits ? bits : max_bits;
  }
  if (max_bits >= 0x7f800000u) {
    std::fill(out.begin(), out.end(), int8_t{0});
    return std::nanf("");
  }
  const float amax = std::bit_cast<float>(max_bits);
  const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
  const size_t n = row.size();
  const float* in = row.data();
  int8_t* q = out.data();
  for (size_t i = 0; i < n; ++i) {
    q[i] = static_cast<int8_t>(static_cast<int32_t>(round_half_even_small(in[i] * scale)));
  }
  return scale;
}

}  // namespace recognizer::model
