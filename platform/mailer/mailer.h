// HTML e-mail over SMTP, and the HTML card for plain notification texts.
//
//   mailer::Config mc{.Enabled = cfg.Email.Enabled, .Server = cfg.Email.Server, ...};
//   auto m = mailer::New(&mc, log::Default());   // null: e-mail is off
//   if (m) VT_CHECK(m->SendEmail(c, {"ops@example.com"}, "日报", "<p>...</p>"));
//
// Each call sends one message (one text/html part in UTF-8) over a
// connection of its own, in at most two attempts: implicit TLS when SSL is
// set or the port is 465, else STARTTLS when asked for, else plain. The
// server's certificate is verified against the system's trusted roots (or
// CAFile) with the host name checked. Credentials go out (AUTH PLAIN) only
// over TLS or to localhost, 127.0.0.1 or ::1. The password is never logged
// nor put into an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::mailer {

struct Config {
  bool Enabled = false;
  std::string Server{};  // host name or address, without port
  std::int64_t Port = 0;
  std::string Username{};  // also the sender when From is empty
  std::string Password{};
  std::string From{};
  std::string FromName{};
  bool StartTLS = false;
  bool SSL = false;
  // Bound of one attempt; 0 or less means 10 seconds.
  std::chrono::milliseconds Timeout{0};
  // PEM file of the certificates to trust instead of the system's roots;
  // empty: the system's roots.
  std::string CAFile{};
};

// What sends e-mail; the notification channel takes one.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status SendEmail(const ctx::Context& c, const std::vector<std::string>& to, std::string_view subject,
                           std::string_view html_body) const = 0;
};

class Mailer final : public Sender {
 public:
  // `logger` takes the retry and QUIT warnings; none: no warnings.
  Mailer(std::shared_ptr<const Config> config, std::optional<log::Logger> logger);

  // Sends one message to all recipients. Addresses holding CR, LF or any
  // other control character are refused before a connection is opened.
  Status SendEmail(const ctx::Context& c, const std::vector<std::string>& to, std::string_view subject,
                   std::string_view html_body) const override;
  // The same; the warnings write the subject as `shown_subject` (one with
  // its secrets masked).
  Status SendEmail(const ctx::Context& c, const std::vector<std::string>& to, std::string_view subject,
                   std::string_view html_body, std::string_view shown_subject) const;

 private:
  Status Attempt(const ctx::Context& c, const std::vector<std::string>& to, const std::string& from,
                 const std::string& message) const;

  std::shared_ptr<const Config> config_;
  std::optional<log::Logger> logger_;
};

// A Mailer, or null when `config` is null, not enabled, or lacks the server,
// user name or password. A port of 0 becomes 465 in *config.
std::shared_ptr<Mailer> New(Config* config, std::optional<log::Logger> logger = std::nullopt);

// The body unchanged when it holds an HTML tag (a "<", an ASCII letter, then
// anything up to a ">"); else the escaped subject and body in the fixed
// HTML card with the metadata row and the local send time.
std::string WrapHTMLCard(std::string_view subject, std::string_view body,
                         const std::map<std::string, std::string>& meta = {});

// The text with & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string EscapeHTML(std::string_view s);

namespace detail {
// "host:port", with an IPv6 host in square brackets.
std::string ServerAddress(std::string_view server, std::int64_t port);
bool ImplicitTLS(const Config& config);
// RFC 2047 Q encoding in UTF-8 of a header text that needs it.
std::string EncodeHeaderText(std::string_view text);
// The message as sent (header and body), before dot-stuffing.
std::string BuildMessage(const Config& config, const std::string& from, const std::vector<std::string>& to,
                         std::string_view subject, std::string_view html_body);
}  // namespace detail

}  // namespace vantri::mailer
