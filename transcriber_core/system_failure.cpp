#include "transcriber_core/system_failure.h"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "transcriber_core/utf8_path.h"

namespace transcriber_core {
namespace {

constexpr const char* kNoAccess = "нет прав на доступ к этой папке или файлу";
constexpr const char* kDiskFull = "на диске закончилось свободное место";
constexpr const char* kMissing = "по этому пути нет нужной папки или файла";
constexpr const char* kInUse = "файл занят другой программой";
constexpr const char* kReadOnly = "диск защищён от записи";

// Win32 error numbers, spelled out so that the table is the same (and tested) on every platform.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorWriteProtect = 19;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorLockViolation = 33;
constexpr std::uint32_t kErrorHandleDiskFull = 39;
constexpr std::uint32_t kErrorDiskFull = 112;
#ifdef _WIN32
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND &&
              kErrorPathNotFound == ERROR_PATH_NOT_FOUND &&
              kErrorAccessDenied == ERROR_ACCESS_DENIED &&
              kErrorWriteProtect == ERROR_WRITE_PROTECT &&
              kErrorSharingViolation == ERROR_SHARING_VIOLATION &&
              kErrorLockViolation == ERROR_LOCK_VIOLATION &&
              kErrorHandleDiskFull == ERROR_HANDLE_DISK_FULL && kErrorDiskFull == ERROR_DISK_FULL);
#endif

constexpr int errno_of(std::errc condition) {
  return static_cast<int>(condition);
}

std::optional<std::string> errno_cause(int value) {
#ifdef EDQUOT
  // The user's disk quota is spent: to the user, the disk is full.
  if (value == EDQUOT) return kDiskFull;
#endif
  switch (value) {
    case errno_of(std::errc::permission_denied):
    case errno_of(std::errc::operation_not_permitted):
      return kNoAccess;
    case errno_of(std::errc::no_space_on_device):
      return kDiskFull;
    case errno_of(std::errc::no_such_file_or_directory):
    case errno_of(std::errc::not_a_directory):
      return kMissing;
    case errno_of(std::errc::device_or_resource_busy):
    case errno_of(std::errc::text_file_busy):
      return kInUse;
    case errno_of(std::errc::read_only_file_system):
      return kReadOnly;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> windows_failure_cause(std::uint32_t code) {
  switch (code) {
    case kErrorAccessDenied:
      return kNoAccess;
    case kErrorDiskFull:
    case kErrorHandleDiskFull:
      return kDiskFull;
    case kErrorFileNotFound:
    case kErrorPathNotFound:
      return kMissing;
    case kErrorSharingViolation:
    case kErrorLockViolation:
      return kInUse;
    case kErrorWriteProtect:
      return kReadOnly;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> failure_cause(std::error_code code) {
  if (code.category() == std::system_category()) {
#ifdef _WIN32
    return windows_failure_cause(static_cast<std::uint32_t>(code.value()));
#else
    return errno_cause(code.value());
#endif
  }
  if (code.category() == std::generic_category()) return errno_cause(code.value());
  return std::nullopt;
}

std::string system_wording(std::error_code code) {
  std::string wording;
#ifdef _WIN32
  // The library's message for a Windows code is in the narrow code page, which garbles a
  // non-English system's text; the system's own table gives it as wide text.
  if (code.category() == std::system_category()) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&text), 0,
        nullptr);
    if (length != 0 && text != nullptr) {
      wording = path_to_utf8(std::filesystem::path(std::wstring(text, length)));
    }
    if (text != nullptr) LocalFree(text);
    if (wording.empty()) wording = "error " + std::to_string(code.value());
  }
#endif
  if (wording.empty()) wording = code.message();
  while (!wording.empty() && (wording.back() == '\n' || wording.back() == '\r' ||
                              wording.back() == ' ' || wording.back() == '.')) {
    wording.pop_back();
  }
  return wording;
}

std::string failure_reason(std::error_code code) {
  const std::string wording = system_wording(code);
  const std::optional<std::string> cause = failure_cause(code);
  if (!cause) return wording + ".";
  return *cause + ".\nСообщение системы: " + wording + ".";
}

std::string path_failure_text(const std::string& action, const std::filesystem::path& path,
                              std::error_code code) {
  return action + " «" + path_to_utf8(path) + "»: " + failure_reason(code);
}

std::string brief_failure_reason(std::error_code code) {
  std::optional<std::string> cause = failure_cause(code);
  return cause ? std::move(*cause) : system_wording(code);
}

}  // namespace transcriber_core
