#pragma once
// Models fetched by size name from the model hub into a cache folder with the hub's own cache
// layout (models--<owner>--<name>/{refs,blobs,snapshots}), so a cache filled by other tools is
// found and reused, and a cache we fill is theirs too.

#include <filesystem>
#include <string>

#include "recognizer/recognizer.h"

namespace recognizer::download {

// "small" → "Systran/faster-whisper-small"; a name holding "/" is a repository id already.
// RecognizerError for a name that cannot be a repository.
std::string repository_for(const std::string& size_name);

// The folder of the model (a snapshot inside options.download_root). A complete cached snapshot
// is returned without any network access; otherwise, unless options.local_files_only, the model
// files are fetched from options.hub_base_url (the public hub when empty), each one verified
// before it is put in place. RecognizerError saying why the model could not be fetched.
std::filesystem::path ensure_model(const std::string& size_name, const ModelOptions& options);

}  // namespace recognizer::download
