#include "download/download.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/http_client.h"
#include "download/hub_cache.h"
#include "download/sha256.h"
#include "model/model_folder.h"
#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::download {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPublicHub = "https://huggingface.co";
// The converted Whisper models published on the hub, by the size names users know them by.
constexpr std::pair<const char*, const char*> kKnownModels[] = {
    {"tiny", "Systran/faster-whisper-tiny"},
    {"tiny.en", "Systran/faster-whisper-tiny.en"},
    {"base", "Systran/faster-whisper-base"},
    {"base.en", "Systran/faster-whisper-base.en"},
    {"small", "Systran/faster-whisper-small"},
    {"small.en", "Systran/faster-whisper-small.en"},
    {"medium", "Systran/faster-whisper-medium"},
    {"medium.en", "Systran/faster-whisper-medium.en"},
    {"large-v1", "Systran/faster-whisper-large-v1"},
    {"large-v2", "Systran/faster-whisper-large-v2"},
    {"large-v3", "Systran/faster-whisper-large-v3"},
    {"large", "Systran/faster-whisper-large-v3"},
    {"distil-small.en", "Systran/faster-distil-whisper-small.en"},
    {"distil-medium.en", "Systran/faster-distil-whisper-medium.en"},
    {"distil-large-v2", "Systran/faster-distil-whisper-large-v2"},
    {"distil-large-v3", "Systran/faster-distil-whisper-large-v3"},
    {"large-v3-turbo", "mobiuslabs/faster-whisper-large-v3-turbo"},
    {"turbo", "mobiuslabs/faster-whisper-large-v3-turbo"},
};
constexpr const char* kRevision = "main";
// The files of a converted model folder; the rest of a repository (README.md, .gitattributes)
// is not fetched.
constexpr const char* kAllowPatterns[] = {"config.json", "preprocessor_config.json", "model.bin",
                                          "tokenizer.json", "vocabulary.*"};
constexpr size_t kMaxRepositoryInfo = 4 << 20;
// Attempts at one file in a run: a transfer that breaks after bringing more bytes is resumed at
// once, up to this many attempts in all; what arrived stays in the partial file for the next run.
constexpr int kTransferAttempts = 5;
constexpr int kMaxRelativeRedirects = 5;

// Shell-style match: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_wanted(const std::string& name) {
  return std::any_of(std::begin(kAllowPatterns), std::end(kAllowPatterns),
                     [&](const char* pattern) { return glob_match(pattern, name); });
}

// Names that come from the server become file names: nothing that could leave the folder.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

bool is_token(const std::string& text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

bool is_sha256(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

bool is_relative(const std::string& location) {
  return !location.empty() && location.find("://") == std::string::npos;
}

std::string trim_etag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

std::string header(const HttpResponse& response, const char* name) {
  const auto it = response.headers.find(name);
  return it == response.headers.end() ? std::string() : it->second;
}

std::string status_problem(long status, const std::string& what) {
  if (status == 401 || status == 403)
    return what + " недоступен (HTTP " + std::to_string(status) + ")";
  if (status == 404) return what + " не найден на сервере (HTTP 404)";
  return "сервер ответил HTTP " + std::to_string(status) + " (" + what + ")";
}

struct RemoteFile {
  std::string name;
  std::string etag;
  std::optional<uint64_t> size;
  std::string content_url;
};

// Fetches `url` into `destination` by way of `destination`.incomplete: a broken transfer is
// resumed from what arrived (by this call, or by a later one), the whole is checked against the
// size and SHA-256 where they are known, and only then moved into place in one step. `name`
// names the file in messages.
void fetch_checked(HttpClient& http, const std::string& url, const fs::path& destination,
                   std::optional<uint64_t> size, const std::string& sha256,
                   const std::string& name) {
  fs::path partial = destination;
  partial += ".incomplete";
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    uint64_t offset = fs::is_regular_file(partial, ec) ? fs::file_size(partial, ec) : 0;
    if (ec || (size && offset > *size)) {
      fs::remove(partial, ec);
      offset = 0;
    }
    if (size && offset == *size && offset > 0) break;
    try {
      const long status = http.download(url, partial, offset);
      if (status == 416) {
        // What we hold does not fit the file the server has now: start over.
        fs::remove(partial, ec);
        if (attempt < kTransferAttempts) continue;
      }
      if (status != 200 && status != 206) throw RecognizerError(status_problem(status, name));
      break;
    } catch (const TransferError& e) {
      const uint64_t now = fs::is_regular_file(partial, ec) ? fs::file_size(partial, ec) : 0;
      if (attempt >= kTransferAttempts || now <= offset)
        throw RecognizerError("загрузка " + name + " прервалась (" + std::string(e.what()) + ")");
    }
  }
  const uint64_t fetched = fs::file_size(partial, ec);
  if (ec) throw RecognizerError("не удалось прочитать загруженный " + name);
  if (size && fetched != *size) {
    fs::remove(partial, ec);
    throw RecognizerError("размер загруженного " + name + " " + std::to_string(fetched) +
                          " байт вместо " + std::to_string(*size));
  }
  if (!sha256.empty() && sha256_of_file(partial) != sha256) {
    fs::remove(partial, ec);
    throw RecognizerError("загруженный " + name +
                          " повреждён (контрольная сумма SHA-256 не совпадает с ожидаемой)");
  }
  fs::rename(partial, destination);
}

// Runs `body`; its failures leave as one RecognizerError that starts with `failure`.
template <typename Body>
auto with_failure_prefix(const std::string& failure, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const fs::filesystem_error& e) {
    // what() carries the paths in the narrow code page, which garbles non-ASCII names on Windows.
    std::string detail = transcriber_core::brief_failure_reason(e.code());
    if (!e.path1().empty()) detail += " («" + transcriber_core::path_to_utf8(e.path1()) + "»)";
    throw RecognizerError(failure + detail + ".");
  } catch (const RecognizerAborted&) {
    throw;
  } catch (const RecognizerError& e) {
    std::string detail = e.what();
    if (detail.ends_with('.')) detail.pop_back();
    throw RecognizerError(failure + detail + ".");
  }
}

