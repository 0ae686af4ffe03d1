// The webhook target check and the webhook action against a local
// receiver opened through the outbound guard's exception setting.
#include <gtest/gtest.h>

#include "platform/http/outbound.h"
#include "products/caldrin/stream/stream.h"
#include "testing/fake_webhook.h"
#include "testing/testdb.h"

namespace vantri::caldrin::stream {
namespace {

// No case needs DNS: the hosts are literals or local names, or the target fails on method, scheme
// or user name before its host is looked at. The messages quote the input as given, hence
// "LocalHost" and "trace" in their own spelling.
TEST(ValidateWebhookTarget, RefusesLocalAndMalformedTargets) {
  struct Case {
    std::string url, method, want;
  } cases[] = {
      {"http://127.0.0.1:9000/h", "", "禁止访问内网/保留地址 \"127.0.0.1\""},
      {"http://[::1]/h", "POST", "禁止访问内网/保留地址 \"::1\""},
      {"http://[::ffff:10.0.0.1]/h", "POST", "禁止访问内网/保留地址 \"::ffff:10.0.0.1\""},
      {"http://10.1.2.3/h", "put", "禁止访问内网/保留地址 \"10.1.2.3\""},
      {"http://169.254.169.254/latest", "GET", "禁止访问内网/保留地址 \"169.254.169.254\""},
      {"http://0.0.0.0/", "GET", "禁止访问内网/保留地址 \"0.0.0.0\""},
      {"http://LocalHost:8080/", "GET", "禁止访问本地主机 \"LocalHost\""},
      {"http://printer.local/", "GET", "禁止访问本地主机 \"printer.local\""},
      {"ftp://example.com/f", "GET", "仅允许 http/https scheme，got \"ftp\""},
      {"http://user:pw@example.com/", "GET", "url 不允许携带用户名密码（userinfo）"},
      {"http://example.com/", "trace", "method \"trace\" 不在白名单（GET/POST/PUT/PATCH/DELETE）"},
      {"  ", "GET", "url 为空"},
      {"http://93.184.216.34/h", "delete", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validateWebhookTarget(c.url, c.method), c.want) << c.url;
}

// Runs the action through the service's own calls, CreateRule and then TestRule, with a temporary
// SQLite database and a local receiver that records what reaches it.
class WebhookAction : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hook.Start());
    // The receiver must be started before its host is read. Without this exception the target
    // check would refuse a local address and no request would leave.
    ASSERT_TRUE(http::SetOutboundAllow({hook.Host()}));
    auto t = testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(ctx, tdb->db()));
    svc = std::make_unique<Service>(tdb->db(), nullptr, log::Logger(), key);
  }
  // The exception is set through a free function and not on the service, so it is cleared here
  // lest it carry over into tests that expect local addresses to be refused.
  void TearDown() override { ASSERT_TRUE(http::SetOutboundAllow({})); }

  // The delivery of one test firing of a new webhook rule.
  TestResult Fire(const std::string& config, cdc::Event e = {}) {
    // A failed create or test run is recorded and gives an empty TestResult, so the caller's own
    // checks fail instead of reading a missing value.
    CreateRuleRequest req{.name = "hook", .watcher_id = "w1", .action_type = "webhook", .action_config = config};
    auto rule = svc->CreateRule(ctx, req, "u1");
    EXPECT_TRUE(rule) << ErrorText(rule.error());
    if (!rule) return {};
    auto res = svc->TestRule(ctx, rule->ID, std::move(e));
    EXPECT_TRUE(res);
    return res ? *res : TestResult{};
  }
  // The extra text is pasted in unescaped and must bring its own leading comma: ,"method":"trace"
  // gives {"url":"...","method":"trace"}. A body passed this way is therefore JSON-escaped once by
  // the test.
  std::string Config(const std::string& path, const std::string& extra = "") {
    return R"({"url":")" + hook.URL(path) + "\"" + extra + "}";
  }

  ctx::Context ctx = ctx::Background();
  crypto::Bytes key = crypto::DeriveMasterKey("webhook-test");
  testing::FakeWebhook hook;
  std::optional<testing::TestDB> tdb;
  std::unique_ptr<Service> svc;
};

TEST_F(WebhookAction, ABodyPastTheTemplateBudgetIsNotSent) {
  std::string refs;
  // Seventeen references to a 1 MiB value would expand to 17 MiB from a template of only 85
  // characters, so the limit has to hold for the expanded text.
  for (int i = 0; i < 17; ++i) refs += "{{v}}";
  const std::string payload = Json{{"v", std::string(size_t{1} << 20, 'x')}}.dump();
  auto r = Fire(Config("/big", R"(,"body":")" + refs + "\""), {.Payload = payload});
  EXPECT_EQ(r.status, "failed");
  // The prefix shows that building the request failed, not sending it. The error is cut to 200
  // characters to keep a failure message readable.
  EXPECT_TRUE(r.error.starts_with("webhook 请求构造失败: ")) << r.status << " " << r.error.substr(0, 200);
  EXPECT_TRUE(hook.Requests().empty());
}

