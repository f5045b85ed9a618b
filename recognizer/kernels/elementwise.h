#pragma once
// Row-wise and element-wise float32 operations of a transformer, computed the way CTranslate2's
// CPU kernels compute them.

#include <cstdint>

#include "kernels/compute_context.h"
#include "kernels/cpu_level.h"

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

// The level whose instructions the copy of these loops that cpu_level() selects was compiled for,
// as the compiler's own macros say: where each level is compiled from a file of its own it is
// cpu_level() itself, a check that the options and the dispatch are right.
CpuLevel vectorised_copy_level();

}  // namespace recognizer::kernels
