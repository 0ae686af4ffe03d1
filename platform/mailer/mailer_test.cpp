/*
 * Runs the mailer against an in-process SMTP server and compares the conversation, the stored
 * message, the error text and the log warnings word for word. A test sets the server's behaviour
 * through an answer callback, derives a Config from the server's port, sends through a Mailer
 * built on it, then reads back the recorded sessions. The session count shows whether a second
 * attempt was made. The certificates are made once for the suite, while the log sink is new for
 * each test. The pure helpers for addresses, header texts and message layout are tested first,
 * without a server.
 */
#include "platform/mailer/mailer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/confine/redact.h"
#include "platform/mailer/fake_smtp.h"
#include "testing/must.h"

namespace vantri::mailer {
namespace {

using namespace std::chrono_literals;
using testing::FakeSMTP;
using testing::FakeSMTPOptions;
using testing::Session;
using testing::TestPKI;

const std::string kFrom = "noreply@vantri.test";

class MailerTest : public ::testing::Test {
 protected:
  // The certificate names three addresses and no host name. VerifiesTheCertificateAndTheName
  // relies on that: adding localhost here would make its name mismatch disappear.
  static void SetUpTestSuite() { pki_ = new TestPKI("IP:127.0.0.1,IP:127.0.0.2,IP:::1"); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // ASSERT in SetUp keeps the test body from running when the certificates could not be made, so
  // no test goes on with an unusable CA file.
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }

  // A server that fails to start is a test failure here, so a test that may skip instead builds
  // FakeSMTP itself.
  std::unique_ptr<FakeSMTP> Server(FakeSMTPOptions options = {}) {
    auto s = std::make_unique<FakeSMTP>(*pki_, std::move(options));
    EXPECT_TRUE(s->ok());
    return s;
  }
  // Settings for the fake server: plain, credentials of the fake.
  Config For(const FakeSMTP& s, std::string server = "127.0.0.1") const {
    // SSL and StartTLS stay false, and the server's own port is used, so a test that wants TLS
    // must set one of them. The 5 s bound applies to one attempt, not to the whole call.
    return Config{.Enabled = true,
                  .Server = std::move(server),
                  .Port = s.port(),
                  .Username = "mailer",
                  .Password = "s3cret",
                  .From = kFrom,
                  .Timeout = 5s,
                  .CAFile = pki_->ca_file()};
  }
  // The Mailer logs into the fixture's sink, which is how Warnings sees what a send reported. The
  // config is moved into a shared const object, so later changes to the caller's variables do not
  // reach it.
  Mailer Make(Config cfg) { return Mailer(std::make_shared<const Config>(std::move(cfg)), log::Logger(sink)); }
  // Selects by the exact message text alone; the level is not compared.
  std::vector<log::Record> Warnings(std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : sink->Records())
      if (r.message == message) out.push_back(r);
    return out;
  }

