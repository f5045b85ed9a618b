#include "layers/linear.h"

#include <utility>

#include "kernels/dense.h"

namespace recognizer::layers {

Linear::Linear(model::DenseWeights weights) : weights_(std::move(weights)) {}

void Linear::apply(ComputeContext& context, const float* x, int64_t rows, float* y,
                   Output output) const {
  const model::DenseWeights& w = weights_;
  kernels::DenseOptions options;
  options.bias = w.bias.empty() ? nullptr : w.bias.data();
  options.activation =
      output == Output::gelu ? kernels::Activation::gelu : kernels::Activation::none;
  options.output = output == Output::add ? kernels::Output::accumulate : kernels::Output::overwrite;
  if (w.quantized()) {
    kernels::dense(
        context, x, rows,
        kernels::Int8Weights{w.qweight.data(), w.scale.data(), w.out_features, w.in_features}, y,
        options);
  } else {
    kernels::dense(context, x, rows,
                   kernels::Float32Weights{w.weight.data(), w.out_features, w.in_features}, y,
                   options);
  }
}

}  // namespace recognizer::layers
