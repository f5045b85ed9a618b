#include "pipeline/prepared_audio.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "media/audio_decoder.h"
#include "recognizer/recognizer.h"

namespace recognizer::pipeline {

namespace {

constexpr size_t kBlock = 1 << 16;

// The decoder delivers s16 values divided by 32768, so this conversion is exact both ways.
int16_t to_pcm(float x) {
  return static_cast<int16_t>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L));
}

class PcmCollector {
 public:
  explicit PcmCollector(bool vad_filter) : vad_filter_(vad_filter) {}

  void reserve(int64_t samples) {
    pcm_.reserve(static_cast<size_t>(std::max<int64_t>(samples, 0)));
  }

  void push_all(std::span<const float> samples) {
    reserve(static_cast<int64_t>(samples.size()));
    for (size_t pos = 0; pos < samples.size(); pos += kBlock)
      push(samples.subspan(pos, std::min(kBlock, samples.size() - pos)));
  }

  void push(std::span<const float> block) {
    for (float x : block) pcm_.push_back(to_pcm(x));
    if (vad_filter_) detector_.push(block, probabilities_);
  }

  // `given`: speech chunks found elsewhere, used instead of the detector's.
  PreparedAudio finish(std::optional<std::span<const vad::SpeechChunk>> given = std::nullopt) {
    PreparedAudio out;
    out.samples = static_cast<int64_t>(pcm_.size());
    out.filtered = vad_filter_ || given.has_value();
    std::vector<vad::SpeechChunk> ranges;
    if (given) {
      for (const auto& c : *given) {
        const vad::SpeechChunk clipped{std::clamp<int64_t>(c.start, 0, out.samples),
                                       std::clamp<int64_t>(c.end, 0, out.samples)};
        if (clipped.end > clipped.start) out.chunks.push_back(clipped);
      }
      ranges = out.chunks;
    } else if (vad_filter_) {
      detector_.finish(probabilities_);
      out.chunks = vad::speech_chunks(probabilities_, out.samples);
      ranges = out.chunks;
      probabilities_ = {};
    } else {
      ranges.push_back({0, out.samples});
    }
    for (const auto& r : ranges) out.kept_samples += r.end - r.start;

    out.mel.reserve(features::frame_count(out.kept_samples));
    features::LogMelStream stream;
    const auto sink = [&](std::span<const float> frame) { out.mel.append(frame); };
    std::vector<float> block;
    block.reserve(kBlock);
    for (const auto& r : ranges) {
      for (int64_t pos = r.start; pos < r.end;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(kBlock), r.end - pos);
        block.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) block[static_cast<size_t>(i)] = pcm_[pos + i] / 32768.0f;
        stream.push(block, sink);
        pos += n;
      }
    }
    pcm_ = {};
    stream.finish(sink);
    return out;
  }

 private:
  bool vad_filter_;
  std::vector<int16_t> pcm_;
  vad::SpeechDetector detector_;
  std::vector<float> probabilities_;
};

}  // namespace

PreparedAudio prepare_audio(const std::filesystem::path& media, bool vad_filter) {
  media::AudioDecoder decoder(media);
  PcmCollector collector(vad_filter);
  // A little over the container's own length, so the sample buffer is not regrown.
  collector.reserve(static_cast<int64_t>(probe_duration(media) * media::kSampleRate * 1.01) + 1);
  std::vector<float> block(kBlock);
  for (;;) {
    const size_t n = decoder.read(block);
    if (n == 0) break;
    collector.push(std::span(block).first(n));
  }
  return collector.finish();
}

PreparedAudio prepare_samples(std::span<const float> samples, bool vad_filter) {
  PcmCollector collector(vad_filter);
  collector.push_all(samples);
  return collector.finish();
}

PreparedAudio prepare_samples(std::span<const float> samples,
                              std::span<const vad::SpeechChunk> chunks) {
  PcmCollector collector(false);
  collector.push_all(samples);
  return collector.finish(chunks);
}

}  // namespace recognizer::pipeline
