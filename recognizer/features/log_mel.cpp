#include "features/log_mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "features/fft.h"

namespace recognizer::features {

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
double mel_to_hz(double mel) {
  constexpr double kLinearStep = 200.0 / 3.0;
  constexpr double kLogStart = 15.0;  // the mel value of 1 kHz
  if (mel < kLogStart) return kLinearStep * mel;
  return 1000.0 * std::exp(std::log(6.4) / 27.0 * (mel - kLogStart));
}

// A filter's non-zero run of bins; the filters are narrow, so applying them this way costs a
// small fraction of a dense product.
struct SparseFilter {
  int first_bin = 0;
  std::vector<float> weights;
};

struct Filterbank {
  std::vector<float> dense;  // [bins][kFftBins]
  std::vector<SparseFilter> sparse;
};

// The same rule for any band count: bins + 2 edges evenly spaced on the mel scale from 0 to the
// Nyquist frequency, a triangle of unit area between every three neighbours.
Filterbank build_filterbank(int bins) {
  constexpr double kMaxMel = 45.245640471924965;  // 8 kHz, the Nyquist frequency
  const int points = bins + 2;
  std::vector<double> edges(static_cast<std::size_t>(points));
  for (int i = 0; i < points; ++i)
    edges[i] = mel_to_hz(i == points - 1 ? kMaxMel : kMaxMel / (points - 1) * i);
  Filterbank bank;
  bank.dense.assign(static_cast<std::size_t>(bins) * kFftBins, 0.0f);
  bank.sparse.resize(static_cast<std::size_t>(bins));
  for (int m = 0; m < bins; ++m) {
    const double area = 2.0 / (edges[m + 2] - edges[m]);
    int first = -1;
    int last = -1;
    for (int k = 0; k < kFftBins; ++k) {
      const double hz = static_cast<double>(k) * kSampleRate / kFftSize;
      const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
      const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
      const float weight = static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
      bank.dense[static_cast<std::size_t>(m) * kFftBins + k] = weight;
      if (weight != 0.0f) {
        if (first < 0) first = k;
        last = k;
      }
    }
    SparseFilter& filter = bank.sparse[m];
    if (first >= 0) {
      filter.first_bin = first;
      const float* row = bank.dense.data() + static_cast<std::size_t>(m) * kFftBins;
      filter.weights.assign(row + first, row + last + 1);
    }
  }
  return bank;
}

const Filterbank& filterbank(int bins) {
  if (bins == 128) {
    static const Filterbank bank = build_filterbank(128);
    return bank;
  }
  if (bins != kMelBins) throw std::invalid_argument("unsupported number of mel bins");
  static const Filterbank bank = build_filterbank(kMelBins);
  return bank;
}

// The periodic Hann window, rounded to float32 as the samples it multiplies.
const std::vector<float>& hann_window() {
  static const std::vector<float> window = [] {
    std::vector<float> w(kFftSize);
    for (int n = 0; n < kFftSize; ++n)
      w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));
    return w;
  }();
  return window;
}

// Index into a signal of `length` samples mirrored at both ends without repeating the edge
// sample; repeated mirroring covers pads longer than the signal.
int64_t reflect(int64_t index, int64_t length) {
  if (length == 1) return 0;
  const int64_t period = 2 * (length - 1);
  index %= period;
  if (index < 0) index += period;
  return index < length ? index : period - index;
}

// One frame's raw log10 mel values from its 400 samples.
class FrameTransform {
 public:
  explicit FrameTransform(int bins)
      : filters_(filterbank(bins).sparse),
        fft_(kFftSize),
        windowed_(kFftSize),
        spectrum_(kFftBins),
        power_(kFftBins) {}

  int bins() const { return static_cast<int>(filters_.size()); }