class HubFetch {
 public:
  HubFetch(std::string base_url, std::string repo_id, fs::path repository,
           AbortHook abort_requested)
      : base_(std::move(base_url)),
        repo_id_(std::move(repo_id)),
        repository_(std::move(repository)) {
    while (base_.ends_with("/")) base_.pop_back();
    check_url_allowed(base_);
    http_.set_abort_hook(std::move(abort_requested));
  }

  // The commit `kRevision` points at and the wanted files in it.
  std::pair<std::string, std::vector<std::string>> list_files() {
    const std::string url = base_ + "/api/models/" + repo_id_ + "/revision/" + kRevision;
    const HttpResponse response = http_.get(url, kMaxRepositoryInfo);
    if (response.status != 200)
      throw RecognizerError(status_problem(response.status, "репозиторий " + repo_id_));
    std::string commit;
    std::vector<std::string> files;
    try {
      const auto info = nlohmann::json::parse(response.body);
      commit = info.at("sha").get<std::string>();
      for (const auto& sibling : info.at("siblings")) {
        const auto name = sibling.at("rfilename").get<std::string>();
        if (is_wanted(name) && is_plain_name(name)) files.push_back(name);
      }
    } catch (const nlohmann::json::exception&) {
      throw RecognizerError("непонятное описание репозитория " + repo_id_ + " от сервера");
    }
    if (!is_token(commit)) throw RecognizerError("сервер назвал недопустимую ревизию");
    if (std::find(files.begin(), files.end(), "model.bin") == files.end())
      throw RecognizerError("в репозитории " + repo_id_ + " нет model.bin");
    return {commit, files};
  }

  RemoteFile describe(const std::string& commit, const std::string& name) {
    RemoteFile file;
    file.name = name;
    std::string url = base_ + "/" + repo_id_ + "/resolve/" + commit + "/" + name;
    HttpResponse response = http_.head(url);
    // Redirects within the hub are followed; the one to a content server carries the metadata.
    for (int hop = 0; hop < kMaxRelativeRedirects && response.status >= 300 &&
                      response.status < 400 && is_relative(header(response, "location"));
         ++hop) {
      url = resolve_url(url, header(response, "location"));
      response = http_.head(url);
    }
    if (response.status >= 300 && response.status < 400) {
      const std::string location = header(response, "location");
      if (location.empty())
        throw RecognizerError("сервер перенаправил запрос " + name + " в никуда");
      file.content_url = resolve_url(url, location);
    } else if (response.status == 200) {
      file.content_url = url;
    } else {
      throw RecognizerError(status_problem(response.status, name));
    }
    std::string etag = header(response, "x-linked-etag");
    if (etag.empty()) etag = header(response, "etag");
    file.etag = trim_etag(etag);
    if (!is_token(file.etag))
      throw RecognizerError("сервер не дал пригодного идентификатора (ETag) для " + name);
    std::string size = header(response, "x-linked-size");
    if (size.empty() && response.status == 200) size = header(response, "content-length");
    if (!size.empty()) {
      try {
        file.size = std::stoull(size);
      } catch (const std::exception&) {
        throw RecognizerError("сервер сообщил недопустимый размер " + name);
      }
    }
    return file;
  }

