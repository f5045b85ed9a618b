#pragma once
// Where the program keeps its per-user files and where it looks for a model shipped beside the
// executable. The rules are pure functions of the platform, the environment value, the home
// folder and the executable path, so every platform's rule can be checked on any host; the
// accessors below them do the real lookups. Nothing is cached: callers ask again each time.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {

enum class Platform { windows, macos, other };

inline constexpr std::string_view DATA_FOLDER_NAME = "ZOLTIV-Transcriber";
inline constexpr std::string_view PORTABLE_MODEL_FOLDER = "faster-whisper-small";
// The voice activity detector's weights, shipped beside the model folder.
inline constexpr std::string_view PORTABLE_VAD_WEIGHTS_FILE = "silero_vad_v6.onnx";

// The platform this program was built for.
Platform current_platform();

// Data folder: LOCALAPPDATA (when set and not empty) or else the home folder itself on Windows,
// home/Library/Application Support on macOS, home/.local/share elsewhere; then DATA_FOLDER_NAME.
std::filesystem::path data_dir_for(Platform platform,
                                   const std::optional<std::filesystem::path>& local_app_data,
                                   const std::filesystem::path& home);

// The portable model candidate for an executable whose symbolic links are already resolved: the
// base folder is the executable's own folder, or on macOS the folder three levels above it (the
// folder holding the application bundle); then models/faster-whisper-small.
std::filesystem::path portable_model_candidate(Platform platform,
                                               const std::filesystem::path& resolved_executable);

// The detector's weights candidate for the same executable: models/silero_vad_v6.onnx in the
// same base folder.
std::filesystem::path portable_vad_weights_candidate(
    Platform platform, const std::filesystem::path& resolved_executable);

// True when `folder` is a folder holding a model the engine can load, in either layout (the
// engine's own rule, recognizer/model/model_folder.h).
bool is_complete_model_dir(const std::filesystem::path& folder);

// Resolves the executable's symbolic links, then applies the candidate rule and the completeness
// check. Never throws: anything missing or unresolvable gives nothing.
std::optional<std::filesystem::path> find_portable_model_dir(
    Platform platform, const std::filesystem::path& executable);

// Real lookups. The environment value is read on Windows only (nothing elsewhere).
std::optional<std::filesystem::path> local_app_data_value();
// Throws std::runtime_error when the home folder cannot be determined.
std::filesystem::path home_dir();
// The running executable as the system reports it. Throws std::runtime_error on failure.
std::filesystem::path executable_path();

// The data folder, created with its missing parents on every call. Creation failures propagate
// as std::filesystem::filesystem_error (also when the path exists but is not a folder).
std::filesystem::path app_data_dir();
// A failure of the accessors above as the user reads it: which folder could not be created and
// why (transcriber_core::failure_reason); any other failure's own text.
std::string folder_failure_text(const std::exception& failure);
// data folder/models, created the same way.
std::filesystem::path model_cache_dir();
// data folder/dictionary.json; the data folder is created, the file is not touched.
std::filesystem::path _dictionary_path();
// data folder/last-error.log; the data folder is created, the file is not touched.
std::filesystem::path error_log_path();
// The complete portable model folder beside the running executable, or nothing.
std::optional<std::filesystem::path> portable_model_dir();
// Where the portable model folder would be beside the running executable (the folder itself may
// be missing); nothing when the executable cannot be found.
std::optional<std::filesystem::path> portable_model_place();
// Where the detector's weights would be beside the running executable (the file itself may be
// missing); nothing when the executable cannot be found.
std::optional<std::filesystem::path> portable_vad_weights();

}  // namespace app
