#include "download/hub_cache.h"

#include <fstream>

#include "model/model_folder.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::download {
namespace fs = std::filesystem;

fs::path repository_folder(const fs::path& cache_root, const std::string& repo_id) {
  std::string name = "models--";
  for (const char c : repo_id) {
    if (c == '/')
      name += "--";
    else
      name.push_back(c);
  }
  return cache_root / name;
}

std::optional<fs::path> complete_snapshot(const fs::path& cache_root, const std::string& repo_id,
                                          const std::string& revision) {
  const fs::path repository = repository_folder(cache_root, repo_id);
  std::ifstream ref(repository / "refs" / revision, std::ios::binary);
  if (!ref) return std::nullopt;
  std::string commit;
  std::getline(ref, commit);
  while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ')) commit.pop_back();
  if (commit.empty() || commit.find_first_of("/\\.") != std::string::npos) return std::nullopt;
  const fs::path snapshot = repository / "snapshots" / commit;
  if (!model::is_complete_model_folder(snapshot)) return std::nullopt;
  return snapshot;
}

void write_ref(const fs::path& repository, const std::string& revision, const std::string& commit) {
  const fs::path refs = repository / "refs";
  fs::create_directories(refs);
  const fs::path temporary = refs / (revision + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << commit;
    if (!out.flush())
      throw RecognizerError("не удалось записать «" + transcriber_core::path_to_utf8(temporary) +
                            "»");
  }
  fs::rename(temporary, refs / revision);
}

void place_in_snapshot(const fs::path& blob, const fs::path& snapshot_file, bool blob_is_new) {
  fs::create_directories(snapshot_file.parent_path());
  std::error_code ec;
  fs::remove(snapshot_file, ec);
  const fs::path target = fs::relative(blob, snapshot_file.parent_path(), ec);
  if (!ec) {
    fs::create_symlink(target, snapshot_file, ec);
    if (!ec) return;
  }
  if (blob_is_new)
    fs::rename(blob, snapshot_file);
  else
    fs::copy_file(blob, snapshot_file, fs::copy_options::overwrite_existing);
}

}  // namespace recognizer::download
