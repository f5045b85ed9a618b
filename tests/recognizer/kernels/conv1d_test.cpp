#include "kernels/conv1d.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace recognizer::kernels {
namespace {

// Both input layouts, both strides of the encoder stem, lengths that do not divide evenly, output
// channels computed in blocks, and a second call reusing the cached primitive with new input.
TEST(Conv1d, MatchesDirectConvolutionWithZeroPadding) {
  struct Case {
    int64_t in_channels, out_channels, length, stride;
    Layout layout;
  };
  const Case cases[] = {{5, 7, 31, 1, Layout::channels_first},
                        {16, 8, 30, 2, Layout::time_first},
                        {3, 4, 9, 2, Layout::channels_first},
                        {12, 20, 1, 1, Layout::time_first},
                        {16, 128, 40, 2, Layout::time_first}};
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (const int threads : {1, 2}) {
    ComputeContext context(threads);
    for (const auto& c : cases) {
      std::vector<float> weight(static_cast<size_t>(c.out_channels * c.in_channels * 3));
      std::vector<float> bias(static_cast<size_t>(c.out_channels));
      for (auto* v : {&weight, &bias})
        for (auto& x : *v) x = dist(rng);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "in " << c.in_channels << " length " << c.length
                                        << " stride " << c.stride << " round " << round);
        std::vector<float> src(static_cast<size_t>(c.in_channels * c.length));
        for (auto& x : src) x = dist(rng);
        Conv1dArgs args;
        args.src = src.data();
        args.src_layout = c.layout;
        args.in_channels = c.in_channels;
        args.in_length = c.length;
        args.weight = weight.data();
        args.bias = bias.data();
        args.out_channels = c.out_channels;
        args.stride = c.stride;
        const int64_t out_length = conv1d_out_length(args);
        ASSERT_EQ(out_length, (c.length - 1) / c.stride + 1);
        std::vector<float> dst(static_cast<size_t>(out_length * c.out_channels), -9.0f);
        args.dst = dst.data();
        conv1d(context, args);
        const auto input = [&](int64_t channel, int64_t t) -> double {
          if (t < 0 || t >= c.length) return 0.0;
          return c.layout == Layout::channels_first ? src[channel * c.length + t]
                                                    : src[t * c.in_channels + channel];
        };
        for (int64_t t = 0; t < out_length; ++t) {
          for (int64_t o = 0; o < c.out_channels; ++o) {
            double expected = bias[o];
            for (int64_t i = 0; i < c.in_channels; ++i)
              for (int64_t k = 0; k < 3; ++k)
                expected +=
                    weight[(o * c.in_channels + i) * 3 + k] * input(i, t * c.stride + k - 1);
            ASSERT_NEAR(dst[t * c.out_channels + o], expected, 1e-4) << "t " << t << " o " << o;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace recognizer::kernels