TEST_F(WebhookAction, TwoAttemptsOnAServerErrorThenFails) {
  // One answer is queued for each attempt, and the request count below shows that there is no
  // third.
  hook.Push({.status = 500});
  hook.Push({.status = 500});
  auto r = Fire(Config("/h"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "webhook 调用失败: webhook 非 2xx 响应: 500");
  EXPECT_EQ(hook.Requests().size(), 2u);
}

TEST_F(WebhookAction, SecondAttemptCanSucceed) {
  // Only the first answer is queued; the second request gets the receiver's default, which has to
  // be a 2xx for this test to pass.
  hook.Push({.status = 503});
  auto r = Fire(Config("/h"));
  EXPECT_EQ(r.status, "success") << r.error;
  EXPECT_EQ(hook.Requests().size(), 2u);
}

TEST_F(WebhookAction, BodyTemplateAndHeaders) {
  // The number is above the int64 maximum of 9223372036854775807 and would lose digits as a
  // double, so it shows that {{amount}} keeps its exact value. The lower-case "content-type" must
  // replace the default header.
  auto r = Fire(Config("/h", R"(,"method":"put","body":"{\"pk\":\"{{ pk_value }}\",\"n\":{{amount}}}",)"
                             R"("headers":{"content-type":"text/x-custom","x-api-key":"k1"})"),
                cdc::Event{.PKValue = "42", .Payload = R"({"amount":12345678901234567890})"});
  EXPECT_EQ(r.status, "success") << r.error;
  auto seen = hook.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, R"({"pk":"42","n":12345678901234567890})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/x-custom");
  EXPECT_EQ(seen[0].Header("X-Api-Key"), "k1");
}

// Values from the watched rows are data: in a body template that builds
// JSON they stay inside the string or value they stand for.
TEST_F(WebhookAction, EventValuesNeverAddMembersToAJSONBody) {
  // Pasted unescaped into "id":"{{name}}", this value would close the string and add
  // "approved":true as a member of its own.
  const std::string hostile = R"(X1","approved":true,"x":")";
  // The cases cover a value inside a string and one standing bare, an escaped quote just before a
  // reference, a whole payload as a list item, and a body that is a lone string. A missing name
  // becomes an empty string inside quotes and null outside them. The text/plain case is still
  // built as JSON because its body opens with "{".
  struct Case {
    std::string body, headers;
    Json want;
  } cases[] = {
      {R"({\"id\":\"{{name}}\",\"n\":{{n}},\"note\":\"pk {{ pk_value }}\"})", "",
       Json{{"id", hostile}, {"n", 7}, {"note", "pk " + hostile}}},
      {R"({\"id\":{{name}},\"q\":\"a\\\"{{name}}\"})", R"(,"headers":{"content-type":"text/plain"})",
       Json{{"id", hostile}, {"q", "a\"" + hostile}}},
      {R"([{{payload}}, \"{{missing}}\", {{missing}}])", "",
       Json::array({Json{{"name", hostile}, {"n", 7}}, "", nullptr})},
      {R"(\"{{name}}\")", "", Json(hostile)},
  };
  for (const auto& c : cases) {
    // The receiver keeps its requests across the loop, so each case counts from where the one
    // before it ended.
    const size_t before = hook.Requests().size();
    auto r = Fire(Config("/h", R"(,"body":")" + c.body + "\"" + c.headers),
                  cdc::Event{.PKValue = hostile, .Payload = Json{{"name", hostile}, {"n", 7}}.dump()});
    EXPECT_EQ(r.status, "success") << r.error;
    auto seen = hook.Requests();
    ASSERT_EQ(seen.size(), before + 1) << c.body;
    // The body is compared after parsing, so an added member or a broken string shows up whatever
    // the key order or spacing.
    auto sent = json::Parse(seen.back().body);
    ASSERT_TRUE(sent) << seen.back().body;
    EXPECT_EQ(*sent, c.want) << seen.back().body;
  }
}

TEST_F(WebhookAction, EmptyBodySendsTheEventVariables) {
  auto r = Fire(Config("/h"), cdc::Event{.ID = "e1", .TableName = "orders", .Payload = R"({"id":7,"x":1.50})"});
  EXPECT_EQ(r.status, "success") << r.error;
  auto seen = hook.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  auto sent = seen[0].JSON();
  EXPECT_EQ(sent["event_id"], "e1");
  EXPECT_EQ(sent["table"], "orders");
  EXPECT_EQ(sent["payload"]["id"], 7);
  // Checked on the raw text, because a parsed 1.50 equals 1.5 and would hide a number that had
  // been rewritten.
  EXPECT_NE(seen[0].body.find("\"x\":1.50"), std::string::npos) << seen[0].body;
}

TEST_F(WebhookAction, RedirectToARefusedAddressFailsAtConnect) {
  // Two redirects are queued because the second attempt starts again from the configured url. Both
  // requests reach the receiver, and what fails is the step to the new address.
  hook.Push({.status = 302, .location = "http://127.0.0.1:9/"});
  hook.Push({.status = 302, .location = "http://127.0.0.1:9/"});
  auto r = Fire(Config("/h"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(r.error.starts_with("webhook 调用失败: ")) << r.error;
  EXPECT_NE(r.error.find("127.0.0.1"), std::string::npos) << r.error;
  EXPECT_EQ(hook.Requests().size(), 2u);
}

TEST_F(WebhookAction, TraceIsRefusedBeforeAnyRequest) {
  auto r = Fire(Config("/h", R"(,"method":"trace")"));
  // The method is quoted as "TRACE" because runWebhook upper-cases it before the target check,
  // unlike the direct call tested above.
  EXPECT_EQ(r.error, "webhook 目标校验失败（SSRF 防护）: method \"TRACE\" 不在白名单（GET/POST/PUT/PATCH/DELETE）");
  EXPECT_TRUE(hook.Requests().empty());
}

}  // namespace
}  // namespace vantri::caldrin::stream
