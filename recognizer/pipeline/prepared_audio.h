#pragma once
// A media file turned into what the window loop reads: the log-mel frames of the audio (of its
// speech only, when voice filtering is on) and the map back to file time.
//
// Memory: the decoded audio is held as 16-bit samples (the decoder's own precision, so nothing is
// lost) only until the features are computed; the features are kept as raw log10 frames. An hour
// of audio costs about 115 MB of samples, then about 115 MB of frames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "features/log_mel.h"
#include "vad/vad.h"

namespace recognizer::pipeline {

struct PreparedAudio {
  features::LogMel mel;
  int64_t samples = 0;                   // decoded audio length
  int64_t kept_samples = 0;              // after voice filtering
  std::vector<vad::SpeechChunk> chunks;  // empty: no filtering, or nothing was kept
  bool filtered = false;

  // Feature frames the windows cover (the extra last frame is for language detection only).
  int64_t content_frames() const { return mel.frames() > 0 ? mel.frames() - 1 : 0; }
};

// Decodes `media`, optionally keeps only its speech, and computes the features.
// RecognizerError when the file cannot be read as audio.
PreparedAudio prepare_audio(const std::filesystem::path& media, bool vad_filter);

// The same from samples already in memory (16 kHz mono, [-1, 1)).
PreparedAudio prepare_samples(std::span<const float> samples, bool vad_filter);

// Samples in memory, keeping only the given speech chunks (sorted, within the audio) instead of
// detecting them.
PreparedAudio prepare_samples(std::span<const float> samples,
                              std::span<const vad::SpeechChunk> chunks);

}  // namespace recognizer::pipeline