  void operator()(const float* samples, float* mel) {
    const std::vector<float>& window = hann_window();
    for (int n = 0; n < kFftSize; ++n) windowed_[n] = samples[n] * window[n];
    fft_.forward(windowed_.data(), spectrum_.data());
    for (int k = 0; k < kFftBins; ++k) {
      // The spectrum is rounded to single precision before its magnitude, as faster-whisper's is.
      const float re = static_cast<float>(spectrum_[k].real());
      const float im = static_cast<float>(spectrum_[k].imag());
      const float magnitude = std::hypot(re, im);
      power_[k] = magnitude * magnitude;
    }
    for (std::size_t m = 0; m < filters_.size(); ++m) {
      const SparseFilter& filter = filters_[m];
      double sum = 0.0;
      const float* power = power_.data() + filter.first_bin;
      for (std::size_t i = 0; i < filter.weights.size(); ++i)
        sum += static_cast<double>(filter.weights[i]) * power[i];
      mel[m] = std::log10(std::max(static_cast<float>(sum), 1e-10f));
    }
  }

 private:
  const std::vector<SparseFilter>& filters_;
  RealFft fft_;
  std::vector<double> windowed_;
  std::vector<std::complex<double>> spectrum_;
  std::vector<float> power_;
};

void check_window(int64_t seek, int64_t count) {
  if (seek < 0 || count < 0 || count > kWindowFrames)
    throw std::invalid_argument("log-mel window out of range");
}

constexpr int kHalfFrame = kFftSize / 2;
constexpr int64_t kEndPadding = kHopLength;  // zeros appended before framing

}  // namespace

int64_t frame_count(int64_t num_samples) noexcept {
  return num_samples / kHopLength + 1;
}

bool supported_mel_bins(int bins) noexcept {
  return bins == kMelBins || bins == 128;
}

const std::vector<float>& mel_filterbank(int bins) {
  return filterbank(bins).dense;
}

void LogMel::append(std::span<const float> frame) {
  if (frame.size() != static_cast<std::size_t>(bins_))
    throw std::invalid_argument("a log-mel frame has one value per mel bin");
  raw_.insert(raw_.end(), frame.begin(), frame.end());
  for (const float v : frame) max_ = std::max(max_, v);
}

void LogMel::reserve(int64_t frames) {
  raw_.reserve(static_cast<std::size_t>(frames) * bins_);
}

std::vector<float> LogMel::window(int64_t seek, int64_t count) const {
  check_window(seek, count);
  std::vector<float> out(static_cast<std::size_t>(bins_) * kWindowFrames, 0.0f);
  const int64_t end = std::min(seek + count, frames());
  for (int64_t f = seek; f < end; ++f) {
    const float* frame = raw_.data() + f * bins_;
    for (int m = 0; m < bins_; ++m)
      out[static_cast<std::size_t>(m) * kWindowFrames + (f - seek)] =
          normalize_log10(frame[m], max_);
  }
  return out;
}

std::vector<float> LogMel::normalized() const {
  const int64_t total = frames();
  std::vector<float> out(static_cast<std::size_t>(bins_ * total));
  for (int64_t f = 0; f < total; ++f)
    for (int m = 0; m < bins_; ++m)
      out[static_cast<std::size_t>(m * total + f)] = normalize_log10(raw_[f * bins_ + m], max_);
  return out;
}

struct LogMelStream::State {
  explicit State(int bins) : transform(bins), mel(static_cast<std::size_t>(bins)) {}

  FrameTransform transform;
  std::vector<float> buffer;  // signal samples from index `base` on
  int64_t base = 0;
  int64_t pushed = 0;
  int64_t next_frame = 0;
  bool finished = false;
  float frame[kFftSize];
  std::vector<float> mel;

  float sample(int64_t index, int64_t length) const {
    // Before the end is known only the start can be mirrored (the signal is longer than the
    // 200-sample mirror by then).
    const int64_t i = length > 0 ? reflect(index, length) : (index < 0 ? -index : index);
    return buffer[static_cast<std::size_t>(i - base)];
  }

  // Frame t covers samples [t·hop − 200, t·hop + 200) of the padded signal.
  void emit(int64_t length, const FrameSink& sink) {
    const int64_t start = next_frame * kHopLength - kHalfFrame;
    for (int n = 0; n < kFftSize; ++n) frame[n] = sample(start + n, length);
    transform(frame, mel.data());
    sink(mel);
    ++next_frame;
  }

