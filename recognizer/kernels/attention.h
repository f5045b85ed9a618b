#pragma once
// Scaled dot-product attention over many heads at once, reading queries, keys and values in
// place from the fused projection outputs (no per-head copies).

#include <cstdint>
#include <span>

#include "kernels/compute_context.h"

namespace recognizer::kernels {

// For each batch item b and head h (columns h·head_dim … of every row):
//   out_b,h = softmax(scale · Q_b,h · K_b,hᵀ) · V_b,h
// Q_b is q_len rows starting at q + b·q_batch_stride, rows q_ld apart; K_b and V_b are kv_len
// rows starting at keys[b] / values[b], rows kv_ld apart, head h's columns kv_head_stride · h
// further on (head_dim when 0: the heads side by side in each row, as Q's are); out_b is written
// like Q_b.
// With `causal`, query i sees keys 0 … kv_len − q_len + i only.
struct AttentionArgs {
  int64_t batch = 1;
  int64_t heads = 1;
  int64_t head_dim = 64;
  int64_t q_len = 1;
  int64_t kv_len = 1;
  const float* q = nullptr;
  int64_t q_ld = 0;
  int64_t q_batch_stride = 0;
  std::span<const float* const> keys;
  std::span<const float* const> values;
  int64_t kv_ld = 0;
  int64_t kv_head_stride = 0;
  float* out = nullptr;
  int64_t out_ld = 0;
  int64_t out_batch_stride = 0;
  float scale = 1.0f;
  bool causal = false;
};

void multi_head_attention(ComputeContext& context, const AttentionArgs& args);

// One new query per hypothesis against that hypothesis' cached keys and values, which sit in
// shared cache rows listed by its history: hypotheses that share a past share its rows, so beam
// search reorders histories, never keys and values. Row r starts at rows[r] and holds every
// head's key (heads × head_dim values), then at value_offset every head's value; a row is read
// once, contiguously, for all heads.
struct CachedRowsArgs {
  int64_t batch = 1;
  int64_t heads = 1;
  int64_t head_dim = 64;
  const float* q = nullptr;  // batch rows, q_ld apart, heads side by side
  int64_t q_ld = 0;
  std::span<const float* const> rows;
  int64_t value_offset = 0;
  std::span<const int32_t* const> histories;  // per hypothesis, `length` row numbers
  int64_t length = 0;
  // The first `shared` row numbers are the same in every history (the prompt all hypotheses
  // descend from): those rows are read once for all hypotheses.
  int64_t shared = 0;
  float* out = nullptr;  // batch rows, out_ld apart
  int64_t out_ld = 0;
  float scale = 1.0f;
};

void attend_cached_rows(ComputeContext& context, const CachedRowsArgs& args);

}  // namespace recognizer::kernels
