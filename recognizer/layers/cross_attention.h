#pragma once
// Pre-norm cross-attention of a decoder layer over a window's encoder output:
// x += out(attention(query(norm(x)), keys and values of the window)).

#include <cstdint>

#include "layers/layer_norm.h"
#include "layers/linear.h"
#include "layers/workspace.h"
#include "model/large_pages.h"
#include "model/whisper_weights.h"

namespace recognizer::layers {

// One layer's keys and values of one window's encoder output, computed once for all the
// decoders of the window. Every step reads all of them, so each head's keys, packed for the
// window attention kernel, are contiguous, then its values [positions × head_dim], head after
// head, and the reads stream instead of striding across pages.
struct CrossMemory {
  int64_t positions = 0;
  model::LargeBuffer<float> keys_and_values;
};

class CrossAttention {
 public:
  CrossAttention(model::CrossAttentionWeights weights, int64_t heads, float norm_epsilon);

  const Linear& query() const { return query_; }
  const Linear& out() const { return out_; }

  // The memory of encoder_output [positions × d_model]; `scratch` holds the projected rows.
  CrossMemory remember(ComputeContext& context, const float* encoder_output, int64_t positions,
                       Scratch& scratch) const;

  // x [rows × d_model], updated in place.
  void apply(ComputeContext& context, float* x, int64_t rows, const CrossMemory& memory,
             Scratch& scratch) const;

 private:
  // Where a head's packed keys and its values sit in a memory.
  struct Layout {
    int64_t values_offset;  // from the head's keys
    int64_t head_stride;
  };
  Layout layout(int64_t positions) const;
  int64_t width() const { return out_.out_features(); }

  LayerNorm norm_;
  Linear query_;
  Linear kv_;  // rows 0…d−1 keys, d…2d−1 values
  Linear out_;
  int64_t heads_;
};

}  // namespace recognizer::layers
