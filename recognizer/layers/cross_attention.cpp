#include "layers/cross_attention.h"

#include <algorithm>
#include <utility>

#include "kernels/window_attention.h"
#include "layers/self_attention.h"

namespace recognizer::layers {

CrossAttention::CrossAttention(model::CrossAttentionWeights weights, int64_t heads,
                               float norm_epsilon)
    : norm_(std::move(weights.layer_norm), norm_epsilon),
      query_(std::move(weights.query)),
      kv_(std::move(weights.kv)),
      out_(std::move(weights.out)),
      heads_(heads) {}

CrossAttention::Layout CrossAttention::layout(int64_t positions) const {
  const int64_t head_dim = width() / heads_;
  const int64_t packed = kernels::packed_keys_size(positions, head_dim);
  return {packed, packed + positions * head_dim};
}

CrossMemory CrossAttention::remember(ComputeContext& context, const float* encoder_output,
                                     int64_t positions, Scratch& scratch) const {
  const int64_t d = width();
  const int64_t head_dim = d / heads_;
  const Layout where = layout(positions);
  // key | value per row, as the fused projection writes them
  float* rows = sized(scratch.projected, static_cast<size_t>(positions * 2 * d));
  kv_.apply(context, encoder_output, positions, rows);
  CrossMemory memory;
  memory.positions = positions;
  memory.keys_and_values.resize(static_cast<size_t>(heads_ * where.head_stride));
  for (int64_t head = 0; head < heads_; ++head) {
    float* keys = memory.keys_and_values.data() + head * where.head_stride;
    kernels::pack_keys(rows + head * head_dim, 2 * d, positions, head_dim, keys);
    float* values = keys + where.values_offset;
    for (int64_t p = 0; p < positions; ++p)
      std::copy_n(rows + p * 2 * d + d + head * head_dim, head_dim, values + p * head_dim);
  }
  return memory;
}

void CrossAttention::apply(ComputeContext& context, float* x, int64_t rows,
                           const CrossMemory& memory, Scratch& scratch) const {
  const int64_t d = width();
  float* normed = sized(scratch.normed, static_cast<size_t>(rows * d));
  norm_.apply(context, x, rows, normed);
  float* query = sized(scratch.projected, static_cast<size_t>(rows * d));
  query_.apply(context, normed, rows, query);
  float* attended = sized(scratch.attended, static_cast<size_t>(rows * d));
  const Layout where = layout(memory.positions);
  kernels::WindowAttentionArgs args;
  args.rows = rows;
  args.heads = heads_;
  args.head_dim = d / heads_;
  args.positions = memory.positions;
  args.q = query;
  args.q_ld = d;
  args.keys = memory.keys_and_values.data();
  args.head_stride = where.head_stride;
  args.values = args.keys + where.values_offset;
  args.out = attended;
  args.out_ld = d;
  args.scale = attention_scale(d / heads_);
  kernels::window_attention(context, args);
  out_.apply(context, attended, rows, x, Output::add);
}

}  // namespace recognizer::layers
