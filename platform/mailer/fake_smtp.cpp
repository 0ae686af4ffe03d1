/*
 * Makes throwaway certificates and runs a scripted SMTP server for tests. TestPKI writes its CA
 * certificate to a temporary directory, for clients to trust, and keeps a server context for
 * FakeSMTP's handshakes. FakeSMTP runs one accepting thread and one thread per connection; each
 * connection thread talks through a LineIO and records what it reads in its own Session. The mutex
 * guards the sessions, the descriptors and the stop flag, and the destructor wakes and joins the
 * threads before it closes the sockets.
 */
#include "platform/mailer/fake_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/crypto/base64.h"

namespace vantri::mailer::testing {

namespace {

// Writes to a client that went away must not end the test program.
[[maybe_unused]] const bool kIgnoreSigpipe = [] {
  // Send passes MSG_NOSIGNAL for plain sockets, but OpenSSL does its own socket writes, which that
  // flag does not reach. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The context gives OpenSSL the certificates that values such as "hash" and "keyid" are computed
// from. So the subject's public key has to be set before "hash", and the issuer needs its key
// identifier before "keyid".
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by issuer (itself when null).
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san, long serial) {
  X509* cert = X509_new();
  // The version field counts from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  bool ok = AddExt(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    ok = ok && AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert, signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert, signer, NID_authority_key_identifier, "keyid") &&
         AddExt(cert, signer, NID_subject_alt_name, san.c_str());
  }
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // caller owns the returned certificate.
  if (!ok || X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// Line I/O over a socket or TLS.
struct LineIO {
  int fd;
  SSL* ssl = nullptr;
  std::string buf;

  bool ReadLine(std::string& line) {
    while (true) {
      // Wants a full CR LF, so a client that ends its lines with a bare LF gets no line here.
      if (auto nl = buf.find("\r\n"); nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  bool Send(std::string s) {
    if (!s.ends_with("\r\n")) s += "\r\n";
    // Without partial-write mode, SSL_write reports success only once the whole buffer is written,
    // so one call is enough.
    if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  bool StartTLS(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_accept(ssl) == 1;
  }
  ~LineIO() {
    if (ssl) SSL_free(ssl);
  }
};

}  // namespace

// ok_ stays false unless all steps succeed: a failed key or certificate leaves the later pointers
// null, and the code below skips what depends on them.
TestPKI::TestPKI(const std::string& server_names) {
  char tmpl[] = "/tmp/vantri-mailer-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = ca_key ? MakeCert(ca_key, "Vantri Test CA", nullptr, nullptr, "", 1) : nullptr;
  X509* cert = ca && server_key ? MakeCert(server_key, "vantri test server", ca, ca_key, server_names, 2) : nullptr;
  if (cert) {
    if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
      ok_ = PEM_write_X509(f, ca) == 1;
      std::fclose(f);
    }
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ok_ && server_ctx_ && SSL_CTX_use_certificate(server_ctx_, cert) == 1 &&
          SSL_CTX_use_PrivateKey(server_ctx_, server_key) == 1;
  }
  // The context holds its own references to the certificate and key, so the local ones can go.
  // These functions accept null.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
}

TestPKI::~TestPKI() {
  if (server_ctx_) SSL_CTX_free(server_ctx_);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Keeps a reference to pki, which must outlive the server. On failure listen_fd_ stays -1, ok() is
// false and no thread is started.
FakeSMTP::FakeSMTP(const TestPKI& pki, FakeSMTPOptions options) : pki_(pki), options_(std::move(options)) {
  bool v6 = options_.bind.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, options_.bind.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, options_.bind.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  // The zeroed address asks for port 0, so the system picks a free one; getsockname below finds
  // out which.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { Accept(); });
}

FakeSMTP::~FakeSMTP() {
  if (listen_fd_ < 0) return;
  {
    // Under the lock, a connection is either in conn_fds_ already and shut down here, or Accept
    // sees stopping_ and closes it. The shutdowns wake threads blocked in a receive.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, conn_threads_ and conn_fds_ no longer grow and can be walked
  // without the lock.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : conn_threads_) t.join();
  for (int fd : conn_fds_) ::close(fd);
}

std::vector<Session> FakeSMTP::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

void FakeSMTP::Accept() {
  for (int number = 1;; ++number) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // A client silent for 10 seconds makes ReadLine return false, so its thread ends.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The session must exist before the thread starts, since Serve finds it at index number - 1.
    sessions_.emplace_back();
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void FakeSMTP::Serve(int fd, int number) {
  LineIO io{fd, nullptr, {}};
  auto record = [&](auto&& change) {
    std::lock_guard lock(mu_);
    change(sessions_[static_cast<size_t>(number - 1)]);
  };
  // Sends the scripted or the normal answer; false when the connection is
  // to end. `sent` is what went out.
  std::string sent;
  auto answer = [&](const std::string& line, const std::string& normal) {
    std::string scripted = options_.answer ? options_.answer(number, line) : "";
    if (scripted == "<silent>") {
      std::string ignored;
      // Keeps reading and dropping lines until the client leaves or the receive timeout strikes.
      while (io.ReadLine(ignored)) {
      }
      return false;
    }
    sent = scripted.empty() ? normal : scripted;
    return io.Send(sent);
  };

  if (options_.implicit_tls && !io.StartTLS(pki_.server_ctx())) return;
  if (!answer("<greeting>", "220 fake.test ESMTP ready")) return;
  for (std::string line; io.ReadLine(line);) {
    // Recorded before the command is handled, so STARTTLS itself counts as sent in the clear and
    // the commands after the handshake as sent over TLS.
    record([&](Session& s) {
      s.commands.push_back(line);
      s.over_tls.push_back(io.ssl != nullptr);
    });
    std::string verb = line.substr(0, line.find(' '));
    for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (verb == "EHLO") {
      if (!answer(line, options_.ehlo)) return;
    } else if (verb == "HELO") {
      if (!answer(line, "250 fake.test")) return;
    } else if (verb == "STARTTLS") {
      if (!answer(line, "220 2.0.0 ready to start TLS")) return;
      // A scripted refusal leaves the connection plain, as the client will not start a handshake
      // then.
      if (sent.starts_with("220") && !io.StartTLS(pki_.server_ctx())) return;
    } else if (verb == "AUTH") {
      // "AUTH PLAIN " is 11 characters long; the base64 response follows it.
      std::string b64 = line.size() > 11 ? line.substr(11) : "";
      auto decoded = crypto::DecodeBase64(b64);
      std::string creds = decoded ? std::string(decoded->begin(), decoded->end()) : "<bad base64>";
      record([&](Session& s) { s.credentials = creds; });
      // The NUL bytes are added as one-character strings because a "\0" literal would convert to
      // an empty string.
      std::string want = std::string(1, '\0') + options_.user + std::string(1, '\0') + options_.password;
      if (!answer(line, creds == want ? "235 2.7.0 authenticated" : "535 5.7.8 bad credentials")) return;
    } else if (verb == "MAIL" || verb == "RCPT") {
      if (!answer(line, "250 2.1.0 ok")) return;
    } else if (verb == "DATA") {
      if (!answer(line, "354 end with <CRLF>.<CRLF>")) return;
      // After a scripted refusal the client sends no message, so the next line is a command again.
      if (!sent.starts_with("354")) continue;
      std::string data;
      for (std::string d; io.ReadLine(d) && d != ".";) data += d + "\r\n";
      record([&](Session& s) { s.data = data; });
      // This marker goes to the answer callback but not into the recorded commands.
      if (!answer("<end-of-data>", "250 2.0.0 queued")) return;
    } else if (verb == "QUIT") {
      answer(line, "221 2.0.0 bye");
      return;
    } else if (verb == "*") {
      if (!answer(line, "501 5.7.0 cancelled")) return;
    } else {
      if (!answer(line, "502 5.5.2 unknown command")) return;
    }
  }
}

}  // namespace vantri::mailer::testing
