#include "media/media_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "recognizer/recognizer.h"
#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace recognizer::media {

namespace {

constexpr int kBufferSize = 1 << 16;

class FileInput : public MediaInput {
 public:
  explicit FileInput(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!ec && std::filesystem::is_directory(status))
      ec = std::make_error_code(std::errc::is_a_directory);
    errno = 0;
    if (!ec && buffer_.open(file, std::ios::in | std::ios::binary) == nullptr)
      ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    if (ec) {
      throw RecognizerError("Не удалось открыть медиафайл «" +
                            transcriber_core::path_to_utf8(file) +
                            "»: " + transcriber_core::brief_failure_reason(ec));
    }
  }

  int read(uint8_t* out, int size) override {
    const std::streamsize got = buffer_.sgetn(reinterpret_cast<char*>(out), size);
    return got > 0 ? static_cast<int>(got) : AVERROR_EOF;
  }

  int64_t seek(int64_t offset, int whence) override {
    if (whence & AVSEEK_SIZE) {
      const auto here = buffer_.pubseekoff(0, std::ios::cur, std::ios::in);
      const auto end = buffer_.pubseekoff(0, std::ios::end, std::ios::in);
      if (here == std::streampos(-1) || end == std::streampos(-1) ||
          buffer_.pubseekpos(here, std::ios::in) == std::streampos(-1))
        return AVERROR(EIO);
      return static_cast<int64_t>(end);
    }
    std::ios::seekdir from = std::ios::beg;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        from = std::ios::cur;
        break;
      case SEEK_END:
        from = std::ios::end;
        break;
      default:
        return AVERROR(EINVAL);
    }
    const auto position = buffer_.pubseekoff(offset, from, std::ios::in);
    return position == std::streampos(-1) ? AVERROR(EIO) : static_cast<int64_t>(position);
  }

 private:
  std::filebuf buffer_;
};

class MemoryInput : public MediaInput {
 public:
  explicit MemoryInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  int read(uint8_t* out, int size) override {
    const std::size_t left = bytes_.size() - position_;
    const std::size_t n = std::min(left, static_cast<std::size_t>(std::max(size, 0)));
    if (n == 0) return AVERROR_EOF;
    std::copy_n(bytes_.data() + position_, n, out);
    position_ += n;
    return static_cast<int>(n);
  }

  int64_t seek(int64_t offset, int whence) override {
    const auto size = static_cast<int64_t>(bytes_.size());
    if (whence & AVSEEK_SIZE) return size;
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        base = static_cast<int64_t>(position_);
        break;
      case SEEK_END:
        base = size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // Checked before adding: an offset from damaged data may be anything.
    if (offset < -base || offset > size - base) return AVERROR(EINVAL);
    position_ = static_cast<std::size_t>(base + offset);
    return static_cast<int64_t>(position_);
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t position_ = 0;
};

int read_input(void* opaque, uint8_t* buffer, int size) {
  return static_cast<MediaInput*>(opaque)->read(buffer, size);
}

int64_t seek_input(void* opaque, int64_t offset, int whence) {
  return static_cast<MediaInput*>(opaque)->seek(offset, whence);
}

void free_io(AVIOContext* io) {
  if (io == nullptr) return;
  av_freep(&io->buffer);
  avio_context_free(&io);
}

}  // namespace

std::string ffmpeg_reason(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::unique_ptr<MediaInput> file_input(const std::filesystem::path& file) {
  return std::make_unique<FileInput>(file);
}

std::unique_ptr<MediaInput> memory_input(std::span<const uint8_t> bytes) {
  return std::make_unique<MemoryInput>(bytes);
}

Container::Container(std::unique_ptr<MediaInput> input, const std::string& name)
    : input_(std::move(input)) {
  av_log_set_level(AV_LOG_QUIET);
  const auto fail = [&](int code) {
    throw RecognizerError("Не удалось открыть медиафайл «" + name + "»: " + ffmpeg_reason(code));
  };
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  AVIOContext* io = buffer == nullptr ? nullptr
                                      : avio_alloc_context(buffer, kBufferSize, 0, input_.get(),
                                                           read_input, nullptr, seek_input);
  if (io == nullptr) {
    av_free(buffer);
    fail(AVERROR(ENOMEM));
  }
  format_ = avformat_alloc_context();
  if (format_ == nullptr) {
    free_io(io);
    fail(AVERROR(ENOMEM));
  }
  format_->pb = io;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The name only hints at the format (by its extension); the bytes come from `io`.
  const int code = avformat_open_input(&format_, name.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (code < 0) {
    // A failed open frees the format context but never a caller's I/O context.
    format_ = nullptr;
    free_io(io);
    fail(code);
  }
}

Container::~Container() {
  AVIOContext* io = format_ != nullptr ? format_->pb : nullptr;
  avformat_close_input(&format_);
  free_io(io);
}

}  // namespace recognizer::media
