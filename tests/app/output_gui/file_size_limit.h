#pragma once
// Makes every write of this process to a regular file beyond `bytes` fail (with EFBIG), the way a
// full disk does, for as long as the object lives. Root ignores permission bits, so this is how
// the tests get a write to fail wherever they run. Windows has no such limit: tests that need it
// skip there (check `available`).

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace zt::test {

#ifndef _WIN32

class FileSizeLimit {
 public:
  static constexpr bool available = true;

  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

#else

class FileSizeLimit {
 public:
  static constexpr bool available = false;
  explicit FileSizeLimit(unsigned long long) {}
};

#endif

}  // namespace zt::test

// Use at the top of a test body that needs FileSizeLimit.
#define ZT_REQUIRE_FILE_SIZE_LIMIT() \
  if (!::zt::test::FileSizeLimit::available) GTEST_SKIP() << "no file size limit on this system"