  static TestPKI* pki_;
  // gtest builds a new fixture object per test, so the sink starts empty and a test can demand
  // exactly one warning.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  ctx::Context c = ctx::Background();
};
TestPKI* MailerTest::pki_ = nullptr;

std::string Attr(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return log::FormatValue(a.value);
  return "<none>";
}

TEST(MailerNew, NeedsServerCredentialsAndDefaultsThePort) {
  Config cfg{.Enabled = true, .Server = "smtp.example.com", .Port = 0, .Username = "u", .Password = "p"};
  auto m = New(&cfg);
  ASSERT_NE(m, nullptr);
  // New writes the default into the caller's Config, hence the pointer parameter and the check on
  // cfg instead of on the Mailer.
  EXPECT_EQ(cfg.Port, 465);

  EXPECT_EQ(New(nullptr), nullptr);
  for (auto change : std::vector<std::function<void(Config&)>>{
           [](Config& x) { x.Password.clear(); }, [](Config& x) { x.Username.clear(); },
           [](Config& x) { x.Server.clear(); }, [](Config& x) { x.Enabled = false; }}) {
    // A fresh copy per change leaves exactly one requirement unmet, so a null result can be put
    // down to that one.
    Config off = cfg;
    change(off);
    EXPECT_EQ(New(&off), nullptr);
  }
}

// Either the port 465 or the SSL flag is enough for implicit TLS, and each is tried with the other
// one off. STARTTLS on 587 must not count as implicit, since that connection begins in plain text.
TEST(MailerDetail, AddressAndImplicitTLS) {
  EXPECT_EQ(detail::ServerAddress("::1", 465), "[::1]:465");
  EXPECT_EQ(detail::ServerAddress("smtp.example.com", 587), "smtp.example.com:587");
  EXPECT_TRUE(detail::ImplicitTLS(Config{.Port = 465, .SSL = false}));
  EXPECT_TRUE(detail::ImplicitTLS(Config{.Port = 2525, .SSL = true}));
  EXPECT_FALSE(detail::ImplicitTLS(Config{.Port = 587, .StartTLS = true}));
}

TEST(MailerDetail, EncodesHeaderTextsAsQWords) {
  struct Case {
    std::string in, want;
  };
  // A tab alone needs no encoding. Once a text is encoded, a space becomes "_", so a literal "_"
  // must turn into =5F, and "=" and "?" are escaped because they delimit the encoding. CR and LF
  // become =0D=0A, which keeps a subject from starting a header line of its own.
  for (const auto& tc : std::vector<Case>{
           {"Daily report\tv2", "Daily report\tv2"},
           {"日报", "=?UTF-8?q?=E6=97=A5=E6=8A=A5?="},
           {"a_b=c?d 日", "=?UTF-8?q?a=5Fb=3Dc=3Fd_=E6=97=A5?="},
           {"x\r\nBcc: evil@x", "=?UTF-8?q?x=0D=0ABcc:_evil@x?="},
       }) {
    EXPECT_EQ(detail::EncodeHeaderText(tc.in), tc.want) << tc.in;
  }
  // Long texts: words of at most 75 characters, one space apart, never
  // splitting a character.
  std::string long_subject;
  // 30 times 4 characters of 3 bytes are 360 bytes. Each byte takes three characters as =XX, so
  // 1080 in all, far beyond one word: 75 less the 12 of framing leaves 63, or 7 whole characters.
  for (int i = 0; i < 30; ++i) long_subject += "运维告警";
  std::string encoded = detail::EncodeHeaderText(long_subject);
  std::string decoded;
  size_t words = 0;
  for (const auto& word : [&] {
         std::vector<std::string> out;
         // The <= lets the last word through: with no further space sp becomes encoded.size(), and
         // the next p lies one past it and ends the loop.
         for (size_t p = 0, sp; p <= encoded.size(); p = sp + 1) {
           sp = encoded.find(' ', p);
           if (sp == std::string::npos) sp = encoded.size();
           out.push_back(encoded.substr(p, sp - p));
         }
         return out;
       }()) {
    ++words;
    ASSERT_LE(word.size(), 75u);
    ASSERT_TRUE(word.starts_with("=?UTF-8?q?") && word.ends_with("?=")) << word;
    // The prefix "=?UTF-8?q?" has 10 characters and the suffix "?=" has 2, hence the offset 10 and
    // the 12 taken off.
    std::string body = word.substr(10, word.size() - 12);
    // Every character of this subject is 3 bytes in UTF-8, thus 9 encoded characters. A remainder
    // would mean that a word ends inside a character.
    ASSERT_EQ(body.size() % 9, 0u) << "a character was split: " << word;
    // Steps over groups of "=XX", skipping the "=" and reading two hex digits. This works only
    // because the subject has no ASCII, which would be left unescaped.
    for (size_t i = 0; i < body.size(); i += 3) decoded.push_back(static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16)));
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decoded, long_subject);
}