  // Puts the verified content of `file` at blobs/<etag>; true when it had to be fetched.
  bool fetch_blob(const RemoteFile& file) {
    const fs::path blobs = repository_ / "blobs";
    const fs::path blob = blobs / file.etag;
    std::error_code ec;
    if (fs::is_regular_file(blob, ec) && (!file.size || fs::file_size(blob, ec) == *file.size))
      return false;
    fs::create_directories(blobs);
    fetch_checked(http_, file.content_url, blob, file.size,
                  is_sha256(file.etag) ? file.etag : std::string(), file.name);
    return true;
  }

 private:
  std::string base_;
  std::string repo_id_;
  fs::path repository_;
  HttpClient http_;
};

}  // namespace

std::string repository_for(const std::string& size_name) {
  const bool valid =
      !size_name.empty() && size_name.size() <= 96 &&
      std::all_of(size_name.begin(), size_name.end(),
                  [](unsigned char c) {
                    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
                  }) &&
      size_name.find("..") == std::string::npos && !size_name.starts_with("/") &&
      !size_name.ends_with("/") && std::count(size_name.begin(), size_name.end(), '/') <= 1;
  if (!valid) throw RecognizerError("«" + size_name + "» не является именем модели.");
  if (size_name.find('/') != std::string::npos) return size_name;
  for (const auto& [name, repository] : kKnownModels)
    if (size_name == name) return repository;
  std::string known;
  for (const auto& [name, repository] : kKnownModels)
    known += (known.empty() ? "" : ", ") + std::string(name);
  throw RecognizerError("Неизвестная модель «" + size_name + "». Известные модели: " + known + ".");
}

fs::path ensure_model(const std::string& size_name, const ModelOptions& options) {
  const std::string failure = "Не удалось загрузить модель «" + size_name + "»: ";
  const std::string repo_id = repository_for(size_name);
  if (options.download_root.empty()) throw RecognizerError(failure + "не указана папка кэша.");
  if (auto snapshot = complete_snapshot(options.download_root, repo_id, kRevision))
    return *snapshot;
  if (options.local_files_only)
    throw RecognizerError(failure + "её нет в папке кэша «" +
                          transcriber_core::path_to_utf8(options.download_root) +
                          "», а скачивание запрещено.");
  const std::string base = options.hub_base_url.empty() ? kPublicHub : options.hub_base_url;
  return with_failure_prefix(failure, [&] {
    const fs::path repository = repository_folder(options.download_root, repo_id);
    HubFetch hub(base, repo_id, repository, options.abort_requested);
    const auto [commit, names] = hub.list_files();
    const fs::path snapshot = repository / "snapshots" / commit;
    for (const auto& name : names) {
      const RemoteFile file = hub.describe(commit, name);
      const bool fetched = hub.fetch_blob(file);
      place_in_snapshot(repository / "blobs" / file.etag, snapshot / name, fetched);
    }
    if (!model::is_complete_model_folder(snapshot))
      throw RecognizerError("в репозитории " + repo_id + " не хватает файлов модели");
    write_ref(repository, kRevision, commit);
    return snapshot;
  });
}

void fetch_verified_file(const std::string& url, const fs::path& destination, uint64_t size,
                         const std::string& sha256, AbortHook abort_requested) {
  const std::string name = transcriber_core::path_to_utf8(destination.filename());
  with_failure_prefix("Не удалось скачать " + name + ": ", [&] {
    check_url_allowed(url);
    fs::create_directories(destination.parent_path());
    HttpClient http;
    http.set_abort_hook(std::move(abort_requested));
    fetch_checked(http, url, destination, size, sha256, name);
    return 0;
  });
}

}  // namespace recognizer::download
