#include <algorithm>
#include <cmath>

#include "vad/vad.h"

namespace recognizer::vad {

namespace {

// A pause longer than this inside an over-long chunk is a place where the chunk may be split.
constexpr double kMinSilenceAtMaxSpeechMs = 98.0;

}  // namespace

std::vector<SpeechChunk> speech_chunks(std::span<const float> probabilities, int64_t audio_length,
                                       const VadOptions& options) {
  const double threshold = options.threshold;
  const double neg_threshold = options.neg_threshold.value_or(std::max(threshold - 0.15, 0.01));
  const double rate = kSampleRate;
  const double min_speech_samples = rate * options.min_speech_duration_ms / 1000.0;
  const double speech_pad_samples = rate * options.speech_pad_ms / 1000.0;
  const double max_speech_samples =
      rate * options.max_speech_duration_s - kWindowSamples - 2.0 * speech_pad_samples;
  const double min_silence_samples = rate * options.min_silence_duration_ms / 1000.0;
  const double min_silence_samples_at_max_speech = rate * kMinSilenceAtMaxSpeechMs / 1000.0;

  std::vector<SpeechChunk> speeches;
  bool triggered = false;
  // The open chunk's start; -1 while none is open.
  int64_t current_start = -1;
  int64_t temp_end = 0;
  int64_t prev_end = 0;
  int64_t next_start = 0;

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const double probability = probabilities[i];
    const int64_t sample = static_cast<int64_t>(i) * kWindowSamples;

    if (probability >= threshold && temp_end != 0) {
      temp_end = 0;
      if (next_start < prev_end) next_start = sample;
    }

    if (probability >= threshold && !triggered) {
      triggered = true;
      current_start = sample;
      continue;
    }

    if (triggered && static_cast<double>(sample - current_start) > max_speech_samples) {
      if (prev_end != 0) {
        speeches.push_back({current_start, prev_end});
        current_start = -1;
        // Still in the pause that gave prev_end: the next chunk starts with the next speech.
        if (next_start < prev_end)
          triggered = false;
        else
          current_start = next_start;
        prev_end = next_start = temp_end = 0;
      } else {
        speeches.push_back({current_start, sample});
        current_start = -1;
        prev_end = next_start = temp_end = 0;
        triggered = false;
        continue;
      }
    }

    if (probability < neg_threshold && triggered) {
      if (temp_end == 0) temp_end = sample;
      if (static_cast<double>(sample - temp_end) > min_silence_samples_at_max_speech)
        prev_end = temp_end;
      if (static_cast<double>(sample - temp_end) < min_silence_samples) continue;
      if (static_cast<double>(temp_end - current_start) > min_speech_samples)
        speeches.push_back({current_start, temp_end});
      current_start = -1;
      prev_end = next_start = temp_end = 0;
      triggered = false;
      continue;
    }
  }

  if (current_start >= 0 && static_cast<double>(audio_length - current_start) > min_speech_samples)
    speeches.push_back({current_start, audio_length});

  // Padding: the chunk values are whole samples, the pad a real number, as in the reference.
  const auto length = static_cast<double>(audio_length);
  for (std::size_t i = 0; i < speeches.size(); ++i) {
    SpeechChunk& speech = speeches[i];
    if (i == 0)
      speech.start = static_cast<int64_t>(
          std::max(0.0, static_cast<double>(speech.start) - speech_pad_samples));
    if (i + 1 != speeches.size()) {
      SpeechChunk& next = speeches[i + 1];
      const int64_t silence = next.start - speech.end;
      if (static_cast<double>(silence) < 2.0 * speech_pad_samples) {
        const int64_t half = silence >= 0 ? silence / 2 : -((-silence + 1) / 2);
        speech.end += half;
        next.start = std::max<int64_t>(0, next.start - half);
      } else {
        speech.end = static_cast<int64_t>(
            std::min(length, static_cast<double>(speech.end) + speech_pad_samples));
        next.start = static_cast<int64_t>(
            std::max(0.0, static_cast<double>(next.start) - speech_pad_samples));
      }
    } else {
      speech.end = static_cast<int64_t>(
          std::min(length, static_cast<double>(speech.end) + speech_pad_samples));
    }
  }
  return speeches;
}

std::vector<SpeechChunk> get_speech_timestamps(std::span<const float> audio,
                                               const VadOptions& options) {
  return speech_chunks(speech_probabilities(audio), static_cast<int64_t>(audio.size()), options);
}

std::vector<float> collect_chunks(std::span<const float> audio,
                                  std::span<const SpeechChunk> chunks) {
  std::size_t total = 0;
  for (const SpeechChunk& chunk : chunks)
    total += static_cast<std::size_t>(chunk.end - chunk.start);
  std::vector<float> out;
  out.reserve(total);
  for (const SpeechChunk& chunk : chunks)
    out.insert(out.end(), audio.begin() + chunk.start, audio.begin() + chunk.end);
  return out;
}

}  // namespace recognizer::vad
