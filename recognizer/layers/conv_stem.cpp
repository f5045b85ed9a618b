#include "layers/conv_stem.h"

#include <utility>

#include "kernels/conv1d.h"
#include "kernels/elementwise.h"

namespace recognizer::layers {

namespace {

// One convolution of the stem and its GELU. The kernel keeps the weights converted to its own
// layout by their address, which stays put because the stem owns them for its whole life.
void convolve(ComputeContext& context, const model::Conv1dWeights& w, const float* src,
              kernels::Layout layout, int64_t length, int64_t stride, float* dst) {
  kernels::Conv1dArgs args;
  args.src = src;
  args.src_layout = layout;
  args.in_channels = w.in_channels;
  args.in_length = length;
  args.weight = w.weight.data();
  args.bias = w.bias.data();
  args.out_channels = w.out_channels;
  args.kernel = w.kernel_size;
  args.stride = stride;
  args.padding = w.kernel_size / 2;
  args.dst = dst;
  kernels::conv1d(context, args);
  kernels::gelu(dst, kernels::conv1d_out_length(args) * w.out_channels);
}

}  // namespace

ConvStem::ConvStem(model::Conv1dWeights conv1, model::Conv1dWeights conv2,
                   std::vector<float> positions)
    : conv1_(std::move(conv1)), conv2_(std::move(conv2)), positions_(std::move(positions)) {}

int64_t ConvStem::positions() const {
  return static_cast<int64_t>(positions_.size()) / width();
}

void ConvStem::apply(ComputeContext& context, const float* mel, float* x, Scratch& scratch) const {
  const int64_t frames = 2 * positions();
  // Time-major from the first convolution's output on.
  float* first = sized(scratch.hidden, static_cast<size_t>(frames * conv1_.out_channels));
  convolve(context, conv1_, mel, kernels::Layout::channels_first, frames, 1, first);
  convolve(context, conv2_, first, kernels::Layout::time_first, frames, 2, x);
  const int64_t count = positions() * width();
  const float* table = positions_.data();
  for (int64_t i = 0; i < count; ++i) x[i] += table[i];
}

}  // namespace recognizer::layers
