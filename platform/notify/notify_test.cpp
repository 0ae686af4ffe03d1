#include "platform/notify/notify.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"

namespace vantri::notify {
namespace {

// Owns copies of the texts, because the string views passed to Send need not outlive the call.
struct Call {
  std::string title, body;
  Metadata meta;
};

// Records every call, including the ones it answers with a failure. An empty fails_with makes it
// succeed.
class FakeChannel final : public Channel {
 public:
  FakeChannel(std::string name, std::string fails_with = "") : name_(std::move(name)), fails_with_(std::move(fails_with)) {}
  std::string Name() const override { return name_; }
  Status Send(const ctx::Context& c, std::string_view title, std::string_view body, const Metadata& meta) override {
    // Runs before mu_ is taken, so the hook may call back into the hub or into this channel
    // without locking itself out.
    if (during_send) during_send();
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(title), std::string(body), meta});
    (void)c;
    // The error is kept in cause so that a test can check with Is that the hub's wrapped error
    // still leads back to this very error and not just to the same text.
    if (!fails_with_.empty()) return Fail(cause = NewError(fails_with_));
    return {};
  }
  // Returns a copy made under the lock, so the caller can look through it while other sends are
  // recorded.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::function<void()> during_send;
  Error cause;

 private:
  std::string name_, fails_with_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class FakeSender final : public mailer::Sender {
 public:
  Status SendEmail(const ctx::Context&, const std::vector<std::string>& to, std::string_view subject,
                   std::string_view html_body) const override {
    std::lock_guard lock(mu_);
    sent.push_back({to, std::string(subject), std::string(html_body)});
    return {};
  }
  struct Mail {
    std::vector<std::string> to;
    std::string subject, body;
  };
  // SendEmail is const in the mailer interface, so the recording members have to be mutable. Tests
  // read sent without the lock, after the sends have returned.
  mutable std::mutex mu_;
  mutable std::vector<Mail> sent;
};

struct Logged {
  // Must stay declared before logger: members are initialised in declaration order, and the logger
  // is built from the sink.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
  size_t Count(std::string_view message) const {
    size_t n = 0;
    // Adds 1 for each record whose message matches exactly; the comparison's bool converts to 0 or
    // 1.
    for (const auto& r : sink->Records()) n += r.message == message;
    return n;
  }
};

TEST(Hub, RegistersByNameAndSkipsNamelessChannels) {
  Logged logs;
  auto hub = NewHub(logs.logger);
  EXPECT_EQ(hub->Channels(), std::vector<std::string>{});
  // Null and a nameless channel take the same path, hence two identical warnings and an unchanged,
  // empty list.
  hub->Register(nullptr);
  hub->Register(std::make_shared<FakeChannel>(""));
  EXPECT_EQ(logs.Count("通知渠道注册被跳过：渠道名为空或为 nil"), 2u);
  EXPECT_TRUE(hub->Channels().empty());

  auto first = std::make_shared<FakeChannel>("email");
  auto second = std::make_shared<FakeChannel>("email");
  hub->Register(std::make_shared<FakeChannel>("feishu"));
  hub->Register(first);
  hub->Register(second);
  EXPECT_EQ(hub->Channels(), (std::vector<std::string>{"email", "feishu"}));
  // Replacing a channel is logged like a first registration, so feishu and the two email channels
  // make three entries although only two names remain.
  EXPECT_EQ(logs.Count("通知渠道已注册"), 3u);
  ASSERT_TRUE(hub->Send(ctx::Background(), "email", "t", "b", {}));
  // Only the replacement may receive the message, which shows that the earlier channel was dropped
  // and not kept beside it.
  EXPECT_TRUE(first->Calls().empty());
  EXPECT_EQ(second->Calls().size(), 1u);
}

TEST(Hub, SendNamesUnknownChannelsAndWrapsFailures) {
  Logged logs;
  auto hub = NewHub(logs.logger);
  // With nothing registered the list of available names in the message is empty, but its brackets
  // stay.
  auto none = hub->Send(ctx::Background(), "sms", "t", "b", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrorText(none.error()), "通知渠道 \"sms\" 未注册（可用: ）");

  auto feishu = std::make_shared<FakeChannel>("feishu", "boom");
  hub->Register(feishu);
  hub->Register(std::make_shared<FakeChannel>("email"));
  auto unknown = hub->Send(ctx::Background(), "sms", "t", "b", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ErrorText(unknown.error()), "通知渠道 \"sms\" 未注册（可用: email, feishu）");
  // An unknown name is only returned as an error; the warning is reserved for a channel that was
  // found and failed.
  EXPECT_EQ(logs.Count("通知发送失败"), 0u);

  auto failed = hub->Send(ctx::Background(), "feishu", "Alert", "b", {{"k", "v"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ErrorText(failed.error()), "通知渠道 feishu 发送失败: boom");
  // The prefix is added by wrapping, so callers can still identify the original error through it.
  EXPECT_TRUE(Is(failed.error(), feishu->cause));
  EXPECT_EQ(feishu->Calls().at(0).meta, (Metadata{{"k", "v"}}));
  ASSERT_EQ(logs.Count("通知发送失败"), 1u);
  // The log entry carries the channel's own error, boom, without the prefix that the returned
  // error has. It is the last line because nothing is logged after the failed send.
  EXPECT_NE(logs.sink->Lines().back().find("channel=feishu title=Alert error=boom"), std::string::npos);
}

TEST(Hub, BroadcastCollectsFailuresAndSendsToAll) {
  Logged logs;
  auto hub = NewHub(logs.logger);
  // Broadcasting with no channels is a success with no failures.
  EXPECT_TRUE(hub->Broadcast(ctx::Background(), "t", "b", {}).empty());
  auto feishu = std::make_shared<FakeChannel>("feishu", "chat down");
  auto email = std::make_shared<FakeChannel>("email");
  hub->Register(feishu);
  hub->Register(email);
  auto failures = hub->Broadcast(ctx::Background(), "t", "b", {});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(ErrorText(failures[0]), "channel feishu: chat down");
  EXPECT_TRUE(Is(failures[0], feishu->cause));
  EXPECT_EQ(feishu->Calls().size(), 1u);
  EXPECT_EQ(email->Calls().size(), 1u);
  EXPECT_EQ(logs.Count("通知广播渠道失败"), 1u);
}

TEST(Hub, NoLockIsHeldWhileAChannelSends) {
  auto hub = NewHub(Logged().logger);
  auto slow = std::make_shared<FakeChannel>("slow");
  // The hook registers a channel and lists the names from inside a send, on the same thread. If
  // the hub still held its lock, that call could never be granted it. Capturing hub by reference
  // also avoids a cycle, since the hub owns slow and slow owns this function.
  slow->during_send = [&] {
    hub->Register(std::make_shared<FakeChannel>("late"));
    EXPECT_FALSE(hub->Channels().empty());
  };
  hub->Register(slow);
  ASSERT_TRUE(hub->Send(ctx::Background(), "slow", "t", "b", {}));
  // By now late is registered too, so the broadcast covers both. While slow sends, its hook
  // replaces late once more, which leaves the two names unchanged.
  EXPECT_TRUE(hub->Broadcast(ctx::Background(), "t", "b", {}).empty());
  EXPECT_EQ(hub->Channels(), (std::vector<std::string>{"late", "slow"}));
}

TEST(EmailChannel, RecipientsFromMetadataOrDefaults) {
  auto sender = std::make_shared<FakeSender>();
  auto with_defaults = NewEmailChannel(sender, {"ops@x.test"}, Logged().logger);
  auto without = NewEmailChannel(sender, {}, Logged().logger);
  EXPECT_EQ(with_defaults->Name(), "email");
  const std::string missing = "邮件渠道缺少收件人（未配置默认收件人且 meta['to'] 为空）";
  struct Case {
    std::shared_ptr<Channel> channel;
    Metadata meta;
    std::vector<std::string> to;  // empty: fails with `missing`
  };
  // The first value is trimmed and split into three pieces, the middle one blank, which leaves two
  // addresses; the cc entry has no effect. A blank value falls back to the defaults, whereas a
  // lone comma counts as given and fails although defaults exist.
  std::vector<Case> cases = {
      {with_defaults, {{"to", " a@x.test , , b@x.test "}, {"cc", "ignored@x.test"}}, {"a@x.test", "b@x.test"}},
      {with_defaults, {{"to", "  "}}, {"ops@x.test"}},
      {with_defaults, {}, {"ops@x.test"}},
      {with_defaults, {{"to", ","}}, {}},
      {without, {}, {}},
  };
  for (const auto& tc : cases) {
    // Both channels share one sender, so mails from earlier cases must go for the count of one
    // below to hold.
    sender->sent.clear();
    auto st = tc.channel->Send(ctx::Background(), "Subject <1>", "<p>body</p>", tc.meta);
    if (tc.to.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(ErrorText(st.error()), missing);
      EXPECT_TRUE(sender->sent.empty());
      continue;
    }
    ASSERT_TRUE(st) << ErrorText(st.error());
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].to, tc.to);
    EXPECT_EQ(sender->sent[0].subject, "Subject <1>");
    EXPECT_EQ(sender->sent[0].body, "<p>body</p>");
  }
  // A missing sender is reported before recipients are looked at, so the default recipient makes
  // no difference.
  auto off = NewEmailChannel(nullptr, {"ops@x.test"})->Send(ctx::Background(), "t", "b", {});
  ASSERT_FALSE(off);
  EXPECT_EQ(ErrorText(off.error()), "邮件渠道未配置（SMTP 未启用或凭证缺失，请先配置 mailer 再注册 notify 渠道）");
}

// The routes on a real server; the middleware takes the roles from a header.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& group = router.Group("", {[](http::Context& c) {
      // Without the header no roles are set at all, which stands for a caller without any role.
      // The value is split at commas, so user,admin gives two roles.
      if (auto roles = c.Header("X-Roles"); !roles.empty()) c.Set(std::string(ctx::kRoles), text::Split(roles, ","));
      c.Next();
    }});
    // /off: e-mail not configured and a working chat; /mixed: working
    // e-mail and a failing chat; /none: nothing registered.
    auto off = NewHub(Logged().logger);
    off->Register(NewEmailChannel(nullptr, {}, Logged().logger));
    off->Register(chat);
    RegisterRoutes(group.Group("/off"), off);
    auto mixed = NewHub(Logged().logger);
    mixed->Register(NewEmailChannel(sender, {"ops@x.test"}, Logged().logger));
    mixed->Register(std::make_shared<FakeChannel>("feishu", "chat down"));
    RegisterRoutes(group.Group("/mixed"), mixed);
    RegisterRoutes(group.Group("/none"), NewHub(Logged().logger));
    // Port 0 lets the operating system choose a free port, so parallel test runs do not collide.
    // Do asks the server for the actual number.
    server = std::make_unique<http::Server>(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    // The pointer is still null if SetUp ended before creating the server.
    if (server) (void)server->Stop();
  }

  // Sends one JSON request to the test server. Pass empty roles to leave the role header out;
  // leaving the argument out means an administrator.
  std::pair<int, std::string> Do(const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& roles = "admin") {
    http::Request req{.method = method, .url = "http://127.0.0.1:" + std::to_string(server->Port()) + path};
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    if (!roles.empty()) req.headers.push_back({"X-Roles", roles});
    auto res = client.Do(ctx::Background(), req);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has one. A failed request gives status 0, which no case expects.
    EXPECT_TRUE(res) << ErrorText(res.error());
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
  }

  http::Router router;
  std::unique_ptr<http::Server> server;
  http::Client client;
  std::shared_ptr<FakeChannel> chat = std::make_shared<FakeChannel>("feishu");
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
};

