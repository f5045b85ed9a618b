#include "whisper/language.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/softmax.h"
#include "recognizer/recognizer.h"

namespace recognizer::whisper {

std::vector<LanguageProbability> detect_language(decoding::SpeechNetwork& network,
                                                 const decoding::EncodedWindow& window,
                                                 int sot_token, std::span<const int> lang_ids) {
  const int vocab = network.vocab_size();
  std::vector<float> logits(static_cast<size_t>(vocab));
  const int32_t prompt[1] = {sot_token};
  network.decoder(window)->start(prompt, 0, logits, {});

  std::vector<float> scores;
  scores.reserve(lang_ids.size());
  for (const int id : lang_ids) {
    if (id < 0 || id >= vocab) throw RecognizerError("Токен языка вне словаря модели.");
    scores.push_back(logits[static_cast<size_t>(id)]);
  }
  kernels::softmax(scores);

  std::vector<LanguageProbability> result;
  result.reserve(lang_ids.size());
  for (size_t i = 0; i < lang_ids.size(); ++i) result.push_back({lang_ids[i], scores[i]});
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.probability > b.probability; });
  return result;
}

float no_speech_probability(std::span<const float> sot_logits, int no_speech_token) {
  if (no_speech_token < 0 || static_cast<size_t>(no_speech_token) >= sot_logits.size()) {
    throw RecognizerError("Токен отсутствия речи вне словаря модели.");
  }
  const float max = *std::max_element(sot_logits.begin(), sot_logits.end());
  double sum = 0.0;
  for (const float v : sot_logits) sum += std::exp(static_cast<double>(v) - max);
  return static_cast<float>(
      std::exp(static_cast<double>(sot_logits[static_cast<size_t>(no_speech_token)]) - max) / sum);
}

}  // namespace recognizer::whisper
