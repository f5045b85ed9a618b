#pragma once
// The few HTTP exchanges a model fetch needs, over libcurl. Only HTTPS is spoken, except to the
// local machine (tests run a hub on 127.0.0.1). libcurl's own proxy handling (the standard
// proxy environment variables) stays in force.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "recognizer/recognizer.h"

namespace recognizer::download {

// A transfer that did not complete: no connection, a broken connection, a timeout.
class TransferError : public RecognizerError {
 public:
  // `no_connection`: the server was never reached (name not resolved, connection refused), as
  // opposed to a transfer that started and broke.
  TransferError(const std::string& message, bool no_connection)
      : RecognizerError(message), no_connection_(no_connection) {}
  bool no_connection() const noexcept { return no_connection_; }

 private:
  bool no_connection_;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the final response's only
  std::string body;
};

// RecognizerError unless `url` is https, or http to a loopback address.
void check_url_allowed(const std::string& url);

// `url` resolved against `base` when it is relative ("/x" or "x").
std::string resolve_url(const std::string& base, const std::string& url);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET following redirects; a body larger than `max_body` bytes fails.
  HttpResponse get(const std::string& url, size_t max_body);
  // HEAD without following redirects: the hub puts a file's metadata on the redirect itself.
  HttpResponse head(const std::string& url);
  // GET following redirects into `file`, asking for the bytes from `offset` on when it is not 0.
  // A 206 answer is appended at `offset`; a 200 answer replaces the file. Any other status is
  // returned with the file untouched; a broken transfer throws TransferError and leaves what
  // arrived in the file.
  long download(const std::string& url, const std::filesystem::path& file, uint64_t offset);

  // Asked about once a second and whenever data arrives, during every later exchange; once it
  // answers true the exchange stops with RecognizerAborted (a download leaves what arrived).
  void set_abort_hook(AbortHook abort_requested);

 private:
  struct Handle;
  Handle* handle_;
};

}  // namespace recognizer::download
