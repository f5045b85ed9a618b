#include "media/media_input.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace recognizer {

double probe_duration(const std::filesystem::path& media) noexcept {
  try {
    const media::Container container(media::file_input(media),
                                     transcriber_core::path_to_utf8(media));
    AVFormatContext* format = container.get();
    // The header alone lacks the duration of some containers (raw streams); reading the stream
    // information fills it in, estimated from the bit rate where nothing better exists.
    if (avformat_find_stream_info(format, nullptr) < 0) return 0.0;
    if (format->duration == AV_NOPTS_VALUE || format->duration <= 0) return 0.0;
    return static_cast<double>(format->duration) / AV_TIME_BASE;
  } catch (...) {
    return 0.0;
  }
}

}  // namespace recognizer
