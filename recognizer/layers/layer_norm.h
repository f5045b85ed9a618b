#pragma once
// Layer normalization over each row, with its learned scale and shift and the model's epsilon.

#include <cstdint>

#include "layers/workspace.h"
#include "model/whisper_weights.h"

namespace recognizer::layers {

class LayerNorm {
 public:
  LayerNorm(model::LayerNormWeights weights, float epsilon);

  int64_t width() const { return static_cast<int64_t>(weights_.gamma.size()); }
  float epsilon() const { return epsilon_; }

  // x, y [rows × width()]; they may be the same buffer.
  void apply(ComputeContext& context, const float* x, int64_t rows, float* y) const;

 private:
  model::LayerNormWeights weights_;
  float epsilon_;
};

}  // namespace recognizer::layers
