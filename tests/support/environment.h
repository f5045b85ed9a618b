#pragma once
// Reading and setting environment variables from tests, as UTF-8 on every system. On Windows the
// wide functions are used: the narrow ones see only the ANSI code page, and MSVC rejects getenv.

#include <optional>
#include <string>

#include "transcriber_core/utf8_path.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <cstdlib>
#endif

namespace zt::test {

#ifdef _WIN32
inline std::wstring wide_from_utf8(const std::string& utf8) {
  return transcriber_core::path_from_utf8(utf8).wstring();
}
#endif

inline std::optional<std::string> environment_variable(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = wide_from_utf8(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length < buffer.size()) {
      return transcriber_core::path_to_utf8(std::wstring(buffer.data(), length));
    }
    buffer.resize(length);  // `length` counts the terminator here
  }
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// Sets the variable, or removes it for std::nullopt (for this process and the programs it starts).
// An empty value stays an empty value, as a user's environment may hold it.
inline void set_environment_variable(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(wide_from_utf8(name).c_str(),
                          value ? wide_from_utf8(*value).c_str() : nullptr);
#else
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Gives a variable a value for one scope and puts the old one back afterwards.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(environment_variable(name_.c_str())) {
    set_environment_variable(name_.c_str(), value);
  }
  ~ScopedEnvironmentVariable() { set_environment_variable(name_.c_str(), old_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zt::test
