#pragma once
// Attention of decoder queries over a window's encoder keys and values, which every decoder step
// reads in full for every hypothesis. The keys are packed once per window so that a step streams
// them: per head, blocks of kKeyBlock positions, each holding the block's keys transposed
// ([head_dim][kKeyBlock], zero past the last position). A block then feeds the scores of all the
// step's queries from registers, where a product with the plain layout would first repack them.

#include <cstdint>

#include "kernels/compute_context.h"

namespace recognizer::kernels {

inline constexpr int64_t kKeyBlock = 64;

// Floats that one head's packed keys take.
int64_t packed_keys_size(int64_t positions, int64_t head_dim);

// Packs one head's keys: key p is at keys + p · key_ld, head_dim values.
void pack_keys(const float* keys, int64_t key_ld, int64_t positions, int64_t head_dim,
               float* packed);

// For every query row i and head h:
//   out_i,h = softmax(scale · q_i,h · K_hᵀ) · V_h
// where head h's packed keys start at keys + h · head_stride and its values, one row of head_dim
// per position, at values + h · head_stride. Query rows are q_ld apart with the heads side by
// side; out is written the same way with out_ld.
struct WindowAttentionArgs {
  int64_t rows = 1;
  int64_t heads = 1;
  int64_t head_dim = 64;
  int64_t positions = 0;
  const float* q = nullptr;
  int64_t q_ld = 0;
  const float* keys = nullptr;
  const float* values = nullptr;
  int64_t head_stride = 0;
  float* out = nullptr;
  int64_t out_ld = 0;
  float scale = 1.0f;
};

void window_attention(ComputeContext& context, const WindowAttentionArgs& args);

}  // namespace recognizer::kernels
