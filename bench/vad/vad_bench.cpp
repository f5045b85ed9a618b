// Speed of the speech detectors over a long recording, as one process per detector so that two
// runs can be compared side by side from outside:
//
//   vad_bench --detector silero|signal [--weights silero_vad_v6.onnx] [--minutes M] [--threads T]
//
// The recording is a generated minute of speech-like sound (noise bursts at syllable rate with
// pauses, over quiet hiss) heard M times (60 by default) in the blocks the pipeline reads; the
// detector's speed does not depend on what it hears. Prints the time the detector took.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "vad/silero_vad.h"
#include "vad/vad.h"

namespace {

std::vector<float> minute_of_audio() {
  std::mt19937 rng(42);
  const auto noise = [&rng] { return static_cast<float>((rng() >> 8) * 0x1p-23 - 1.0); };
  std::vector<float> x(60 * 16000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope =
        std::fmod(t, 7.0) < 5.0 ? std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t)) : 0.0;
    x[i] = static_cast<float>(0.002 * noise() + 0.3 * envelope * noise());
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  std::string detector_name = "silero", weights_file;
  int minutes = 60, threads = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--detector") {
      detector_name = next();
    } else if (arg == "--weights") {
      weights_file = next();
    } else if (arg == "--minutes") {
      minutes = std::stoi(next());
    } else if (arg == "--threads") {
      threads = std::stoi(next());
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }

  std::unique_ptr<recognizer::vad::ProbabilityStream> detector;
  if (detector_name == "silero") {
    if (weights_file.empty()) {
      std::cerr << "--detector silero needs --weights FILE\n";
      return 2;
    }
    detector = std::make_unique<recognizer::vad::SileroDetector>(
        std::make_shared<const recognizer::vad::SileroWeights>(
            recognizer::vad::load_silero_weights(weights_file)),
        threads);
  } else if (detector_name == "signal") {
    detector = std::make_unique<recognizer::vad::SpeechDetector>();
  } else {
    std::cerr << "unknown detector " << detector_name << "\n";
    return 2;
  }

  const std::vector<float> minute = minute_of_audio();
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<float> probabilities;
  const auto start = std::chrono::steady_clock::now();
  for (int m = 0; m < minutes; ++m)
    for (std::size_t at = 0; at < minute.size(); at += kBlock)
      detector->push(std::span(minute).subspan(at, std::min(kBlock, minute.size() - at)),
                     probabilities);
  detector->finish(probabilities);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t speech = 0;
  for (const float p : probabilities) speech += p >= 0.5f ? 1 : 0;
  std::cout << detector_name << ": " << minutes << " min of audio, " << probabilities.size()
            << " windows (" << speech << " at or above 0.5) in " << seconds << " s, " << threads
            << " thread(s)\n";
  return 0;
}
