/*
 * Opens TCP connections on non-blocking sockets and moves bytes over them, plainly or through
 * OpenSSL, with poll doing the waiting. Dial makes the Conn, StartTLS may then turn it into TLS,
 * and ReadLine and Write pick the plain or the TLS path by whether ssl_ is set. OpenSSL never
 * touches the socket: it works on two memory BIOs, and DriveTLS carries the bytes between them and
 * the socket. Waits on an open connection end at deadline_, an absolute time that covers all later
 * calls until it is set again.
 */
#include "platform/mailer/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>

namespace vantri::mailer::detail {

namespace {

Error ErrEOF() {
  static const Error e = NewError("EOF");
  return e;
}

Error ErrIOTimeout() {
  static const Error e = NewError("i/o timeout");
  return e;
}

Error Errno(std::string_view what, int err) { return NewError(std::string(what) + ": " + std::strerror(err)); }

// The milliseconds left until `deadline`, at least 0 and rounded up.
int MillisUntil(Clock::time_point deadline) {
  // No deadline maps to -1, which poll takes as "wait without limit". Callers read 0 as "time is
  // up".
  if (deadline == Clock::time_point::max()) return -1;
  // Rounding up keeps 0 for a deadline that has passed: with 0.3 ms left the result is 1. The
  // upper clamp keeps the value inside an int, and callers loop, so a clamped wait is simply
  // repeated.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The OpenSSL error queue as one text (empty when nothing is queued).
std::string OpenSSLErrors() {
  std::string out;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Splits at the last colon, or after the brackets of an IPv6 literal, which are dropped:
// "[::1]:465" has its ']' at index 4, so the host is the 3 characters "::1" and the port starts at
// index 6.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (tls_ctx_) SSL_CTX_free(tls_ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Tries the resolved addresses in order and returns the first that connects, or the error of the
// last one tried. The new Conn has no deadline yet, so its reads and writes wait without limit
// until SetDeadline or StartTLS sets one.
Result<std::unique_ptr<Conn>> Conn::Dial(const ctx::Context& c, const std::string& address,
                                         Clock::time_point deadline) {
  const std::string prefix = "dial tcp " + address + ": ";
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Fail(NewError(prefix + "missing port in address"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Fail(NewError(prefix + "lookup " + host + ": " + ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  // Cancellation wakes the wait for the connection.
  int cancel_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancel_fd < 0) return Fail(Errno(prefix + "eventfd", errno));
  std::unique_ptr<int, void (*)(int*)> cancel_guard(&cancel_fd, [](int* fd) { ::close(*fd); });
  // Declared after cancel_guard and so destroyed before it. The callback's destructor waits for a
  // running callback, so the write cannot reach a descriptor that is already closed. If stop was
  // requested earlier, the callback runs right here and the first poll returns at once.
  std::stop_callback on_stop(c.StopToken(), [cancel_fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cancel_fd, &one, sizeof one);
  });

  Error last = NewError(prefix + "no address");
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Errno(prefix + "socket", errno);
      continue;
    }
    // The Conn owns fd from here on, so each continue and return below also closes the socket.
    std::unique_ptr<Conn> conn(new Conn(fd, address));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return conn;
    if (errno != EINPROGRESS) {
      last = Errno(prefix + "connect", errno);
      continue;
    }
    while (true) {
      if (c.Done()) return Fail(Wrap(prefix, c.Err()));
      int wait = MillisUntil(deadline);
      // The deadline is for the whole dial, not for one address: once it passes, the remaining
      // addresses are not tried.
      if (wait == 0) return Fail(Wrap(prefix, ErrIOTimeout()));
      pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errno(prefix + "poll", errno));
      if (fds[1].revents) continue;  // c.Done() answers on the next turn
      if (n == 0) continue;
      // A failed connect also makes the socket ready, so SO_ERROR has to tell success (0) from
      // failure.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return conn;
      last = Errno(prefix + "connect", err);
      break;
    }
  }
  return Fail(last);
}

Status Conn::Wait(short events) const {
  while (true) {
    int wait = MillisUntil(deadline_);
    if (wait == 0) return Fail(ErrIOTimeout());
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("poll", errno));
    if (n > 0) return {};
  }
}

namespace {

// Plain socket I/O under a Conn's deadline.
Result<size_t> RecvSome(int fd, char* buf, size_t n, const std::function<Status(short)>& wait) {
  while (true) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    // A recv of 0 bytes means the peer closed its side, which is reported as the error "EOF" and
    // never as an empty read.
    if (got == 0) return Fail(ErrEOF());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("read", errno));
    VT_CHECK(wait(POLLIN));
  }
}

Status SendAll(int fd, std::string_view data, const std::function<Status(short)>& wait) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("write", errno));
    VT_CHECK(wait(POLLOUT));
  }
  return {};
}

