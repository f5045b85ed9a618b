#include "model/half.h"

#include <bit>

namespace recognizer::model {

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float exponent.
    uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t float_to_half(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t abs = bits & 0x7fffffffu;
  if (abs >= 0x7f800000u) {  // inf or NaN (NaN keeps a quiet mantissa bit)
    return static_cast<uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
  }
  if (abs >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (abs < 0x38800000u) {
    // Result is subnormal (or zero): scale so the half's subnormal step becomes 1.0 and let the
    // float adder round to nearest even.
    const float scaled = std::bit_cast<float>(abs) * 16777216.0f;  // 2^24
    const float rounded = (scaled + 12582912.0f) - 12582912.0f;
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(rounded));
  }
  // Normal: drop 13 mantissa bits with round-to-nearest-even; a carry correctly bumps the exponent.
  const uint32_t lsb = (abs >> 13) & 1u;
  const uint32_t rounded = abs + 0xfffu + lsb;
  return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

void half_to_float(std::span<const uint16_t> in, std::span<float> out) {
  // Branch-free so that it vectorizes over the hundreds of millions of values a model holds:
  // every case is computed and the right one selected.
  const uint16_t* src = in.data();
  float* dst = out.data();
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t h = src[i];
    const uint32_t shifted = (h & 0x7fffu) << 13;  // exponent and mantissa in float position
    const uint32_t exponent = shifted & 0x0f800000u;
    const uint32_t normal = shifted + 0x38000000u;  // rebias 15 → 127
    const uint32_t special = normal + 0x38000000u;  // inf/NaN: all-ones exponent
    // Subnormal: let the FPU normalise (m × 2^-24 computed as (2^-14 + m·2^-24) − 2^-14).
    const float sub = std::bit_cast<float>(normal + 0x00800000u) - 6.103515625e-05f;
    const uint32_t is_special = 0u - static_cast<uint32_t>(exponent == 0x0f800000u);
    const uint32_t is_sub = 0u - static_cast<uint32_t>(exponent == 0);
    const uint32_t bits = (normal & ~(is_special | is_sub)) | (special & is_special) |
                          (std::bit_cast<uint32_t>(sub) & is_sub);
    dst[i] = std::bit_cast<float>(bits | ((h & 0x8000u) << 16));
  }
}

}  // namespace recognizer::model
