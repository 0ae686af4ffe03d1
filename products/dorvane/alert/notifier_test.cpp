// Notifications: the address check's classes and texts, and the posts a
// fired event makes to a receiver on loopback (opened on purpose: strict
// mode off and 127.0.0.1 among the outbound exceptions).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>

#include "platform/http/outbound.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/alert/alert_testing.h"
#include "products/dorvane/alert/notifier.h"
#include "testing/fake_webhook.h"
#include "testing/must.h"

namespace vantri::dorvane::alert {
namespace {

using vantri::testing::Must;

// ALERT_WEBHOOK_STRICT for a scope.
class StrictEnv {
 public:
  // A null pointer removes the variable while "" sets it to an empty string, so a test can tell
  // "unset" from "set but blank".
  explicit StrictEnv(const char* v) {
    if (v)
      ::setenv("ALERT_WEBHOOK_STRICT", v, 1);
    else
      ::unsetenv("ALERT_WEBHOOK_STRICT");
  }
  // Leaves the variable unset whatever it held before, so two of these scopes must not be nested:
  // the inner one would clear the outer one's value.
  ~StrictEnv() { ::unsetenv("ALERT_WEBHOOK_STRICT"); }
};

// Turns a literal address into the form a Resolver returns. IPv4 is tried first; text that is not
// IPv4, such as "fe80::1", goes to the IPv6 parser, and text that is neither fails the test with
// the address in the message.
sockaddr_storage addr(const char* ip) {
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1) << ip;
    ss.ss_family = AF_INET6;
  }
  return ss;
}

// Folds the outcome into one string the case tables can compare: "" when the address passes, "400
// ..." (status, space, detail) for a Quendel error, and the plain error text for an error of
// another kind.
std::string refusal(std::string_view url, const Resolver& r) {
  auto st = ValidateWebhookURL(url, r);
  if (st) return "";
  auto q = ierr::AsQuendel(st.error());
  return q ? std::to_string(q->Status) + " " + q->Detail : ErrorText(st.error());
}

TEST(ValidateWebhookURL, RefusesEveryClassTheChecksName) {
  // "mixed.test" has a public and a private address; "public.test" one public.
  Resolver resolve = [](const std::string& host) -> Result<std::vector<sockaddr_storage>> {
    if (host == "mixed.test") return std::vector{addr("93.184.216.34"), addr("10.0.0.8")};
    if (host == "public.test") return std::vector{addr("93.184.216.34")};
    if (host == "local.test") return std::vector{addr("127.0.0.1")};
    // A host outside the three names fails to resolve, which is how "nowhere.test" reaches the
    // resolution error without touching real DNS.
    return Fail(NewError("no such host"));
  };
  const std::string kPrivate = "400 webhook url 禁止指向私网/链路本地地址";
  const std::string kLoop = "400 webhook url 禁止指向环回地址（ALERT_WEBHOOK_STRICT 严格模式）";
  struct Case {
    const char* url;
    std::string want;
  };
  const Case cases[] = {
      {"https://public.test/hook", ""},
      {" http://93.184.216.34:8080/x ", ""},
      {"http://100.64.1.1/", ""},
      {"http://224.0.1.1/", ""},
      {"http://255.255.255.255/", ""},
      {"ftp://public.test/x", "400 webhook url 仅支持 http/https 协议"},
      {"not a url", "400 webhook url 仅支持 http/https 协议"},
      {"http://:8080/x", "400 webhook url 缺少主机名"},
      {"http://nowhere.test/", "400 webhook 主机解析失败"},
      {"http://10.1.2.3/", kPrivate},
      {"http://172.16.0.1/", kPrivate},
      {"http://192.168.1.1/", kPrivate},
      {"http://169.254.169.254/latest", kPrivate},
      {"http://[fe80::1]/", kPrivate},
      {"http://[fd00::1]/", kPrivate},
      {"http://[ff02::1]/", kPrivate},
      {"http://224.0.0.5/", kPrivate},
      {"http://0.0.0.0/", kPrivate},
      {"http://[::]/", kPrivate},
      {"http://[::ffff:10.0.0.1]/", kPrivate},
      {"http://mixed.test/", kPrivate},
      {"http://127.0.0.1:9/", kLoop},
      {"http://[::1]/", kLoop},
      {"http://local.test/", kLoop},
      {"http://[::ffff:127.0.0.1]/", kLoop},
  };
  // The kLoop rows depend on this: with the variable unset strict mode applies, while a value such
  // as "off" inherited from the shell would let loopback through.
  StrictEnv unset(nullptr);
  for (const auto& k : cases) EXPECT_EQ(refusal(k.url, resolve), k.want) << k.url;
}

// Strict mode is the fallback: unset, blank and unknown words such as "maybe" keep it on. The
// words that turn it off are matched without regard to case or surrounding spaces, as " Off " and
// "NO" show.
TEST(ValidateWebhookURL, LoopbackPassesOnlyWhenStrictModeIsTurnedOffOnPurpose) {
  struct Case {
    const char* value;
    bool refused;
  };
  for (const auto& k : {Case{nullptr, true}, Case{"", true}, Case{"1", true}, Case{"maybe", true}, Case{"0", false},
                        Case{" Off ", false}, Case{"NO", false}, Case{"false", false}}) {
    StrictEnv env(k.value);
    EXPECT_EQ(!ValidateWebhookURL("http://127.0.0.1:8080/x"), k.refused) << (k.value ? k.value : "(unset)");
  }
}

