#pragma once
// The transcription loop over 30 s windows of features: prompt from the previous text, beam search
// with temperature fallback, the no-speech skip, segments from timestamp tokens, and the seek.
// Windows are decoded one at a time as segments are asked for.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/decoding_options.h"
#include "decoding/step_model.h"
#include "recognizer/recognizer.h"

namespace recognizer::pipeline {

struct WindowSettings {
  decoding::SpecialTokens tokens;
  int32_t sot_prev = 50361;
  // [start-of-transcript, language, task]
  std::vector<int32_t> sot_sequence;
  // The initial prompt's ids (" " + trimmed prompt), empty for none.
  std::vector<int32_t> initial_prompt;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> suppress_begin;

  int beam_size = 5;
  int best_of = 5;
  float patience = 1.0f;
  float length_penalty = 1.0f;
  std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  double compression_ratio_threshold = 2.4;
  double log_prob_threshold = -1.0;
  double no_speech_threshold = 0.6;
  float prompt_reset_on_temperature = 0.5f;
  int max_initial_timestamp_index = 50;
  uint64_t seed = 0;
  // Benchmarks only: end-of-text is suppressed and every window generates exactly this many tokens.
  std::optional<int> forced_tokens_per_window;
};

// Writes frames [seek, seek + count) of the features into `window`, [n_mels × 3000], padded with 0.
using WindowFeatures = std::function<void(int64_t seek, int64_t count, std::span<float> window)>;
// Text of token ids (ids at or above end-of-text contribute nothing).
using TextDecoder = std::function<std::string(std::span<const int32_t>)>;

// len(utf8) / len(zlib(utf8)) of the text; 0 for an empty text.
double compression_ratio(std::string_view text);

// Time spent per stage, for benchmarks.
struct WindowTimings {
  double encode_seconds = 0.0;
  double decode_seconds = 0.0;
  double other_seconds = 0.0;
  int windows = 0;
};

class WindowDecoder {
 public:
  WindowDecoder(decoding::SpeechNetwork& network, int64_t content_frames, WindowFeatures features,
                TextDecoder decode_text, WindowSettings settings);

  // The next segment (times in the decoded audio's timeline), or nothing at the end.
  std::optional<Segment> next();

  const WindowTimings& timings() const { return timings_; }

  // The encoder output of the window at seek 0 when it was already computed (language detection
  // on exactly the same features), so it is not encoded twice.
  void reuse_first_window(std::unique_ptr<decoding::EncodedWindow> window) {
    first_window_ = std::move(window);
  }

 private:
  struct Attempt {
    decoding::SearchResult result;
    double avg_logprob = 0.0;
    double compression_ratio = 0.0;
    float temperature = 0.0f;
  };

  void decode_window();
  Attempt generate_with_fallback(const decoding::EncodedWindow& window,
                                 std::span<const int32_t> prompt, int sot_index);
  std::vector<int32_t> build_prompt(int& sot_index) const;

  decoding::SpeechNetwork& network_;
  int64_t content_frames_;
  WindowFeatures features_;
  TextDecoder decode_text_;
  WindowSettings settings_;

  int64_t seek_ = 0;
  std::vector<int32_t> all_tokens_;
  size_t prompt_reset_since_ = 0;
  int next_id_ = 1;
  std::deque<Segment> ready_;
  std::vector<float> mel_;
  std::unique_ptr<decoding::EncodedWindow> first_window_;
  WindowTimings timings_;
};

}  // namespace recognizer::pipeline
