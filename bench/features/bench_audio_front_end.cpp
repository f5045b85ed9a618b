// Speed of the audio front end per minute of audio: log-mel frames, the speech detector, and a
// 30 s window cut from stored frames. Multiply by 60 for an hour-long file.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "features/log_mel.h"
#include "vad/vad.h"

namespace {

// A minute of speech-like sound: noise bursts at syllable rate with pauses, over quiet hiss.
const std::vector<float>& minute_of_audio() {
  static const std::vector<float> audio = [] {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(60 * 16000);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const double envelope =
          std::fmod(t, 7.0) < 5.0 ? std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t)) : 0.0;
      x[i] = static_cast<float>(0.001 * noise(rng) + 0.2 * envelope * noise(rng));
    }
    return x;
  }();
  return audio;
}

void BM_LogMelMinute(benchmark::State& state) {
  const auto& audio = minute_of_audio();
  for (auto _ : state) {
    const auto mel = recognizer::features::log_mel_spectrogram(audio);
    benchmark::DoNotOptimize(mel.max_log10());
  }
}
BENCHMARK(BM_LogMelMinute)->Unit(benchmark::kMillisecond);

void BM_SpeechDetectorMinute(benchmark::State& state) {
  const auto& audio = minute_of_audio();
  for (auto _ : state) {
    const auto p = recognizer::vad::speech_probabilities(audio);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_SpeechDetectorMinute)->Unit(benchmark::kMillisecond);

void BM_WindowFromFrames(benchmark::State& state) {
  const auto mel = recognizer::features::log_mel_spectrogram(minute_of_audio());
  for (auto _ : state) {
    const auto window = mel.window(1000, 3000);
    benchmark::DoNotOptimize(window.data());
  }
}
BENCHMARK(BM_WindowFromFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