TEST(MailerDetail, BuildsHeaderAndNormalisesLineEnds) {
  Config cfg{.FromName = "运维 Bot"};
  // The body mixes a lone CR, a CRLF and a lone LF. Each must become exactly one CRLF, so the
  // existing pair must not be doubled, and no line end is added after l4.
  std::string msg = detail::BuildMessage(cfg, kFrom, {"a@x.test", "b@x.test"}, "Report", "l1\rl2\r\nl3\nl4");
  EXPECT_EQ(msg,
            "From: =?UTF-8?q?=E8=BF=90=E7=BB=B4_Bot?= <noreply@vantri.test>\r\n"
            "To: a@x.test, b@x.test\r\n"
            "Subject: Report\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "\r\n"
            "l1\r\nl2\r\nl3\r\nl4");
  // Without a display name the address stands bare, without the angle brackets.
  cfg.FromName.clear();
  EXPECT_TRUE(detail::BuildMessage(cfg, kFrom, {"a@x.test"}, "s", "").starts_with("From: noreply@vantri.test\r\n"));
}

// What a successful conversation leaves on the server, for each way of
// securing the connection.
TEST_F(MailerTest, DeliversOverImplicitTLSStartTLSAndLoopbackPlain) {
  struct Case {
    std::string name;
    bool implicit_tls, starttls, ehlo_refused;
    std::vector<std::string> commands;
  };
  // The two parameters are expected only after an accepted EHLO, where the server announces its
  // extensions. The HELO case therefore expects the bare MAIL FROM.
  const std::string mail = "MAIL FROM:<noreply@vantri.test> BODY=8BITMIME SMTPUTF8";
  // In the STARTTLS case EHLO comes twice, because what the server announced before the TLS
  // handshake no longer counts after it. AUTH follows the second one, so the credentials travel
  // encrypted.
  std::vector<Case> cases = {
      {"implicit TLS", true, false, false,
       {"EHLO localhost", "AUTH PLAIN AG1haWxlcgBzM2NyZXQ=", mail, "RCPT TO:<a@x.test>", "RCPT TO:<b@x.test>", "DATA",
        "QUIT"}},
      {"STARTTLS", false, true, false,
       {"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN AG1haWxlcgBzM2NyZXQ=", mail,
        "RCPT TO:<a@x.test>", "RCPT TO:<b@x.test>", "DATA", "QUIT"}},
      {"plain to loopback, HELO", false, false, true,
       {"EHLO localhost", "HELO localhost", "AUTH PLAIN AG1haWxlcgBzM2NyZXQ=", "MAIL FROM:<noreply@vantri.test>",
        "RCPT TO:<a@x.test>", "RCPT TO:<b@x.test>", "DATA", "QUIT"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSMTPOptions opt{.implicit_tls = tc.implicit_tls};
    // An empty answer leaves the server to its normal reply; only EHLO is refused, which makes the
    // client fall back to HELO.
    if (tc.ehlo_refused) opt.answer = [](int, const std::string& l) { return l.starts_with("EHLO") ? "502 no" : ""; };
    auto server = Server(opt);
    Config cfg = For(*server);
    cfg.SSL = tc.implicit_tls;
    cfg.StartTLS = tc.starttls;
    auto st = Make(cfg).SendEmail(c, {"a@x.test", "b@x.test"}, "周报", "<p>hi</p>\n.hidden\n");
    ASSERT_TRUE(st) << ErrorText(st.error());
    auto sessions = server->Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const Session& s = sessions[0];
    EXPECT_EQ(s.commands, tc.commands);
    // The explicit length 14 is needed because the text begins with a NUL and holds another: 1 + 6
    // + 1 + 6 bytes. Without it the string would be empty.
    EXPECT_EQ(s.credentials, std::string("\0mailer\0s3cret", 14));
    bool secured = tc.implicit_tls || tc.starttls;
    auto auth = std::find_if(s.commands.begin(), s.commands.end(), [](auto& l) { return l.starts_with("AUTH"); });
    // over_tls runs parallel to commands, so the index of the AUTH line tells whether that very
    // command came encrypted.
    EXPECT_EQ(s.over_tls[static_cast<size_t>(auth - s.commands.begin())], secured);
    // The data is compared as it crossed the wire: the line ".hidden" has its dot doubled, since a
    // line with a single dot would end the message.
    EXPECT_EQ(s.data,
              "From: noreply@vantri.test\r\nTo: a@x.test, b@x.test\r\nSubject: =?UTF-8?q?=E5=91=A8=E6=8A=A5?=\r\n"
              "MIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>hi</p>\r\n..hidden\r\n");
  }
}

TEST_F(MailerTest, DialsIPv6ServersInBrackets) {
  // Built directly and not through Server, whose check would fail the test on a host without IPv6
  // before the skip is reached.
  auto server = std::make_unique<FakeSMTP>(*pki_, FakeSMTPOptions{.bind = "::1", .implicit_tls = true});
  if (!server->ok()) GTEST_SKIP() << "no IPv6 loopback";
  Config cfg = For(*server, "::1");
  cfg.SSL = true;
  auto st = Make(cfg).SendEmail(c, {"a@x.test"}, "s", "b");
  ASSERT_TRUE(st) << ErrorText(st.error());
  EXPECT_EQ(server->Sessions().size(), 1u);
}

TEST_F(MailerTest, VerifiesTheCertificateAndTheName) {
  auto server = Server({.implicit_tls = true});
  struct Case {
    std::string name, server, ca_file;
  };
  // The first case has the right name but looks for the issuer among the system's roots, where the
  // test CA is not. The second has the right CA file but a name that the certificate does not
  // list.
  for (const auto& tc : std::vector<Case>{{"system roots", "127.0.0.1", ""},
                                          {"name not in certificate", "localhost", pki_->ca_file()}}) {
    SCOPED_TRACE(tc.name);
    Config cfg = For(*server, tc.server);
    cfg.SSL = true;
    cfg.CAFile = tc.ca_file;
    auto st = Make(cfg).SendEmail(c, {"a@x.test"}, "s", "b");
    ASSERT_FALSE(st);
    EXPECT_TRUE(ErrorText(st.error()).starts_with("发送邮件到 a@x.test 失败（服务器 " + tc.server +
                                                  "）: 连接 SMTP 服务器失败: tls: failed to verify certificate: "))
        << ErrorText(st.error());
  }
  // Verification ends the connection during the handshake, so not even EHLO may have arrived.
  for (const auto& s : server->Sessions()) EXPECT_TRUE(s.commands.empty());
}

TEST_F(MailerTest, NoCredentialsOverPlainConnectionsToOtherHosts) {
  auto server = Server({.bind = "127.0.0.2"});
  Config cfg = For(*server, "127.0.0.2");
  cfg.SSL = false;
  cfg.StartTLS = false;
  auto st = Make(cfg).SendEmail(c, {"a@x.test", "b@x.test"}, "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()), "发送邮件到 a@x.test,b@x.test 失败（服务器 127.0.0.2）: SMTP 认证失败: unencrypted connection");
  auto sessions = server->Sessions();
  // The refusal happens on the client after EHLO and is retried like other failures: two sessions,
  // neither with credentials, but one warning, since the second failure is returned instead.
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    EXPECT_EQ(s.commands, std::vector<std::string>{"EHLO localhost"});
    EXPECT_TRUE(s.credentials.empty());
  }
  auto warned = Warnings("邮件发送失败，准备重试");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Attr(warned[0], "attempt"), "1");
  EXPECT_EQ(Attr(warned[0], "to"), "\"[a@x.test b@x.test]\"");
}

TEST_F(MailerTest, RetriesOnceAfterAFailedAttempt) {
  // Connections count from 1, so only the first attempt is refused, and at its second recipient.
  auto server = Server({.answer = [](int conn, const std::string& l) {
    return conn == 1 && l == "RCPT TO:<b@x.test>" ? "550 5.1.1 no such user" : "";
  }});
  auto st = Make(For(*server)).SendEmail(c, {"a@x.test", "b@x.test"}, "s", "b");
  ASSERT_TRUE(st) << ErrorText(st.error());
  auto sessions = server->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].data, "");
  EXPECT_NE(sessions[1].data.find("To: a@x.test, b@x.test\r\n"), std::string::npos);
  auto warned = Warnings("邮件发送失败，准备重试");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Attr(warned[0], "attempt"), "1");
  EXPECT_EQ(Attr(warned[0], "error"), "\"RCPT TO b@x.test 失败: 550 5.1.1 no such user\"");
}

