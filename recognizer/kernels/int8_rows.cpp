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
#endif

#include <stdexcept>
#include <vector>

#include "kernels/cpu_level.h"

namespace recognizer::kernels {

#if defined(ZT_X86_64)

#if defined(__GNUC__) || defined(__clang__)
#define ZT_TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define ZT_TARGET_AVX2 __attribute__((target("avx2,fma")))
// The accumulators live in registers only when the loops over them are unrolled completely.
#define ZT_UNROLL _Pragma("GCC unroll 8")
#else
#define ZT_TARGET_VNNI
#define ZT_TARGET_AVX2
#define ZT_UNROLL
#endif

namespace {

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

// Without VNNI the bytes are widened to 16 bits and multiplied in pairs (vpmaddwd), which is
// exact: no pair sum can saturate, unlike the unsigned-by-signed byte product of plain AVX2. The
// activations are widened once per call; 16 ymm registers hold J = 2 accumulators per row up to
// five rows.
ZT_TARGET_AVX2 inline int32_t lanes_total(__m256i v) {
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

template <int M, int J>
ZT_TARGET_AVX2 void rows_times_columns_avx2(const int8_t* x, const int16_t* wide_x, const int8_t* w,
                                            int64_t k, int64_t n, int64_t j, int32_t* acc) {
  __m256i sums[M][J];
  ZT_UNROLL
  for (int r = 0; r < M; ++r) {
    ZT_UNROLL
    for (int jj = 0; jj < J; ++jj) sums[r][jj] = _mm256_setzero_si256();
  }
  const int8_t* rows = w + j * k;
  const int64_t whole = k / 16 * 16;
  for (int64_t i = 0; i < whole; i += 16) {
    __m256i weights[J];
    ZT_UNROLL
    for (int jj = 0; jj < J; ++jj) {
      _mm_prefetch(reinterpret_cast<const char*>(rows + (J + jj) * k + i), _MM_HINT_T0);
      weights[jj] = _mm256_cvtepi8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + jj * k + i)));
    }
    ZT_UNROLL
    for (int r = 0; r < M; ++r) {
      const __m256i xr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wide_x + r * k + i));
      ZT_UNROLL
      for (int jj = 0; jj < J; ++jj)
        sums[r][jj] = _mm256_add_epi32(sums[r][jj], _mm256_madd_epi16(xr, weights[jj]));
    }
  }
  ZT_UNROLL
  for (int r = 0; r < M; ++r) {
    ZT_UNROLL
    for (int jj = 0; jj < J; ++jj) {
      int32_t total = lanes_total(sums[r][jj]);
      for (int64_t i = whole; i < k; ++i) total += int32_t{x[r * k + i]} * rows[jj * k + i];
      acc[r * n + j + jj] = total;
    }
  }
}

template <int M>
void rows_product_avx2(const int8_t* x, const int16_t* wide_x, const int8_t* w, int64_t n,
                       int64_t k, int64_t first, int64_t last, int32_t* acc) {
  constexpr int J = M <= 5 ? 2 : 1;
  int64_t j = first;
  for (; j + J <= last; j += J) rows_times_columns_avx2<M, J>(x, wide_x, w, k, n, j, acc);
  for (; j < last; ++j) rows_times_columns_avx2<M, 1>(x, wide_x, w, k, n, j, acc);
}

using RowsProduct = void (*)(const int8_t*, const int8_t*, int64_t, int64_t, int64_t, int64_t,
                             int32_t*);
using WideRowsProduct = void (*)(const int8_t*, const int16_t*, const int8_t*, int64_t, int64_t,
                                 int64_t, int64_t, int32_t*);

constexpr RowsProduct kByRows[kMaxSmallRows] = {rows_product<1>, rows_product<2>, rows_product<3>,
                                                rows_product<4>, rows_product<5>, rows_product<6>,
                                                rows_product<7>, rows_product<8>};
constexpr WideRowsProduct kWideByRows[kMaxSmallRows] = {
    rows_product_avx2<1>, rows_product_avx2<2>, rows_product_avx2<3>, rows_product_avx2<4>,
    rows_product_avx2<5>, rows_product_avx2<6>, rows_product_avx2<7>, rows_product_avx2<8>};

}  // namespace

bool small_row_product_available() {
  return cpu_level() >= CpuLevel::avx2;
}

void int8_product_small_rows(const int8_t* x, int64_t m, const int8_t* w, int64_t n, int64_t k,
                             int64_t first_column, int64_t last_column, int32_t* acc) {
  if (m < 1 || m > kMaxSmallRows || !small_row_product_available())
    throw std::logic_error("int8_product_small_rows: unsupported call");
  if (cpu_level() >= CpuLevel::avx512_vnni) {
    kByRows[m - 1](x, w, n, k, first_column, last_column, acc);
    return;
  }
  thread_local std::vector<int16_t> wide;
  wide.assign(x, x + m * k);
  kWideByRows[m - 1](x, wide.data(), w, n, k, first_column, last_column, acc);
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
