#include "kernels/dense.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <type_traits>

#include "kernels/context_impl.h"
#include "kernels/int8_rows.h"
#include "kernels/parallel_region.h"
#include "kernels/vector_math.h"
#include "recognizer/recognizer.h"

namespace recognizer::kernels {

namespace {

template <Activation kActivation>
using ActivationTag = std::integral_constant<Activation, kActivation>;

// y_row (op)= acc_row · rescale + bias, then the activation; rescale is 1/(row scale × weight
// scale) for the int8 product and 1 for the float one. The activation is a type (`Act::value`):
// chosen inside the vector loop, every activation would be computed for every element and the
// unwanted ones blended away.
template <typename Act, typename Acc>
ZT_VECTOR_BODY void finish_row_with_body(Act, const Acc* acc, float row_scale,
                                         const float* weight_scales, const DenseOptions& options,
                                         int64_t n, float* y) {
  constexpr Activation kActivation = Act::value;
  const float* bias = options.bias;
  const bool add_bias = bias != nullptr;
  const bool accumulate = options.output == Output::accumulate;
  ZT_SIMD()
  for (int64_t j = 0; j < n; ++j) {
    float v = static_cast<float>(acc[j]);
    if (weight_scales != nullptr) v = v * (1.0f / (row_scale * weight_scales[j]));
    if (add_bias) v += bias[j];
    if constexpr (kActivation == Activation::gelu) v = vmath::gelu(v);
    if constexpr (kActivation == Activation::relu) v = v > 0.0f ? v : 0.0f;
    y[j] = accumulate ? y[j] + v : v;
  }
}
ZT_VECTOR_LEVELS_TEMPLATE((typename Act, typename Acc), void, finish_row_with,
                          (Act act, const Acc* acc, float row_scale, const float* weight_scales,
                           const DenseOptions& options, int64_t n, float* y),
                          (act, acc, row_scale, weight_scales, options, n, y))

template <typename Acc>
void finish_row(const Acc* acc, float row_scale, const float* weight_scales,
                const DenseOptions& options, int64_t n, float* y) {
  switch (options.activation) {
    case Activation::none:
      return finish_row_with(ActivationTag<Activation::none>{}, acc, row_scale, weight_scales,
                             options, n, y);
    case Activation::gelu:
      return finish_row_with(ActivationTag<Activation::gelu>{}, acc, row_scale, weight_scales,
                             options, n, y);
    case Activation::relu:
      return finish_row_with(ActivationTag<Activation::relu>{}, acc, row_scale, weight_scales,
                             options, n, y);
  }
}

// CTranslate2 feeds activations to a u8 × s8 product: it stores round(x·scale + 128) as uint8
// and compensates the 128 with the weights' row sums. The sum x·scale + 128 is rounded to float
// first, which moves a few values sitting within 2^-17 of a half onto the half itself (then ties go
// to even). Storing that same value minus 128 as int8 keeps CTranslate2's rounding exactly while
// the int32 product needs no compensation.
ZT_VECTOR_BODY float quantize_row_body(const float* x, int64_t k, int8_t* q) {
  float amax = 0.0f;
  ZT_SIMD(reduction(max : amax))
  for (int64_t i = 0; i < k; ++i) {
    const float a = x[i] < 0.0f ? -x[i] : x[i];
    amax = a > amax ? a : amax;
  }
  const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
  constexpr float kRoundShift = 12582912.0f;  // 1.5 × 2^23: adding it rounds half to even
  ZT_SIMD()
  for (int64_t i = 0; i < k; ++i) {
    const float shifted = x[i] * scale + 128.0f;
    const float rounded = (shifted + kRoundShift) - kRoundShift;
    q[i] = static_cast<int8_t>(static_cast<int32_t>(rounded) - 128);
  }
  return scale;
}
ZT_VECTOR_LEVELS(float, quantize_row, (const float* x, int64_t k, int8_t* q), (x, k, q))

int parallel_threads(const ComputeContext& context, int64_t rows) {
  return rows >= 4 ? context.threads() : 1;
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
  } else {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    dnnl::matmul& product = impl.int8_product(m, n, k);
    dnnl::memory src({{m, k}, dt::s8, tag::ab}, impl.engine, xq);
    dnnl::memory wei({{k, n}, dt::s8, tag::ba}, impl.engine, const_cast<int8_t*>(weights.q));
    dnnl::memory dst({{m, n}, dt::s32, tag::ab}, impl.engine, acc);
    product.execute(impl.stream,
                    {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}});
    impl.stream.wait();
  }

#pragma omp parallel for num_threads(parallel_threads(context, m)) schedule(static)
  for (int64_t r = 0; r < m; ++r) {
    failure.guard(
        [&] { finish_row(acc + r * n, x_scales[r], weights.scales, options, n, y + r * n); });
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
    failure.guard([&] {
      finish_row(acc + r * n, 1.0f, static_cast<const float*>(nullptr), options, n, y + r * n);
    });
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
