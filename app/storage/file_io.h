#pragma once
// Whole-file reads and writes. Every text file the program writes goes through
// write_file_atomically, so a crash, a power cut or a full disk never leaves a half-written file
// in place of the old one.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace app {

enum class LineEnd { lf, crlf };

// CR LF on Windows, LF elsewhere.
LineEnd native_line_end();

// Turns each "\n" into the given line end.
std::string to_line_ends(std::string_view text, LineEnd line_end);

// A failed file operation. what() names the action and the file (UTF-8), then says why in the
// program's words with the system's wording as a last line (transcriber_core::failure_reason).
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& action, const std::filesystem::path& file, std::error_code code);
  const std::filesystem::path& file() const noexcept { return file_; }
  std::error_code code() const noexcept { return code_; }

 private:
  std::filesystem::path file_;
  std::error_code code_;
};

// A failure as the user reads it: a file system failure names its path and says why in the
// program's words; any other failure (FileError included) gives its own text.
std::string failure_text(const std::exception& failure);

// Writes `bytes` to a new temporary file in the same folder, flushes it to the disk and then
// replaces `file` with it in one step. On failure the temporary is removed, `file` keeps its old
// content, and FileError is thrown. A symbolic link at `file` stays; the file it leads to is
// replaced.
void write_file_atomically(const std::filesystem::path& file, std::string_view bytes);

// For a program that must end at once from an interrupt (a second Ctrl+C): removes the temporary
// files that write_file_atomically is writing at this moment, so none is left behind. It uses
// only async-signal-safe calls, and may run on any thread while writes go on.
void remove_unfinished_temporaries() noexcept;

// The whole content of `file`, or nothing when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

}  // namespace app
