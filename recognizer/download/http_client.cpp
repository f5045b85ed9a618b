#include "download/http_client.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <mutex>

#include <curl/curl.h>

#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::download {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than this for this long counts as broken (and is resumed later).
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kLowSpeedSeconds = 60;
constexpr size_t kMaxErrorBody = 4096;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A URL as libcurl itself reads it, so that what is checked here is what it will connect to.
class ParsedUrl {
 public:
  ParsedUrl() : handle_(curl_url()) {}
  ~ParsedUrl() { curl_url_cleanup(handle_); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  // Sets the whole URL, or, once one is set, resolves a relative reference against it. Schemes
  // libcurl does not speak are parsed too, so that they are refused by name below.
  bool set(const std::string& url) {
    return handle_ != nullptr &&
           curl_url_set(handle_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }

  // The part in lower case where case does not matter (scheme, host); empty when absent.
  std::string part(CURLUPart which) const {
    char* value = nullptr;
    if (curl_url_get(handle_, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return which == CURLUPART_SCHEME || which == CURLUPART_HOST ? lower(std::move(text)) : text;
  }

 private:
  CURLU* handle_;
};

// libcurl writes IPv4 addresses in their plain dotted form ("127.1" becomes "127.0.0.1"), so a
// loopback address is recognised whichever way it was written; a host name that merely begins
// with "127." is not one.
bool is_loopback_host(const std::string& host) {
  const bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."));
}

bool is_loopback_http(const std::string& url) {
  ParsedUrl parsed;
  return parsed.set(url) && parsed.part(CURLUPART_SCHEME) == "http" &&
         is_loopback_host(parsed.part(CURLUPART_HOST));
}

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  HttpResponse response;
  size_t max_body = 0;
  bool body_too_large = false;
  // Downloads only.
  CURL* curl = nullptr;
  const std::filesystem::path* file = nullptr;
  uint64_t offset = 0;
  std::ofstream out;
  bool writing = false;
  bool decided = false;
  std::string write_failure;
  const AbortHook* abort_requested = nullptr;
  bool aborted = false;
  // A failure inside a callback, raised again once libcurl has returned.
  std::exception_ptr failure;
};

// libcurl's progress report; a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    exchange.aborted = (*exchange.abort_requested)();
  } catch (...) {
    exchange.aborted = true;
  }
  return exchange.aborted ? 1 : 0;
}

size_t header_line(Exchange& exchange, char* data, size_t size, size_t count) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    exchange.response.headers.clear();  // a new response after a redirect or a 100 Continue
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    size_t value = colon + 1;
    while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
    exchange.response.headers[lower(line.substr(0, colon))] = line.substr(value);
  }
  return size * count;
}

size_t body_bytes(Exchange& exchange, char* data, size_t size, size_t count) {
  const size_t bytes = size * count;
  exchange.response.body.append(data, bytes);
  if (exchange.response.body.size() > exchange.max_body) {
    exchange.body_too_large = true;
    return 0;
  }
  return bytes;
}

// Decides, at the first body bytes, whether they belong in the file and where.
bool start_file(Exchange& exchange) {
  exchange.decided = true;
  long status = 0;
  curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
  std::error_code ec;
  if (status == 206) {
    const auto& headers = exchange.response.headers;
    const auto range = headers.find("content-range");
    const std::string expected = "bytes " + std::to_string(exchange.offset) + "-";
    if (range == headers.end() || !range->second.starts_with(expected)) {
      exchange.write_failure = "сервер прислал не ту часть файла, что была запрошена";
      return false;
    }
    std::filesystem::resize_file(*exchange.file, exchange.offset, ec);
    if (ec) {
      exchange.write_failure = "не удалось записать «" +
                               transcriber_core::path_to_utf8(*exchange.file) +
                               "»: " + transcriber_core::brief_failure_reason(ec);
      return false;
    }
    exchange.out.open(*exchange.file, std::ios::binary | std::ios::app);
  } else if (status == 200) {
    exchange.out.open(*exchange.file, std::ios::binary | std::ios::trunc);
  } else {
    return true;  // an error page: kept in memory for the message
  }
  if (!exchange.out) {
    exchange.write_failure =
        "не удалось записать «" + transcriber_core::path_to_utf8(*exchange.file) + "»";
    return false;
  }
  exchange.writing = true;
  return true;
}

size_t file_body_bytes(Exchange& exchange, char* data, size_t size, size_t count) {
  const size_t bytes = size * count;
  if (!exchange.decided && !start_file(exchange)) return 0;
  if (!exchange.writing) {
    if (exchange.response.body.size() < kMaxErrorBody) exchange.response.body.append(data, bytes);
    return bytes;
  }
  exchange.out.write(data, static_cast<std::streamsize>(bytes));
  if (!exchange.out) {
    exchange.write_failure = "не удалось записать «" +
                             transcriber_core::path_to_utf8(*exchange.file) + "» (диск заполнен?)";
    return 0;
  }
  return bytes;
}

