#pragma once
// A media file turned into what the window loop reads: the log-mel frames of the audio (of its
// speech only, when voice filtering is on) and the map back to file time.
//
// Memory does not grow with the length of the file beyond the speech probabilities (4 bytes per
// 32 ms): the audio is read through several times instead of being held. A first pass finds the
// speech and the length, a second the loudest feature value (which every window's normalisation
// needs before the first window), and a third, started when the first window is asked for,
// computes the frames again in order, holding only those of about one window.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "features/log_mel.h"
#include "pipeline/voice_filter.h"
#include "vad/vad.h"

namespace recognizer::pipeline {

// Audio (16 kHz mono, [-1, 1)) that can be read through from its start any number of times.
class AudioSource {
 public:
  class Reader {
   public:
    virtual ~Reader() = default;
    // Fills `out`; fewer than out.size() samples only at the end (0 once it is exhausted).
    virtual std::size_t read(std::span<float> out) = 0;
    // Damaged parts of a file left out so far.
    virtual int64_t skipped_damaged() const { return 0; }
  };

  virtual ~AudioSource() = default;
  virtual std::unique_ptr<Reader> open() const = 0;
  // How messages name the audio, e.g. «file.mp3».
  virtual std::string name() const = 0;
};

// The audio of a media file, decoded afresh on every reading.
std::unique_ptr<AudioSource> file_source(const std::filesystem::path& media);
// A copy of samples held in memory.
std::unique_ptr<AudioSource> memory_source(std::span<const float> samples);

// The kept audio's raw frames computed again, in order, as windows ask for them.
class FrameCursor;

struct PreparedAudio {
  PreparedAudio();
  ~PreparedAudio();
  PreparedAudio(PreparedAudio&&) noexcept;
  PreparedAudio& operator=(PreparedAudio&&) noexcept;

  int64_t samples = 0;                   // decoded audio length
  int64_t kept_samples = 0;              // after voice filtering
  int64_t skipped_damaged = 0;           // damaged parts of the file left out while decoding
  std::vector<vad::SpeechChunk> chunks;  // empty: no filtering, or nothing was kept
  bool filtered = false;
  int mel_bins = features::kMelBins;
  // Feature frames of the kept audio, the extra end frame that only language detection sees
  // included, and the largest raw log10 value among them.
  int64_t frames = 0;
  float max_log10 = -1e30f;

  // Feature frames the windows cover.
  int64_t content_frames() const { return frames > 0 ? frames - 1 : 0; }

  // Frames [seek, seek + count) normalised exactly as features::LogMel::window cuts them,
  // [mel_bins][kWindowFrames] row-major into `out`. Reading forwards is cheap; a window before
  // the previous one reads the audio again from its start. RecognizerError when the audio no
  // longer has the length it had while being prepared.
  void window(int64_t seek, int64_t count, std::span<float> out);
  std::vector<float> window(int64_t seek, int64_t count);

  std::unique_ptr<FrameCursor> cursor;
};

// Decodes `media`, keeps only its speech when there is a filter, and finds the features'
// maximum. RecognizerError when the file cannot be read as audio.
PreparedAudio prepare_audio(const std::filesystem::path& media,
                            const std::optional<VoiceFilter>& filter,
                            int mel_bins = features::kMelBins);

// The same from samples already in memory (16 kHz mono, [-1, 1)).
PreparedAudio prepare_samples(std::span<const float> samples,
                              const std::optional<VoiceFilter>& filter);

// Samples in memory, keeping only the given speech chunks (sorted, within the audio) instead of
// detecting them.
PreparedAudio prepare_samples(std::span<const float> samples,
                              std::span<const vad::SpeechChunk> chunks);

// Any source; `given` chunks, when present, are used instead of detecting speech.
PreparedAudio prepare_source(std::shared_ptr<const AudioSource> source,
                             const std::optional<VoiceFilter>& filter,
                             std::optional<std::span<const vad::SpeechChunk>> given = {},
                             int mel_bins = features::kMelBins);

}  // namespace recognizer::pipeline
