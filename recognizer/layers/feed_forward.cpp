#include "layers/feed_forward.h"

#include <utility>

namespace recognizer::layers {

FeedForward::FeedForward(model::FeedForwardWeights weights, float norm_epsilon)
    : norm_(std::move(weights.layer_norm), norm_epsilon),
      fc1_(std::move(weights.fc1)),
      fc2_(std::move(weights.fc2)) {}

void FeedForward::apply(ComputeContext& context, float* x, int64_t rows, Scratch& scratch) const {
  float* normed = sized(scratch.normed, static_cast<size_t>(rows * norm_.width()));
  norm_.apply(context, x, rows, normed);
  float* hidden = sized(scratch.hidden, static_cast<size_t>(rows * fc1_.out_features()));
  fc1_.apply(context, normed, rows, hidden, Output::gelu);
  fc2_.apply(context, hidden, rows, x, Output::add);
}

}  // namespace recognizer::layers
