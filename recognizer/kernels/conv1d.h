#pragma once
// One-dimensional convolution (the Whisper encoder's stem) through oneDNN's convolution
// primitive. CTranslate2 (built with oneDNN) convolves the same way; an unfolded matrix product
// gives the same values only up to the summation order, and in the int8 network those last-bit
// differences tip activation roundings that the rest of the encoder then carries.

#include <cstdint>

#include "kernels/compute_context.h"

namespace recognizer::kernels {

enum class Layout {
  channels_first,  // [channels][time]
  time_first,      // [time][channels]
};

struct Conv1dArgs {
  const float* src = nullptr;
  Layout src_layout = Layout::channels_first;
  int64_t in_channels = 0;
  int64_t in_length = 0;
  // [out_channels][in_channels][kernel] as model files store it, and [out_channels]. The weights
  // are converted to the primitive's layout once and kept by address: they must stay where they
  // are, unchanged, while the context lives.
  const float* weight = nullptr;
  const float* bias = nullptr;
  int64_t out_channels = 0;
  int64_t kernel = 3;
  int64_t stride = 1;
  int64_t padding = 1;   // zeros on both sides
  float* dst = nullptr;  // [out_length][out_channels]
};

// Output length for the arguments.
int64_t conv1d_out_length(const Conv1dArgs& args);

void conv1d(ComputeContext& context, const Conv1dArgs& args);

}  // namespace recognizer::kernels