TEST_F(MailerTest, TheRetryLineMasksTheSecretsItsContextCarries) {
  auto server = Server({.answer = [](int conn, const std::string& l) {
    return conn == 1 && l == "RCPT TO:<b@x.test>" ? "550 5.1.1 no such user" : "";
  }});
  const std::string secret = "pw-7c1e-口令";
  // The secrets travel in the context; SendEmail gets no other hint about what to mask.
  auto held = confine::WithSecrets(c, {secret});
  auto st = Make(For(*server)).SendEmail(held, {"a@x.test", "b@x.test"}, "login " + secret, "b");
  ASSERT_TRUE(st) << ErrorText(st.error());
  // The message itself goes as written.
  ASSERT_EQ(server->Sessions().size(), 2u);
  EXPECT_NE(server->Sessions()[1].data.find("Subject:"), std::string::npos);
  auto warned = Warnings("邮件发送失败，准备重试");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Attr(warned[0], "subject"), "\"login ****\"");
  // Looks through the other text attributes as well, for an ASCII part of the secret that would
  // stay recognisable even if the rest were escaped.
  for (const auto& a : warned[0].attrs) {
    const auto* v = std::get_if<std::string>(&a.value);
    if (v) {
      EXPECT_EQ(v->find("7c1e"), std::string::npos) << a.key;
    }
  }
}

