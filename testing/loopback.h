// TCP sockets on 127.0.0.1 for tests that play a server, or stand between a
// client and one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vantri::testing {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A socket listening on a free port of 127.0.0.1; fd -1 when none could be
// had.
struct Listener {
  int fd = -1;
  int port = 0;
};

inline Listener ListenOnLoopback(int backlog = 8) {
  Listener l{::socket(AF_INET, SOCK_STREAM, 0), 0};
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l.fd >= 0) ::close(l.fd);
    return {};
  }
  l.port = ntohs(a.sin_port);
  return l;
}

// A connection to 127.0.0.1:port, or -1.
inline int ConnectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vantri::testing
