#pragma once
// The model hub's cache layout inside a cache folder:
//   models--<owner>--<name>/refs/<revision>          the commit a revision name points at
//   models--<owner>--<name>/blobs/<etag>             file contents, named by their hub etag
//   models--<owner>--<name>/snapshots/<commit>/<f>   relative links to the blobs (copies where
//                                                    links cannot be made)

#include <filesystem>
#include <optional>
#include <string>

namespace recognizer::download {

std::filesystem::path repository_folder(const std::filesystem::path& cache_root,
                                        const std::string& repo_id);

// The snapshot that refs/<revision> names, if it holds a complete model folder
// (model/model_folder.h).
std::optional<std::filesystem::path> complete_snapshot(const std::filesystem::path& cache_root,
                                                       const std::string& repo_id,
                                                       const std::string& revision);

// Records `commit` as what `revision` points at, replacing the old record in one step.
void write_ref(const std::filesystem::path& repository, const std::string& revision,
               const std::string& commit);

// Makes `snapshot_file` show the content of `blob`: a relative link, or where the file system
// refuses links, the blob itself moved there (`blob_is_new`) or a copy of it.
void place_in_snapshot(const std::filesystem::path& blob,
                       const std::filesystem::path& snapshot_file, bool blob_is_new);

}  // namespace recognizer::download
