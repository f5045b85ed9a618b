#include "pipeline/prepared_audio.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "features/log_mel.h"
#include "media/audio_decoder.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"
#include "vad/silero_vad.h"

namespace recognizer::pipeline {

namespace {

constexpr std::size_t kBlock = 1 << 16;

std::size_t window_values(int bins) {
  return static_cast<std::size_t>(bins) * features::kWindowFrames;
}

// The decoder delivers s16 values divided by 32768, so for decoded files this rounding changes
// nothing; samples given in memory get the features their 16-bit file would have.
float as_pcm(float x) {
  return static_cast<float>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L)) / 32768.0f;
}

[[noreturn]] void length_changed(const AudioSource& source) {
  throw RecognizerError("Файл " + source.name() +
                        " изменился во время распознавания: длина его звука стала другой.");
}

class FileSource : public AudioSource {
 public:
  explicit FileSource(std::filesystem::path media) : media_(std::move(media)) {}

  std::unique_ptr<Reader> open() const override { return std::make_unique<DecoderReader>(media_); }
  std::string name() const override { return "«" + transcriber_core::path_to_utf8(media_) + "»"; }

 private:
  class DecoderReader : public Reader {
   public:
    explicit DecoderReader(const std::filesystem::path& media) : decoder_(media) {}
    std::size_t read(std::span<float> out) override { return decoder_.read(out); }
    int64_t skipped_damaged() const override { return decoder_.skipped_damaged(); }

   private:
    media::AudioDecoder decoder_;
  };

  std::filesystem::path media_;
};

class MemorySource : public AudioSource {
 public:
  explicit MemorySource(std::span<const float> samples)
      : samples_(samples.begin(), samples.end()) {}

  std::unique_ptr<Reader> open() const override { return std::make_unique<SpanReader>(samples_); }
  std::string name() const override { return "«звук в памяти»"; }

 private:
  class SpanReader : public Reader {
   public:
    explicit SpanReader(std::span<const float> rest) : rest_(rest) {}
    std::size_t read(std::span<float> out) override {
      const std::size_t n = std::min(out.size(), rest_.size());
      std::copy_n(rest_.begin(), n, out.begin());
      rest_ = rest_.subspan(n);
      return n;
    }

   private:
    std::span<const float> rest_;
  };

  std::vector<float> samples_;
};

// One reading of a source that passes on only the kept samples, in order, and checks that the
// audio still has the length found before.
class KeptReader {
 public:
  // `ranges`: sorted, disjoint; nothing means everything is kept.
  KeptReader(const AudioSource& source, const std::optional<std::vector<vad::SpeechChunk>>& ranges,
             std::optional<int64_t> expected_length)
      : source_(source),
        reader_(source.open()),
        ranges_(ranges),
        expected_length_(expected_length),
        block_(kBlock) {}

  // The kept samples of the next block of audio (possibly none); false at the end of the audio.
  bool next(std::vector<float>& kept) {
    kept.clear();
    const std::size_t n = reader_->read(block_);
    if (n == 0) {
      if (expected_length_ && position_ != *expected_length_) length_changed(source_);
      return false;
    }
    const int64_t start = position_;
    const int64_t end = position_ + static_cast<int64_t>(n);
    if (expected_length_ && end > *expected_length_) length_changed(source_);
    const auto keep = [&](int64_t from, int64_t to) {
      for (int64_t i = from; i < to; ++i)
        kept.push_back(as_pcm(block_[static_cast<std::size_t>(i - start)]));
    };
    if (!ranges_) {
      keep(start, end);
    } else {
      for (std::size_t r = next_range_; r < ranges_->size() && (*ranges_)[r].start < end; ++r)
        keep(std::max((*ranges_)[r].start, start), std::min((*ranges_)[r].end, end));
      while (next_range_ < ranges_->size() && (*ranges_)[next_range_].end <= end) ++next_range_;
    }
    position_ = end;
    return true;
  }

  int64_t position() const { return position_; }
  int64_t skipped_damaged() const { return reader_->skipped_damaged(); }

