#include "decoding/language.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace recognizer::decoding {

std::vector<LanguageScore> detect_language(SpeechNetwork& network, const EncodedWindow& window,
                                           int32_t sot, std::span<const int32_t> language_tokens) {
  auto decoder = network.decoder(window);
  std::vector<float> logits(static_cast<size_t>(decoder->vocab_size()));
  const int32_t prefix[] = {sot};
  decoder->start(prefix, 0, logits, {});

  std::vector<LanguageScore> scores;
  scores.reserve(language_tokens.size());
  float max = std::numeric_limits<float>::lowest();
  for (int32_t token : language_tokens) max = std::max(max, logits[static_cast<size_t>(token)]);
  float sum = 0.0f;
  for (int32_t token : language_tokens) {
    const float e = std::exp(logits[static_cast<size_t>(token)] - max);
    scores.push_back({token, e});
    sum += e;
  }
  for (auto& s : scores) s.probability /= sum;
  std::stable_sort(
      scores.begin(), scores.end(),
      [](const LanguageScore& a, const LanguageScore& b) { return a.probability > b.probability; });
  return scores;
}

}  // namespace recognizer::decoding
