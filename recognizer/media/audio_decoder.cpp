#include "media/audio_decoder.h"

#include <algorithm>
#include <string>

#include "media/media_input.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace recognizer::media {

namespace {

[[noreturn]] void fail(const std::string& name, const std::string& what, int code) {
  std::string message = what + " «" + name + "»";
  if (code != 0) message += ": " + ffmpeg_reason(code);
  throw RecognizerError(message);
}

// Streams without a declared channel layout get the usual one for their channel count, as the
// FFmpeg command-line tools assume.
AVChannelLayout usable_layout(const AVChannelLayout& layout) {
  AVChannelLayout result{};
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&result, layout.nb_channels);
  else
    av_channel_layout_copy(&result, &layout);
  return result;
}

bool same_layout(const AVChannelLayout& a, const AVChannelLayout& b) {
  return av_channel_layout_compare(&a, &b) == 0;
}

constexpr int kMaxFlushErrors = 64;
// No audio is sampled faster (the fastest FFmpeg produces, from DSD512, is 2.8224 MHz). A damaged
// header may claim any rate, and a resampler for a rate in the gigahertz takes minutes and
// gigabytes to build.
constexpr int kMaxSampleRate = 3'000'000;

}  // namespace

struct AudioDecoder::State {
  std::string name;  // as messages show it
  std::unique_ptr<Container> container;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;

  // Parameters the current resampler was built for.
  AVChannelLayout in_layout{};
  int in_rate = 0;
  int in_format = -1;

  std::vector<int16_t> pending;  // resampled samples not yet handed out
  std::size_t pending_offset = 0;
  int64_t produced = 0;  // samples resampled so far
  int64_t delivered = 0;
  int64_t skipped = 0;           // damaged packets and frames left out
  int64_t last_read_error = -1;  // file position of the demuxer's last complaint
  int flush_errors = 0;
  bool demuxer_done = false;
  bool decoder_done = false;
  bool finished = false;

  ~State() {
    swr_free(&resampler);
    av_channel_layout_uninit(&in_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }

  void open(std::unique_ptr<MediaInput> input) {
    container = std::make_unique<Container>(std::move(input), name);
    format = container->get();
    // Like the ffmpeg tool, go on with what was found when the stream survey stops at damage.
    const int code = avformat_find_stream_info(format, nullptr);
    if (code < 0 && format->nb_streams == 0)
      fail(name, "Не удалось прочитать потоки медиафайла", code);
    // FFmpeg's own choice among several audio tracks: the default one first.
    const AVCodec* decoder = nullptr;
    stream_index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_index == AVERROR_STREAM_NOT_FOUND)
      fail(name, "В медиафайле нет звуковой дорожки:", 0);
    if (stream_index < 0 || decoder == nullptr)
      fail(name, "Нет декодера для звуковой дорожки медиафайла", AVERROR_DECODER_NOT_FOUND);
    const AVCodecParameters* parameters = format->streams[stream_index]->codecpar;
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) fail(name, "Не удалось подготовить декодер для", AVERROR(ENOMEM));
    int opened = avcodec_parameters_to_context(codec, parameters);
    if (opened >= 0) opened = avcodec_open2(codec, decoder, nullptr);
    if (opened < 0) fail(name, "Не удалось открыть декодер звука медиафайла", opened);
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr) fail(name, "Не хватает памяти для", AVERROR(ENOMEM));
  }

  void append_converted(const uint8_t** input, int input_samples) {
    const int room = swr_get_out_samples(resampler, input_samples);
    if (room < 0) fail(name, "Ошибка передискретизации звука", room);
    if (pending_offset > 0) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending_offset));
      pending_offset = 0;
    }
    const std::size_t before = pending.size();
    pending.resize(before + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<uint8_t*>(pending.data() + before);
    const int produced = swr_convert(resampler, &out, room, input, input_samples);
    if (produced < 0) fail(name, "Ошибка передискретизации звука", produced);
    pending.resize(before + static_cast<std::size_t>(produced));
    this->produced += produced;
  }

  void drain_resampler() {
    if (resampler == nullptr) return;
    for (;;) {
      const std::size_t before = pending.size();
      append_converted(nullptr, 0);
      if (pending.size() == before) break;
    }
  }

  // A resampler with default settings, built from the first frame and rebuilt only if the
  // stream's format changes midway (the old one is drained first so nothing is lost). False for
  // a frame whose parameters no resampler takes, as a damaged frame may claim.
  bool prepare_resampler(const AVFrame& source) {
    if (source.sample_rate <= 0 || source.sample_rate > kMaxSampleRate) return false;
    AVChannelLayout layout = usable_layout(source.ch_layout);
    if (resampler != nullptr && same_layout(layout, in_layout) && source.sample_rate == in_rate &&
        source.format == in_format) {
      av_channel_layout_uninit(&layout);
      return true;
    }
    drain_resampler();
    swr_free(&resampler);
    av_channel_layout_uninit(&in_layout);
    in_layout = layout;
    in_rate = source.sample_rate;
    in_format = source.format;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int code = swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_S16, kSampleRate, &in_layout,
                                   static_cast<AVSampleFormat>(in_format), in_rate, 0, nullptr);
    if (code >= 0) code = swr_init(resampler);
    if (code < 0) swr_free(&resampler);
    return code >= 0;
  }

  void take_frames() {
    for (;;) {
      const int code = avcodec_receive_frame(codec, frame);
      if (code == AVERROR(EAGAIN)) return;
      if (code == AVERROR_EOF) {
        decoder_done = true;
        return;
      }
      if (code < 0) {
        // A frame that does not decode is left out and decoding goes on with the next packet,
        // as the ffmpeg tool does. A decoder that keeps failing while it is being drained has
        // nothing more to give.
        ++skipped;
        if (demuxer_done && ++flush_errors > kMaxFlushErrors) decoder_done = true;
        return;
      }
      if (frame->nb_samples > 0 && prepare_resampler(*frame))
        append_converted(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      else if (frame->nb_samples > 0)
        ++skipped;
      av_frame_unref(frame);
    }
  }

  void end_of_input() {
    demuxer_done = true;
    const int sent = avcodec_send_packet(codec, nullptr);
    if (sent < 0 && sent != AVERROR_EOF) decoder_done = true;
  }

  // A read error ends the input, as it does for the ffmpeg tool, unless it is damage that the
  // demuxer stepped past (its position moved on since its last complaint).
  void read_failed(int code) {
    if (code == AVERROR_EOF) {
      end_of_input();
      return;
    }
    ++skipped;
    const int64_t position = format->pb != nullptr ? avio_tell(format->pb) : -1;
    if (code == AVERROR_INVALIDDATA && position > last_read_error) {
      last_read_error = position;
      return;
    }
    end_of_input();
  }

  // Advances decoding by one packet (or the final flush); returns false once nothing is left.
  bool step() {
    if (decoder_done) {
      if (finished) return false;
      drain_resampler();
      finished = true;
      if (produced == 0 && skipped > 0) {
        throw RecognizerError("Не удалось декодировать звук медиафайла «" + name +
                              "»: повреждены все его звуковые данные (пропущено участков: " +
                              std::to_string(skipped) + ").");
      }
      return true;
    }
    if (demuxer_done) {
      take_frames();
      return true;
    }
    const int code = av_read_frame(format, packet);
    if (code < 0) {
      read_failed(code);
      return true;
    }
    if (packet->stream_index == stream_index) {
      int sent = avcodec_send_packet(codec, packet);
      if (sent == AVERROR(EAGAIN)) {
        take_frames();
        sent = avcodec_send_packet(codec, packet);
      }
      av_packet_unref(packet);
      // A packet the decoder refuses is left out, and the next one is tried.
      if (sent < 0) ++skipped;
      take_frames();
    } else {
      av_packet_unref(packet);
    }
    return true;
  }
};

