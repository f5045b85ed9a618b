#pragma once
// Row-wise and element-wise float32 operations of a transformer, computed the way CTranslate2's
// CPU kernels compute them.

#include <cstdint>

#include "kernels/compute_context.h"

namespace recognizer::kernels {

// y = (x − mean) / √(var + eps) · gamma + beta per row of length n, with the variance taken in
// one pass as E[x²] − mean² (clamped at 0). x and y may be the same buffer.
void layer_norm(ComputeContext& context, const float* x, int64_t rows, int64_t n,
                const float* gamma, const float* beta, float eps, float* y);

// GELU in its erf form, 0.5·x·(1 + erf(x/√2)), in place.
void gelu(float* x, int64_t count);

// Softmax of each row in place (max-subtracted exponentials).
void softmax_rows(float* x, int64_t rows, int64_t n);

// log-softmax of each row in place.
void log_softmax_rows(float* x, int64_t rows, int64_t n);

// e^x for every element, in place; accurate to a few ulp over the float range, 0 below −87.
void exp_inplace(float* x, int64_t count);

}  // namespace recognizer::kernels
