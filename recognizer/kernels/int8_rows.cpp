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

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kernels/cpu_level.h"

namespace recognizer::kernels {

int64_t widened_row_length(int64_t k) {
  return (k + 1) / 2 * 2;
}

void widen_rows(const int8_t* x, int64_t m, int64_t k, int16_t* wide) {
  const int64_t length = widened_row_length(k);
  for (int64_t r = 0; r < m; ++r) {
    std::copy(x + r * k, x + (r + 1) * k, wide + r * length);
    if (length > k) wide[r * length + k] = 0;
  }
}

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

// The many-rows product keeps a panel of 16 weight columns in 16-bit pairs, laid out so that one
// load gives the same pair of every column: panel[p × 16 + j] holds w[j][2p] in its low and
// w[j][2p + 1] in its high half. Each activation pair is broadcast and multiplied by the panel's
// two vectors; six rows at a time keep 12 accumulators in the 16 registers.
constexpr int64_t kPanelColumns = 16;
constexpr int kTileRows = 6;

inline int32_t pair_of(int8_t low, int8_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(int16_t{low})) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(int16_t{high})) << 16));
}

// The 8 × 8 transpose of 32-bit lanes: out[q] lane j = in[j] lane q.
ZT_TARGET_AVX2 inline void transpose8(const __m256i in[8], __m256i out[8]) {
  __m256i t[8];
  __m256i u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(in[i], in[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(in[i], in[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    out[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    out[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// Columns [c0, c0 + 16) of w into `panel`, widened_row_length(k) / 2 pairs; columns past n and the
// byte past an odd k are zero.
ZT_TARGET_AVX2 void pack_panel(const int8_t* w, int64_t n, int64_t k, int64_t c0, int32_t* panel) {
  const int64_t pairs = widened_row_length(k) / 2;
  const int64_t columns = std::min(kPanelColumns, n - c0);
  const int64_t whole = k / 16 * 8;  // pairs that come 8 at a time from 16-byte loads
  for (int64_t half = 0; half < kPanelColumns; half += 8) {
    for (int64_t p = 0; p < whole; p += 8) {
      __m256i in[8];
      for (int64_t j = 0; j < 8; ++j) {
        in[j] = half + j < columns
                    ? _mm256_cvtepi8_epi16(_mm_loadu_si128(
                          reinterpret_cast<const __m128i*>(w + (c0 + half + j) * k + 2 * p)))
                    : _mm256_setzero_si256();
      }
      __m256i out[8];
      transpose8(in, out);
      for (int64_t q = 0; q < 8; ++q)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + (p + q) * kPanelColumns + half),
                            out[q]);
    }
  }
  for (int64_t p = whole; p < pairs; ++p) {
    for (int64_t j = 0; j < kPanelColumns; ++j) {
      const int8_t* row = w + (c0 + j) * k;
      panel[p * kPanelColumns + j] =
          j < columns ? pair_of(row[2 * p], 2 * p + 1 < k ? row[2 * p + 1] : int8_t{0}) : 0;
    }
  }
}

template <int M>
ZT_TARGET_AVX2 void panel_tile(const int16_t* wide, int64_t length, const int32_t* panel,
                               int64_t pairs, int32_t* acc, int64_t n, int64_t columns) {
  __m256i sums[M][2];
  ZT_UNROLL
  for (int r = 0; r < M; ++r) sums[r][0] = sums[r][1] = _mm256_setzero_si256();
  for (int64_t p = 0; p < pairs; ++p) {
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p * 16));
    const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p * 16 + 8));
    ZT_UNROLL
    for (int r = 0; r < M; ++r) {
      int32_t both;
      std::memcpy(&both, wide + r * length + 2 * p, sizeof both);
      const __m256i x = _mm256_set1_epi32(both);
      sums[r][0] = _mm256_add_epi32(sums[r][0], _mm256_madd_epi16(x, left));
      sums[r][1] = _mm256_add_epi32(sums[r][1], _mm256_madd_epi16(x, right));
    }
  }
  ZT_UNROLL
  for (int r = 0; r < M; ++r) {
    int32_t* out = acc + r * n;
    if (columns == kPanelColumns) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sums[r][0]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), sums[r][1]);
    } else {
      alignas(32) int32_t row[kPanelColumns];
      _mm256_store_si256(reinterpret_cast<__m256i*>(row), sums[r][0]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(row + 8), sums[r][1]);
      std::memcpy(out, row, static_cast<size_t>(columns) * sizeof(int32_t));
    }
  }
}

using PanelTile = void (*)(const int16_t*, int64_t, const int32_t*, int64_t, int32_t*, int64_t,
                           int64_t);
constexpr PanelTile kTiles[kTileRows] = {panel_tile<1>, panel_tile<2>, panel_tile<3>,
                                         panel_tile<4>, panel_tile<5>, panel_tile<6>};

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

void int8_product_widened(const int16_t* wide, int64_t first_row, int64_t last_row, const int8_t* w,
                          int64_t n, int64_t k, int64_t first_column, int64_t last_column,
                          int32_t* acc) {
  if (!small_row_product_available() || first_column % kPanelColumns != 0)
    throw std::logic_error("int8_product_widened: unsupported call");
  const int64_t length = widened_row_length(k);
  const int64_t pairs = length / 2;
  thread_local std::vector<int32_t> panel;
  panel.resize(static_cast<size_t>(pairs * kPanelColumns));
  for (int64_t c0 = first_column; c0 < last_column; c0 += kPanelColumns) {
    pack_panel(w, n, k, c0, panel.data());
    const int64_t columns = std::min(kPanelColumns, last_column - c0);
    for (int64_t r = first_row; r < last_row; r += kTileRows) {
      const int64_t rows = std::min<int64_t>(kTileRows, last_row - r);
      kTiles[rows - 1](wide + r * length, length, panel.data(), pairs, acc + r * n + c0, n,
                       columns);
    }
  }
}

#else

bool small_row_product_available() {
  return false;
}

void int8_product_small_rows(const int8_t*, int64_t, const int8_t*, int64_t, int64_t, int64_t,
                             int64_t, int32_t*) {
  throw std::logic_error("int8_product_small_rows: unsupported call");
}

void int8_product_widened(const int16_t*, int64_t, int64_t, const int8_t*, int64_t, int64_t,
                          int64_t, int64_t, int32_t*) {
  throw std::logic_error("int8_product_widened: unsupported call");
}

#endif

}  // namespace recognizer::kernels
