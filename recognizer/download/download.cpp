#include "download/download.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/http_client.h"
#include "download/hub_cache.h"
#include "integrity/sha256.h"
#include "model/model_folder.h"
#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"
#include "vad/silero_weights.h"

namespace recognizer::download {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPublicHub = "https://huggingface.co";
// The Whisper models by the size names users know them by: first the converted folder, then
// the checkpoint its makers published in the transformers layout (the same weights, in float32),
// for hubs that serve only the latter.
struct KnownModel {
  const char* name;
  const char* converted;
  const char* published;
};
constexpr KnownModel kKnownModels[] = {
    {"tiny", "Systran/faster-whisper-tiny", "openai/whisper-tiny"},
    {"tiny.en", "Systran/faster-whisper-tiny.en", "openai/whisper-tiny.en"},
    {"base", "Systran/faster-whisper-base", "openai/whisper-base"},
    {"base.en", "Systran/faster-whisper-base.en", "openai/whisper-base.en"},
    {"small", "Systran/faster-whisper-small", "openai/whisper-small"},
    {"small.en", "Systran/faster-whisper-small.en", "openai/whisper-small.en"},
    {"medium", "Systran/faster-whisper-medium", "openai/whisper-medium"},
    {"medium.en", "Systran/faster-whisper-medium.en", "openai/whisper-medium.en"},
    {"large-v1", "Systran/faster-whisper-large-v1", "openai/whisper-large"},
    {"large-v2", "Systran/faster-whisper-large-v2", "openai/whisper-large-v2"},
    {"large-v3", "Systran/faster-whisper-large-v3", "openai/whisper-large-v3"},
    {"large", "Systran/faster-whisper-large-v3", "openai/whisper-large-v3"},
    {"distil-small.en", "Systran/faster-distil-whisper-small.en", "distil-whisper/distil-small.en"},
    {"distil-medium.en", "Systran/faster-distil-whisper-medium.en",
     "distil-whisper/distil-medium.en"},
    {"distil-large-v2", "Systran/faster-distil-whisper-large-v2", "distil-whisper/distil-large-v2"},
    {"distil-large-v3", "Systran/faster-distil-whisper-large-v3", "distil-whisper/distil-large-v3"},
    {"large-v3-turbo", "mobiuslabs/faster-whisper-large-v3-turbo", "openai/whisper-large-v3-turbo"},
    {"turbo", "mobiuslabs/faster-whisper-large-v3-turbo", "openai/whisper-large-v3-turbo"},
};
constexpr const char* kRevision = "main";
constexpr size_t kMaxRepositoryInfo = 4 << 20;
constexpr const char* kSafetensorsIndex = "model.safetensors.index.json";
constexpr uint64_t kMaxIndexBytes = 16 << 20;
// Attempts at one file in a run: a transfer that breaks after bringing more bytes is resumed at
// once, up to this many attempts in all; what arrived stays in the partial file for the next run.
constexpr int kTransferAttempts = 5;
constexpr int kMaxRelativeRedirects = 5;

bool is_hub_name_part(std::string_view part) {
  return !part.empty() && part.size() <= 96 &&
         std::all_of(
             part.begin(), part.end(),
             [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; }) &&
         part.find("--") == std::string_view::npos && part.find("..") == std::string_view::npos &&
         part.front() != '-' && part.front() != '.' && part.back() != '-' && part.back() != '.';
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

// The hub does not serve the repository (401, 403, 404): another one may be tried.
class RepositoryRefused : public RecognizerError {
 public:
  using RecognizerError::RecognizerError;
};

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
  if (!sha256.empty() && integrity::sha256_of_file(partial) != sha256) {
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
  } catch (const ModelHubUnreachable&) {
    throw;
  } catch (const RepositoryRefused&) {
    throw;
  } catch (const RecognizerError& e) {
    std::string detail = e.what();
    if (detail.ends_with('.')) detail.pop_back();
    throw RecognizerError(failure + detail + ".", e.detail());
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

  // The commit `kRevision` points at and the names of the files in it.
  std::pair<std::string, std::vector<std::string>> list_files(const std::string& failure) {
    const std::string url = base_ + "/api/models/" + repo_id_ + "/revision/" + kRevision;
    HttpResponse response;
    try {
      response = http_.get(url, kMaxRepositoryInfo);
    } catch (const TransferError& e) {
      if (!e.no_connection()) throw;
      throw ModelHubUnreachable(failure + "нет связи с сервером моделей " + host() + ".", e.what());
    }
    if (response.status == 401 || response.status == 403 || response.status == 404)
      throw RepositoryRefused(status_problem(response.status, "репозиторий " + repo_id_));
    if (response.status != 200)
      throw RecognizerError(status_problem(response.status, "репозиторий " + repo_id_));
    std::string commit;
    std::vector<std::string> files;
    try {
      const auto info = nlohmann::json::parse(response.body);
      commit = info.at("sha").get<std::string>();
      for (const auto& sibling : info.at("siblings"))
        files.push_back(sibling.at("rfilename").get<std::string>());
    } catch (const nlohmann::json::exception&) {
      throw RecognizerError("непонятное описание репозитория " + repo_id_ + " от сервера");
    }
    if (!is_token(commit)) throw RecognizerError("сервер назвал недопустимую ревизию");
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

  // `name` of `commit`, verified, shown in `snapshot`; refused when the server announces more
  // than `max_size` bytes.
  void fetch_into(const std::string& commit, const std::string& name, const fs::path& snapshot,
                  std::optional<uint64_t> max_size = std::nullopt) {
    const RemoteFile file = describe(commit, name);
    if (max_size && (!file.size || *file.size > *max_size))
      throw RecognizerError("сервер сообщил недопустимый размер " + name);
    const bool fetched = fetch_blob(file);
    place_in_snapshot(repository_ / "blobs" / file.etag,
                      snapshot / transcriber_core::path_from_utf8(name), fetched);
  }

 private:
  std::string host() const {
    const size_t start = base_.find("://");
    return start == std::string::npos ? base_ : base_.substr(start + 3);
  }

  std::string base_;
  std::string repo_id_;
  fs::path repository_;
  HttpClient http_;
};

}  // namespace

bool is_repository_id(const std::string& text) {
  const size_t slash = text.find('/');
  return slash != std::string::npos && is_hub_name_part(std::string_view(text).substr(0, slash)) &&
         is_hub_name_part(std::string_view(text).substr(slash + 1));
}

std::vector<std::string> repositories_for(const std::string& model_name) {
  if (model_name.find('/') != std::string::npos) {
    if (!is_repository_id(model_name))
      throw RecognizerError("«" + model_name +
                            "» не является именем репозитория модели (нужно «владелец/название» "
                            "из латинских букв, цифр и знаков «-», «_», «.»).");
    return {model_name};
  }
  for (const auto& known : kKnownModels)
    if (model_name == known.name) return {known.converted, known.published};
  std::string names;
  for (const auto& known : kKnownModels)
    names += (names.empty() ? "" : ", ") + std::string(known.name);
  throw RecognizerError("Неизвестная модель «" + model_name + "». Известные модели: " + names +
                        "; также подходит имя репозитория «владелец/название».");
}

namespace {

// The files to fetch for the layout the repository holds (model/model_folder.h), a sharded
// checkpoint's shards as its index names them (the index is fetched here to read them). Every
// name is checked before it becomes a path in the snapshot.
std::vector<std::string> files_to_fetch(HubFetch& hub, const std::string& repo_id,
                                        const std::string& commit,
                                        const std::vector<std::string>& listed,
                                        const fs::path& snapshot) {
  const auto download = model::model_download(listed);
  if (!download)
    throw RecognizerError("в репозитории " + repo_id +
                          " нет модели Whisper (нужны model.bin или model.safetensors с "
                          "config.json и tokenizer.json)");
  const std::string source = "ответе сервера о репозитории " + repo_id;
  std::vector<std::string> files;
  for (const auto& name : download->files) {
    model::check_relative_file_name(name, source);
    if (name != kSafetensorsIndex) {
      files.push_back(name);
      continue;
    }
    hub.fetch_into(commit, name, snapshot, kMaxIndexBytes);
    for (const auto& shard : model::safetensors_shards(snapshot / kSafetensorsIndex))
      files.push_back(shard);
  }
  return files;
}

}  // namespace

fs::path ensure_model(const std::string& model_name, const ModelOptions& options) {
  const std::string failure = "Не удалось загрузить модель «" + model_name + "»: ";
  const std::vector<std::string> candidates = repositories_for(model_name);
  if (options.download_root.empty()) throw RecognizerError(failure + "не указана папка кэша.");
  for (const auto& repo_id : candidates)
    if (auto snapshot = complete_snapshot(options.download_root, repo_id, kRevision))
      return *snapshot;
  if (options.local_files_only)
    throw RecognizerError(failure + "её нет в папке кэша «" +
                          transcriber_core::path_to_utf8(options.download_root) +
                          "», а скачивание запрещено.");
  const std::string base = options.hub_base_url.empty() ? kPublicHub : options.hub_base_url;
  std::string refusals;
  for (const auto& repo_id : candidates) {
    try {
      return with_failure_prefix(failure, [&] {
        const fs::path repository = repository_folder(options.download_root, repo_id);
        HubFetch hub(base, repo_id, repository, options.abort_requested);
        const auto [commit, listed] = hub.list_files(failure);
        const fs::path snapshot = repository / "snapshots" / commit;
        for (const auto& name : files_to_fetch(hub, repo_id, commit, listed, snapshot))
          hub.fetch_into(commit, name, snapshot);
        if (!model::is_complete_model_folder(snapshot))
          throw RecognizerError("в репозитории " + repo_id + " не хватает файлов модели");
        write_ref(repository, kRevision, commit);
        return snapshot;
      });
    } catch (const RepositoryRefused& refused) {
      refusals += (refusals.empty() ? "" : "; ") + std::string(refused.what());
    }
  }
  throw RecognizerError(failure + refusals + ".");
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

fs::path locate_vad_weights(const ModelOptions& options) {
  std::vector<std::string> problems;
  // Only the published file is taken: one that is damaged or another version is passed over
  // (and in the cache, replaced).
  const auto usable = [&](const fs::path& file) {
    std::error_code ec;
    if (file.empty() || !fs::exists(file, ec)) return false;
    const std::string name = "«" + transcriber_core::path_to_utf8(file) + "»";
    if (fs::file_size(file, ec) != vad::kSileroFileBytes || ec) {
      problems.push_back("Файл весов детектора речи " + name + " не подходит: другой размер.");
      return false;
    }
    try {
      if (integrity::sha256_of_file(file) == vad::kSileroFileSha256) return true;
      problems.push_back("Файл весов детектора речи " + name +
                         " не подходит: его контрольная сумма SHA-256 не совпадает с "
                         "опубликованной.");
    } catch (const RecognizerError& e) {
      problems.push_back(e.what());
    }
    return false;
  };
  if (usable(options.vad_weights)) return options.vad_weights;
  const fs::path cached = options.download_root.empty()
                              ? fs::path()
                              : options.download_root / std::string(vad::kSileroFileName);
  if (usable(cached)) return cached;

  if (cached.empty()) {
    problems.push_back("Файл весов детектора речи не найден, а папка для его загрузки не указана.");
  } else if (options.local_files_only) {
    problems.push_back("Файл весов детектора речи " + std::string(vad::kSileroFileName) +
                       " не найден, а скачивание запрещено.");
  } else {
    try {
      const std::string url = options.vad_weights_url.empty() ? std::string(vad::kSileroFileUrl)
                                                              : options.vad_weights_url;
      fetch_verified_file(url, cached, vad::kSileroFileBytes, std::string(vad::kSileroFileSha256),
                          options.abort_requested);
      return cached;
    } catch (const RecognizerAborted&) {
      throw;
    } catch (const RecognizerError& e) {
      problems.push_back(e.what());
    }
  }
  std::string message;
  for (const auto& problem : problems) message += (message.empty() ? "" : " ") + problem;
  throw RecognizerError(message);
}

}  // namespace recognizer::download
