#include "decoding/logits_rules.h"

#include <algorithm>
#include <cmath>

#include "kernels/softmax.h"

namespace recognizer::decoding {

namespace {

void mask_range(std::span<float> logits, int64_t begin, int64_t end) {
  begin = std::clamp<int64_t>(begin, 0, static_cast<int64_t>(logits.size()));
  end = std::clamp<int64_t>(end, begin, static_cast<int64_t>(logits.size()));
  std::fill(logits.begin() + begin, logits.begin() + end, kMaskedLogit);
}

void mask_ids(std::span<float> logits, const std::vector<int32_t>& ids) {
  for (int32_t id : ids) logits[static_cast<size_t>(id)] = kMaskedLogit;
}

std::vector<int32_t> valid_ids(const std::vector<int32_t>& ids, int vocab_size) {
  std::vector<int32_t> out;
  for (int32_t id : ids)
    if (id >= 0 && id < vocab_size) out.push_back(id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

LogitsRules::LogitsRules(const SpecialTokens& tokens, const SearchOptions& options, int vocab_size)
    : tokens_(tokens),
      suppress_(valid_ids(options.suppress_tokens, vocab_size)),
      suppress_begin_(valid_ids(options.suppress_begin, vocab_size)),
      timestamps_(options.timestamps),
      vocab_size_(vocab_size) {
  if (options.max_initial_timestamp_index >= 0)
    max_initial_timestamp_ = tokens.timestamp_begin + options.max_initial_timestamp_index;
}

void LogitsRules::apply(std::span<const int32_t> generated, std::span<float> logits) const {
  mask_ids(logits, suppress_);
  if (generated.empty()) mask_ids(logits, suppress_begin_);
  if (timestamps_) apply_timestamp_rules(generated, logits);
}

void LogitsRules::apply_timestamp_rules(std::span<const int32_t> generated,
                                        std::span<float> logits) const {
  const int32_t ts = tokens_.timestamp_begin;
  if (tokens_.no_timestamps >= 0 && tokens_.no_timestamps < vocab_size_)
    logits[static_cast<size_t>(tokens_.no_timestamps)] = kMaskedLogit;

  if (generated.empty()) {
    mask_range(logits, 0, ts);
    if (max_initial_timestamp_ >= 0) mask_range(logits, max_initial_timestamp_ + 1, vocab_size_);
    return;
  }

  const int32_t last = generated.back();
  const int32_t penultimate = generated.size() >= 2 ? generated[generated.size() - 2] : last;
  bool check_probability = true;
  if (last >= ts) {
    if (penultimate >= ts) {
      // A closed pair: the next token is text or the end.
      mask_range(logits, ts, vocab_size_);
      check_probability = false;
    } else {
      // An open pair: it must be closed now (or the window ends).
      mask_range(logits, 0, tokens_.eot);
    }
  }

  // Times never decrease; only the closing time of a pair may repeat the opening one, so every
  // segment has a length.
  for (auto it = generated.rbegin(); it != generated.rend(); ++it) {
    if (*it >= ts) {
      const bool closing = last >= ts && penultimate < ts;
      mask_range(logits, ts, closing ? *it : *it + 1);
      break;
    }
  }

  if (!check_probability) return;
  // When the time tokens together outweigh every single text token, a time must come next.
  const auto text_end = logits.begin() + std::min<int64_t>(ts, logits.size());
  const float max_text = *std::max_element(logits.begin(), text_end);
  const float max_time = *std::max_element(text_end, logits.end());
  if (max_time == kMaskedLogit) return;
  const float global_max = std::max(max_text, max_time);
  double time_sum = 0.0;
  for (auto it = text_end; it != logits.end(); ++it) time_sum += std::exp(*it - global_max);
  const double time_logsumexp = global_max + std::log(time_sum);
  if (time_logsumexp > max_text) mask_range(logits, 0, ts);
}

void log_softmax(std::span<float> values) {
  kernels::log_softmax(values);
}

float softmax_probability(std::span<const float> logits, int32_t id) {
  const float max = *std::max_element(logits.begin(), logits.end());
  double sum = 0.0;
  for (float v : logits) sum += std::exp(static_cast<double>(v) - max);
  return static_cast<float>(std::exp(static_cast<double>(logits[static_cast<size_t>(id)]) - max) /
                            sum);
}

}  // namespace recognizer::decoding
