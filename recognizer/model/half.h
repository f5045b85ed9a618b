#pragma once
// IEEE 754 binary16 conversions (the file's float16 storage). Exact in both directions where the
// value is representable; float → half rounds to nearest even, overflows to infinity, keeps NaN.

#include <cstdint>
#include <span>

namespace recognizer::model {

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

// Element-wise over spans of equal length.
void half_to_float(std::span<const uint16_t> in, std::span<float> out);

}  // namespace recognizer::model
