#include "app/storage/file_io.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "transcriber_core/system_failure.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace app {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temporary_counter{0};

#ifdef _WIN32
std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

fs::path temporary_name(const fs::path& file) {
  return file.parent_path() /
         (file.filename().wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(temporary_counter++));
}

// Writes and flushes a new file; returns the failure, if any, leaving the file for the caller.
std::error_code write_new_file(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(handle)) return last_error();
  return {};
}
#else
std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

fs::path temporary_name(const fs::path& file) {
  // Appended piece by piece: GCC 12 at -O3 misreports `"literal" + std::string` (-Wrestrict).
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(temporary_counter++);
  return file.parent_path() / name;
}

std::error_code write_new_file(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return last_error();
  return {};
}

// Makes the rename itself durable. Best effort: some file systems refuse to sync a folder.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

// Replacing a symbolic link by renaming over it would cut the link and leave the file it points
// to stale; the replacement goes to the file the link leads to instead.
fs::path link_target(const fs::path& file) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(file, error))) return file;
  fs::path target = fs::weakly_canonical(file, error);
  return error ? file : target;
}

// The temporary files being written, kept where an interrupt handler can read them without
// allocating or locking. A slot goes free → filling → ready → free; an interrupt takes a ready
// one to removing and back, so that its writer does not reuse the name meanwhile (the writer's
// rename then fails and it reports the write as failed). Writers beyond the slots' number are not
// tracked.
constexpr std::size_t kLongestTemporaryPath = 32768;
enum TemporarySlotState : int { kFree, kFilling, kReady, kRemoving };
struct TemporarySlot {
  std::atomic<int> state{kFree};
  fs::path::value_type path[kLongestTemporaryPath];
};
static_assert(std::atomic<int>::is_always_lock_free);
TemporarySlot temporary_slots[4];

class UnfinishedTemporary {
 public:
  explicit UnfinishedTemporary(const fs::path& temporary) noexcept {
    const fs::path::string_type& name = temporary.native();
    if (name.size() >= kLongestTemporaryPath) return;
    for (TemporarySlot& slot : temporary_slots) {
      int expected = kFree;
      if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
      std::copy(name.begin(), name.end(), slot.path);
      slot.path[name.size()] = 0;
      slot.state.store(kReady);
      slot_ = &slot;
      return;
    }
  }
  ~UnfinishedTemporary() {
    if (slot_ == nullptr) return;
    int expected = kReady;
    while (!slot_->state.compare_exchange_weak(expected, kFree)) expected = kReady;
  }
  UnfinishedTemporary(const UnfinishedTemporary&) = delete;
  UnfinishedTemporary& operator=(const UnfinishedTemporary&) = delete;

  static void remove_all() noexcept {
    for (TemporarySlot& slot : temporary_slots) {
      int expected = kReady;
      if (!slot.state.compare_exchange_strong(expected, kRemoving)) continue;
#ifdef _WIN32
      // Opened with FILE_SHARE_DELETE: the file goes when its writer's handle closes.
      DeleteFileW(slot.path);
#else
      ::unlink(slot.path);
#endif
      slot.state.store(kReady);
    }
  }

 private:
  TemporarySlot* slot_ = nullptr;
};

}  // namespace

FileError::FileError(const std::string& action, const fs::path& file, std::error_code code)
    : std::runtime_error(transcriber_core::path_failure_text(action, file, code)),
      file_(file),
      code_(code) {}

std::string failure_text(const std::exception& failure) {
  const auto* file_system = dynamic_cast<const fs::filesystem_error*>(&failure);
  if (file_system == nullptr) return failure.what();
  // The library's own text is English and, on Windows, garbles non-ASCII paths.
  if (file_system->path1().empty())
    return "Ошибка при работе с файлами: " + transcriber_core::failure_reason(file_system->code());
  return transcriber_core::path_failure_text("Не удалось обратиться к", file_system->path1(),
                                             file_system->code());
}

LineEnd native_line_end() {
#ifdef _WIN32
  return LineEnd::crlf;
#else
  return LineEnd::lf;
#endif
}

std::string to_line_ends(std::string_view text, LineEnd line_end) {
  if (line_end == LineEnd::lf) return std::string(text);
  std::string result;
  result.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') result.push_back('\r');
    result.push_back(c);
  }
  return result;
}

void remove_unfinished_temporaries() noexcept {
  UnfinishedTemporary::remove_all();
}

void write_file_atomically(const fs::path& link_or_file, std::string_view bytes) {
  constexpr const char* kAction = "Не удалось записать файл";
  const fs::path file = link_target(link_or_file);
#ifdef _WIN32
  HANDLE handle = INVALID_HANDLE_VALUE;
  fs::path temporary;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = temporary_name(file);
    handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) throw FileError(kAction, file, last_error());
  const UnfinishedTemporary unfinished(temporary);
  std::error_code error = write_new_file(handle, bytes);
  if (!CloseHandle(handle) && !error) error = last_error();
  if (!error && !MoveFileExW(temporary.c_str(), file.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = last_error();
  }
  if (error) {
    DeleteFileW(temporary.c_str());
    throw FileError(kAction, file, error);
  }
#else
  int fd = -1;
  fs::path temporary;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporary_name(file);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw FileError(kAction, file, last_error());
  const UnfinishedTemporary unfinished(temporary);
  // A replaced file keeps its permissions.
  struct stat existing {};
  if (::stat(file.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
  std::error_code error = write_new_file(fd, bytes);
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temporary.c_str());
    throw FileError(kAction, file, error);
  }
  sync_folder(file.parent_path());
#endif
}

std::optional<std::string> read_whole_file(const fs::path& file) {
  std::string content;
  char buffer[65536];
#ifdef _WIN32
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  bool ok = true;
  while (true) {
    DWORD read = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &read, nullptr)) {
      ok = false;
      break;
    }
    if (read == 0) break;
    content.append(buffer, read);
  }
  CloseHandle(handle);
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool ok = true;
  while (true) {
    const ssize_t read = ::read(fd, buffer, sizeof buffer);
    if (read < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (read == 0) break;
    content.append(buffer, static_cast<std::size_t>(read));
  }
  ::close(fd);
#endif
  if (!ok) return std::nullopt;
  return content;
}

}  // namespace app
