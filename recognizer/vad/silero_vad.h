#pragma once
// The Silero VAD v6 network run over a whole recording as the reference pipeline runs it: the
// audio padded with zeros to whole 512-sample windows (always adding at least one sample, so a
// recording that fills its windows exactly gets a window of zeros more), each window heard with
// the 64 samples before it (zeros before the first), the last window's own last 64 samples
// replaced by zeros, and the recurrent state carried from each window to the next.
//
// The windows' encoders do not depend on each other, so they run in batches through matrix
// products; only the recurrent layer goes window by window.

#include <memory>
#include <span>
#include <vector>

#include "vad/silero_weights.h"
#include "vad/vad.h"

namespace recognizer::vad {

class SileroDetector : public ProbabilityStream {
 public:
  // `threads` for the matrix products (the recurrent steps are sequential anyway).
  SileroDetector(std::shared_ptr<const SileroWeights> weights, int threads);
  ~SileroDetector() override;
  SileroDetector(const SileroDetector&) = delete;
  SileroDetector& operator=(const SileroDetector&) = delete;

  // Probabilities arrive a batch of windows at a time.
  void push(std::span<const float> samples, std::vector<float>& probabilities) override;
  void finish(std::vector<float>& probabilities) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Probabilities of audio held in memory.
std::vector<float> silero_probabilities(std::shared_ptr<const SileroWeights> weights,
                                        std::span<const float> audio, int threads = 1);

}  // namespace recognizer::vad