TEST_F(MailerTest, EachStepHasItsErrorText) {
  struct Case {
    std::string refused;  // command line prefix the server refuses
    std::string reply;
    std::string want;  // after the summary prefix
    bool starttls = false;
  };
  // "<greeting>" and "<end-of-data>" are the names under which the server asks the callback for
  // its greeting and for its reply to the finished message. The 334 case has the server ask for
  // more after AUTH PLAIN, which already carried everything.
  std::vector<Case> cases = {
      {"<greeting>", "554 5.3.2 not now", "SMTP 握手失败: 554 5.3.2 not now"},
      {"HELO", "500 5.5.1 no", "SMTP 握手失败: 500 5.5.1 no"},  // EHLO refused too, below
      {"STARTTLS", "454 4.7.0 TLS not available", "STARTTLS 升级失败: 454 4.7.0 TLS not available", true},
      {"AUTH", "535 5.7.8 bad credentials", "SMTP 认证失败: 535 5.7.8 bad credentials"},
      {"AUTH", "334 ", "SMTP 认证失败: unexpected server challenge"},
      {"MAIL", "550 5.7.1 sender refused", "MAIL FROM 失败: 550 5.7.1 sender refused"},
      {"RCPT TO:<a@x.test>", "550 5.1.1 no such user", "RCPT TO a@x.test 失败: 550 5.1.1 no such user"},
      {"DATA", "554 5.5.0 no data", "DATA 阶段失败: 554 5.5.0 no data"},
      {"<end-of-data>", "554 5.6.0 rejected", "DATA 结束失败: 554 5.6.0 rejected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.refused + " " + tc.reply);
    auto server = Server({.answer = [&](int, const std::string& l) {
      // HELO is sent only after a refused EHLO, so that case must refuse both to reach its error.
      if (tc.refused == "HELO" && l.starts_with("EHLO")) return std::string("502 5.5.2 no EHLO");
      return l.starts_with(tc.refused) ? tc.reply : std::string();
    }});
    Config cfg = For(*server);
    cfg.StartTLS = tc.starttls;
    auto st = Make(cfg).SendEmail(c, {"a@x.test"}, "s", "b");
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrorText(st.error()), "发送邮件到 a@x.test 失败（服务器 127.0.0.1）: " + tc.want);
    // Both attempts meet the same refusal; the text checked above is that of the whole call after
    // the second one.
    EXPECT_EQ(server->Sessions().size(), 2u);
  }
}

