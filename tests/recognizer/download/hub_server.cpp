#include "hub_server.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "integrity/sha256.h"
#include "loopback_socket.h"

namespace zt::test {
namespace {

constexpr size_t kMaxRequestBytes = 16384;
constexpr int kPollMilliseconds = 50;

bool starts_with_ignoring_case(const std::string& text, const std::string& lower_prefix) {
  return text.size() >= lower_prefix.size() &&
         std::equal(lower_prefix.begin(), lower_prefix.end(), text.begin(), [](char p, char c) {
           return p == std::tolower(static_cast<unsigned char>(c));
         });
}

std::string status_line(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 206:
      return "HTTP/1.1 206 Partial Content\r\n";
    case 302:
      return "HTTP/1.1 302 Found\r\n";
    case 401:
      return "HTTP/1.1 401 Unauthorized\r\n";
    case 403:
      return "HTTP/1.1 403 Forbidden\r\n";
    case 416:
      return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    default:
      return "HTTP/1.1 404 Not Found\r\n";
  }
}

}  // namespace

std::string HubServer::sha256(const std::string& content) {
  recognizer::integrity::Sha256 sha;
  sha.update(content);
  return sha.hex_digest();
}

HubServer::HubServer(std::string repo_id, std::string commit, std::map<std::string, File> files)
    : primary_(repo_id) {
  repositories_[repo_id] = {std::move(commit), std::move(files)};
  listener_ = bind_loopback(true, port_);
  if (listener_ == kNoSocket) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { serve(); });
}

HubServer::~HubServer() {
  stopping_ = true;
  thread_.join();
  close_socket(listener_);
}

void HubServer::add_repository(const std::string& repo_id, std::string commit,
                               std::map<std::string, File> files) {
  std::lock_guard lock(mutex_);
  repositories_[repo_id] = {std::move(commit), std::move(files)};
}

void HubServer::refuse(const std::string& repo_id, int status) {
  std::lock_guard lock(mutex_);
  repositories_[repo_id].refused = status;
}

void HubServer::serve_large_in_place() {
  std::lock_guard lock(mutex_);
  in_place_ = true;
}

std::string HubServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HubServer::cut_transfers(const std::string& name, size_t bytes, int times) {
  std::lock_guard lock(mutex_);
  cuts_[name] = {bytes, times};
}

void HubServer::corrupt(const std::string& name) {
  std::lock_guard lock(mutex_);
  corrupted_[name] = true;
}

void HubServer::ignore_ranges() {
  std::lock_guard lock(mutex_);
  ignore_ranges_ = true;
}

void HubServer::add_header(const std::string& line) {
  std::lock_guard lock(mutex_);
  extra_headers_ += line + "\r\n";
}

std::vector<HubServer::Request> HubServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HubServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HubServer::serve() {
  while (!stopping_) {
    if (!readable_within(listener_, kPollMilliseconds)) continue;
    const SocketHandle client = ::accept(listener_, nullptr, nullptr);
    if (client == kNoSocket) continue;
    handle(client);
    close_socket(client);
  }
}

