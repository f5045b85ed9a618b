#pragma once
// Fully connected layers y = x · Wᵀ + b, W stored [n × k] row-major as model files keep it.
//
// The int8 form reproduces CTranslate2's exactly: each row of x gets its own scale
// 127 / max|row| and is rounded half-to-even to int8 (as CTranslate2's uint8-shifted form
// rounds), the product is accumulated in int32, and the result is rescaled by
// 1 / (row scale × weight row scale) before the bias is added.

#include <cstdint>

#include "kernels/compute_context.h"

namespace recognizer::kernels {

// q[n × k] row-major with one scale per row: weight ≈ q / scale.
struct Int8Weights {
  const int8_t* q = nullptr;
  const float* scales = nullptr;
  int64_t n = 0;
  int64_t k = 0;
};

struct Float32Weights {
  const float* w = nullptr;
  int64_t n = 0;
  int64_t k = 0;
};

enum class Activation { none, gelu, relu };

// Where the result goes: `overwrite` stores it, `accumulate` adds it to what y holds (the
// residual connection of a transformer block, without a separate pass).
enum class Output { overwrite, accumulate };

struct DenseOptions {
  const float* bias = nullptr;  // [n] or none
  Activation activation = Activation::none;
  Output output = Output::overwrite;
};

// x [m × k], y [m × n], both row-major and contiguous; x and y must not overlap.
void dense(ComputeContext& context, const float* x, int64_t m, const Int8Weights& weights, float* y,
           const DenseOptions& options = {});
void dense(ComputeContext& context, const float* x, int64_t m, const Float32Weights& weights,
           float* y, const DenseOptions& options = {});

// Row-major single-precision product C = alpha · op(A) · op(B) + beta · C with leading
// dimensions, op = transpose when the flag is set. Runs on the context's threads.
void gemm_f32(ComputeContext& context, bool transpose_a, bool transpose_b, int64_t m, int64_t n,
              int64_t k, float alpha, const float* a, int64_t lda, const float* b, int64_t ldb,
              float beta, float* c, int64_t ldc);

}  // namespace recognizer::kernels
