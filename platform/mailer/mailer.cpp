/*
 * Sends an HTML mail over SMTP, with one retry on a fresh connection. SendEmail checks the
 * addresses, then for each attempt builds the message and runs Attempt, which goes through
 * dialing, TLS, greeting, EHLO, login, envelope, data and QUIT in that order. The commands mostly
 * go through Cmd, which writes a line and has Expect compare the reply code, so a refusal comes
 * back as an error with the server's text. The address check matters to the later steps, as
 * addresses enter commands and headers unescaped.
 */
#include "platform/mailer/mailer.h"

#include <cctype>
#include <map>

#include "platform/crypto/base64.h"
#include "platform/mailer/conn.h"
#include "platform/text/text.h"

namespace vantri::mailer {

using namespace std::chrono_literals;
using detail::Clock;
using detail::Conn;

namespace {

// ---- SMTP replies and commands

struct Reply {
  int code = 0;
  std::string message;  // the lines' texts joined by "\n"
};

// A refusal as "550 5.1.1 no such user".
Error ReplyError(const Reply& r) {
  char code[8];
  std::snprintf(code, sizeof code, "%03d", r.code);
  return NewError(std::string(code) + " " + r.message);
}

// Joins a multi-line reply: a '-' after the code announces more lines, while a space or nothing
// ends it. "250-fake.test" and then "250 AUTH PLAIN" give code 250 and message "fake.test\nAUTH
// PLAIN".
Result<Reply> ReadReply(Conn& conn) {
  Reply reply;
  for (bool first = true;; first = false) {
    VT_TRY(std::string line, conn.ReadLine());
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      return Fail(NewError("short response: " + line));
    int code = std::stoi(line.substr(0, 3));
    if (!first && code != reply.code) return Fail(NewError("invalid multi-line response: " + line));
    reply.code = code;
    if (!first) reply.message += "\n";
    if (line.size() > 4) reply.message += line.substr(4);
    if (line.size() <= 3 || line[3] == ' ') return reply;
  }
}

// A reply whose code matches `expect`: three digits exactly, or two digits
// for the code's first two (25 accepts 250 and 251).
Result<Reply> Expect(Conn& conn, int expect) {
  VT_TRY(Reply r, ReadReply(conn));
  bool ok = expect < 100 ? r.code / 10 == expect : r.code == expect;
  if (!ok) return Fail(ReplyError(r));
  return r;
}

// Adds the line end itself. A CR LF inside line would reach the server as a second command, so
// callers must pass text without one.
Result<Reply> Cmd(Conn& conn, int expect, std::string_view line) {
  VT_CHECK(conn.Write(std::string(line) + "\r\n"));
  return Expect(conn, expect);
}

// The extensions of an EHLO reply, by upper-case keyword.
using Extensions = std::map<std::string, std::string>;

Result<Extensions> Ehlo(Conn& conn) {
  VT_TRY(Reply r, Cmd(conn, 250, "EHLO localhost"));
  Extensions ext;
  auto lines = text::Split(r.message, "\n");
  // Starts at 1 because the first line holds the server's greeting, not an extension. A line "AUTH
  // PLAIN" becomes ext["AUTH"] = "PLAIN", and "8BITMIME" gets an empty value.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto sp = lines[i].find(' ');
    ext[text::ToUpper(lines[i].substr(0, sp))] = sp == std::string::npos ? "" : lines[i].substr(sp + 1);
  }
  return ext;
}

// Falls back to HELO after any EHLO failure. The empty result then keeps the optional parameters
// off MAIL FROM.
Result<Extensions> Hello(Conn& conn) {
  auto ext = Ehlo(conn);
  if (ext) return ext;
  VT_CHECK(Cmd(conn, 250, "HELO localhost"));
  return Extensions{};
}

// Compares the configured text only, without resolving it.
bool IsLocalhost(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

Status AuthPlain(Conn& conn, const Config& cfg) {
  // Credentials never travel in the clear to another machine.
  if (!conn.IsTLS() && !IsLocalhost(cfg.Server)) return Fail(NewError("unencrypted connection"));
  // The PLAIN response is an authorization identity, left empty here, then the user name and
  // password, each after a NUL byte. push_back is used since a "\0" literal would append nothing.
  std::string initial;
  initial.push_back('\0');
  initial += cfg.Username;
  initial.push_back('\0');
  initial += cfg.Password;
  VT_CHECK(conn.Write("AUTH PLAIN " + crypto::EncodeBase64(initial) + "\r\n"));
  // Cmd does not fit here, because code 334, a request for more data, has to be told apart from
  // success and refusal.
  VT_TRY(Reply r, ReadReply(conn));
  if (r.code == 235) return {};
  Error err = r.code == 334 ? NewError("unexpected server challenge") : ReplyError(r);
  // Ends the exchange; its answer does not matter.
  if (conn.Write("*\r\n")) (void)ReadReply(conn);
  return Fail(err);
}

// Leading dots doubled, the end made a line end.
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  bool line_start = true;
  for (char ch : message) {
    if (line_start && ch == '.') out.push_back('.');
    out.push_back(ch);
    line_start = ch == '\n';
  }
  if (!line_start) out += "\r\n";
  return out;
}

// ---- message text

// CR LF and lone CR become LF, then every LF becomes CR LF.
std::string CRLFLines(std::string_view body) {
  std::string lf;
  lf.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      lf.push_back('\n');
      // Skips the LF of a CR LF pair so that it counts as one line end: "a\r\nb\rc" becomes
      // "a\nb\nc" here and "a\r\nb\r\nc" below.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      lf.push_back(body[i]);
    }
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char ch : lf) {
    if (ch == '\n') out.push_back('\r');
    out.push_back(ch);
  }
  return out;
}