 private:
  const AudioSource& source_;
  std::unique_ptr<AudioSource::Reader> reader_;
  const std::optional<std::vector<vad::SpeechChunk>>& ranges_;
  std::optional<int64_t> expected_length_;
  std::vector<float> block_;
  std::size_t next_range_ = 0;
  int64_t position_ = 0;
};

struct FeatureSummary {
  int64_t length = 0;  // of the whole audio
  int64_t skipped_damaged = 0;
  int64_t frames = 0;
  float max_log10 = -1e30f;
};

FeatureSummary summarize_features(const AudioSource& source,
                                  const std::optional<std::vector<vad::SpeechChunk>>& ranges,
                                  std::optional<int64_t> expected_length, int bins) {
  FeatureSummary summary;
  KeptReader reader(source, ranges, expected_length);
  features::LogMelStream stream(bins);
  const features::LogMelStream::FrameSink sink = [&](std::span<const float> frame) {
    ++summary.frames;
    summary.max_log10 = std::max(summary.max_log10, *std::max_element(frame.begin(), frame.end()));
  };
  std::vector<float> kept;
  kept.reserve(kBlock);
  while (reader.next(kept)) stream.push(kept, sink);
  stream.finish(sink);
  summary.length = reader.position();
  summary.skipped_damaged = reader.skipped_damaged();
  return summary;
}

}  // namespace

class FrameCursor {
 public:
  FrameCursor(std::shared_ptr<const AudioSource> source,
              std::optional<std::vector<vad::SpeechChunk>> ranges, int64_t length, int64_t frames,
              float max_log10, int bins)
      : source_(std::move(source)),
        ranges_(std::move(ranges)),
        length_(length),
        frames_(frames),
        max_log10_(max_log10),
        bins_(bins) {}

  void window(int64_t seek, int64_t count, std::span<float> out) {
    if (seek < 0 || count < 0 || count > features::kWindowFrames)
      throw std::invalid_argument("log-mel window out of range");
    if (out.size() != window_values(bins_))
      throw std::invalid_argument("log-mel window size mismatch");
    if (!reader_ || seek < first_buffered()) restart();
    keep_from_ = seek;
    const int64_t drop = std::min(seek - first_buffered(), buffered());
    if (drop > 0) raw_.erase(raw_.begin(), raw_.begin() + drop * bins_);
    const int64_t end = std::min(seek + count, frames_);
    while (emitted_ < end && !finished_) read_block();
    if (finished_ && emitted_ != frames_) length_changed(*source_);

    std::fill(out.begin(), out.end(), 0.0f);
    for (int64_t f = seek; f < end; ++f) {
      const float* frame = raw_.data() + (f - first_buffered()) * bins_;
      for (int m = 0; m < bins_; ++m)
        out[static_cast<std::size_t>(m) * features::kWindowFrames +
            static_cast<std::size_t>(f - seek)] = features::normalize_log10(frame[m], max_log10_);
    }
  }

 private:
  int64_t buffered() const { return static_cast<int64_t>(raw_.size()) / bins_; }
  int64_t first_buffered() const { return emitted_ - buffered(); }

  void restart() {
    reader_.reset();
    reader_ = std::make_unique<KeptReader>(*source_, ranges_, length_);
    stream_ = std::make_unique<features::LogMelStream>(bins_);
    raw_.clear();
    emitted_ = 0;
    keep_from_ = 0;
    finished_ = false;
  }

  void read_block() {
    const features::LogMelStream::FrameSink sink = [this](std::span<const float> frame) {
      if (emitted_++ >= keep_from_) raw_.insert(raw_.end(), frame.begin(), frame.end());
    };
    if (reader_->next(kept_)) {
      stream_->push(kept_, sink);
    } else {
      stream_->finish(sink);
      finished_ = true;
    }
  }

  std::shared_ptr<const AudioSource> source_;
  std::optional<std::vector<vad::SpeechChunk>> ranges_;
  int64_t length_;
  int64_t frames_;
  float max_log10_;
  int bins_;

  std::unique_ptr<KeptReader> reader_;
  std::unique_ptr<features::LogMelStream> stream_;
  std::vector<float> kept_;
  std::vector<float> raw_;  // [frames][bins_], the last `buffered()` frames computed
  int64_t emitted_ = 0;     // frames computed in this reading
  int64_t keep_from_ = 0;   // frames before this one are not needed any more
  bool finished_ = false;
};

