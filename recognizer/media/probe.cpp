#include <memory>

#include "recognizer/recognizer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace recognizer {

double probe_duration(const std::filesystem::path& media) noexcept {
  try {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* raw = nullptr;
    // FFmpeg takes UTF-8 file names on every platform.
    const std::u8string name = media.u8string();
    if (avformat_open_input(&raw, reinterpret_cast<const char*>(name.c_str()), nullptr, nullptr) <
        0)
      return 0.0;
    const std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(
        &raw, [](AVFormatContext** context) { avformat_close_input(context); });
    // The header alone lacks the duration of some containers (raw streams); reading the stream
    // information fills it in, estimated from the bit rate where nothing better exists.
    if (avformat_find_stream_info(raw, nullptr) < 0) return 0.0;
    if (raw->duration == AV_NOPTS_VALUE || raw->duration <= 0) return 0.0;
    return static_cast<double>(raw->duration) / AV_TIME_BASE;
  } catch (...) {
    return 0.0;
  }
}

}  // namespace recognizer
