#include "transcriber_core/system_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace transcriber_core {
namespace {

const std::string kNoAccess = "нет прав на доступ к этой папке или файлу";
const std::string kDiskFull = "на диске закончилось свободное место";
const std::string kMissing = "по этому пути нет нужной папки или файла";
const std::string kInUse = "файл занят другой программой";
const std::string kReadOnly = "диск защищён от записи";

struct ErrnoCase {
  int value;
  std::optional<std::string> cause;
};

std::vector<ErrnoCase> errno_cases() {
  std::vector<ErrnoCase> cases = {
      {EACCES, kNoAccess}, {EPERM, kNoAccess},     {ENOSPC, kDiskFull},    {ENOENT, kMissing},
      {ENOTDIR, kMissing}, {EBUSY, kInUse},        {ETXTBSY, kInUse},      {EROFS, kReadOnly},
      {EIO, std::nullopt}, {EEXIST, std::nullopt}, {EINVAL, std::nullopt},
  };
#ifdef EDQUOT
  cases.push_back({EDQUOT, kDiskFull});
#endif
  return cases;
}

TEST(FailureCause, NamesTheCommonErrnoCausesInBothCategories) {
  for (const ErrnoCase& item : errno_cases()) {
    SCOPED_TRACE(item.value);
    EXPECT_EQ(failure_cause(std::error_code(item.value, std::generic_category())), item.cause);
#ifndef _WIN32
    // Outside Windows the system's codes are errno values too.
    EXPECT_EQ(failure_cause(std::error_code(item.value, std::system_category())), item.cause);
#endif
  }
}

TEST(FailureCause, NamesTheCommonWindowsErrors) {
  struct WindowsCase {
    std::uint32_t code;  // Win32 error number
    std::optional<std::string> cause;
  };
  const WindowsCase cases[] = {
      {5, kNoAccess},      // ERROR_ACCESS_DENIED
      {112, kDiskFull},    // ERROR_DISK_FULL
      {39, kDiskFull},     // ERROR_HANDLE_DISK_FULL
      {2, kMissing},       // ERROR_FILE_NOT_FOUND
      {3, kMissing},       // ERROR_PATH_NOT_FOUND
      {32, kInUse},        // ERROR_SHARING_VIOLATION
      {33, kInUse},        // ERROR_LOCK_VIOLATION
      {19, kReadOnly},     // ERROR_WRITE_PROTECT
      {87, std::nullopt},  // ERROR_INVALID_PARAMETER
      {0, std::nullopt},
  };
  for (const WindowsCase& item : cases) {
    SCOPED_TRACE(item.code);
    EXPECT_EQ(windows_failure_cause(item.code), item.cause);
#ifdef _WIN32
    EXPECT_EQ(failure_cause(std::error_code(static_cast<int>(item.code), std::system_category())),
              item.cause);
#endif
  }
}

TEST(FailureCause, OtherCategoriesHaveNoCommonCause) {
  EXPECT_EQ(failure_cause(std::make_error_code(std::io_errc::stream)), std::nullopt);
}

TEST(FailureReason, PutsTheCauseFirstAndKeepsTheSystemsWordingAsDetail) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(failure_reason(denied),
            kNoAccess + ".\nСообщение системы: " + system_wording(denied) + ".");
  const std::error_code io = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(failure_reason(io), system_wording(io) + ".");
  EXPECT_FALSE(system_wording(io).empty());
  EXPECT_NE(system_wording(io).back(), '.');
}

}  // namespace
}  // namespace transcriber_core
