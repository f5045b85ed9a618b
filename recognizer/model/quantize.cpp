#include "model/quantize.h"

#include <cmath>

namespace recognizer::model {

float quantize_row_s8(std::span<const float> row, std::span<int8_t> out) {
  float amax = 0.0f;
  bool finite = true;
  for (const float v : row) {
    const float a = std::fabs(v);
    finite &= a <= 3.4028235e38f;  // false for inf and NaN
    amax = a > amax ? a : amax;
  }
  if (!finite) {
    for (int8_t& q : out) q = 0;
    return std::nanf("");
  }
  const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    out[i] = static_cast<int8_t>(round_half_even_small(row[i] * scale));
  }
  return scale;
}

}  // namespace recognizer::model
