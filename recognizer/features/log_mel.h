#pragma once
// Log-mel features as the Whisper encoder takes them: Slaney mel bins (80, or 128 for the newest
// models) of 25 ms frames every 10 ms, log10-compressed, floored 8 below the loudest value of the
// whole file, then scaled.
// The loudest value is a property of the whole (voice-filtered) audio, so features are kept as raw
// log10 frames and normalised when a 30 s window is cut out.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace recognizer::features {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kFftBins = kFftSize / 2 + 1;
inline constexpr int kMelBins = 80;  // the models before large-v3
inline constexpr int kWindowFrames = 3000;

// The band counts a filterbank can be made for: 80 and 128.
bool supported_mel_bins(int bins) noexcept;

// Frames of `num_samples` samples of audio: one per hop plus one more, which covers the padding
// after the end and is seen only by language detection.
int64_t frame_count(int64_t num_samples) noexcept;

// The filterbank, [bins][kFftBins] row-major. std::invalid_argument for an unsupported count.
const std::vector<float>& mel_filterbank(int bins = kMelBins);

// Raw log10 mel frames of a whole signal, frame after frame, with the maximum over all of them.
class LogMel {
 public:
  explicit LogMel(int bins = kMelBins) : bins_(bins) {}

  int bins() const noexcept { return bins_; }
  int64_t frames() const noexcept { return static_cast<int64_t>(raw_.size()) / bins_; }
  // Maximum raw log10 value over every frame and bin so far.
  float max_log10() const noexcept { return max_; }

  void append(std::span<const float> frame);  // bins() raw log10 values
  void reserve(int64_t frames);

  // Frames [seek, seek + count) normalised, cut off at the last frame and padded with 0.0 to
  // kWindowFrames (padding is in the normalised domain, not the features of silence);
  // [bins()][kWindowFrames] row-major. count must not exceed kWindowFrames.
  std::vector<float> window(int64_t seek, int64_t count) const;

  // Every frame normalised, [bins()][frames()] row-major.
  std::vector<float> normalized() const;

 private:
  int bins_;
  std::vector<float> raw_;  // [frames][bins_]
  float max_ = -1e30f;
};

// The normalisation of one raw log10 value given the file's maximum.
inline float normalize_log10(float value, float max_log10) noexcept {
  const float floor = max_log10 - 8.0f;
  return ((value > floor ? value : floor) + 4.0f) / 4.0f;
}

// Computes frames of a signal delivered piece by piece, holding no more than one frame of
// samples beyond what is pushed; frames come out in order, frame_count(total) of them in all.
class LogMelStream {
 public:
  using FrameSink = std::function<void(std::span<const float> frame)>;

  // std::invalid_argument for an unsupported band count.
  explicit LogMelStream(int bins = kMelBins);
  ~LogMelStream();
  LogMelStream(const LogMelStream&) = delete;
  LogMelStream& operator=(const LogMelStream&) = delete;

  void push(std::span<const float> samples, const FrameSink& sink);
  // Emits the frames that depend on the end of the signal; the stream is then spent.
  void finish(const FrameSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// All frames of a signal held in memory.
LogMel log_mel_spectrogram(std::span<const float> signal, int bins = kMelBins);

// The lighter path for long files kept as 16-bit samples (value / 32768 is the signal): one
// pass finds the maximum, then each 30 s window is computed from the samples alone when it is
// needed, so no spectrogram of the whole file is ever held. Results equal those of LogMel.
float max_log10(std::span<const int16_t> pcm, int bins = kMelBins);
std::vector<float> window_from_samples(std::span<const int16_t> pcm, float max_log10, int64_t seek,
                                       int64_t count, int bins = kMelBins);

}  // namespace recognizer::features
