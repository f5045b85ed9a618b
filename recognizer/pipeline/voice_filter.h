#pragma once
// How a transcription finds the speech it keeps: which detector, with which chunking rules.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recognizer/recognizer.h"
#include "vad/silero_weights.h"
#include "vad/vad.h"

namespace recognizer::pipeline {

struct VoiceFilter {
  // The Silero network's weights; none: our signal detector.
  std::shared_ptr<const vad::SileroWeights> silero;
  vad::VadOptions options;
  int threads = 1;
};

// The filters of the transcriptions of one loaded model. The Silero weights are looked for (and
// fetched) when a transcription first needs them, and only once; when they cannot be had, the
// signal detector stands in and each transcription concerned is told why. Transcriptions on
// several threads may choose at once.
class VoiceFilterChoice {
 public:
  explicit VoiceFilterChoice(ModelOptions options) : options_(std::move(options)) {}

  // None when the transcription keeps all its audio. Sets `notice` (a sentence for the user)
  // when the signal detector stands in for the network that was asked for.
  std::optional<VoiceFilter> choose(const TranscribeOptions& options, std::string& notice);

 private:
  ModelOptions options_;
  // Held through the lookup, so that the weights are fetched once however many ask at once.
  std::mutex mutex_;
  std::shared_ptr<const vad::SileroWeights> silero_;
  std::optional<std::string> missing_;  // why there are no weights, once looked for
};

}  // namespace recognizer::pipeline