class NotifierTest : public testing::AlertTest {
 protected:
  void SetUp() override {
    AlertTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before the receivers are started.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ok_.Start());
    ASSERT_TRUE(down_.Start());
    down_.SetStatus(500);
    ASSERT_TRUE(http::SetOutboundAllow({"127.0.0.1"}));
  }
  // The exceptions are set through a free function and would outlive the fixture, so they are
  // emptied before the next test runs.
  void TearDown() override {
    (void)http::SetOutboundAllow({});
    AlertTest::TearDown();
  }
  // Stores a channel and returns the record. An insert failure is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value.
  NotificationChannel Channel(uint64_t project, const std::string& name, const std::string& url,
                              std::string type = "webhook", bool enabled = true) {
    NotificationChannel ch{.ProjectID = project, .Name = name, .Type = std::move(type),
                           .Config = JSON::From(Json{{"url", url}}), .Enabled = enabled};
    EXPECT_TRUE(insertRecord(ctx, db, ch));
    return ch;
  }

  vantri::testing::FakeWebhook ok_{"127.0.0.1"}, down_{"127.0.0.1"};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  StrictEnv off_{"off"};
};

// The rule names six channels and three of them are dialled: "ops", "broken" and "after".
// "missing" does not exist, "mute" is disabled, "mail" is only logged, and project 2's "ops"
// shares a name but belongs elsewhere. "broken" is created between the two good ones, so the post
// to /after also proves that a 500 does not stop the remaining channels.
TEST_P(NotifierTest, AFiredEventIsPostedToEachEnabledWebhookOfTheRulesProject) {
  Channel(1, "ops", ok_.URL("/ops"));
  Channel(1, "broken", down_.URL("/broken"));
  Channel(1, "after", ok_.URL("/after"));
  Channel(1, "mail", "", "email");
  Channel(1, "mute", ok_.URL("/mute"), "webhook", false);
  Channel(2, "ops", ok_.URL("/foreign"));
  auto rule = Rule(1, "r");
  rule.NotificationChannels = JSON::From(Json::array({"after", "ops", "missing", "mail", "mute", "broken"}));
  ASSERT_TRUE(SaveRule(rule));
  AlertEvent ev{.RuleID = rule.ID, .Severity = "critical", .Status = kEventFiring,
                .Source = Must(JSON::Parse(R"({"check_name":"web","status_code":503})")),
                .FiredAt = text::ParseRFC3339("2026-03-01T10:00:00.25Z").value()};
  ASSERT_TRUE(insertRecord(ctx, db, ev));

  // A fixed clock makes sent_at predictable, so the whole body can be compared as text below.
  Notifier notifier(db, log::Logger(sink_), [] { return text::ParseRFC3339("2026-03-01T10:00:01Z").value(); });
  ASSERT_TRUE(notifier.Notify(ctx, ev));

  auto posts = ok_.Received();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/ops");  // channels by id, not by the rule's order
  EXPECT_EQ(posts[1].path, "/after");
  EXPECT_EQ(posts[0].content_type, "application/json");
  // Compares the exact bytes: keys in alphabetical order, the quarter second of fired_at kept, and
  // source embedded as an object rather than as a quoted string.
  EXPECT_EQ(posts[0].body, R"({"channel":"ops","event_id":)" + std::to_string(ev.ID) +
                               R"(,"fired_at":"2026-03-01T10:00:00.25Z","rule_id":)" + std::to_string(rule.ID) +
                               R"(,"sent_at":"2026-03-01T10:00:01Z","severity":"critical",)"
                               R"("source":{"check_name":"web","status_code":503},"status":"firing"})");
  // Exactly one request, so a 500 is not retried.
  EXPECT_EQ(down_.Received().size(), 1u);
  std::string logs;
  for (const auto& l : sink_->Lines()) logs += l + "\n";
  EXPECT_NE(logs.find("Webhook 返回非 2xx 状态码: 500"), std::string::npos) << logs;
  EXPECT_NE(logs.find("通知渠道(占位)已记录"), std::string::npos) << logs;
}

