#pragma once
// The encoder's convolution front end: log-mel frames → one row of d_model values per audio
// position. Two convolutions (kernel 3, padding 1; strides 1 and 2), each followed by GELU, then
// the stored position table is added.

#include <cstdint>
#include <vector>

#include "layers/workspace.h"
#include "model/whisper_weights.h"

namespace recognizer::layers {

class ConvStem {
 public:
  // `positions`: [audio positions × d_model], the table added after the second convolution.
  ConvStem(model::Conv1dWeights conv1, model::Conv1dWeights conv2, std::vector<float> positions);

  int64_t mel_bands() const { return conv1_.in_channels; }
  int64_t width() const { return conv2_.out_channels; }
  // Rows it produces: half the frames it takes.
  int64_t positions() const;

  // mel [mel_bands() × 2·positions()], channel after channel → x [positions() × width()].
  // `scratch.hidden` holds the first convolution's output.
  void apply(ComputeContext& context, const float* mel, float* x, Scratch& scratch) const;

  const model::Conv1dWeights& conv1() const { return conv1_; }
  const model::Conv1dWeights& conv2() const { return conv2_; }

 private:
  model::Conv1dWeights conv1_;
  model::Conv1dWeights conv2_;
  std::vector<float> positions_;
};

}  // namespace recognizer::layers
