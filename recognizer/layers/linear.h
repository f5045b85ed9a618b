#pragma once
// A fully connected layer, y = x · Wᵀ + b, owning its weights in the form the product kernels
// take: int8 rows with one scale each, or float32.

#include <cstdint>

#include "layers/workspace.h"
#include "model/whisper_weights.h"

namespace recognizer::layers {

// What a layer does with its product: store it, store it through GELU (erf form), or add it to
// what the output already holds (a residual connection, without a separate pass).
enum class Output { store, gelu, add };

class Linear {
 public:
  explicit Linear(model::DenseWeights weights);

  int64_t in_features() const { return weights_.in_features; }
  int64_t out_features() const { return weights_.out_features; }
  const model::DenseWeights& weights() const { return weights_; }

  // x [rows × in_features] → y [rows × out_features], both contiguous and not overlapping.
  void apply(ComputeContext& context, const float* x, int64_t rows, float* y,
             Output output = Output::store) const;

 private:
  model::DenseWeights weights_;
};

}  // namespace recognizer::layers
