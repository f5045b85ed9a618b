#pragma once
// Models fetched by size name from the model hub into a cache folder with the hub's own cache
// layout (models--<owner>--<name>/{refs,blobs,snapshots}), so a cache filled by other tools is
// found and reused, and a cache we fill is theirs too.

#include <filesystem>
#include <string>

#include "recognizer/recognizer.h"

namespace recognizer::download {

// "small" → "Systran/faster-whisper-small"; a name holding "/" is a repository id already.
// RecognizerError for a name that cannot be a repository, and, listing the known size names, for
// a size name that is not one of them.
std::string repository_for(const std::string& size_name);

// The folder of the model (a snapshot inside options.download_root). A complete cached snapshot
// is returned without any network access; otherwise, unless options.local_files_only, the model
// files are fetched from options.hub_base_url (the public hub when empty), each one verified
// before it is put in place. RecognizerError saying why the model could not be fetched.
std::filesystem::path ensure_model(const std::string& size_name, const ModelOptions& options);

// Fetches a single file from `url` (https, or http to this machine) into `destination`, with the
// model files' safeguards: the bytes go to a temporary name beside it, a broken transfer is
// resumed, and the file takes its place only once its size and SHA-256 (lower-case hex) match.
// Creates the destination's folder. RecognizerError saying why the file could not be fetched;
// RecognizerAborted when `abort_requested` stopped it (what arrived stays for the next call).
void fetch_verified_file(const std::string& url, const std::filesystem::path& destination,
                         uint64_t size, const std::string& sha256, AbortHook abort_requested = {});

}  // namespace recognizer::download