TEST_P(NotifierTest, AFailureLogNamesTheChannelsAddressWithoutItsSecrets) {
  down_.SetStatus(500);
  const std::string url = down_.URL("/hooks/ops");
  const std::string with_secrets =
      "http://bot:pa55word@" + url.substr(std::string("http://").size()) + "?token=s3cr3t-query#frag";
  NotificationChannel ch{.ProjectID = 1, .Name = "ops", .Type = "webhook",
                         .Config = JSON::From(Json{{"url", with_secrets},
                                                   {"headers", Json{{"Authorization", "Bearer hdr-t0ken"}}},
                                                   {"api_key", "k3y-value"}}),
                         .Enabled = true};
  ASSERT_TRUE(insertRecord(ctx, db, ch));
  auto rule = Rule(1, "r");
  rule.NotificationChannels = JSON::From(Json::array({"ops"}));
  ASSERT_TRUE(SaveRule(rule));
  AlertEvent ev{.RuleID = rule.ID, .Severity = "critical", .Status = kEventFiring};
  ASSERT_TRUE(insertRecord(ctx, db, ev));

  Notifier notifier(db, log::Logger(sink_));
  // Notify still succeeds although the post failed: a delivery failure shows up in the log, not in
  // the returned status.
  ASSERT_TRUE(notifier.Notify(ctx, ev));
  ASSERT_EQ(down_.Received().size(), 1u);  // the stored address, secrets and all, is what is dialled
  std::string logs;
  for (const auto& l : sink_->Lines()) logs += l + "\n";
  EXPECT_NE(logs.find("Webhook 通知发送失败"), std::string::npos) << logs;
  EXPECT_NE(logs.find(url), std::string::npos) << logs;  // scheme, host, port and path stay
  for (const char* secret : {"pa55word", "bot:", "s3cr3t-query", "frag", "hdr-t0ken", "k3y-value"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in " << logs;
}

// Calls sendWebhook directly, because Notify would only log these errors. The event is not stored,
// so its ID is set by hand.
TEST_P(NotifierTest, ARedirectIsNotFollowedAndLoopbackNeedsTheExceptionToo) {
  const auto rule = Rule(1, "r");
  Notifier notifier(db, log::Logger(sink_));
  AlertEvent ev{.ID = 5, .RuleID = rule.ID, .Severity = "info", .Status = kEventFiring};

  auto hop = notifier.sendWebhook(ctx, Channel(1, "hop", ok_.URL("/redirect")), ev);
  ASSERT_FALSE(hop);
  EXPECT_EQ(ierr::AsQuendel(hop.error())->Detail, "Webhook 返回非 2xx 状态码: 302");
  ASSERT_EQ(ok_.Received().size(), 0u);  // "/landing" never reached

  // Strict mode off is not enough: the guard refuses loopback itself
  // unless it is among the exceptions.
  ASSERT_TRUE(http::SetOutboundAllow({}));
  auto guarded = notifier.sendWebhook(ctx, Channel(1, "loop", ok_.URL("/x")), ev);
  ASSERT_FALSE(guarded);
  // A request that could not be made is reported as 502, unlike the 400 of the address check.
  EXPECT_EQ(ierr::AsQuendel(guarded.error())->Status, 502);
  EXPECT_TRUE(ierr::AsQuendel(guarded.error())->Detail.starts_with("Webhook 请求失败: "));
  EXPECT_TRUE(ok_.Received().empty());

  struct Case {
    std::string config;
    std::string want;
  };
  // A blank url counts as missing, and the quote inside the channel name comes out escaped in the
  // message. "[1]" is valid JSON but not an object, so it fails as unreadable config; only the
  // start of that message is compared because the parser's own text follows.
  for (const auto& k : {Case{R"({"url":"  "})", "webhook 渠道 \"bad\\\"name\" 缺少 url 配置"},
                        Case{"[1]", "解析 Webhook 渠道配置失败: "}}) {
    NotificationChannel ch{.ProjectID = 1, .Name = "bad\"name", .Type = "webhook", .Config = Must(JSON::Parse(k.config))};
    auto st = notifier.sendWebhook(ctx, ch, ev);
    ASSERT_FALSE(st);
    EXPECT_TRUE(ierr::AsQuendel(st.error())->Detail.starts_with(k.want)) << ierr::AsQuendel(st.error())->Detail;
  }
}

// Separates "nothing to do" from "cannot tell": an unset list and an empty array succeed without a
// post, while an object in place of the array, or an event whose rule does not exist, is an error.
TEST_P(NotifierTest, RulesWithoutChannelsSendNothingAndAnUnreadableListIsRefused) {
  auto rule = Rule(1, "r");
  Notifier notifier(db, log::Logger(sink_));
  AlertEvent ev{.RuleID = rule.ID};
  EXPECT_TRUE(notifier.Notify(ctx, ev));
  rule.NotificationChannels = JSON::From(Json::array());
  // The rule is saved before each call because Notify receives only the event and looks the rule
  // up by RuleID.
  ASSERT_TRUE(SaveRule(rule));
  EXPECT_TRUE(notifier.Notify(ctx, ev));
  rule.NotificationChannels = JSON::From(Json{{"a", 1}});
  ASSERT_TRUE(SaveRule(rule));
  auto st = notifier.Notify(ctx, ev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ierr::AsQuendel(st.error())->Detail.starts_with("解析通知渠道列表失败: "));
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(notifier.Notify(ctx, AlertEvent{.RuleID = 999})))->Detail,
            "alert rule 999 not found");
  EXPECT_TRUE(ok_.Received().empty());
}

// TEST_P bodies run only once the suite is instantiated, here for the database dialects.
VT_INSTANTIATE_DIALECTS(NotifierTest);

}  // namespace
}  // namespace vantri::dorvane::alert
