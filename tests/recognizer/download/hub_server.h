#pragma once
// A tiny model hub on 127.0.0.1 for download tests: repository descriptions, file metadata on
// HEAD (large files redirect to a content path, as the public hub does, or are answered in place
// with their SHA-256 as ETag, as the hub that serves this project's machines does), contents with
// byte ranges, refused repositories, and faults on demand (a body cut short, a corrupted body).
// One request per connection.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"

namespace zt::test {

class HubServer {
 public:
  struct File {
    std::string content;
    bool large = false;  // served through a redirect with its SHA-256 as identity
  };
  struct Request {
    std::string method, path, range;
  };

  HubServer(std::string repo_id, std::string commit, std::map<std::string, File> files);
  // Another repository; its large files' content path is /content/<repo_id>/<name>.
  void add_repository(const std::string& repo_id, std::string commit,
                      std::map<std::string, File> files);
  // Every request about `repo_id` gets `status` with the hub's short text explaining it.
  void refuse(const std::string& repo_id, int status);
  // HEAD of a large file answers 200 with its size and its SHA-256 as ETag, no redirect.
  void serve_large_in_place();
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  std::string base_url() const;
  // The next `times` content transfers of `name` stop after `bytes` bytes of the body.
  void cut_transfers(const std::string& name, size_t bytes, int times);
  // Content transfers of `name` flip one byte while the metadata stays that of the true file.
  void corrupt(const std::string& name);
  // Content transfers answer every request with the whole file, as servers without ranges do.
  void ignore_ranges();
  // Every answer carries this header line (without its line end) as well.
  void add_header(const std::string& line);
  std::vector<Request> requests() const;
  void clear_requests();

  static std::string sha256(const std::string& content);

 private:
  void serve();
  void handle(SocketHandle client);
  std::string respond(const Request& request, size_t& cut_at);

  struct Repository {
    std::string commit;
    std::map<std::string, File> files;
    int refused = 0;
  };
  std::string primary_;
  std::map<std::string, Repository> repositories_;
  bool in_place_ = false;
  SocketHandle listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::pair<size_t, int>> cuts_;
  std::map<std::string, bool> corrupted_;
  bool ignore_ranges_ = false;
  std::string extra_headers_;
  std::thread thread_;
};

}  // namespace zt::test
