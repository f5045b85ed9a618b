#include "pipeline/window_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "decoding/search.h"
#include "pipeline/segment_split.h"
#include "transcriber_core/text_rules.h"

namespace recognizer::pipeline {

namespace {

constexpr int64_t kWindowFrames = 3000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

double compression_ratio(std::string_view text) {
  if (text.empty()) return 0.0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw RecognizerError("Не удалось сжать текст окна.");
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

WindowDecoder::WindowDecoder(decoding::SpeechNetwork& network, int64_t content_frames,
                             WindowFeatures features, TextDecoder decode_text,
                             WindowSettings settings)
    : network_(network),
      content_frames_(content_frames),
      features_(std::move(features)),
      decode_text_(std::move(decode_text)),
      settings_(std::move(settings)) {
  all_tokens_ = settings_.initial_prompt;
  if (settings_.forced_tokens_per_window) {
    settings_.suppress_tokens.push_back(settings_.tokens.eot);
    settings_.temperatures = {0.0f};
  }
}

std::optional<Segment> WindowDecoder::next() {
  while (ready_.empty() && seek_ < content_frames_) decode_window();
  if (ready_.empty()) return std::nullopt;
  Segment s = std::move(ready_.front());
  ready_.pop_front();
  return s;
}

std::vector<int32_t> WindowDecoder::build_prompt(int& sot_index) const {
  std::vector<int32_t> prompt;
  const auto previous = std::span(all_tokens_).subspan(prompt_reset_since_);
  if (!previous.empty()) {
    prompt.push_back(settings_.sot_prev);
    const size_t keep = static_cast<size_t>(network_.max_text_positions() / 2 - 1);
    const auto tail = previous.size() > keep ? previous.subspan(previous.size() - keep) : previous;
    prompt.insert(prompt.end(), tail.begin(), tail.end());
  }
  sot_index = static_cast<int>(prompt.size());
  prompt.insert(prompt.end(), settings_.sot_sequence.begin(), settings_.sot_sequence.end());
  return prompt;
}

WindowDecoder::Attempt WindowDecoder::generate_with_fallback(const decoding::EncodedWindow& window,
                                                             std::span<const int32_t> prompt,
                                                             int sot_index) {
  const int max_positions = network_.max_text_positions();
  decoding::SearchOptions options;
  options.patience = settings_.patience;
  options.length_penalty = settings_.length_penalty;
  options.max_steps =
      std::min(max_positions / 2, max_positions - (static_cast<int>(prompt.size()) - 1));
  if (settings_.forced_tokens_per_window)
    options.max_steps = std::min(options.max_steps, *settings_.forced_tokens_per_window);
  options.suppress_tokens = settings_.suppress_tokens;
  options.suppress_begin = settings_.suppress_begin;
  options.max_initial_timestamp_index = settings_.max_initial_timestamp_index;

  std::vector<Attempt> attempts;
  std::optional<size_t> chosen;
  for (float temperature : settings_.temperatures) {
    options.temperature = temperature;
    options.beam_size = temperature > 0.0f ? 1 : settings_.beam_size;
    options.best_of = settings_.best_of;
    options.seed = settings_.seed + attempts.size();
    auto decoder = network_.decoder(window);
    Attempt a;
    a.result = decoding::generate(*decoder, prompt, sot_index, settings_.tokens, options);
    a.temperature = temperature;
    const double length = static_cast<double>(a.result.tokens.size());
    const double cumulative = a.result.score * std::pow(length, settings_.length_penalty);
    a.avg_logprob = cumulative / (length + 1.0);
    a.compression_ratio = compression_ratio(transcriber_core::trim(decode_text_(a.result.tokens)));
    attempts.push_back(std::move(a));
    const Attempt& last = attempts.back();

    bool needs_fallback = last.compression_ratio > settings_.compression_ratio_threshold ||
                          last.avg_logprob < settings_.log_prob_threshold;
    // A silent window is allowed to score badly: it will be skipped, not retried.
    if (last.result.no_speech_prob > settings_.no_speech_threshold &&
        last.avg_logprob < settings_.log_prob_threshold)
      needs_fallback = false;
    if (!needs_fallback) {
      chosen = attempts.size() - 1;
      break;
    }
  }
  if (chosen) return std::move(attempts[*chosen]);

  // Every temperature failed: as faster-whisper does, the best-scoring result among the
  // not-too-repetitive ones (or among all), reported with the last temperature so that the prompt
  // is reset after it.
  const auto better = [](const Attempt& a, const Attempt& b) {
    return a.avg_logprob < b.avg_logprob;
  };
  std::vector<size_t> pool;
  for (size_t i = 0; i < attempts.size(); ++i)
    if (attempts[i].compression_ratio <= settings_.compression_ratio_threshold) pool.push_back(i);
  if (pool.empty())
    for (size_t i = 0; i < attempts.size(); ++i) pool.push_back(i);
  size_t best = pool.front();
  for (size_t i : pool)
    if (better(attempts[best], attempts[i])) best = i;
  Attempt result = std::move(attempts[best]);
  result.temperature = settings_.temperatures.back();
  return result;
}

void WindowDecoder::decode_window() {
  auto start = Clock::now();
  const int64_t segment_frames = std::min(kWindowFrames, content_frames_ - seek_);
  std::unique_ptr<decoding::EncodedWindow> encoded;
  if (seek_ == 0 && first_window_) {
    encoded = std::move(first_window_);
  } else {
    first_window_.reset();
    mel_.resize(static_cast<size_t>(network_.n_mels()) * kWindowFrames);
    features_(seek_, segment_frames, mel_);
    timings_.other_seconds += seconds_since(start);
    start = Clock::now();
    encoded = network_.encode(mel_);
    timings_.encode_seconds += seconds_since(start);
  }

  start = Clock::now();
  int sot_index = 0;
  const std::vector<int32_t> prompt = build_prompt(sot_index);
  Attempt attempt = generate_with_fallback(*encoded, prompt, sot_index);
  timings_.decode_seconds += seconds_since(start);
  ++timings_.windows;

  start = Clock::now();
  const decoding::SearchResult& result = attempt.result;
  if (result.no_speech_prob > settings_.no_speech_threshold &&
      !(attempt.avg_logprob > settings_.log_prob_threshold)) {
    seek_ += segment_frames;
    timings_.other_seconds += seconds_since(start);
    return;
  }

  const int64_t window_seek = seek_;
  WindowSplit split =
      split_by_timestamps(result.tokens, settings_.tokens.timestamp_begin, seek_, segment_frames);
  seek_ = split.next_seek;
  for (RawSegment& raw : split.segments) {
    std::string text = decode_text_(raw.tokens);
    if (raw.start == raw.end || transcriber_core::is_blank(text)) continue;
    all_tokens_.insert(all_tokens_.end(), raw.tokens.begin(), raw.tokens.end());
    Segment s;
    s.id = next_id_++;
    s.seek = window_seek;
    s.start = raw.start;
    s.end = raw.end;
    s.text = std::move(text);
    s.tokens = std::move(raw.tokens);
    s.temperature = attempt.temperature;
    s.avg_logprob = attempt.avg_logprob;
    s.compression_ratio = attempt.compression_ratio;
    s.no_speech_prob = result.no_speech_prob;
    ready_.push_back(std::move(s));
  }
  if (attempt.temperature > settings_.prompt_reset_on_temperature)
    prompt_reset_since_ = all_tokens_.size();
  timings_.other_seconds += seconds_since(start);
}

}  // namespace recognizer::pipeline