using Handler = size_t (*)(Exchange&, char*, size_t, size_t);

// The callbacks given to libcurl. libcurl is C code: no exception may unwind through it, so a
// failure of the handler is kept in the exchange, and the 0 returned makes libcurl abort the
// transfer; perform() raises it again once libcurl has returned.
template <Handler handler>
size_t callback(char* data, size_t size, size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    return handler(exchange, data, size, count);
  } catch (...) {
    exchange.failure = std::current_exception();
    return 0;
  }
}

}  // namespace

struct HttpClient::Handle {
  AbortHook abort_requested;
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

void check_url_allowed(const std::string& url) {
  ParsedUrl parsed;
  if (!parsed.set(url) || parsed.part(CURLUPART_HOST).empty())
    throw RecognizerError("«" + url + "» не является веб-адресом");
  if (parsed.part(CURLUPART_SCHEME) == "https" || is_loopback_http(url)) return;
  throw RecognizerError("используются только защищённые адреса (https), а не «" + url + "»");
}

std::string resolve_url(const std::string& base, const std::string& url) {
  ParsedUrl parsed;
  if (!parsed.set(base) || !parsed.set(url)) return url;
  return parsed.part(CURLUPART_URL);
}

HttpClient::HttpClient() : handle_(new Handle) {
  ensure_global_init();
  handle_->curl = curl_easy_init();
  if (handle_->curl == nullptr) {
    delete handle_;
    throw RecognizerError("не удалось запустить сетевую библиотеку");
  }
}

void HttpClient::set_abort_hook(AbortHook abort_requested) {
  handle_->abort_requested = std::move(abort_requested);
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(handle_->curl);
  delete handle_;
}

namespace {

void prepare(CURL* curl, char* error, const std::string& url, Exchange& exchange) {
  check_url_allowed(url);
  curl_easy_reset(curl);
  error[0] = '\0';
  const char* protocols = is_loopback_http(url) ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "zoltiv-transcriber/" ZT_VERSION);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, callback<header_line>);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  if (exchange.abort_requested != nullptr && *exchange.abort_requested) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  }
}

void perform(CURL* curl, const char* error, Exchange& exchange) {
  const CURLcode code = curl_easy_perform(curl);
  if (exchange.out.is_open()) exchange.out.close();
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (code != CURLE_OK) {
    if (exchange.aborted) throw RecognizerAborted();
    if (!exchange.write_failure.empty()) throw RecognizerError(exchange.write_failure);
    if (exchange.body_too_large) throw RecognizerError("ответ сервера неожиданно велик");
    const bool no_connection = code == CURLE_COULDNT_RESOLVE_HOST ||
                               code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
    throw TransferError(error[0] != '\0' ? std::string(error) : curl_easy_strerror(code),
                        no_connection);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.status);
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url, size_t max_body) {
  Exchange exchange;
  exchange.abort_requested = &handle_->abort_requested;
  exchange.max_body = max_body;
  prepare(handle_->curl, handle_->error, url, exchange);
  curl_easy_setopt(handle_->curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle_->curl, CURLOPT_WRITEFUNCTION, callback<body_bytes>);
  perform(handle_->curl, handle_->error, exchange);
  return std::move(exchange.response);
}

HttpResponse HttpClient::head(const std::string& url) {
  Exchange exchange;
  exchange.abort_requested = &handle_->abort_requested;
  prepare(handle_->curl, handle_->error, url, exchange);
  curl_easy_setopt(handle_->curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle_->curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle_->curl, CURLOPT_WRITEFUNCTION, callback<body_bytes>);
  perform(handle_->curl, handle_->error, exchange);
  return std::move(exchange.response);
}

long HttpClient::download(const std::string& url, const std::filesystem::path& file,
                          uint64_t offset) {
  Exchange exchange;
  exchange.abort_requested = &handle_->abort_requested;
  exchange.curl = handle_->curl;
  exchange.file = &file;
  exchange.offset = offset;
  prepare(handle_->curl, handle_->error, url, exchange);
  curl_easy_setopt(handle_->curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle_->curl, CURLOPT_WRITEFUNCTION, callback<file_body_bytes>);
  const std::string range = std::to_string(offset) + "-";
  if (offset > 0) curl_easy_setopt(handle_->curl, CURLOPT_RANGE, range.c_str());
  perform(handle_->curl, handle_->error, exchange);
  const long status = exchange.response.status;
  if (status == 200 && !exchange.decided) {
    // An empty file has no body to trigger the write.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
      throw RecognizerError("не удалось записать «" + transcriber_core::path_to_utf8(file) + "»");
  }
  return status;
}

}  // namespace recognizer::download
