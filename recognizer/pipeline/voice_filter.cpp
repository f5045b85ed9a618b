#include "pipeline/voice_filter.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace recognizer::pipeline {

std::optional<VoiceFilter> VoiceFilterChoice::choose(const TranscribeOptions& options,
                                                     std::string& notice) {
  if (!options.vad_filter) return std::nullopt;
  VoiceFilter filter;
  filter.options = options.vad_parameters;
  filter.threads = std::max(1, options_.cpu_threads);
  if (options.vad_method != VadMethod::silero) return filter;
  const std::lock_guard lock(mutex_);
  if (!silero_ && !missing_) {
    if (options_.vad_weights.empty()) {
      missing_ = options_.vad_weights_problem.empty() ? std::string("Файл его весов не указан.")
                                                      : options_.vad_weights_problem;
    } else {
      try {
        silero_ = std::make_shared<const vad::SileroWeights>(
            vad::load_silero_weights(options_.vad_weights));
      } catch (const RecognizerError& e) {
        missing_ = e.what();
      }
    }
  }
  filter.silero = silero_;
  if (!silero_)
    notice = "Детектор речи Silero недоступен, участки без речи определяются по уровню сигнала. " +
             *missing_;
  return filter;
}

}  // namespace recognizer::pipeline
