// A TCP connection that can turn into TLS, with a deadline on every read
// and write. Internal to the mailer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"

namespace vantri::mailer::detail {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to "host:port" ("[::1]:465" for IPv6) before `deadline`; the
  // context's cancellation ends the attempt too.
  static Result<std::unique_ptr<Conn>> Dial(const ctx::Context& c, const std::string& address,
                                            Clock::time_point deadline);

  // Runs the TLS client handshake before `deadline`, verifying the server's
  // certificate for `server_name` against ca_file (a PEM file) or, when
  // empty, the system's trusted roots.
  Status StartTLS(const std::string& server_name, const std::string& ca_file, Clock::time_point deadline);
  bool IsTLS() const { return ssl_ != nullptr; }

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // One line without its CR LF (or LF).
  Result<std::string> ReadLine();
  Status Write(std::string_view data);

 private:
  explicit Conn(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT) or the
  // deadline passes.
  Status Wait(short events) const;
  Result<size_t> ReadSome(char* buf, size_t n);

  int fd_ = -1;
  std::string address_;
  SSL_CTX* tls_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string buffer_;
};

}  // namespace vantri::mailer::detail
