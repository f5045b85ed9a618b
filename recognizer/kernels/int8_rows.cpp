#include "kernels/int8_rows.h"

#if defined(__x86_64__) || defined(_M_X64)
#define ZT_X86_64 1
// GCC 12 reports the deliberately undefined upper halves inside its own AVX-512 reduction
// helpers as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#endif

#include <stdexcept>

namespace recognizer::kernels {

#if defined(ZT_X86_64)

#if defined(__GNUC__) || defined(__clang__)
#define ZT_TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))
// The accumulators live in registers only when the loops over them are unrolled completely.
#define ZT_UNROLL _Pragma("GCC unroll 8")
#else
#define ZT_TARGET_VNNI
#define ZT_UNROLL
#endif

namespace {

bool detect_vnni() {
#if defined(__GNUC__) || defined(__clang__)
  // libgcc's answer already includes whether the system saves the AVX-512 registers.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vnni");
#else
  int regs[4] = {};
  __cpuid(regs, 0);
  if (regs[0] < 7) return false;
  __cpuid(regs, 1);
  const bool os_saves_registers = (regs[2] & (1 << 27)) != 0;
  if (!os_saves_registers) return false;
  // XMM, YMM, opmask and both halves of the ZMM state enabled by the system.
  if ((_xgetbv(0) & 0xE6) != 0xE6) return false;
  __cpuidex(regs, 7, 0);
  const bool avx512f = (regs[1] & (1 << 16)) != 0;
  const bool avx512bw = (regs[1] & (1 << 30)) != 0;
  const bool vnni = (regs[2] & (1 << 11)) != 0;
  return avx512f && avx512bw && vnni;
#endif
}

// J weight rows at a time against all M activation rows. VNNI multiplies unsigned by signed
// bytes, so the activations are shifted by 128 (a flip of the top bit) and 128 · Σ w is taken off
// afterwards; Σ w comes from the same loads, as a product with a vector of ones.
template <int M, int J>
ZT_TARGET_VNNI void rows_times_columns(const int8_t* x, const int8_t* w, int64_t k, int64_t n,
                                       int64_t j, int32_t* acc) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i sums[M][J];
  __m512i weight_sums[J];
  ZT_UNROLL
  for (int jj = 0; jj < J; ++jj) {
    weight_sums[jj] = _mm512_setzero_si512();
    ZT_UNROLL
    for (int r = 0; r < M; ++r) sums[r][jj] = _mm512_setzero_si512();
  }
  const int8_t* rows = w + j * k;
  for (int64_t i = 0; i < k; i += 64) {
    const __mmask64 mask = k - i >= 64 ? ~__mmask64{0} : (__mmask64{1} << (k - i)) - 1;
    __m512i weights[J];
    ZT_UNROLL
    for (int jj = 0; jj < J; ++jj) {
      // The next rows' same bytes: the hardware prefetcher alone leaves the loads waiting.
      _mm_prefetch(reinterpret_cast<const char*>(rows + (J + jj) * k + i), _MM_HINT_T0);
      weights[jj] = _mm512_maskz_loadu_epi8(mask, rows + jj * k + i);
      weight_sums[jj] = _mm512_dpbusd_epi32(weight_sums[jj], ones, weights[jj]);
    }
    ZT_UNROLL
    for (int r = 0; r < M; ++r) {
      const __m512i shifted = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, x + r * k + i), flip);
      ZT_UNROLL
      for (int jj = 0; jj < J; ++jj)
        sums[r][jj] = _mm512_dpbusd_epi32(sums[r][jj], shifted, weights[jj]);
    }
  }
  ZT_UNROLL
  for (int jj = 0; jj < J; ++jj) {
    const int32_t shift = 128 * _mm512_reduce_add_epi32(weight_sums[jj]);
    ZT_UNROLL
    for (int r = 0; r < M; ++r) acc[r * n + j + jj] = _mm512_reduce_add_epi32(sums[r][jj]) - shift;
  }
}

// Four weight rows share each activation load while the accumulators fit the 32 registers;
// beyond five activation rows two weight rows do.
template <int M>
void rows_product(const int8_t* x, const int8_t* w, int64_t n, int64_t k, int64_t first,
                  int64_t last, int32_t* acc) {
  constexpr int J = M <= 5 ? 4 : 2;
  int64_t j = first;
  for (; j + J <= last; j += J) rows_times_columns<M, J>(x, w, k, n, j, acc);
  for (; j < last; ++j) rows_times_columns<M, 1>(x, w, k, n, j, acc);
}

using RowsProduct = void (*)(const int8_t*, const int8_t*, int64_t, int64_t, int64_t, int64_t,
                             int32_t*);

constexpr RowsProduct kByRows[kMaxSmallRows] = {rows_product<1>, rows_product<2>, rows_product<3>,
                                                rows_product<4>, rows_product<5>, rows_product<6>,
                                                rows_product<7>, rows_product<8>};

}  // namespace

bool small_row_product_available() {
  static const bool available = detect_vnni();
  return available;
}

void int8_product_small_rows(const int8_t* x, int64_t m, const int8_t* w, int64_t n, int64_t k,
                             int64_t first_column, int64_t last_column, int32_t* acc) {
  if (m < 1 || m > kMaxSmallRows || !small_row_product_available())
    throw std::logic_error("int8_product_small_rows: unsupported call");
  kByRows[m - 1](x, w, n, k, first_column, last_column, acc);
}

#else

bool small_row_product_available() {
  return false;
}

void int8_product_small_rows(const int8_t*, int64_t, const int8_t*, int64_t, int64_t, int64_t,
                             int64_t, int32_t*) {
  throw std::logic_error("int8_product_small_rows: unsupported call");
}

#endif

}  // namespace recognizer::kernels