PreparedAudio::PreparedAudio() = default;
PreparedAudio::~PreparedAudio() = default;
PreparedAudio::PreparedAudio(PreparedAudio&&) noexcept = default;
PreparedAudio& PreparedAudio::operator=(PreparedAudio&&) noexcept = default;

void PreparedAudio::window(int64_t seek, int64_t count, std::span<float> out) {
  if (!cursor) throw std::logic_error("no audio was prepared");
  cursor->window(seek, count, out);
}

std::vector<float> PreparedAudio::window(int64_t seek, int64_t count) {
  std::vector<float> out(window_values(mel_bins));
  window(seek, count, out);
  return out;
}

std::unique_ptr<AudioSource> file_source(const std::filesystem::path& media) {
  return std::make_unique<FileSource>(media);
}

std::unique_ptr<AudioSource> memory_source(std::span<const float> samples) {
  return std::make_unique<MemorySource>(samples);
}

PreparedAudio prepare_source(std::shared_ptr<const AudioSource> source,
                             const std::optional<VoiceFilter>& filter,
                             std::optional<std::span<const vad::SpeechChunk>> given, int mel_bins) {
  PreparedAudio out;
  out.mel_bins = mel_bins;
  out.filtered = filter.has_value() || given.has_value();
  std::optional<std::vector<vad::SpeechChunk>> ranges;
  FeatureSummary summary;
  if (out.filtered) {
    // Which audio is kept is known only once the whole file has been heard.
    std::unique_ptr<vad::ProbabilityStream> detector;
    if (!given) {
      if (filter->silero)
        detector = std::make_unique<vad::SileroDetector>(filter->silero, filter->threads);
      else
        detector = std::make_unique<vad::SpeechDetector>();
    }
    std::vector<float> probabilities;
    const auto reader = source->open();
    std::vector<float> block(kBlock);
    for (std::size_t n; (n = reader->read(block)) > 0;) {
      out.samples += static_cast<int64_t>(n);
      if (detector) detector->push(std::span(block).first(n), probabilities);
    }
    out.skipped_damaged = reader->skipped_damaged();
    if (given) {
      for (const auto& c : *given) {
        const vad::SpeechChunk clipped{std::clamp<int64_t>(c.start, 0, out.samples),
                                       std::clamp<int64_t>(c.end, 0, out.samples)};
        if (clipped.end <= clipped.start) continue;
        if (!out.chunks.empty() && clipped.start < out.chunks.back().end)
          throw std::invalid_argument("speech chunks must be sorted and must not overlap");
        out.chunks.push_back(clipped);
      }
    } else {
      detector->finish(probabilities);
      out.chunks = vad::speech_chunks(probabilities, out.samples, filter->options);
    }
    ranges = out.chunks;
    summary = summarize_features(*source, ranges, out.samples, mel_bins);
    for (const auto& r : out.chunks) out.kept_samples += r.end - r.start;
  } else {
    summary = summarize_features(*source, ranges, std::nullopt, mel_bins);
    out.samples = out.kept_samples = summary.length;
    out.skipped_damaged = summary.skipped_damaged;
  }
  out.frames = summary.frames;
  out.max_log10 = summary.max_log10;
  out.cursor = std::make_unique<FrameCursor>(std::move(source), std::move(ranges), out.samples,
                                             out.frames, out.max_log10, mel_bins);
  return out;
}

PreparedAudio prepare_audio(const std::filesystem::path& media,
                            const std::optional<VoiceFilter>& filter, int mel_bins) {
  return prepare_source(file_source(media), filter, std::nullopt, mel_bins);
}

PreparedAudio prepare_samples(std::span<const float> samples,
                              const std::optional<VoiceFilter>& filter) {
  return prepare_source(memory_source(samples), filter);
}

PreparedAudio prepare_samples(std::span<const float> samples,
                              std::span<const vad::SpeechChunk> chunks) {
  return prepare_source(memory_source(samples), std::nullopt, chunks);
}

}  // namespace recognizer::pipeline