TEST_F(MailerTest, ConnectFailuresAndTimeouts) {
  // A port with nobody listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port, getsockname reads it back, and closing the socket
  // leaves nobody listening there, so a connect is refused at once.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  int closed_port = ntohs(addr.sin_port);
  Config cfg{.Enabled = true, .Server = "127.0.0.1", .Port = closed_port, .Username = "u", .Password = "p"};
  auto refused = Make(cfg).SendEmail(c, {"a@x.test"}, "s", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorText(refused.error()), "发送邮件到 a@x.test 失败（服务器 127.0.0.1）: 连接 SMTP 服务器失败: dial tcp 127.0.0.1:" +
                                            std::to_string(closed_port) + ": connect: Connection refused");

  // A server that never greets: each attempt ends at its timeout.
  auto silent = Server({.answer = [](int, const std::string&) { return std::string("<silent>"); }});
  Config slow = For(*silent);
  // With the 5 s from For, two attempts would wait about 10 s for a greeting that does not come.
  slow.Timeout = 200ms;
  auto timed_out = Make(slow).SendEmail(c, {"a@x.test"}, "s", "b");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(ErrorText(timed_out.error()), "发送邮件到 a@x.test 失败（服务器 127.0.0.1）: SMTP 握手失败: i/o timeout");
}

// The server has accepted the message before QUIT, so a retry would deliver it a second time. One
// session and one warning show that none was made.
TEST_F(MailerTest, FailedQuitIsNoFailure) {
  auto server = Server({.answer = [](int, const std::string& l) { return l == "QUIT" ? "500 5.5.1 no" : ""; }});
  ASSERT_TRUE(Make(For(*server)).SendEmail(c, {"a@x.test"}, "s", "b"));
  EXPECT_EQ(server->Sessions().size(), 1u);
  auto warned = Warnings("SMTP QUIT 失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Attr(warned[0], "error"), "\"500 5.5.1 no\"");
}

TEST_F(MailerTest, RefusalsBeforeAnyConnection) {
  auto server = Server();
  auto cancelled = c.WithCancel();
  cancelled.Cancel();
  // Both fields are cleared because an empty From falls back to Username.
  Config no_from = For(*server);
  no_from.From.clear();
  no_from.Username.clear();
  struct Case {
    std::string name;
    Config cfg;
    ctx::Context ctx;
    std::vector<std::string> to;
    std::string want;
  };
  // The raw strings expect the control characters in escaped form, a backslash and a letter, so
  // that a refused address cannot break the line of an error text.
  std::vector<Case> cases = {
      {"cancelled", For(*server), cancelled, {"a@x.test"}, "发送邮件已取消: context canceled"},
      {"no recipients", For(*server), c, {}, "邮件收件人为空"},
      {"no sender", no_from, c, {"a@x.test"}, "邮件发件人为空（需配置 from 或 username）"},
      {"CR LF in a recipient", For(*server), c, {"a@x.test", "b@x.test>\r\nRCPT TO:<evil@x.test"},
       R"(邮件地址包含控制字符: "b@x.test>\r\nRCPT TO:<evil@x.test")"},
      {"LF", For(*server), c, {"a@x.test\n"}, R"(邮件地址包含控制字符: "a@x.test\n")"},
      {"tab", For(*server), c, {"a\t@x.test"}, R"(邮件地址包含控制字符: "a\t@x.test")"},
      {"DEL", For(*server), c, {"a\x7f@x.test"}, R"(邮件地址包含控制字符: "a\x7f@x.test")"},
  };
  Config bad_from = For(*server);
  bad_from.From = "noreply@vantri.test\r\nBcc: evil@x.test";
  cases.push_back({"CR LF in the sender", bad_from, c, {"a@x.test"},
                   R"(邮件地址包含控制字符: "noreply@vantri.test\r\nBcc: evil@x.test")"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = Make(tc.cfg).SendEmail(tc.ctx, tc.to, "s", "b");
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrorText(st.error()), tc.want);
  }
  // One server serves all cases, so a single check at the end proves that none of them connected.
  EXPECT_TRUE(server->Sessions().empty());
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(Mailer(nullptr, std::nullopt).SendEmail(c, {"a@x.test"}, "s", "b"))), "邮件服务未配置");
}

}  // namespace
}  // namespace vantri::mailer
