#include "layers/layer_norm.h"

#include <utility>

#include "kernels/elementwise.h"

namespace recognizer::layers {

LayerNorm::LayerNorm(model::LayerNormWeights weights, float epsilon)
    : weights_(std::move(weights)), epsilon_(epsilon) {}

void LayerNorm::apply(ComputeContext& context, const float* x, int64_t rows, float* y) const {
  kernels::layer_norm(context, x, rows, width(), weights_.gamma.data(), weights_.beta.data(),
                      epsilon_, y);
}

}  // namespace recognizer::layers
