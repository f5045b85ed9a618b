#include "kernels/elementwise.h"

#include <cmath>

#include "kernels/context_impl.h"
#include "kernels/elementwise_loops.h"

namespace recognizer::kernels {

void layer_norm(ComputeContext& context, const float* x, int64_t rows, int64_t n,
                const float* gamma, const float* beta, float eps, float* y) {
  const int threads = rows >= 16 ? context.threads() : 1;
  parallel_for(context, rows, threads, [&](int64_t first, int64_t last, int) {
    for (int64_t r = first; r < last; ++r)
      layer_norm_row(x + r * n, n, gamma, beta, eps, y + r * n);
  });
}

void gelu(float* x, int64_t count) {
  gelu_elements(x, count);
}

void exp_inplace(float* x, int64_t count) {
  exp_elements(x, count);
}

CpuLevel vectorised_copy_level() {
  return compiled_level();
}

void softmax_rows(float* x, int64_t rows, int64_t n) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    const float sum = exp_shifted_sum(row, n, row_max(row, n));
    scale_row(row, n, 1.0f / sum);
  }
}

void log_softmax_rows(float* x, int64_t rows, int64_t n) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    const float max = row_max(row, n);
    const float sum = exp_shifted_sum_const(row, n, max);
    subtract_max_and_log_sum(row, n, max, std::log(sum));
  }
}

}  // namespace recognizer::kernels
