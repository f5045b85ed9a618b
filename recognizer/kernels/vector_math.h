#pragma once
// Branch-free float math written so that loops over arrays compile to SIMD code, and the macros
// that build such loops once per processor level, the level picked at run time.

#include <bit>
#include <cstdint>

#include "kernels/cpu_level.h"

// Loops left to the compiler's vectoriser are compiled once per processor level (AVX-512, AVX2 with
// FMA, and the baseline) and the copy for the level this processor runs (cpu_level()) is called.
// The loop is written once, in a function `<name>_body` marked ZT_VECTOR_BODY; then
// ZT_VECTOR_LEVELS(return type, name, (parameters), (arguments)) defines `name` on top of it.
// Target attributes name instruction sets, not an architecture: GCC inlines the plain inline math
// (vmath) into such copies only when their architecture matches. Compilers without per-function
// targets (MSVC) build the baseline once.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ZT_VECTOR_BODY [[gnu::always_inline]] inline
#define ZT_LEVEL_AVX2 __attribute__((target("avx2,fma")))
#define ZT_LEVEL_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma")))
#define ZT_VECTOR_LEVEL_COPIES(ret, name, params, args) \
  ZT_LEVEL_AVX512 ret name##_avx512 params {            \
    return name##_body args;                            \
  }                                                     \
  ZT_LEVEL_AVX2 ret name##_avx2 params {                \
    return name##_body args;                            \
  }
#define ZT_VECTOR_LEVEL_DISPATCH(name, args)           \
  switch (::recognizer::kernels::cpu_level()) {        \
    case ::recognizer::kernels::CpuLevel::avx512_vnni: \
      return name##_avx512 args;                       \
    case ::recognizer::kernels::CpuLevel::avx2:        \
      return name##_avx2 args;                         \
    default:                                           \
      return name##_body args;                         \
  }
#define ZT_VECTOR_LEVELS(ret, name, params, args)        \
  ZT_VECTOR_LEVEL_COPIES(static ret, name, params, args) \
  ret name params {                                      \
    ZT_VECTOR_LEVEL_DISPATCH(name, args)                 \
  }
// The same for a function template (`tparams` like `(typename T)`), its arguments deduced.
#define ZT_VECTOR_LEVELS_TEMPLATE(tparams, ret, name, params, args) \
  template <ZT_VECTOR_UNPARENTHESISE tparams>                       \
  ZT_LEVEL_AVX512 ret name##_avx512 params {                        \
    return name##_body args;                                        \
  }                                                                 \
  template <ZT_VECTOR_UNPARENTHESISE tparams>                       \
  ZT_LEVEL_AVX2 ret name##_avx2 params {                            \
    return name##_body args;                                        \
  }                                                                 \
  template <ZT_VECTOR_UNPARENTHESISE tparams>                       \
  ret name params {                                                 \
    ZT_VECTOR_LEVEL_DISPATCH(name, args)                            \
  }
#else
#define ZT_VECTOR_BODY inline
#define ZT_VECTOR_LEVELS(ret, name, params, args) \
  ret name params {                               \
    return name##_body args;                      \
  }
#define ZT_VECTOR_LEVELS_TEMPLATE(tparams, ret, name, params, args) \
  template <ZT_VECTOR_UNPARENTHESISE tparams>                       \
  ret name params {                                                 \
    return name##_body args;                                        \
  }
#endif
#define ZT_VECTOR_UNPARENTHESISE(...) __VA_ARGS__

// Asks for a SIMD loop (OpenMP `simd`, honoured by GCC and Clang with OpenMP on). MSVC's OpenMP
// has no such construct and would warn about it, so there the loop is left to the optimizer.
#if defined(_MSC_VER) && !defined(__clang__)
#define ZT_SIMD(...)
#else
#define ZT_SIMD_PRAGMA(...) _Pragma(#__VA_ARGS__)
#define ZT_SIMD(...) ZT_SIMD_PRAGMA(omp simd __VA_ARGS__)
#endif

namespace recognizer::kernels::vmath {

// e^x: range reduction by ln 2 (split in two parts for precision) and a degree-6 polynomial on
// [−ln2/2, ln2/2], then 2^n assembled in the exponent bits. Returns 0 below −87.3 (including −inf).
inline float exp(float x) {
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kLn2Hi = 0.693359375f;
  constexpr float kLn2Lo = -2.12194440e-4f;
  constexpr float kRoundShift = 12582912.0f;  // 1.5 × 2^23: adding it rounds to an integer
  const bool underflow = x < -87.3f;
  float v = x > 88.3f ? 88.3f : x;
  v = v < -87.3f ? -87.3f : v;
  const float n = (v * kLog2e + kRoundShift) - kRoundShift;
  const float r = (v - n * kLn2Hi) - n * kLn2Lo;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float poly = p * r * r + r + 1.0f;
  const int32_t exponent = static_cast<int32_t>(n) + 127;
  const float scale = std::bit_cast<float>(exponent << 23);
  return underflow ? 0.0f : poly * scale;
}

// erf by Abramowitz & Stegun 7.1.26 (absolute error below 1.5e-7), the approximation
// CTranslate2's vectorised GELU uses.
inline float erf(float x) {
  const float a = x < 0.0f ? -x : x;
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const float y = 1.0f - p * t * exp(-a * a);
  return x < 0.0f ? -y : y;
}

inline float gelu(float x) {
  constexpr float kInvSqrt2 = 0.70710678118654752f;
  return 0.5f * x * (1.0f + erf(x * kInvSqrt2));
}

}  // namespace recognizer::kernels::vmath
