#pragma once
// Models fetched by size name from the model hub into a cache folder with the hub's own cache
// layout (models--<owner>--<name>/{refs,blobs,snapshots}), so a cache filled by other tools is
// found and reused, and a cache we fill is theirs too.

#include <filesystem>
#include <string>
#include <vector>

#include "recognizer/recognizer.h"

namespace recognizer::download {

// "owner/name" with both parts in the hub's characters (letters, digits, "-", "_", "."), neither
// starting or ending with "-" or ".", and no "--" or "..": a name that cannot leave the cache
// folder nor collide with another repository's folder there.
bool is_repository_id(const std::string& text);

// The repositories to try for a model, in order: for a size name ("small") the converted folder
// and then the checkpoint in the transformers layout; a name holding "/" is a repository id
// itself. RecognizerError, before anything is asked of the network, for a name that is no
// repository id, and, listing the known size names, for a size name that is not one of them.
std::vector<std::string> repositories_for(const std::string& model_name);

// The folder of the model (a snapshot inside options.download_root). A complete cached snapshot
// of any of the repositories is returned without network access; otherwise, unless
// options.local_files_only, the files the repository's layout needs are fetched from
// options.hub_base_url (the public hub when empty), each one verified before it is put in
// place; a repository the hub refuses (401, 403, 404) gives way to the next one. Nothing that
// was in the cache is removed by a failure. ModelHubUnreachable when the hub could not be
// reached; RecognizerError saying why the model could not be fetched otherwise.
std::filesystem::path ensure_model(const std::string& model_name, const ModelOptions& options);

// The voice activity network's weights for a run with `options`: options.vad_weights (the file
// beside the program) when it is the published file, else <download_root>/silero_vad_v6.onnx,
// fetched there first (from options.vad_weights_url, or the published address) unless
// options.local_files_only. RecognizerError saying why none could be had; RecognizerAborted
// when options.abort_requested stopped the fetch.
std::filesystem::path locate_vad_weights(const ModelOptions& options);

// Fetches a single file from `url` (https, or http to this machine) into `destination`, with the
// model files' safeguards: the bytes go to a temporary name beside it, a broken transfer is
// resumed, and the file takes its place only once its size and SHA-256 (lower-case hex) match.
// Creates the destination's folder. RecognizerError saying why the file could not be fetched;
// RecognizerAborted when `abort_requested` stopped it (what arrived stays for the next call).
void fetch_verified_file(const std::string& url, const std::filesystem::path& destination,
                         uint64_t size, const std::string& sha256, AbortHook abort_requested = {});

}  // namespace recognizer::download
