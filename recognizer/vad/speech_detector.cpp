#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <deque>
#include <numbers>

#include "features/fft.h"
#include "vad/vad.h"

namespace recognizer::vad {

namespace {

// Voiced sounds carry their energy below 2 kHz, fricatives above; each band has its own floor so
// a hiss does not mask vowels or the other way round.
struct Band {
  int first_bin;
  int end_bin;
};
constexpr double kBinHz = static_cast<double>(kSampleRate) / kWindowSamples;
constexpr std::array<Band, 2> kBands = {
    Band{static_cast<int>(100 / kBinHz), static_cast<int>(2000 / kBinHz)},
    Band{static_cast<int>(2000 / kBinHz), static_cast<int>(7000 / kBinHz)}};

// How far the noise floor looks back and ahead. Steady sounds longer than twice this are
// recognised from their first window to their last; speech has pauses between words
// normally closer together than this, so its floor stays at the level of the pauses.
constexpr int kFloorReach = 47;  // windows, 1.5 s

// Below this band level (dB relative to a full-scale sine's 0.5 mean square) nothing is speech.
constexpr double kAudibleLevelDb = -65.0;
// Excess over the floor that makes a window even odds speech, and the softness of the ramp.
constexpr double kExcessAtHalfDb = 6.5;
constexpr double kExcessSlopeDb = 2.0;
// After speech the probability fades by this much per window, bridging the short dips inside
// and at the end of words.
constexpr double kHangoverDecay = 0.25;
// Levels are averaged over a window and its two neighbours (96 ms): short enough to keep the
// dips between syllables, long enough to calm the window-to-window scatter of noise.
constexpr int kSmoothing = 1;

constexpr double kSilenceDb = -120.0;

using BandPowers = std::array<double, kBands.size()>;

double to_db(double mean_square) {
  return mean_square > 0.0 ? std::max(kSilenceDb, 10.0 * std::log10(mean_square / 0.5))
                           : kSilenceDb;
}

}  // namespace

struct SpeechDetector::State {
  features::RealFft fft{kWindowSamples};
  std::array<double, kWindowSamples> hann{};
  double power_scale = 0.0;
  std::array<double, kWindowSamples> windowed{};
  std::array<std::complex<double>, kWindowSamples / 2 + 1> spectrum{};

  std::vector<float> partial;  // samples of the window being filled
  int64_t total_samples = 0;
  // Mean squares of windows [first_level, first_level + levels.size()).
  std::deque<BandPowers> levels;
  int64_t first_level = 0;
  int64_t next_output = 0;
  double previous = 0.0;
  bool finished = false;

  State() {
    double energy = 0.0;
    for (int n = 0; n < kWindowSamples; ++n) {
      hann[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kWindowSamples);
      energy += hann[n] * hann[n];
    }
    // Parseval: the band's share of the window's mean square, from one-sided bins.
    power_scale = 2.0 / (kWindowSamples * energy);
    partial.reserve(kWindowSamples);
  }

  void analyse(const float* samples) {
    for (int n = 0; n < kWindowSamples; ++n) windowed[n] = samples[n] * hann[n];
    fft.forward(windowed.data(), spectrum.data());
    BandPowers power{};
    for (std::size_t b = 0; b < kBands.size(); ++b) {
      double sum = 0.0;
      for (int k = kBands[b].first_bin; k < kBands[b].end_bin; ++k) sum += std::norm(spectrum[k]);
      power[b] = sum * power_scale;
    }
    levels.push_back(power);
  }

  int64_t analysed() const { return first_level + static_cast<int64_t>(levels.size()); }

  // Smoothed level in dB of a window in band b, from the neighbours that exist.
  double level_at(int64_t window, std::size_t b) const {
    const int64_t from = std::max(first_level, window - kSmoothing);
    const int64_t to = std::min(analysed() - 1, window + kSmoothing);
    double sum = 0.0;
    for (int64_t j = from; j <= to; ++j)
      sum += levels[static_cast<std::size_t>(j - first_level)][b];
    return to_db(sum / static_cast<double>(to - from + 1));
  }

  double probability(int64_t window) const {
    const int64_t last = analysed() - 1;
    double excess = 0.0;
    for (std::size_t b = 0; b < kBands.size(); ++b) {
      const double here = level_at(window, b);
      if (here < kAudibleLevelDb) continue;
      double past = here;
      for (int64_t j = std::max(first_level, window - kFloorReach); j < window; ++j)
        past = std::min(past, level_at(j, b));
      double ahead = here;
      for (int64_t j = window + 1; j <= std::min(last, window + kFloorReach); ++j)
        ahead = std::min(ahead, level_at(j, b));
      excess = std::max(excess, here - std::max(past, ahead));
    }
    return 1.0 / (1.0 + std::exp(-(excess - kExcessAtHalfDb) / kExcessSlopeDb));
  }

  void emit(int64_t window, std::vector<float>& out) {
    const double p = std::max(probability(window), previous - kHangoverDecay);
    previous = p;
    out.push_back(static_cast<float>(p));
    ++next_output;
    while (first_level < next_output - kFloorReach - kSmoothing) {
      levels.pop_front();
      ++first_level;
    }
  }
};

SpeechDetector::SpeechDetector() : state_(std::make_unique<State>()) {}
SpeechDetector::~SpeechDetector() = default;

void SpeechDetector::push(std::span<const float> samples, std::vector<float>& probabilities) {
  State& s = *state_;
  for (const float sample : samples) {
    s.partial.push_back(sample);
    if (s.partial.size() == static_cast<std::size_t>(kWindowSamples)) {
      s.analyse(s.partial.data());
      s.partial.clear();
    }
  }
  s.total_samples += static_cast<int64_t>(samples.size());
  while (s.next_output + kFloorReach + kSmoothing < s.analysed())
    s.emit(s.next_output, probabilities);
}

void SpeechDetector::finish(std::vector<float>& probabilities) {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  // The audio ends inside a window (or exactly at one, and then a window of zeros follows).
  s.partial.resize(kWindowSamples, 0.0f);
  s.analyse(s.partial.data());
  s.partial.clear();
  const int64_t total = window_count(s.total_samples);
  while (s.next_output < total) s.emit(s.next_output, probabilities);
}

std::vector<float> probabilities_of(ProbabilityStream& detector, std::span<const float> audio) {
  std::vector<float> probabilities;
  probabilities.reserve(static_cast<std::size_t>(window_count(static_cast<int64_t>(audio.size()))));
  detector.push(audio, probabilities);
  detector.finish(probabilities);
  return probabilities;
}

std::vector<float> speech_probabilities(std::span<const float> audio) {
  SpeechDetector detector;
  return probabilities_of(detector, audio);
}

}  // namespace recognizer::vad
