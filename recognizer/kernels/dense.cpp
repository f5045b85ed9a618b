#include "kernels/dense.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>

#include "kernels/context_impl.h"
#include "kernels/dense_loops.h"
#include "kernels/int8_rows.h"
#include "kernels/parallel_region.h"
#include "recognizer/recognizer.h"

namespace recognizer::kernels {

namespace {

int parallel_threads(const ComputeContext& context, int64_t rows) {
  return rows >= 4 ? context.threads() : 1;
}

// acc = activations · Wᵀ with oneDNN's int8 matrix product; the activations are s8, or u8 below
// 128 when `unsigned_activations`.
void int8_product(ComputeContext::Impl& impl, const void* activations, bool unsigned_activations,
                  int64_t m, const Int8Weights& weights, int32_t* acc) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const int64_t n = weights.n;
  const int64_t k = weights.k;
  dnnl::matmul& product = impl.int8_product(m, n, k, unsigned_activations);
  dnnl::memory src({{m, k}, unsigned_activations ? dt::u8 : dt::s8, tag::ab}, impl.engine,
                   const_cast<void*>(activations));
  dnnl::memory wei({{k, n}, dt::s8, tag::ba}, impl.engine, const_cast<int8_t*>(weights.q));
  dnnl::memory dst({{m, n}, dt::s32, tag::ab}, impl.engine, acc);
  product.execute(impl.stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}});
  impl.stream.wait();
}

}  // namespace

void dense(ComputeContext& context, const float* x, int64_t m, const Int8Weights& weights, float* y,
           const DenseOptions& options) {
  if (m <= 0) return;
  use_context_threads(context);
  auto& impl = context.impl();
  const int64_t n = weights.n;
  const int64_t k = weights.k;
  int8_t* xq = grow(impl.quantized_rows, static_cast<size_t>(m * k));
  float* x_scales = grow(impl.row_scales, static_cast<size_t>(m));
  int32_t* acc = grow(impl.int_accumulator, static_cast<size_t>(m * n));

  RegionFailure failure;
#pragma omp parallel for num_threads(parallel_threads(context, m)) schedule(static)
  for (int64_t r = 0; r < m; ++r) {
    failure.guard([&] { x_scales[r] = quantize_row(x + r * k, k, xq + r * k); });
  }
  failure.rethrow();

  if (m <= kMaxSmallRows && small_row_product_available()) {
    // Each thread reads its own contiguous share of the weight rows.
    const int team = n >= 256 ? context.threads() : 1;
#pragma omp parallel num_threads(team)
    failure.guard([&] {
      const auto [first, last] = thread_share(n);
      if (first < last) int8_product_small_rows(xq, m, weights.q, n, k, first, last, acc);
    });
    failure.rethrow();
  } else if (exact_byte_products()) {
    int8_product(impl, xq, false, m, weights, acc);
  } else {
    // x = x⁺ − x⁻ with both parts unsigned and at most 127, each multiplied without saturation.
    const size_t count = static_cast<size_t>(m * k);
    uint8_t* parts = grow(impl.activation_parts, 2 * count);
    int32_t* negative = grow(impl.negative_accumulator, static_cast<size_t>(m * n));
    for (size_t i = 0; i < count; ++i) {
      const int value = std::clamp<int>(xq[i], -127, 127);
      parts[i] = static_cast<uint8_t>(std::max(value, 0));
      parts[count + i] = static_cast<uint8_t>(std::max(-value, 0));
    }
    int8_product(impl, parts, true, m, weights, acc);
    int8_product(impl, parts + count, true, m, weights, negative);
    for (size_t i = 0; i < static_cast<size_t>(m * n); ++i) acc[i] -= negative[i];
  }

#pragma omp parallel for num_threads(parallel_threads(context, m)) schedule(static)
  for (int64_t r = 0; r < m; ++r) {
    failure.guard(
        [&] { finish_int8_row(acc + r * n, x_scales[r], weights.scales, options, n, y + r * n); });
  }
  failure.rethrow();
}

void dense(ComputeContext& context, const float* x, int64_t m, const Float32Weights& weights,
           float* y, const DenseOptions& options) {
  if (m <= 0) return;
  const int64_t n = weights.n;
  const int64_t k = weights.k;
  float* acc = grow(context.impl().float_accumulator, static_cast<size_t>(m * n));
  gemm_f32(context, false, true, m, n, k, 1.0f, x, k, weights.w, k, 0.0f, acc, n);
  RegionFailure failure;
#pragma omp parallel for num_threads(parallel_threads(context, m)) schedule(static)
  for (int64_t r = 0; r < m; ++r) {
    failure.guard([&] { finish_float_row(acc + r * n, options, n, y + r * n); });
  }
  failure.rethrow();
}

void gemm_f32(ComputeContext& context, bool transpose_a, bool transpose_b, int64_t m, int64_t n,
              int64_t k, float alpha, const float* a, int64_t lda, const float* b, int64_t ldb,
              float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  use_context_threads(context);
  const dnnl_status_t status = dnnl_sgemm(transpose_a ? 'T' : 'N', transpose_b ? 'T' : 'N', m, n, k,
                                          alpha, a, lda, b, ldb, beta, c, ldc);
  if (status != dnnl_success)
    throw RecognizerError("Не удалось перемножить матрицы (oneDNN sgemm).");
}

}  // namespace recognizer::kernels
