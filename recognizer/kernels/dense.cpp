#include "kernels/dense.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>

#include "kernels/context_impl.h"
#include "kernels/dense_loops.h"
#include "kernels/int8_rows.h"
#include "recognizer/recognizer.h"

namespace recognizer::kernels {

namespace {

int parallel_threads(const ComputeContext& context, int64_t rows) {
  return rows >= 4 ? context.threads() : 1;
}

int64_t round_up(int64_t value, int64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// The float32 products are cut into blocks of a fixed size, whatever the thread count, so that
// every element of a result is summed the same way on any machine.
constexpr int64_t kFloatBlockRows = 256;
constexpr int64_t kFloatBlockColumns = 64;

// Columns of the int8 product per block: a multiple of what the vector loops take at once.
constexpr int64_t kInt8ColumnStep = 64;

void sgemm_alone(bool transpose_a, bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha,
                 const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
                 int64_t ldc) {
  run_onednn_alone();
  const dnnl_status_t status = dnnl_sgemm(transpose_a ? 'T' : 'N', transpose_b ? 'T' : 'N', m, n, k,
                                          alpha, a, lda, b, ldb, beta, c, ldc);
  if (status != dnnl_success)
    throw RecognizerError("Не удалось перемножить матрицы (oneDNN sgemm).");
}

// The int8 product for many rows, in blocks of rows × columns that each thread computes alone;
// int32 sums are exact, so the blocks may follow the thread count. Where oneDNN's byte products
// are exact, its plain product call does the blocks (it needs neither primitives nor scratchpads
// shared between the threads); otherwise our 16-bit pair product does, and without AVX2 two
// oneDNN products of unsigned parts.
void int8_product_blocks(ComputeContext& context, const int8_t* xq, int64_t m,
                         const Int8Weights& weights, int32_t* acc) {
  const int64_t n = weights.n;
  const int64_t k = weights.k;
  const int team = context.threads();
  const int64_t wanted = 2 * static_cast<int64_t>(team);
  const int64_t column_blocks = std::min((n + kInt8ColumnStep - 1) / kInt8ColumnStep, wanted);
  const int64_t block_columns =
      std::min(n, round_up((n + column_blocks - 1) / column_blocks, kInt8ColumnStep));
  const int64_t columns = (n + block_columns - 1) / block_columns;
  const int64_t rows = std::max<int64_t>(1, std::min((wanted + columns - 1) / columns, m / 64));
  const int64_t block_rows = (m + rows - 1) / rows;
  const int32_t no_offset = 0;
  auto& impl = context.impl();
  const bool exact = exact_byte_products();
  const bool widened = !exact && small_row_product_available();
  const bool split = !exact && !widened;
  // The split form: x = x⁺ − x⁻ with both parts unsigned and at most 127, each multiplied without
  // saturation, and the second product subtracted from the first.
  const size_t count = static_cast<size_t>(m * k);
  uint8_t* parts = split ? grow(impl.activation_parts, 2 * count) : nullptr;
  int32_t* negative = split ? grow(impl.negative_accumulator, static_cast<size_t>(m * n)) : nullptr;
  const int64_t length = widened_row_length(k);
  int16_t* wide = widened ? grow(impl.widened_rows, static_cast<size_t>(m * length)) : nullptr;
  if (widened) {
    parallel_for(context, m, team, [&](int64_t first, int64_t last, int) {
      widen_rows(xq + first * k, last - first, k, wide + first * length);
    });
  } else if (split) {
    parallel_for(context, m, team, [&](int64_t first, int64_t last, int) {
      for (size_t i = static_cast<size_t>(first * k); i < static_cast<size_t>(last * k); ++i) {
        const int value = std::clamp<int>(xq[i], -127, 127);
        parts[i] = static_cast<uint8_t>(std::max(value, 0));
        parts[count + i] = static_cast<uint8_t>(std::max(-value, 0));
      }
    });
  }
  const auto check = [](dnnl_status_t status) {
    if (status != dnnl_success)
      throw RecognizerError("Не удалось перемножить матрицы (oneDNN, int8).");
  };
  impl.pool.run(rows * columns, 1, team, [&](int64_t first, int64_t last, int) {
    run_onednn_alone();
    for (int64_t block = first; block < last; ++block) {
      const int64_t r0 = block / columns * block_rows;
      const int64_t c0 = block % columns * block_columns;
      const int64_t bm = std::min(block_rows, m - r0);
      const int64_t bn = std::min(block_columns, n - c0);
      if (widened) {
        int8_product_widened(wide, r0, r0 + bm, weights.q, n, k, c0, c0 + bn, acc);
        continue;
      }
      const int8_t* w = weights.q + c0 * k;
      int32_t* out = acc + r0 * n + c0;
      // Row-major: acc[r0.., c0..] = xq[r0..] · W[c0..]ᵀ.
      if (exact) {
        check(dnnl_gemm_s8s8s32('N', 'T', 'F', bm, bn, k, 1.0f, xq + r0 * k, k, 0, w, k, 0, 0.0f,
                                out, n, &no_offset));
        continue;
      }
      int32_t* minus = negative + r0 * n + c0;
      check(dnnl_gemm_u8s8s32('N', 'T', 'F', bm, bn, k, 1.0f, parts + r0 * k, k, 0, w, k, 0, 0.0f,
                              out, n, &no_offset));
      check(dnnl_gemm_u8s8s32('N', 'T', 'F', bm, bn, k, 1.0f, parts + count + r0 * k, k, 0, w, k, 0,
                              0.0f, minus, n, &no_offset));
      for (int64_t r = 0; r < bm; ++r)
        for (int64_t c = 0; c < bn; ++c) out[r * n + c] -= minus[r * n + c];
    }
  });
}

}  // namespace

void dense(ComputeContext& context, const float* x, int64_t m, const Int8Weights& weights, float* y,
           const DenseOptions& options) {
  if (m <= 0) return;
  auto& impl = context.impl();
  const int64_t n = weights.n;
  const int64_t k = weights.k;
  int8_t* xq = grow(impl.quantized_rows, static_cast<size_t>(m * k));
  float* x_scales = grow(impl.row_scales, static_cast<size_t>(m));
  int32_t* acc = grow(impl.int_accumulator, static_cast<size_t>(m * n));

  if (m <= kMaxSmallRows && small_row_product_available()) {
    // A decoder step's few rows: quantized on the calling thread (a few microseconds), then one
    // region in which each chunk multiplies its own contiguous share of the weight rows and
    // finishes those columns. One wait per layer instead of three matters most when the machine
    // is busy and every wait may be for a thread the system has put aside.
    for (int64_t r = 0; r < m; ++r) x_scales[r] = quantize_row(x + r * k, k, xq + r * k);
    const int team = n >= 256 ? context.threads() : 1;
    const int64_t chunk = round_up((n + 4 * team - 1) / (4 * team), 32);
    impl.pool.run(n, chunk, team, [&](int64_t first, int64_t last, int) {
      int8_product_small_rows(xq, m, weights.q, n, k, first, last, acc);
      DenseOptions part = options;
      if (part.bias != nullptr) part.bias += first;
      for (int64_t r = 0; r < m; ++r) {
        finish_int8_row(acc + r * n + first, x_scales[r], weights.scales + first, part,
                        last - first, y + r * n + first);
      }
    });
    return;
  }

  parallel_for(context, m, parallel_threads(context, m), [&](int64_t first, int64_t last, int) {
    for (int64_t r = first; r < last; ++r) x_scales[r] = quantize_row(x + r * k, k, xq + r * k);
  });
  int8_product_blocks(context, xq, m, weights, acc);

  parallel_for(context, m, parallel_threads(context, m), [&](int64_t first, int64_t last, int) {
    for (int64_t r = first; r < last; ++r)
      finish_int8_row(acc + r * n, x_scales[r], weights.scales, options, n, y + r * n);
  });
}

void dense(ComputeContext& context, const float* x, int64_t m, const Float32Weights& weights,
           float* y, const DenseOptions& options) {
  if (m <= 0) return;
  const int64_t n = weights.n;
  const int64_t k = weights.k;
  float* acc = grow(context.impl().float_accumulator, static_cast<size_t>(m * n));
  gemm_f32(context, false, true, m, n, k, 1.0f, x, k, weights.w, k, 0.0f, acc, n);
  parallel_for(context, m, parallel_threads(context, m), [&](int64_t first, int64_t last, int) {
    for (int64_t r = first; r < last; ++r) finish_float_row(acc + r * n, options, n, y + r * n);
  });
}

void gemm_f32(ComputeContext& context, bool transpose_a, bool transpose_b, int64_t m, int64_t n,
              int64_t k, float alpha, const float* a, int64_t lda, const float* b, int64_t ldb,
              float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  const int64_t rows = (m + kFloatBlockRows - 1) / kFloatBlockRows;
  const int64_t columns = (n + kFloatBlockColumns - 1) / kFloatBlockColumns;
  context.impl().pool.run(
      rows * columns, 1, context.threads(), [&](int64_t first, int64_t last, int) {
        for (int64_t block = first; block < last; ++block) {
          const int64_t r0 = block / columns * kFloatBlockRows;
          const int64_t c0 = block % columns * kFloatBlockColumns;
          const float* a0 = a + (transpose_a ? r0 : r0 * lda);
          const float* b0 = b + (transpose_b ? c0 * ldb : c0);
          sgemm_alone(transpose_a, transpose_b, std::min(kFloatBlockRows, m - r0),
                      std::min(kFloatBlockColumns, n - c0), k, alpha, a0, lda, b0, ldb, beta,
                      c + r0 * ldc + c0, ldc);
        }
      });
}

}  // namespace recognizer::kernels