// The bytes are taken as unsigned, so those of UTF-8 text, 0x80 and up, do not look like negative
// values below 0x20.
bool HasControlCharacter(std::string_view s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// The length of the character that starts at i, which must be inside s. A sequence cut off by the
// end of s or lacking its continuation bytes counts as 1, so the caller always moves on.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  return n;
}

}  // namespace

namespace detail {

// Puts an IPv6 address in the brackets that Conn::Dial expects: "::1" and 465 give "[::1]:465".
std::string ServerAddress(std::string_view server, std::int64_t port) {
  std::string host(server);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Port 465 means TLS from the first byte even when SSL is off, and Attempt then ignores the
// StartTLS setting.
bool ImplicitTLS(const Config& config) { return config.SSL || config.Port == 465; }

// Leaves printable ASCII and tabs alone and otherwise writes the whole text as "Q" encoded words:
// "é", bytes C3 A9, becomes "=?UTF-8?q?=C3=A9?=". CR and LF are encoded too, as =0D and =0A, so
// the text cannot start a new header line.
std::string EncodeHeaderText(std::string_view s) {
  bool plain = true;
  for (unsigned char ch : s)
    if ((ch < ' ' || ch > '~') && ch != '\t') plain = false;
  if (plain) return std::string(s);

  static constexpr std::string_view kOpen = "=?UTF-8?q?";
  static constexpr std::string_view kClose = "?=";
  // An encoded word may be 75 characters long; 10 for the opening and 2 for the close leave 63.
  constexpr size_t kMaxContent = 75 - kOpen.size() - kClose.size();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kOpen);
  size_t used = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    bool literal = b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
    size_t len = literal ? 1 : Utf8Length(s, i);
    size_t encoded = literal ? 1 : 3 * len;
    // Starts a new word before a character that would not fit, never inside one. A three-byte
    // character takes 9 characters, so it still fits at 54 used but not at 55. Readers drop the
    // space between adjacent encoded words.
    if (used + encoded > kMaxContent) {
      out += kClose;
      out += " ";
      out += kOpen;
      used = 0;
    }
    for (size_t k = 0; k < len; ++k) {
      unsigned char ch = static_cast<unsigned char>(s[i + k]);
      // A space counts as literal but is written "_", which is why a real underscore has to be
      // escaped.
      if (ch == ' ') {
        out.push_back('_');
      } else if (literal) {
        out.push_back(static_cast<char>(ch));
      } else {
        out.push_back('=');
        out.push_back(kHex[ch >> 4]);
        out.push_back(kHex[ch & 0xf]);
      }
    }
    used += encoded;
    i += len;
  }
  out += kClose;
  return out;
}