AudioDecoder::AudioDecoder(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  state_->name = transcriber_core::path_to_utf8(file);
  state_->open(file_input(file));
}

AudioDecoder::AudioDecoder(std::span<const uint8_t> bytes, const std::string& name)
    : state_(std::make_unique<State>()) {
  state_->name = name;
  state_->open(memory_input(bytes));
}

AudioDecoder::~AudioDecoder() = default;

std::size_t AudioDecoder::read(std::span<float> out) {
  State& s = *state_;
  std::size_t written = 0;
  while (written < out.size()) {
    const std::size_t available = s.pending.size() - s.pending_offset;
    if (available == 0) {
      s.pending.clear();
      s.pending_offset = 0;
      if (!s.step()) break;
      continue;
    }
    const std::size_t count = std::min(available, out.size() - written);
    const int16_t* source = s.pending.data() + s.pending_offset;
    for (std::size_t i = 0; i < count; ++i) out[written + i] = source[i] / 32768.0f;
    written += count;
    s.pending_offset += count;
  }
  s.delivered += static_cast<int64_t>(written);
  return written;
}

int64_t AudioDecoder::samples_read() const noexcept {
  return state_->delivered;
}

int64_t AudioDecoder::skipped_damaged() const noexcept {
  return state_->skipped;
}

std::vector<float> decode_audio(const std::filesystem::path& file) {
  AudioDecoder decoder(file);
  std::vector<float> samples;
  constexpr std::size_t kBlock = 1 << 16;
  for (;;) {
    const std::size_t before = samples.size();
    samples.resize(before + kBlock);
    const std::size_t got = decoder.read(std::span<float>(samples).subspan(before));
    samples.resize(before + got);
    if (got < kBlock) break;
  }
  samples.shrink_to_fit();
  return samples;
}

double decoded_duration(const std::filesystem::path& file) {
  AudioDecoder decoder(file);
  std::vector<float> block(1 << 16);
  while (decoder.read(block) == block.size()) {
  }
  return duration_seconds(decoder.samples_read());
}

}  // namespace recognizer::media