TEST_F(RoutesTest, ListAndSendAnswers) {
  struct Case {
    std::string method, path, body, roles;
    int status;
    std::string answer;
  };
  const std::string bad = "请求体必须为 JSON 对象: ";
  // The cases share the fakes, and the counts after the loop depend on which of them deliver.
  // Listing works without roles, while sending needs admin among them. Leaving out channel sends
  // to all: with no channels that succeeds with an empty list, and with one failing channel the
  // answer is 500 with the failures listed.
  std::vector<Case> cases = {
      {"GET", "/off/notify/channels", "", "", 200, R"({"code":0,"data":{"channels":["email","feishu"]}})"},
      {"GET", "/none/notify/channels", "", "", 200, R"({"code":0,"data":{"channels":[]}})"},
      {"POST", "/off/notify/send", R"({"title":"t"})", "", 403, R"({"code":"AUTHZ_ERROR","error":"Authorization failed"})"},
      {"POST", "/off/notify/send", R"({"title":"t"})", "user,viewer", 403,
       R"({"code":"AUTHZ_ERROR","error":"Authorization failed"})"},
      {"POST", "/off/notify/send", "", "admin", 400, R"({"code":"INVALID_REQUEST","error":")" + bad + R"(empty body"})"},
      {"POST", "/off/notify/send", "[1]", "admin", 400,
       R"({"code":"INVALID_REQUEST","error":")" + bad + R"(the body is not a JSON object"})"},
      {"POST", "/off/notify/send", R"({"title":"t","meta":{"to":1}})", "admin", 400,
       R"({"code":"INVALID_REQUEST","error":")" + bad + R"(field \"meta\" must be an object of texts: \"to\""})"},
      {"POST", "/off/notify/send", R"({"title":"  ","body":"\n"})", "admin", 400,
       R"({"code":"INVALID_REQUEST","error":"title/body 至少提供一个"})"},
      {"POST", "/off/notify/send", R"({"channel":"email","title":"t"})", "user,admin", 500,
       R"({"code":"INTERNAL_SERVER_ERROR","error":"通知渠道 email 发送失败: 邮件渠道未配置（SMTP 未启用或凭证缺失，请先配置 mailer 再注册 notify 渠道）"})"},
      {"POST", "/off/notify/send", R"({"channel":"sms","title":"t"})", "admin", 500,
       R"({"code":"INTERNAL_SERVER_ERROR","error":"通知渠道 \"sms\" 未注册（可用: email, feishu）"})"},
      {"POST", "/off/notify/send", R"({"channel":"feishu","body":"b","meta":{"k":"v"},"extra":1})", "admin", 200,
       R"({"code":0,"data":{"sent":["feishu"]}})"},
      {"POST", "/mixed/notify/send", R"({"title":"t","body":"b"})", "admin", 500,
       R"({"code":"NOTIFY_SEND_PARTIAL","error":"部分渠道发送失败","data":{"failures":["channel feishu: chat down"]}})"},
      {"POST", "/none/notify/send", R"({"title":"t"})", "admin", 200, R"({"code":0,"data":{"sent":[]}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body + " roles=" + tc.roles);
    auto [status, body] = Do(tc.method, tc.path, tc.body, tc.roles);
    EXPECT_EQ(status, tc.status);
    // The expected text is parsed and written again so that both sides have the same JSON
    // formatting and can be compared as strings.
    auto want = json::Parse(tc.answer);
    ASSERT_TRUE(want) << tc.answer;
    EXPECT_EQ(body, json::Write(*want));
  }
  // Only the case naming feishu under /off gets this far; the others there are refused, or name
  // email or an unknown channel. The failing chat under /mixed is a separate object.
  ASSERT_EQ(chat->Calls().size(), 1u);
  EXPECT_EQ(chat->Calls()[0].meta, (Metadata{{"k", "v"}}));
  // The one mail comes from the /mixed broadcast, so e-mail was delivered even though that request
  // was answered with 500. It went to the default recipient because the request had no meta.
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].to, std::vector<std::string>{"ops@x.test"});
  EXPECT_EQ(sender->sent[0].subject, "t");
}

}  // namespace
}  // namespace vantri::notify
