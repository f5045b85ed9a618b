#pragma once
// Audio of a media file as the recogniser hears it: the audio stream FFmpeg itself would pick
// (the default track of several), mixed down to mono, resampled to 16 kHz with FFmpeg's default
// resampler into 16-bit samples, scaled to [-1, 1). Reading is streamed so an hour-long file
// never has to be held decoded in memory at once. Damaged packets and frames are left out and
// counted, as the ffmpeg tool skips them; only audio of which nothing decodes is an error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace recognizer::media {

inline constexpr int kSampleRate = 16000;

class AudioDecoder {
 public:
  // Opens the file (always as a local file, whatever its name looks like) and its audio stream;
  // throws RecognizerError naming the file and the reason when it cannot be opened or holds no
  // decodable audio.
  explicit AudioDecoder(const std::filesystem::path& file);
  // The same over a container held in memory, which must outlive the decoder; `name` is how
  // messages call it.
  AudioDecoder(std::span<const uint8_t> bytes, const std::string& name);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Fills `out` with the next samples; returns how many were written, fewer than out.size() only
  // at the end of the audio (0 once it is exhausted). Throws RecognizerError when the end is
  // reached and damage left nothing to decode.
  std::size_t read(std::span<float> out);

  // Samples delivered so far; after the end, the length of the whole audio.
  int64_t samples_read() const noexcept;
  // Damaged packets and frames left out so far.
  int64_t skipped_damaged() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole audio at once.
std::vector<float> decode_audio(const std::filesystem::path& file);

// Seconds of audio in `samples` samples at kSampleRate, as the transcription reports a duration.
inline double duration_seconds(int64_t samples) noexcept {
  return static_cast<double>(samples) / kSampleRate;
}

// Decodes the file through without keeping the samples and returns its audio length in seconds.
double decoded_duration(const std::filesystem::path& file);

}  // namespace recognizer::media