  void drop_consumed() {
    // The first two frames mirror samples up to index 200, so nothing goes before they are done.
    const int64_t keep_from = std::max<int64_t>(0, next_frame * kHopLength - kHalfFrame);
    const int64_t dead = keep_from - base;
    if (dead > (1 << 16)) {
      buffer.erase(buffer.begin(), buffer.begin() + dead);
      base = keep_from;
    }
  }
};

LogMelStream::LogMelStream(int bins) : state_(std::make_unique<State>(bins)) {}
LogMelStream::~LogMelStream() = default;

void LogMelStream::push(std::span<const float> samples, const FrameSink& sink) {
  State& s = *state_;
  if (s.finished) throw std::logic_error("log-mel stream already finished");
  constexpr std::size_t kBlock = 1 << 14;
  for (std::size_t offset = 0; offset < samples.size(); offset += kBlock) {
    const auto block = samples.subspan(offset, std::min(kBlock, samples.size() - offset));
    s.buffer.insert(s.buffer.end(), block.begin(), block.end());
    s.pushed += static_cast<int64_t>(block.size());
    // Until the end is known a frame needs all its samples plus the mirrored start.
    while (std::max<int64_t>(s.next_frame * kHopLength + kHalfFrame, kHalfFrame + 1) <= s.pushed)
      s.emit(0, sink);
    s.drop_consumed();
  }
}

void LogMelStream::finish(const FrameSink& sink) {
  State& s = *state_;
  if (s.finished) throw std::logic_error("log-mel stream already finished");
  s.finished = true;
  const int64_t length = s.pushed + kEndPadding;
  s.buffer.insert(s.buffer.end(), kEndPadding, 0.0f);
  const int64_t total = frame_count(s.pushed);
  while (s.next_frame < total) s.emit(length, sink);
  s.buffer.clear();
  s.buffer.shrink_to_fit();
}

LogMel log_mel_spectrogram(std::span<const float> signal, int bins) {
  LogMel result(bins);
  result.reserve(frame_count(static_cast<int64_t>(signal.size())));
  LogMelStream stream(bins);
  const auto sink = [&result](std::span<const float> frame) { result.append(frame); };
  stream.push(signal, sink);
  stream.finish(sink);
  return result;
}

namespace {

// Frames [first, end) of the signal pcm / 32768 in order, each from its own 400 samples.
template <class Sink>
void frames_of_samples(std::span<const int16_t> pcm, int bins, int64_t first, int64_t end,
                       Sink&& sink) {
  const auto n = static_cast<int64_t>(pcm.size());
  const int64_t length = n + kEndPadding;
  FrameTransform transform(bins);
  float frame[kFftSize];
  std::vector<float> mel(static_cast<std::size_t>(bins));
  for (int64_t t = first; t < end; ++t) {
    const int64_t start = t * kHopLength - kHalfFrame;
    for (int k = 0; k < kFftSize; ++k) {
      const int64_t i = reflect(start + k, length);
      frame[k] = i < n ? static_cast<float>(pcm[static_cast<std::size_t>(i)]) / 32768.0f : 0.0f;
    }
    transform(frame, mel.data());
    sink(t, mel.data());
  }
}

}  // namespace

float max_log10(std::span<const int16_t> pcm, int bins) {
  float result = -1e30f;
  frames_of_samples(pcm, bins, 0, frame_count(static_cast<int64_t>(pcm.size())),
                    [&result, bins](int64_t, const float* mel) {
                      result = std::max(result, *std::max_element(mel, mel + bins));
                    });
  return result;
}

std::vector<float> window_from_samples(std::span<const int16_t> pcm, float max_log10, int64_t seek,
                                       int64_t count, int bins) {
  check_window(seek, count);
  std::vector<float> out(static_cast<std::size_t>(bins) * kWindowFrames, 0.0f);
  const int64_t end = std::min(seek + count, frame_count(static_cast<int64_t>(pcm.size())));
  frames_of_samples(pcm, bins, seek, end, [&](int64_t t, const float* mel) {
    for (int m = 0; m < bins; ++m)
      out[static_cast<std::size_t>(m) * kWindowFrames + (t - seek)] =
          normalize_log10(mel[m], max_log10);
  });
  return out;
}

}  // namespace recognizer::features
