#pragma once
// The pre-norm feed-forward block of a transformer layer: x += fc2(GELU(fc1(norm(x)))).

#include <cstdint>

#include "layers/layer_norm.h"
#include "layers/linear.h"
#include "layers/workspace.h"
#include "model/whisper_weights.h"

namespace recognizer::layers {

class FeedForward {
 public:
  FeedForward(model::FeedForwardWeights weights, float norm_epsilon);

  const Linear& fc1() const { return fc1_; }
  const Linear& fc2() const { return fc2_; }

  // x [rows × d_model], updated in place.
  void apply(ComputeContext& context, float* x, int64_t rows, Scratch& scratch) const;

 private:
  LayerNorm norm_;
  Linear fc1_;
  Linear fc2_;
};

}  // namespace recognizer::layers