// Runs one TLS operation over memory BIOs, moving the bytes between them and
// the socket until it completes.
template <class Op>
Result<int> DriveTLS(SSL* ssl, int fd, const std::function<Status(short)>& wait, Op op) {
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so leftovers from earlier calls must
    // go before the operation runs.
    ERR_clear_error();
    int r = op();
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    BIO* out = SSL_get_wbio(ssl);
    char buf[16384];
    // Sends what the operation produced before looking at its outcome. The peer needs these bytes
    // before it can answer, and after a failure they may hold the alert that tells it why.
    while (BIO_ctrl_pending(out) > 0) {
      int n = BIO_read(out, buf, sizeof buf);
      if (n <= 0) break;
      VT_CHECK(SendAll(fd, std::string_view(buf, static_cast<size_t>(n)), wait));
    }
    switch (e) {
      case SSL_ERROR_NONE:
        return r;
      case SSL_ERROR_WANT_WRITE:
        continue;
      case SSL_ERROR_WANT_READ: {
        // The read BIO ran dry: fetch more from the socket, hand it over and run the same
        // operation again.
        VT_TRY(size_t n, RecvSome(fd, buf, sizeof buf, wait));
        BIO_write(SSL_get_rbio(ssl), buf, static_cast<int>(n));
        continue;
      }
      case SSL_ERROR_ZERO_RETURN:
        return Fail(ErrEOF());
      default: {
        std::string why = OpenSSLErrors();
        return Fail(why.empty() ? ErrEOF() : NewError("tls: " + why));
      }
    }
  }
}

}  // namespace

// Expects a Conn without TLS, since ssl_ and tls_ctx_ are filled without regard to old values.
// ssl_ stays set when the handshake fails, so IsTLS() is then true as well and the caller has to
// drop the Conn.
Status Conn::StartTLS(const std::string& server_name, const std::string& ca_file, Clock::time_point deadline) {
  deadline_ = deadline;
  // Nothing the server sent before the handshake may pass for protected data.
  buffer_.clear();
  ERR_clear_error();
  tls_ctx_ = SSL_CTX_new(TLS_client_method());
  if (!tls_ctx_) return Fail(NewError("tls: " + OpenSSLErrors()));
  SSL_CTX_set_min_proto_version(tls_ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER, nullptr);
  int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(tls_ctx_)
                               : SSL_CTX_load_verify_locations(tls_ctx_, ca_file.c_str(), nullptr);
  if (loaded != 1) return Fail(NewError("tls: loading trusted certificates: " + OpenSSLErrors()));

  ssl_ = SSL_new(tls_ctx_);
  if (!ssl_) return Fail(NewError("tls: " + OpenSSLErrors()));
  // Both BIOs now belong to ssl_ and are freed with it.
  SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl_);
  // Server name indication carries host names only, so an IP address is just set as the identity
  // the certificate must match.
  if (IsIPAddress(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
  }
  auto wait = [this](short events) { return Wait(events); };
  auto done = DriveTLS(ssl_, fd_, wait, [this] { return SSL_do_handshake(ssl_); });
  if (!done) {
    // A rejected certificate gets its own message, as the handshake error alone would say less
    // about the reason.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return Fail(NewError(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify)));
    return Fail(done.error());
  }
  return {};
}

Result<size_t> Conn::ReadSome(char* buf, size_t n) {
  auto wait = [this](short events) { return Wait(events); };
  if (!ssl_) return RecvSome(fd_, buf, n, wait);
  VT_TRY(int got, DriveTLS(ssl_, fd_, wait, [&] { return SSL_read(ssl_, buf, static_cast<int>(n)); }));
  return static_cast<size_t>(got);
}

// One read may bring several lines, and what follows the first stays in buffer_. If "250-a\r\n250
// b\r\n" arrives at once, the first call returns "250-a" and the second "250 b" without reading
// the socket.
Result<std::string> Conn::ReadLine() {
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    char buf[4096];
    VT_TRY(size_t n, ReadSome(buf, sizeof buf));
    buffer_.append(buf, n);
  }
}

Status Conn::Write(std::string_view data) {
  auto wait = [this](short events) { return Wait(events); };
  if (!ssl_) return SendAll(fd_, data, wait);
  while (!data.empty()) {
    // SSL_write takes an int length, so data goes out in pieces of at most 1 MiB: 2.5 MiB makes
    // three calls. The piece stays the same while DriveTLS repeats the call, as OpenSSL requires
    // of a retried write.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    VT_TRY(int n, DriveTLS(ssl_, fd_, wait, [&] { return SSL_write(ssl_, data.data(), chunk); }));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vantri::mailer::detail
