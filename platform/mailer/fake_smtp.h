// Test helpers: a certificate authority made on the fly and a small SMTP
// server on a loopback address that records what clients send.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

namespace vantri::mailer::testing {

// A test CA and one server certificate signed by it, for the given
// subject alternative names ("IP:127.0.0.1,DNS:localhost").
class TestPKI {
 public:
  explicit TestPKI(const std::string& server_names);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  bool ok() const { return ok_; }
  // PEM file of the CA certificate.
  const std::string& ca_file() const { return ca_file_; }
  // A server context with the certificate and key.
  SSL_CTX* server_ctx() const { return server_ctx_; }

 private:
  bool ok_ = false;
  std::string dir_;
  std::string ca_file_;
  SSL_CTX* server_ctx_ = nullptr;
};

struct FakeSMTPOptions {
  std::string bind = "127.0.0.1";
  bool implicit_tls = false;
  // The whole EHLO answer, CR LF ended.
  std::string ehlo = "250-fake.test\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n";
  std::string user = "mailer";
  std::string password = "s3cret";
  // Answer instead of the normal one: called with the connection number
  // (from 1) and the command line ("<greeting>" before the greeting,
  // "<end-of-data>" after the message); "" keeps the normal answer,
  // "<silent>" answers nothing and waits for the client to go.
  std::function<std::string(int conn, const std::string& line)> answer{};
};

// What one connection sent.
struct Session {
  std::vector<std::string> commands;  // command lines, in order
  std::vector<bool> over_tls;         // per command
  std::string credentials;            // decoded AUTH PLAIN response
  std::string data;                   // the message as sent, dot-stuffing kept
};

class FakeSMTP {
 public:
  FakeSMTP(const TestPKI& pki, FakeSMTPOptions options);
  ~FakeSMTP();
  FakeSMTP(const FakeSMTP&) = delete;
  FakeSMTP& operator=(const FakeSMTP&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::vector<Session> Sessions() const;

 private:
  void Accept();
  void Serve(int fd, int number);

  const TestPKI& pki_;
  FakeSMTPOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Session> sessions_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace vantri::mailer::testing