// Writes the addresses as given, so they must have passed SendEmail's check for control
// characters. The empty line after Content-Type separates the headers from the body.
std::string BuildMessage(const Config& config, const std::string& from, const std::vector<std::string>& to,
                         std::string_view subject, std::string_view html_body) {
  std::string msg = "From: ";
  if (config.FromName.empty())
    msg += from;
  else
    msg += EncodeHeaderText(config.FromName) + " <" + from + ">";
  msg += "\r\nTo: " + text::Join(to, ", ");
  std::string encoded_subject = EncodeHeaderText(subject);
  for (auto& ch : encoded_subject)
    if (ch == '\r' || ch == '\n') ch = ' ';
  msg += "\r\nSubject: " + encoded_subject;
  msg += "\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n";
  msg += CRLFLines(html_body);
  return msg;
}

}  // namespace detail

Mailer::Mailer(std::shared_ptr<const Config> config, std::optional<log::Logger> logger)
    : config_(std::move(config)), logger_(std::move(logger)) {}

// Returns null when mail is disabled or the server, user name or password is missing, so callers
// have to check the result. A port of 0 is replaced by 465 in the caller's object too. The Mailer
// keeps its own copy, which later changes to *config do not reach.
std::shared_ptr<Mailer> New(Config* config, std::optional<log::Logger> logger) {
  if (!config || !config->Enabled || config->Server.empty() || config->Username.empty() ||
      config->Password.empty())
    return nullptr;
  if (config->Port == 0) config->Port = 465;
  return std::make_shared<Mailer>(std::make_shared<const Config>(*config), std::move(logger));
}

Status Mailer::SendEmail(const ctx::Context& c, const std::vector<std::string>& to, std::string_view subject,
                         std::string_view html_body) const {
  return SendEmail(c, to, subject, html_body, subject);
}

// shown_subject replaces the subject in the retry warning only; the mail itself carries subject.
Status Mailer::SendEmail(const ctx::Context& c, const std::vector<std::string>& to, std::string_view subject,
                         std::string_view html_body, std::string_view shown_subject) const {
  if (!config_) return Fail(NewError("邮件服务未配置"));
  const Config& cfg = *config_;
  if (to.empty()) return Fail(NewError("邮件收件人为空"));
  const std::string& from = !cfg.From.empty() ? cfg.From : cfg.Username;
  if (from.empty()) return Fail(NewError("邮件发件人为空（需配置 from 或 username）"));
  // A line end in an address would let it add commands or header lines.
  if (HasControlCharacter(from)) return Fail(NewError("邮件地址包含控制字符: " + text::Quote(from)));
  for (const auto& addr : to)
    if (HasControlCharacter(addr)) return Fail(NewError("邮件地址包含控制字符: " + text::Quote(addr)));

  Error last;
  // Any kind of failure gets the one retry, without a pause. The first error goes to the log, and
  // the caller sees the second.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (c.Done()) return Fail(Wrap("发送邮件已取消: ", c.Err()));
    std::string message = detail::BuildMessage(cfg, from, to, subject, html_body);
    auto st = Attempt(c, to, from, message);
    if (st) return {};
    last = st.error();
    if (attempt == 1 && logger_)
      logger_->Warn("邮件发送失败，准备重试", {{"attempt", 1},
                                              {"to", text::FormatList(to)},
                                              {"subject", shown_subject},
                                              {"error", ErrorText(last)}});
  }
  return Fail(Wrap("发送邮件到 " + text::Join(to, ",") + " 失败（服务器 " + cfg.Server + "）: ", last));
}

