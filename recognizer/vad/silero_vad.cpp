#include "vad/silero_vad.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kernels/compute_context.h"
#include "kernels/dense.h"
#include "kernels/recurrent.h"

namespace recognizer::vad {

namespace {

// Windows whose encoders run together. Larger batches gain little once the products are a few
// hundred rows tall, and the probabilities lag the audio by at most one batch.
constexpr int64_t kBatch = 64;
// STFT frames per window: the network pads its 576 input samples by 128 on each side, mirrored,
// takes 5 frames of 256 at a hop of 128 and drops the first.
constexpr int64_t kFrames = 4;
constexpr int64_t kTaps = 3;

using kernels::Activation;
using kernels::DenseOptions;
using kernels::Float32Weights;

}  // namespace

struct SileroDetector::State {
  std::shared_ptr<const SileroWeights> weights;
  kernels::ComputeContext context;

  std::vector<float> partial;  // samples of the window being filled
  std::array<float, kSileroContext> previous_tail{};
  std::vector<float> rows;  // [kBatch][kSileroInput]: windows waiting for the network
  int64_t waiting = 0;
  std::array<float, kSileroHidden> h{};
  std::array<float, kSileroHidden> c{};
  bool finished = false;

  std::vector<float> frames, spectrum, unfolded, gates, outputs;
  std::array<std::vector<float>, 5> activations;  // magnitudes, then each encoder layer's output

  State(std::shared_ptr<const SileroWeights> w, int threads)
      : weights(std::move(w)), context(threads), rows(kBatch * kSileroInput) {
    partial.reserve(kWindowSamples);
  }

  void add_window(const float* window, std::vector<float>& probabilities) {
    float* row = rows.data() + waiting * kSileroInput;
    std::copy(previous_tail.begin(), previous_tail.end(), row);
    std::copy(window, window + kWindowSamples, row + kSileroContext);
    std::copy(window + kWindowSamples - kSileroContext, window + kWindowSamples,
              previous_tail.begin());
    if (++waiting == kBatch) run(probabilities);
  }

  void run(std::vector<float>& probabilities) {
    const int64_t n = waiting;
    waiting = 0;
    if (n == 0) return;
    const SileroWeights& w = *weights;

    // STFT frames, the mirrored right edge included.
    const int64_t frame_rows = n * kFrames;
    frames.resize(static_cast<std::size_t>(frame_rows * kSileroFrameLength));
    for (int64_t r = 0; r < n; ++r) {
      const float* row = rows.data() + r * kSileroInput;
      for (int64_t k = 0; k < kFrames; ++k) {
        float* frame = frames.data() + (r * kFrames + k) * kSileroFrameLength;
        for (int64_t t = 0; t < kSileroFrameLength; ++t) {
          const int64_t q = k * kSileroHop + t;
          frame[t] = row[q < kSileroInput ? q : 2 * (kSileroInput - 1) - q];
        }
      }
    }
    spectrum.resize(static_cast<std::size_t>(frame_rows * 2 * kSileroBins));
    kernels::dense(context, frames.data(), frame_rows,
                   Float32Weights{w.stft_basis.data(), 2 * kSileroBins, kSileroFrameLength},
                   spectrum.data());
    std::vector<float>& magnitude = activations[0];
    magnitude.resize(static_cast<std::size_t>(frame_rows * kSileroBins));
    for (int64_t f = 0; f < frame_rows; ++f) {
      const float* bins = spectrum.data() + f * 2 * kSileroBins;
      float* out = magnitude.data() + f * kSileroBins;
      for (int64_t b = 0; b < kSileroBins; ++b) {
        const float re = bins[b];
        const float im = bins[kSileroBins + b];
        out[b] = std::sqrt(re * re + im * im);
      }
    }

    int64_t length = kFrames;
    for (std::size_t l = 0; l < w.encoder.size(); ++l) {
      length = convolve(w.encoder[l], n, length, activations[l], activations[l + 1]);
    }

    gates.resize(static_cast<std::size_t>(n * 4 * kSileroHidden));
    kernels::dense(context, activations.back().data(), n,
                   Float32Weights{w.lstm_input.data(), 4 * kSileroHidden, kSileroHidden},
                   gates.data(), DenseOptions{w.lstm_bias.data()});
    outputs.resize(static_cast<std::size_t>(n * kSileroHidden));
    kernels::lstm({gates.data(), n, kSileroHidden, w.lstm_recurrent_t.data(), h.data(), c.data(),
                   outputs.data()});

    for (int64_t r = 0; r < n; ++r) {
      const float* out = outputs.data() + r * kSileroHidden;
      float logit = w.head_bias;
      for (int64_t j = 0; j < kSileroHidden; ++j)
        logit += std::max(out[j], 0.0f) * w.head_weight[static_cast<std::size_t>(j)];
      probabilities.push_back(1.0f / (1.0f + std::exp(-logit)));
    }
  }

  // One encoder layer over `n` windows of `length` positions each ([window][position][channel]
  // in `in`): kernel 3, one position of zeros on each side. Returns the output length.
  int64_t convolve(const SileroConv& conv, int64_t n, int64_t length, const std::vector<float>& in,
                   std::vector<float>& out) {
    const int64_t channels = conv.in_channels;
    const int64_t out_length = (length + 2 - kTaps) / conv.stride + 1;
    const int64_t width = kTaps * channels;
    unfolded.assign(static_cast<std::size_t>(n * out_length * width), 0.0f);
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t t = 0; t < out_length; ++t) {
        float* dst = unfolded.data() + (r * out_length + t) * width;
        for (int64_t tap = 0; tap < kTaps; ++tap) {
          const int64_t position = t * conv.stride + tap - 1;
          if (position < 0 || position >= length) continue;
          const float* src = in.data() + (r * length + position) * channels;
          std::copy(src, src + channels, dst + tap * channels);
        }
      }
    }
    out.resize(static_cast<std::size_t>(n * out_length * conv.out_channels));
    kernels::dense(context, unfolded.data(), n * out_length,
                   Float32Weights{conv.weight.data(), conv.out_channels, width}, out.data(),
                   DenseOptions{conv.bias.data(), Activation::relu});
    return out_length;
  }
};

SileroDetector::SileroDetector(std::shared_ptr<const SileroWeights> weights, int threads)
    : state_(std::make_unique<State>(std::move(weights), threads)) {}

SileroDetector::~SileroDetector() = default;

void SileroDetector::push(std::span<const float> samples, std::vector<float>& probabilities) {
  State& s = *state_;
  while (!samples.empty()) {
    const std::size_t take = std::min(samples.size(), kWindowSamples - s.partial.size());
    s.partial.insert(s.partial.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (s.partial.size() == static_cast<std::size_t>(kWindowSamples)) {
      s.add_window(s.partial.data(), probabilities);
      s.partial.clear();
    }
  }
}

void SileroDetector::finish(std::vector<float>& probabilities) {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  s.partial.resize(kWindowSamples, 0.0f);
  std::fill(s.partial.end() - kSileroContext, s.partial.end(), 0.0f);
  s.add_window(s.partial.data(), probabilities);
  s.run(probabilities);
}

std::vector<float> silero_probabilities(std::shared_ptr<const SileroWeights> weights,
                                        std::span<const float> audio, int threads) {
  SileroDetector detector(std::move(weights), threads);
  return probabilities_of(detector, audio);
}

}  // namespace recognizer::vad
