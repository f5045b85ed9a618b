#include "app/storage/storage_paths.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <limits.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <unistd.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "model/model_folder.h"
#include "transcriber_core/system_failure.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Creates `dir` with its missing parents; an existing folder is fine, anything else throws.
fs::path ensure_directory(const fs::path& dir) {
  fs::create_directories(dir);
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("cannot create directory", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
  return dir;
}

#ifdef _WIN32
std::optional<std::wstring> environment_value(const wchar_t* name) {
  std::vector<wchar_t> buffer(256);
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length);  // `length` includes the terminator here
  }
}
#else
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace

Platform current_platform() {
#ifdef _WIN32
  return Platform::windows;
#elif defined(__APPLE__)
  return Platform::macos;
#else
  return Platform::other;
#endif
}

fs::path data_dir_for(Platform platform, const std::optional<fs::path>& local_app_data,
                      const fs::path& home) {
  fs::path root;
  switch (platform) {
    case Platform::windows:
      root = local_app_data && !local_app_data->empty() ? *local_app_data : home;
      break;
    case Platform::macos:
      root = home / "Library" / "Application Support";
      break;
    case Platform::other:
      root = home / ".local" / "share";
      break;
  }
  return root / DATA_FOLDER_NAME;
}

namespace {

// The folder that holds the portable files' "models" folder.
fs::path portable_base(Platform platform, const fs::path& resolved_executable) {
  fs::path base = resolved_executable.parent_path();
  if (platform == Platform::macos) base = base.parent_path().parent_path().parent_path();
  return base;
}

std::optional<fs::path> resolved_executable() {
  std::error_code error;
  try {
    const fs::path resolved = fs::canonical(executable_path(), error);
    if (!error) return resolved;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

fs::path portable_model_candidate(Platform platform, const fs::path& resolved_executable) {
  return portable_base(platform, resolved_executable) / "models" / PORTABLE_MODEL_FOLDER;
}

fs::path portable_vad_weights_candidate(Platform platform, const fs::path& resolved_executable) {
  return portable_base(platform, resolved_executable) / "models" / PORTABLE_VAD_WEIGHTS_FILE;
}

bool is_complete_model_dir(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder, error) && recognizer::model::is_complete_model_folder(folder);
}

std::optional<fs::path> find_portable_model_dir(Platform platform, const fs::path& executable) {
  std::error_code error;
  const fs::path resolved = fs::canonical(executable, error);
  if (error) return std::nullopt;
  fs::path candidate = portable_model_candidate(platform, resolved);
  if (!is_complete_model_dir(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> local_app_data_value() {
#ifdef _WIN32
  const auto value = environment_value(L"LOCALAPPDATA");
  if (!value) return std::nullopt;
  return fs::path(*value);
#else
  return std::nullopt;
#endif
}

fs::path home_dir() {
#ifdef _WIN32
  if (auto profile = environment_value(L"USERPROFILE"); profile && !profile->empty()) {
    return fs::path(*profile);
  }
  const auto drive = environment_value(L"HOMEDRIVE");
  const auto path = environment_value(L"HOMEPATH");
  if (drive && path && !path->empty()) return fs::path(*drive + *path);
#else
  if (auto home = environment_value("HOME"); home && !home->empty()) return fs::path(*home);
  // No HOME (a service or a stripped environment): the account database knows.
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
#endif
  throw std::runtime_error("Не удалось определить домашнюю папку пользователя.");
}

fs::path executable_path() {
#ifdef _WIN32
  // Long paths do not fit MAX_PATH: grow the buffer until the name is no longer truncated.
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) break;
    if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768 * 2) break;
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
    char resolved[PATH_MAX];
    if (realpath(buffer.data(), resolved) != nullptr) return fs::path(resolved);
    return fs::path(buffer.data());
  }
#else
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (!error) return path;
#endif
  throw std::runtime_error("Не удалось определить путь к исполняемому файлу программы.");
}

fs::path app_data_dir() {
  const Platform platform = current_platform();
  const std::optional<fs::path> local_app_data = local_app_data_value();
  // A usable LOCALAPPDATA makes the home folder irrelevant, so its lookup must not fail the call.
  const bool needs_home =
      !(platform == Platform::windows && local_app_data && !local_app_data->empty());
  return ensure_directory(
      data_dir_for(platform, local_app_data, needs_home ? home_dir() : fs::path()));
}

std::string folder_failure_text(const std::exception& failure) {
  const auto* folder = dynamic_cast<const fs::filesystem_error*>(&failure);
  if (folder == nullptr) return failure.what();
  return transcriber_core::path_failure_text("Не удалось создать папку", folder->path1(),
                                             folder->code());
}

fs::path model_cache_dir() {
  return ensure_directory(app_data_dir() / "models");
}

fs::path _dictionary_path() {
  return app_data_dir() / "dictionary.json";
}

fs::path error_log_path() {
  return app_data_dir() / "last-error.log";
}

std::optional<fs::path> portable_model_dir() {
  fs::path executable;
  try {
    executable = executable_path();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return find_portable_model_dir(current_platform(), executable);
}

std::optional<fs::path> portable_model_place() {
  const auto executable = resolved_executable();
  if (!executable) return std::nullopt;
  return portable_model_candidate(current_platform(), *executable);
}

std::optional<fs::path> portable_vad_weights() {
  const auto executable = resolved_executable();
  if (!executable) return std::nullopt;
  return portable_vad_weights_candidate(current_platform(), *executable);
}

}  // namespace app
