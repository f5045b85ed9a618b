#pragma once
// The int8 product for a handful of activation rows: a decoder step multiplies one row per
// hypothesis by every weight matrix, so the work is reading the weights once, as they are stored,
// while the dot products keep up. oneDNN's matrix product copies the whole weight matrix into its
// blocked layout on every call instead, which more than doubles the memory traffic of a step.

#include <cstdint>

namespace recognizer::kernels {

// Most activation rows the small-row product takes.
inline constexpr int64_t kMaxSmallRows = 8;

// Whether this processor runs the small-row product (AVX-512 with VNNI byte products, or AVX2).
bool small_row_product_available();

// acc[r × n + j] = Σ_i x[r × k + i] · w[j × k + i] for m ≤ kMaxSmallRows rows, exactly, with the
// columns [first_column, last_column) only. Needs small_row_product_available().
void int8_product_small_rows(const int8_t* x, int64_t m, const int8_t* w, int64_t n, int64_t k,
                             int64_t first_column, int64_t last_column, int32_t* acc);

}  // namespace recognizer::kernels