void HubServer::handle(SocketHandle client) {
  std::string data;
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < kMaxRequestBytes) {
    if (!readable_within(client, 2000) || !receive_some(client, data)) return;
  }
  Request request;
  std::istringstream lines(data);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> request.method >> request.path;
  while (std::getline(lines, line) && line != "\r") {
    if (line.size() > 6 && starts_with_ignoring_case(line, "range:")) {
      request.range = line.substr(6);
      while (!request.range.empty() && (request.range.front() == ' ')) request.range.erase(0, 1);
      while (!request.range.empty() && request.range.back() == '\r') request.range.pop_back();
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  size_t cut_at = std::string::npos;
  const std::string response = respond(request, cut_at);
  send_all(client, cut_at == std::string::npos ? response : response.substr(0, cut_at));
}

std::string HubServer::respond(const Request& request, size_t& cut_at) {
  const bool head = request.method == "HEAD";
  std::string extra_headers;
  {
    std::lock_guard lock(mutex_);
    extra_headers = extra_headers_;
  }
  const auto reply = [&](int status, const std::string& headers, const std::string& body) {
    std::string out = status_line(status) + headers + extra_headers +
                      "Content-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    return head ? out : out + body;
  };

  std::lock_guard repositories_lock(mutex_);
  const Repository* repository = nullptr;
  std::string repo_id;
  std::string name;
  const std::string content_prefix = "/content/";
  for (const auto& [id, candidate] : repositories_) {
    const std::string api = "/api/models/" + id + "/revision/main";
    const std::string resolve = "/" + id + "/resolve/";
    if (request.path == api || request.path.starts_with(resolve)) {
      repository = &candidate;
      repo_id = id;
    }
  }
  if (repository != nullptr && repository->refused != 0)
    return reply(repository->refused, "Content-Type: text/plain\r\n",
                 "Container policy allows only some Hugging Face models");

  if (repository != nullptr && request.path == "/api/models/" + repo_id + "/revision/main") {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& [file_name, file] : repository->files)
      siblings.push_back({{"rfilename", file_name}});
    return reply(
        200, "Content-Type: application/json\r\n",
        nlohmann::json{{"id", repo_id}, {"sha", repository->commit}, {"siblings", siblings}}
            .dump());
  }

  const std::string resolve =
      repository ? "/" + repo_id + "/resolve/" + repository->commit + "/" : std::string();
  if (repository != nullptr && request.path.starts_with(resolve)) {
    name = request.path.substr(resolve.size());
    const auto it = repository->files.find(name);
    if (it == repository->files.end()) return reply(404, "", "Entry not found");
    const std::string sha = sha256(it->second.content);
    const std::string commit_header = "X-Repo-Commit: " + repository->commit + "\r\n";
    const std::string content_path =
        content_prefix + (repo_id == primary_ ? "" : repo_id + "/") + name;
    if (it->second.large && !in_place_) {
      return reply(302,
                   commit_header + "Location: " + base_url() + content_path +
                       "\r\nETag: \"pointer-etag\"\r\nX-Linked-Etag: \"" + sha +
                       "\"\r\nX-Linked-Size: " + std::to_string(it->second.content.size()) + "\r\n",
                   "");
    }
    if (head)
      return reply(
          200, commit_header + "ETag: \"" + (it->second.large ? sha : sha.substr(0, 40)) + "\"\r\n",
          it->second.content);
  } else if (request.path.starts_with(content_prefix)) {
    name = request.path.substr(content_prefix.size());
    repository = &repositories_.at(primary_);
    for (const auto& [id, candidate] : repositories_) {
      if (id != primary_ && name.starts_with(id + "/")) {
        repository = &candidate;
        name = name.substr(id.size() + 1);
      }
    }
  } else {
    return reply(404, "", "Not found");
  }

  const auto& files = repository->files;
  const auto it = files.find(name);
  if (it == files.end()) return reply(404, "", "Not found");
  std::string body = it->second.content;
  if (corrupted_[name] && !body.empty()) body[body.size() / 2] ^= 0x5A;
  const bool ranges = !ignore_ranges_;
  size_t from = 0;
  int status = 200;
  std::string headers;
  if (ranges && request.range.starts_with("bytes=")) {
    from = std::stoull(request.range.substr(6));
    if (from >= body.size()) return reply(416, "", "");
    status = 206;
    headers = "Content-Range: bytes " + std::to_string(from) + "-" +
              std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
  }
  std::string out = reply(status, headers, body.substr(from));
  auto cut = cuts_.find(name);
  if (cut != cuts_.end() && cut->second.second > 0 && !head) {
    --cut->second.second;
    cut_at = out.size() - (body.size() - from) + cut->second.first;
  }
  return out;
}

}  // namespace zt::test
