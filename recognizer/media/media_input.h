#pragma once
// A media container opened from bytes we read ourselves: a local file opened by its path (so a
// name such as "pipe:1" or "10:30 meeting.wav" is never taken for one of FFmpeg's protocols, and
// wide names work on Windows), or bytes already in memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

extern "C" {
struct AVFormatContext;
}

namespace recognizer::media {

class MediaInput {
 public:
  virtual ~MediaInput() = default;
  // FFmpeg's read and seek contracts: bytes read or AVERROR_EOF; the new position, the size for
  // AVSEEK_SIZE, or a negative error code.
  virtual int read(uint8_t* buffer, int size) = 0;
  virtual int64_t seek(int64_t offset, int whence) = 0;
};

// RecognizerError naming the file and the system's reason when it cannot be opened for reading.
std::unique_ptr<MediaInput> file_input(const std::filesystem::path& file);
// The bytes must outlive the input.
std::unique_ptr<MediaInput> memory_input(std::span<const uint8_t> bytes);

// An opened container (its header read) over an input. Nested resources a container may name
// (playlists, references to other files) are opened only as local files.
class Container {
 public:
  // Throws RecognizerError: `name` in «» followed by FFmpeg's reason when the bytes are not a
  // container FFmpeg can read.
  Container(std::unique_ptr<MediaInput> input, const std::string& name);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  AVFormatContext* get() const { return format_; }

 private:
  std::unique_ptr<MediaInput> input_;
  AVFormatContext* format_ = nullptr;
};

// FFmpeg's text for an error code.
std::string ffmpeg_reason(int code);

}  // namespace recognizer::media
