#pragma once
// TCP sockets on 127.0.0.1 for the download tests, over Winsock on Windows and BSD sockets
// elsewhere: just what a one-request-per-connection test server needs.

#include <algorithm>
#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zt::test {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Winsock must be started once per process before any socket call; elsewhere there is nothing to
// do.
inline void start_sockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

inline void close_socket(SocketHandle socket) {
#ifdef _WIN32
  ::closesocket(socket);
#else
  ::close(socket);
#endif
}

// True when `socket` has something to read (or a connection to accept) within `milliseconds`.
inline bool readable_within(SocketHandle socket, int milliseconds) {
#ifdef _WIN32
  WSAPOLLFD entry{socket, POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, milliseconds) > 0;
#else
  pollfd entry{socket, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) > 0;
#endif
}

// Sends all of `data` unless the peer goes away; never raises SIGPIPE.
inline void send_all(SocketHandle socket, const std::string& data) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  size_t sent = 0;
  while (sent < data.size()) {
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
    const auto n = ::send(socket, data.data() + sent, chunk, kFlags);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Appends what arrives to `data`; false when the peer closed or failed.
inline bool receive_some(SocketHandle socket, std::string& data) {
  char chunk[2048];
  const auto n = ::recv(socket, chunk, static_cast<int>(sizeof(chunk)), 0);
  if (n <= 0) return false;
  data.append(chunk, static_cast<size_t>(n));
  return true;
}

// A socket bound to a free port on 127.0.0.1 (listening when asked); kNoSocket on failure.
inline SocketHandle bind_loopback(bool listening, int& port) {
  start_sockets();
  SocketHandle socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      (listening && ::listen(socket, 16) != 0) ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(socket);
    return kNoSocket;
  }
  port = ntohs(address.sin_port);
  return socket;
}

// A port on 127.0.0.1 that was free a moment ago: nothing listens there.
inline int unused_loopback_port() {
  int port = 0;
  const SocketHandle socket = bind_loopback(false, port);
  if (socket != kNoSocket) close_socket(socket);
  return port;
}

}  // namespace zt::test