Status Mailer::Attempt(const ctx::Context& c, const std::vector<std::string>& to, const std::string& from,
                       const std::string& message) const {
  const Config& cfg = *config_;
  const bool implicit_tls = detail::ImplicitTLS(cfg);
  const auto timeout = cfg.Timeout > 0ms ? cfg.Timeout : std::chrono::milliseconds(10s);
  auto step = [](std::string_view what, const Error& err) { return Fail(Wrap(what, err)); };

  // The dial ends at the timeout or the context's deadline, whichever comes first.
  auto dial_deadline = Clock::now() + timeout;
  if (auto d = c.Deadline(); d && *d < dial_deadline) dial_deadline = *d;
  auto dialed = Conn::Dial(c, detail::ServerAddress(cfg.Server, cfg.Port), dial_deadline);
  if (!dialed) return step("连接 SMTP 服务器失败: ", dialed.error());
  // dialed owns the connection, so any return from here on closes it.
  Conn& conn = **dialed;
  if (implicit_tls) {
    auto hs_deadline = c.Deadline().value_or(Clock::now() + timeout);
    if (auto st = conn.StartTLS(cfg.Server, cfg.CAFile, hs_deadline); !st)
      return step("连接 SMTP 服务器失败: ", st.error());
  }
  // One deadline covers the whole exchange from the greeting on; it is not renewed for each
  // command.
  conn.SetDeadline(Clock::now() + timeout);

  Extensions ext;
  {
    auto greeting = Expect(conn, 220);
    if (!greeting) return step("SMTP 握手失败: ", greeting.error());
    auto hello = Hello(conn);
    if (!hello) return step("SMTP 握手失败: ", hello.error());
    ext = std::move(*hello);
  }
  // The setting decides, not the server's extension list. If the server refuses STARTTLS, the
  // attempt fails instead of going on in the clear.
  if (cfg.StartTLS && !implicit_tls) {
    auto upgrade = [&]() -> Result<Extensions> {
      VT_CHECK(Cmd(conn, 220, "STARTTLS"));
      VT_CHECK(conn.StartTLS(cfg.Server, cfg.CAFile, Clock::now() + timeout));
      // The handshake left its own deadline on the connection, so the exchange gets a new one.
      conn.SetDeadline(Clock::now() + timeout);
      return Ehlo(conn);
    }();
    if (!upgrade) return step("STARTTLS 升级失败: ", upgrade.error());
    // The extensions announced before TLS are replaced by those from the EHLO sent over it.
    ext = std::move(*upgrade);
  }
  if (auto st = AuthPlain(conn, cfg); !st) return step("SMTP 认证失败: ", st.error());

  std::string mail = "MAIL FROM:<" + from + ">";
  // These parameters are added only if the server announced them, since others may refuse the
  // command.
  if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = Cmd(conn, 250, mail); !r) return step("MAIL FROM 失败: ", r.error());
  // A single refused recipient fails the attempt before any message data is sent, so no one gets
  // the mail.
  for (const auto& rcpt : to)
    if (auto r = Cmd(conn, 25, "RCPT TO:<" + rcpt + ">"); !r) return step("RCPT TO " + rcpt + " 失败: ", r.error());
  if (auto r = Cmd(conn, 354, "DATA"); !r) return step("DATA 阶段失败: ", r.error());
  if (auto st = conn.Write(DotStuff(message)); !st) return step("DATA 写入失败: ", st.error());
  if (auto r = Cmd(conn, 250, "."); !r) return step("DATA 结束失败: ", r.error());

  // The server has accepted the message by now. Returning an error here would make SendEmail send
  // it a second time, so a failed QUIT is only logged.
  if (auto r = Cmd(conn, 221, "QUIT"); !r && logger_)
    logger_->Warn("SMTP QUIT 失败", {{"error", ErrorText(r.error())}, {"to", text::FormatList(to)}});
  return {};
}

}  // namespace vantri::mailer
