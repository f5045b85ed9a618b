#pragma once
// Branch-free float math written so that loops over arrays compile to SIMD code, and the macros
// that build such loops once per processor level, the level picked at run time.

#include <cstdint>

#include "kernels/cpu_level.h"

// Loops left to the compiler's vectoriser are compiled once per processor level (AVX-512, AVX2 with
// FMA, and the baseline) and the copy for the level this processor runs (cpu_level()) is called.
// A loop is written once, in a function `<name>_body` marked ZT_VECTOR_BODY inside
// `namespace recognizer::kernels::ZT_VECTOR_NS`; then ZT_VECTOR_LEVELS(return type, name,
// (parameters), (arguments)), placed in `recognizer::kernels` outside any unnamed namespace,
// defines the file-local `name` that calls the right copy. Parameter types must not be file-local:
// the level copies are called across files.
//
// On x86-64 every file holding such loops is compiled as usual, for the baseline copy and the
// calls, and level_copies.cpp compiles all the loops again with the whole file's options set to
// AVX2 (ZT_VECTOR_COPY_AVX2) and to AVX-512 (ZT_VECTOR_COPY_AVX512); the build defines
// ZT_VECTOR_LEVEL_COPIES in all of them. One mechanism for every compiler: MSVC cannot compile a
// single function for a wider instruction set than its file, and per-file options also let the
// compiler inline the plain inline math (vmath) everywhere, which GCC refuses across mismatched
// per-function targets. Elsewhere there is only the baseline copy.
//
// Compiling the same inline code with different options is safe only if the linker can never
// pick one file's copy of an inline function for another file's caller: inline functions are
// emitted weak (COMDAT) wherever they are not inlined, one of them is kept, and an AVX-512 one
// kept for the baseline caller stops the program on an older processor. So everything the loops
// call lives in ZT_VECTOR_NS, a namespace named after the level the file is compiled for, and the
// loops call nothing from std:: or any other shared inline code (libm's functions are single
// out-of-line definitions and fine). A test in the kernel tests checks the level files' symbols.
#if defined(ZT_VECTOR_COPY_AVX512)
#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512DQ__) || \
    !defined(__AVX512VL__)
#error "the AVX-512 copies need the AVX-512 F/BW/DQ/VL compiler options"
#endif
#define ZT_VECTOR_NS vector_avx512
#elif defined(ZT_VECTOR_COPY_AVX2)
#if !defined(__AVX2__)
#error "the AVX2 copies need the AVX2 compiler options"
#endif
#define ZT_VECTOR_NS vector_avx2
#else
#define ZT_VECTOR_NS vector_base
#endif

// The level whose instructions this file may use, from the compiler's own macros.
#if defined(__AVX512F__)
#define ZT_VECTOR_COMPILED_LEVEL ::recognizer::kernels::CpuLevel::avx512_vnni
#elif defined(__AVX2__)
#define ZT_VECTOR_COMPILED_LEVEL ::recognizer::kernels::CpuLevel::avx2
#else
#define ZT_VECTOR_COMPILED_LEVEL ::recognizer::kernels::CpuLevel::portable
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZT_VECTOR_BODY [[gnu::always_inline]] inline
#else
#define ZT_VECTOR_BODY inline
#endif

#define ZT_VECTOR_DISPATCH(name, args, copy512, copy256) \
  switch (::recognizer::kernels::cpu_level()) {          \
    case ::recognizer::kernels::CpuLevel::avx512_vnni:   \
      return copy512 args;                               \
    case ::recognizer::kernels::CpuLevel::avx2:          \
      return copy256 args;                               \
    default:                                             \
      return vector_base::name##_body args;              \
  }

#if defined(ZT_VECTOR_LEVEL_COPIES) && \
    (defined(ZT_VECTOR_COPY_AVX2) || defined(ZT_VECTOR_COPY_AVX512))
// A level file: only this level's copy, called from the baseline file.
#define ZT_VECTOR_LEVELS(ret, name, params, args) \
  namespace ZT_VECTOR_NS {                        \
  ret name params {                               \
    return name##_body args;                      \
  }                                               \
  }
#elif defined(ZT_VECTOR_LEVEL_COPIES)
#define ZT_VECTOR_LEVELS(ret, name, params, args)                          \
  namespace vector_avx512 {                                                \
  ret name params;                                                         \
  }                                                                        \
  namespace vector_avx2 {                                                  \
  ret name params;                                                         \
  }                                                                        \
  namespace {                                                              \
  ret name params {                                                        \
    ZT_VECTOR_DISPATCH(name, args, vector_avx512::name, vector_avx2::name) \
  }                                                                        \
  }
#else
#define ZT_VECTOR_LEVELS(ret, name, params, args) \
  namespace {                                     \
  ret name params {                               \
    return vector_base::name##_body args;         \
  }                                               \
  }
#endif

// Asks for a SIMD loop (OpenMP `simd`, honoured by GCC and Clang with OpenMP on). MSVC's OpenMP
// has no such construct and would warn about it, so there the loop is left to the optimizer.
#if defined(_MSC_VER) && !defined(__clang__)
#define ZT_SIMD(...)
#else
#define ZT_SIMD_PRAGMA(...) _Pragma(#__VA_ARGS__)
#define ZT_SIMD(...) ZT_SIMD_PRAGMA(omp simd __VA_ARGS__)
#endif

namespace recognizer::kernels::ZT_VECTOR_NS::vmath {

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
  // The builtin rather than std::bit_cast: that is a shared inline function (see above).
  const float scale = __builtin_bit_cast(float, exponent << 23);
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

}  // namespace recognizer::kernels::ZT_VECTOR_NS::vmath
