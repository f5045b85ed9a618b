#pragma once
// The decoder's two ends. Its input: each token's embedding row plus the learned embedding of its
// position (no scaling). Its output: the final layer norm and the projection onto the vocabulary,
// which Whisper ties to the token embedding (logits = h · Embᵀ, no bias) unless a model file
// stores a projection of its own.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "layers/layer_norm.h"
#include "layers/linear.h"
#include "layers/workspace.h"
#include "model/whisper_weights.h"

namespace recognizer::layers {

class TokenEmbedding {
 public:
  // table [vocabulary × d_model] (int8 rows with scales, or float32), positions
  // [text positions × d_model].
  TokenEmbedding(model::DenseWeights table, std::vector<float> positions);

  int64_t vocabulary() const { return table_->out_features(); }
  int64_t width() const { return table_->in_features(); }
  int64_t max_positions() const { return static_cast<int64_t>(positions_.size()) / width(); }
  // The table as a linear layer, shared with a tied output projection.
  std::shared_ptr<const Linear> table() const { return table_; }

  // tokens [batch × steps], those of hypothesis b at positions first_position … + steps − 1,
  // → x [batch × steps × d_model]. Throws RecognizerError for a token outside the vocabulary.
  void apply(std::span<const int32_t> tokens, int64_t batch, int64_t steps, int64_t first_position,
             float* x) const;

 private:
  std::shared_ptr<const Linear> table_;
  std::vector<float> positions_;
};

class VocabularyProjection {
 public:
  // `projection`: the embedding's table when tied, or the file's own projection.
  VocabularyProjection(LayerNorm norm, std::shared_ptr<const Linear> projection);

  int64_t vocabulary() const { return projection_->out_features(); }
  const Linear& projection() const { return *projection_; }

  // x [rows × d_model] → logits [rows × vocabulary()].
  void apply(ComputeContext& context, const float* x, int64_t rows, float* logits,
             Scratch& scratch) const;
  // The same for the chosen rows of x only, into logits [rows.size() × vocabulary()].
  void apply_rows(ComputeContext& context, const float* x, std::span<const int64_t> rows,
                  float* logits, Scratch& scratch) const;

 private:
  LayerNorm norm_;
  std::shared_ptr<const Linear> projection_;
};

}  // namespace recognizer::layers
