#pragma once
// Pre-norm self-attention blocks: x += out(attention(qkv(norm(x)))), the query, key and value
// projections fused in one layer whose output rows hold every head's query, then key, then value.

#include <cstdint>
#include <span>
#include <vector>

#include "layers/layer_norm.h"
#include "layers/linear.h"
#include "layers/workspace.h"
#include "model/whisper_weights.h"

namespace recognizer::layers {

// The factor attention scores are scaled by: 1/√head_dim.
float attention_scale(int64_t head_dim);

// The self-attention of an encoder layer: every position sees every position.
class SelfAttention {
 public:
  SelfAttention(model::SelfAttentionWeights weights, int64_t heads, float norm_epsilon);

  int64_t heads() const { return heads_; }
  const Linear& qkv() const { return qkv_; }
  const Linear& out() const { return out_; }

  // x [positions × d_model], updated in place.
  void apply(ComputeContext& context, float* x, int64_t positions, Scratch& scratch) const;

 protected:
  // Normalizes x and projects it into scratch.projected, [rows × 3·d_model].
  void project(ComputeContext& context, const float* x, int64_t rows, Scratch& scratch) const;
  // Every head of `rows` queries (the query part of the fused projection `qkv`) over `rows` keys
  // starting at `keys`, rows kv_ld apart, each followed by its value; with `causal`, query i sees
  // keys 0 … i only. Writes attended [rows × d_model].
  void attend_sequence(ComputeContext& context, const float* qkv, int64_t rows, const float* keys,
                       int64_t kv_ld, bool causal, float* attended) const;
  int64_t width() const { return out_.out_features(); }
  float scale() const { return attention_scale(width() / heads_); }

  LayerNorm norm_;
  Linear qkv_;
  Linear out_;
  int64_t heads_;
};

// The keys and values a decoder's self-attention has computed, in every layer, and which of them
// each hypothesis sees. Rows are numbered in the order they were added and hold one position's
// key, then its value (2·d_model floats); a hypothesis' history lists its rows position by
// position. Rows left behind by dropped hypotheses stay until clear(): beam search adds one row
// per hypothesis and step, so a window's rows stay within prompt + hypotheses × steps. Rows live
// in blocks that are never moved, so growing the cache neither copies it nor holds two copies; a
// prompt's rows share one block, in order.
class SelfAttentionCache {
 public:
  SelfAttentionCache(int64_t layers, int64_t width);

  // Back to one hypothesis with nothing cached, as before a new prompt; frees the blocks.
  void clear();
  // Room for `steps` more positions of each of `batch` hypotheses (the current batch) in every
  // layer: rows first_new_row() + b·steps + i, appended to hypothesis b's history. Several
  // positions at once are a prompt: one hypothesis, nothing cached yet.
  void extend(int64_t batch, int64_t steps);
  // New hypothesis i continues from current hypothesis parents[i]; throws RecognizerError for a
  // parent that does not exist.
  void reorder(std::span<const int32_t> parents);

  int64_t hypotheses() const { return static_cast<int64_t>(histories_.size()); }
  // Positions each hypothesis has, the ones of the last extend() included.
  int64_t length() const { return length_; }
  // Positions of the last extend().
  int64_t steps() const { return steps_; }

 private:
  friend class DecoderSelfAttention;

  struct Layer {
    std::vector<std::vector<float>> blocks;
    std::vector<float*> rows;  // by row number
  };

  int64_t width_;
  std::vector<Layer> layers_;
  int64_t block_rows_ = 0;  // rows of the newest blocks
  int64_t block_used_ = 0;  // of which in use
  int64_t first_new_row_ = 0;
  int64_t prompt_rows_ = 0;
  int64_t shared_ = 0;  // leading positions every hypothesis shares (the prompt's)
  int64_t length_ = 0;
  int64_t steps_ = 0;
  std::vector<std::vector<int32_t>> histories_, next_histories_;
  std::vector<const int32_t*> history_rows_;
};

// The causal self-attention of a decoder layer over its key/value cache.
class DecoderSelfAttention : private SelfAttention {
 public:
  DecoderSelfAttention(model::SelfAttentionWeights weights, int64_t heads, float norm_epsilon);

  using SelfAttention::heads;
  using SelfAttention::out;
  using SelfAttention::qkv;

  // x [cache.hypotheses() × cache.steps() × d_model], the positions cache.extend() made room for,
  // updated in place; their keys and values go into the cache rows of layer `layer`.
  void apply(ComputeContext& context, float* x, SelfAttentionCache& cache, size_t layer,
             Scratch& scratch) const;
};

}  // namespace recognizer::layers
