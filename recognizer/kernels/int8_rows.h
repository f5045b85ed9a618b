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

// The int8 product for many rows where the processor has AVX2 but no VNNI byte dot products:
// oneDNN's byte products are not exact there (see exact_byte_products), 16-bit pair products
// are. Needs small_row_product_available().
//
// `wide` holds the activation rows widened to 16 bits by widen_rows, each padded to an even
// length; acc[r × n + j] = Σ_i x[r × k + i] · w[j × k + i] is written for the rows
// [first_row, last_row) and the columns [first_column, last_column), exactly.
int64_t widened_row_length(int64_t k);
void widen_rows(const int8_t* x, int64_t m, int64_t k, int16_t* wide);
void int8_product_widened(const int16_t* wide, int64_t first_row, int64_t last_row, const int8_t* w,
                          int64_t n, int64_t k, int64_t first_column, int64_t last_column,
                          int32_t* acc);

}  // namespace recognizer::kernels
