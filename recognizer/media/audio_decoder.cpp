#include "media/audio_decoder.h"

#include <algorithm>
#include <string>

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

std::string ffmpeg_reason(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string quoted(const std::filesystem::path& file) {
  return "«" + transcriber_core::path_to_utf8(file) + "»";
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what, int code) {
  std::string message = what + " " + quoted(file);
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

}  // namespace

struct AudioDecoder::State {
  std::filesystem::path file;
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
  int64_t delivered = 0;
  bool demuxer_done = false;
  bool decoder_done = false;
  bool finished = false;

  ~State() {
    swr_free(&resampler);
    av_channel_layout_uninit(&in_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  void open() {
    av_log_set_level(AV_LOG_QUIET);
    const std::u8string name = file.u8string();
    int code =
        avformat_open_input(&format, reinterpret_cast<const char*>(name.c_str()), nullptr, nullptr);
    if (code < 0) fail(file, "Не удалось открыть медиафайл", code);
    code = avformat_find_stream_info(format, nullptr);
    if (code < 0) fail(file, "Не удалось прочитать потоки медиафайла", code);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        stream_index = static_cast<int>(i);
        break;
      }
    }
    if (stream_index < 0) fail(file, "В медиафайле нет звуковой дорожки:", 0);
    const AVCodecParameters* parameters = format->streams[stream_index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr)
      fail(file, "Нет декодера для звуковой дорожки медиафайла", AVERROR_DECODER_NOT_FOUND);
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) fail(file, "Не удалось подготовить декодер для", AVERROR(ENOMEM));
    code = avcodec_parameters_to_context(codec, parameters);
    if (code < 0) fail(file, "Не удалось подготовить декодер для", code);
    code = avcodec_open2(codec, decoder, nullptr);
    if (code < 0) fail(file, "Не удалось открыть декодер звука медиафайла", code);
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr) fail(file, "Не хватает памяти для", AVERROR(ENOMEM));
  }

  void append_converted(const uint8_t** input, int input_samples) {
    const int room = swr_get_out_samples(resampler, input_samples);
    if (room < 0) fail(file, "Ошибка передискретизации звука", room);
    if (pending_offset > 0) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending_offset));
      pending_offset = 0;
    }
    const std::size_t before = pending.size();
    pending.resize(before + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<uint8_t*>(pending.data() + before);
    const int produced = swr_convert(resampler, &out, room, input, input_samples);
    if (produced < 0) fail(file, "Ошибка передискретизации звука", produced);
    pending.resize(before + static_cast<std::size_t>(produced));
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
  // stream's format changes midway (the old one is drained first so nothing is lost).
  void prepare_resampler(const AVFrame& source) {
    AVChannelLayout layout = usable_layout(source.ch_layout);
    if (resampler != nullptr && same_layout(layout, in_layout) && source.sample_rate == in_rate &&
        source.format == in_format) {
      av_channel_layout_uninit(&layout);
      return;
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
    if (code < 0) fail(file, "Не удалось настроить передискретизацию звука", code);
  }

  void take_frames() {
    for (;;) {
      const int code = avcodec_receive_frame(codec, frame);
      if (code == AVERROR(EAGAIN)) return;
      if (code == AVERROR_EOF) {
        decoder_done = true;
        return;
      }
      // A damaged frame is dropped and decoding goes on, as players do.
      if (code == AVERROR_INVALIDDATA) continue;
      if (code < 0) fail(file, "Не удалось декодировать звук медиафайла", code);
      prepare_resampler(*frame);
      append_converted(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame);
    }
  }

  // Advances decoding by one packet (or the final flush); returns false once nothing is left.
  bool step() {
    if (decoder_done) {
      if (finished) return false;
      drain_resampler();
      finished = true;
      return true;
    }
    if (demuxer_done) {
      take_frames();
      return true;
    }
    const int code = av_read_frame(format, packet);
    if (code == AVERROR_EOF) {
      demuxer_done = true;
      const int sent = avcodec_send_packet(codec, nullptr);
      if (sent < 0 && sent != AVERROR_EOF)
        fail(file, "Не удалось декодировать звук медиафайла", sent);
      return true;
    }
    if (code == AVERROR_INVALIDDATA) return true;
    if (code < 0) fail(file, "Не удалось прочитать медиафайл", code);
    if (packet->stream_index == stream_index) {
      int sent = avcodec_send_packet(codec, packet);
      if (sent == AVERROR(EAGAIN)) {
        take_frames();
        sent = avcodec_send_packet(codec, packet);
      }
      av_packet_unref(packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA)
        fail(file, "Не удалось декодировать звук медиафайла", sent);
      take_frames();
    } else {
      av_packet_unref(packet);
    }
    return true;
  }
};

AudioDecoder::AudioDecoder(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  state_->file = file;
  state_->open();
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
