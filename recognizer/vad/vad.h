#pragma once
// Voice activity detection: a speech probability for every 32 ms of audio, the speech chunks cut
// from those probabilities, the speech-only audio, and the map that takes times measured in the
// speech-only audio back to times in the original file.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "recognizer/recognizer.h"

namespace recognizer::vad {

inline constexpr int kSampleRate = 16000;
inline constexpr int kWindowSamples = 512;

using VadOptions = recognizer::VadOptions;

// A half-open range of samples [start, end).
struct SpeechChunk {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const SpeechChunk&, const SpeechChunk&) = default;
};

// Number of probabilities for `num_samples` samples: the audio is padded up to the next whole
// window, always by at least one sample, so there is one window more than fits completely.
inline int64_t window_count(int64_t num_samples) noexcept {
  return num_samples / kWindowSamples + 1;
}

// A detector that hears the audio piece by piece, from its start, and rates each window of it.
class ProbabilityStream {
 public:
  virtual ~ProbabilityStream() = default;
  // Appends the probabilities that became known to `probabilities`.
  virtual void push(std::span<const float> samples, std::vector<float>& probabilities) = 0;
  // Appends the rest; window_count(total samples) probabilities are delivered in all.
  virtual void finish(std::vector<float>& probabilities) = 0;
};

// Our own detector, working from the signal alone: it compares the energy of each window, in a
// voiced and an unvoiced band, with a noise floor that follows steady sounds (hum, tones, noise)
// and rates the excess. It looks up to 1.5 s ahead, so probabilities lag the pushed audio.
class SpeechDetector : public ProbabilityStream {
 public:
  SpeechDetector();
  ~SpeechDetector() override;
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;

  void push(std::span<const float> samples, std::vector<float>& probabilities) override;
  void finish(std::vector<float>& probabilities) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a fresh `detector` makes of audio held in memory.
std::vector<float> probabilities_of(ProbabilityStream& detector, std::span<const float> audio);

// Our signal detector's probabilities for audio held in memory.
std::vector<float> speech_probabilities(std::span<const float> audio);

// The chunking rules: speech starts at a window at or above the threshold, a pause starts below
// neg_threshold, a chunk ends once the pause lasts min_silence; chunks are then padded by
// speech_pad on each side (or meet halfway when closer than twice that), within the audio.
std::vector<SpeechChunk> speech_chunks(std::span<const float> probabilities, int64_t audio_length,
                                       const VadOptions& options = {});

// Detector and chunking together.
std::vector<SpeechChunk> get_speech_timestamps(std::span<const float> audio,
                                               const VadOptions& options = {});

// The chunks' audio one after another.
std::vector<float> collect_chunks(std::span<const float> audio,
                                  std::span<const SpeechChunk> chunks);

// Takes a time in the speech-only audio back to the original file.
class SpeechTimestampsMap {
 public:
  explicit SpeechTimestampsMap(std::span<const SpeechChunk> chunks);

  // The original time rounded to 0.01 s. An end time lying exactly on the end of a chunk stays
  // in that chunk rather than moving to the next one.
  double get_original_time(double time, bool is_end = false) const;
  std::size_t get_chunk_index(double time, bool is_end = false) const;

 private:
  std::vector<int64_t> chunk_end_sample_;
  std::vector<double> total_silence_before_;
};

// `value` rounded to two decimals the way the reference does it: correctly rounded from its
// exact binary value, ties to even.
double round_to_hundredths(double value);

}  // namespace recognizer::vad
