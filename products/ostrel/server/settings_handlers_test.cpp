/*
 * Drives the settings, e-mail and bot handlers through routed HTTP calls and compares status
 * codes, JSON answers, stored rows and log records. The fixtures set the server's repository,
 * settings key, mailer and bot engine by hand, so a test chooses which of them exist. Mail goes to
 * a fake SMTP server on the loopback address, and bot pushes go to an engine that records them.
 * The last fixture puts a workflow notification node in front of the same two channels and also
 * checks audit events. A mailer or engine must be in place before the call that uses it.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <mutex>

#include "platform/audit/audit_service.h"
#include "platform/config/hotreload.h"
#include "platform/config/overrides.h"
#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/mailer/fake_smtp.h"
#include "platform/mailer/mailer.h"
#include "platform/model/catalog.h"
#include "platform/repository/setting_repository.h"
#include "products/ostrel/server/handler_testing.h"
#include "products/ostrel/workflow/notification.h"
#include "testing/must.h"

namespace vantri::ostrel::server {
namespace {

using namespace std::chrono_literals;

// A bot engine that keeps what it was asked to push; pushes to `unreachable`
// fail as the engine's do for a user without a private chat.
class FakeEngine final : public FeishuEngine {
 public:
  // Leaves out "running", so a test can see that the handler adds it. The app id differs from the
  // configured one, which shows where an answer came from.
  Json EngineStatus() const override {
    return Json{{"enabled", true}, {"configured", true}, {"app_id", "cli_engine"}, {"uptime_seconds", 12}};
  }
  vantri::Status PushToChat(const ctx::Context&, const std::string& chat_id, const std::string& text) override {
    std::lock_guard lock(mu);
    pushes.push_back("chat:" + chat_id + ":" + text);
    return {};
  }
  vantri::Status PushToUser(const ctx::Context&, const std::string& open_id, const std::string& text) override {
    // Fails before anything is recorded, so a refused push leaves no entry in pushes.
    if (open_id == "unreachable") return Fail(NewError("用户 unreachable 与机器人没有私聊会话"));
    std::lock_guard lock(mu);
    pushes.push_back("user:" + open_id + ":" + text);
    return {};
  }
  vantri::Status Stop() override { return {}; }

  // Guards pushes while handlers append. The tests read the list without the lock, after the calls
  // that fill it have returned.
  std::mutex mu;
  std::vector<std::string> pushes;
};

// Calls go through real routing and body parsing, while the server behind them has only the parts
// set here or by the test.
class SettingsHandlersTest : public testing::HandlerTest {
 protected:
  // The lambdas look up the server's members when a request arrives, so a test may install a
  // mailer, a watcher or an engine after the routes are mounted.
  void Mount(http::RouterGroup& api) override {
    api.GET("/settings", [this](http::Context& c) { server.handleListSettings(c); });
    api.PUT("/settings", [this](http::Context& c) { server.handleUpsertSetting(c); });
    api.GET("/settings/:key", [this](http::Context& c) { server.handleGetSetting(c); });
    api.DELETE("/settings/:key", [this](http::Context& c) { server.handleDeleteSetting(c); });
    api.GET("/email/status", [this](http::Context& c) { server.handleEmailStatus(c); });
    api.POST("/email/test", [this](http::Context& c) { server.handleEmailTest(c); });
    api.GET("/feishu/status", [this](http::Context& c) { server.handleFeishuStatus(c); });
    api.POST("/feishu/push", [this](http::Context& c) { server.handleFeishuPush(c); });
  }

  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // lines below would go on with a server that is not ready.
    if (HasFatalFailure()) return;
    caller = "admin-1";
    server.settingRepo = repository::NewSettingRepository(server.db);
    // The tests decrypt stored values and load the configuration with this same key.
    server.settingsKey = crypto::DeriveMasterKey("settings-test-key");
  }

  // Reads the row past the handlers, so it shows the raw column, ciphertext included. None means
  // an absent row or a failed read; the latter also fails the test.
  std::optional<model::Setting> Stored(const std::string& key) {
    auto row = server.settingRepo->GetByKey(c, key);
    EXPECT_TRUE(row) << ErrorText(row.error());
    return row ? *row : std::nullopt;
  }

  // The exact answer for one setting. Whole objects are compared, so an additional or missing
  // member fails too.
  static Json View(std::string key, std::string value, std::string type, std::string description) {
    return Json{{"key", key}, {"value", value}, {"type", type}, {"description", description}};
  }
  static Json Invalid(std::string error) { return Json{{"error", error}, {"code", "INVALID_REQUEST"}}; }

  // Matches the whole message text. Values such as the address are in the record's attributes, not
  // in the message.
  std::vector<log::Record> Logged(std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : log_sink->Records())
      if (r.message == message) out.push_back(r);
    return out;
  }
};

// Follows plain settings through their whole life: stored with the key alone, replaced, listed,
// read, deleted.
TEST_F(SettingsHandlersTest, UpsertListGetAndDelete) {
  auto only_key = Call("PUT", "/settings", R"({"key":"EMAIL_SERVER"})");
  ASSERT_EQ(only_key.status, 200) << only_key.body;
  EXPECT_EQ(only_key.json, (Json{{"setting", View("EMAIL_SERVER", "", "", "")}}));
  auto row = Stored("EMAIL_SERVER");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SettingValue, std::optional<std::string>(""));  // stored as empty text, not null
  EXPECT_EQ(row->SettingType, std::optional<std::string>(""));
  EXPECT_EQ(row->Description, std::optional<std::string>(""));

  auto replaced =
      Call("PUT", "/settings", R"({"key":"EMAIL_SERVER","value":"smtp.example","type":"string","description":"d"})");
  EXPECT_EQ(replaced.json, (Json{{"setting", View("EMAIL_SERVER", "smtp.example", "string", "d")}}));
  // Spaces and letter case in a key are kept, as the list below shows.
  ASSERT_EQ(Call("PUT", "/settings", R"({"key":" mixed Case ","value":"v"})").status, 200);

  auto list = Call("GET", "/settings");
  ASSERT_EQ(list.status, 200);
  // EMAIL_SERVER stays first after being replaced, so an upsert does not move a row to the end of
  // the list.
  EXPECT_EQ(list.json, (Json{{"settings",
                              {View("EMAIL_SERVER", "smtp.example", "string", "d"), View(" mixed Case ", "v", "", "")}}}));
  EXPECT_EQ(Call("GET", "/settings/EMAIL_SERVER").json,
            (Json{{"setting", View("EMAIL_SERVER", "smtp.example", "string", "d")}}));
  auto missing = Call("GET", "/settings/email_server");  // keys are used as given
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, (Json{{"error", "setting not found"}, {"code", "NOT_FOUND"}}));

  // The second key never existed and gets the same answer as the first.
  for (const char* key : {"EMAIL_SERVER", "NEVER_STORED"}) {
    auto del = Call("DELETE", std::string("/settings/") + key);
    EXPECT_EQ(del.status, 200) << key;
    EXPECT_EQ(del.json, (Json{{"deleted", true}})) << key;
  }
  EXPECT_FALSE(Stored("EMAIL_SERVER"));
  // What is left is the key with the spaces.
  EXPECT_EQ(Call("GET", "/settings").json["settings"].size(), 1u);
}

TEST_F(SettingsHandlersTest, UpsertRefusesBodiesWithoutAKey) {
  // Covers each way to be refused: no JSON, no object, an absent or empty key, and a member that
  // is not text, even when the key itself is good.
  for (const char* body : {"", "not json", "[]", R"({"value":"v"})", R"({"key":""})", R"({"key":7})",
                           R"({"key":"K","value":1})", R"({"key":"K","type":true})"}) {
    auto a = Call("PUT", "/settings", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json, Invalid("invalid request body")) << body;
  }
  // None of the refused bodies may have written a row.
  EXPECT_EQ(Call("GET", "/settings").json, (Json{{"settings", Json::array()}}));
}

TEST_F(SettingsHandlersTest, SecretSettingsAreStoredEncryptedAndAnsweredMasked) {
  struct Case {
    // SECRET_KEY with the type "string" and EMAIL_PASSWORD without a type must be recognised by
    // their keys, since EMAIL_SERVER with those same types is answered in the clear.
    std::string key, type, value;
  } secrets[] = {
      {"SECRET_KEY", "string", "db-signing-key-1234567890"},
      {"EMAIL_PASSWORD", "", "mail-pass"},
      {"CUSTOM_TOKEN", "encrypted_string", "tok-123"},
  };
  for (const auto& s : secrets) {
    SCOPED_TRACE(s.key);
    auto a = Call("PUT", "/settings",
                  json::Write(Json{{"key", s.key}, {"value", s.value}, {"type", s.type}, {"description", "x"}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json, (Json{{"setting", View(s.key, "****", s.type, "x")}}));
    auto row = Stored(s.key);
    ASSERT_TRUE(row && row->SettingValue);
    // The stored text must not contain the plaintext, and decrypting it with the settings key must
    // give the plaintext back.
    EXPECT_EQ(row->SettingValue->find(s.value), std::string::npos);
    auto plain = crypto::DecryptSecret(*row->SettingValue, server.settingsKey);
    ASSERT_TRUE(plain) << ErrorText(plain.error());
    EXPECT_EQ(*plain, s.value);
    EXPECT_EQ(Call("GET", "/settings/" + s.key).json, (Json{{"setting", View(s.key, "****", s.type, "x")}}));
  }
  // A setting that is not secret, for contrast: stored and listed as sent.
  ASSERT_EQ(Call("PUT", "/settings", R"({"key":"EMAIL_SERVER","value":"smtp.example"})").status, 200);
  EXPECT_EQ(vantri::testing::Must(Stored("EMAIL_SERVER")).SettingValue, std::optional<std::string>("smtp.example"));
  auto list = Call("GET", "/settings");
  for (const auto& v : list.json["settings"])
    EXPECT_EQ(v["value"], v["key"] == "EMAIL_SERVER" ? "smtp.example" : "****") << v.dump();
  // Searches the raw list body, so a secret leaking under any member name would be found.
  for (const auto& s : secrets) EXPECT_EQ(list.body.find(s.value), std::string::npos) << s.key;

  // "****" keeps the stored value; the type and the description change.
  const std::string sealed = *vantri::testing::Must(Stored("SECRET_KEY")).SettingValue;
  auto kept = Call("PUT", "/settings", R"({"key":"SECRET_KEY","value":"****","type":"encrypted_string","description":"n"})");
  EXPECT_EQ(kept.json, (Json{{"setting", View("SECRET_KEY", "****", "encrypted_string", "n")}}));
  auto row = Stored("SECRET_KEY");
  EXPECT_EQ(row->SettingValue, std::optional<std::string>(sealed));
  EXPECT_EQ(row->SettingType, std::optional<std::string>("encrypted_string"));
  EXPECT_EQ(row->Description, std::optional<std::string>("n"));
  // Without a stored row the mask itself is kept; loading never applies it.
  ASSERT_EQ(Call("PUT", "/settings", R"({"key":"OPENAI_API_KEY","value":"****"})").status, 200);
  EXPECT_EQ(vantri::testing::Must(Stored("OPENAI_API_KEY")).SettingValue, std::optional<std::string>("****"));
  // An empty secret stays empty.
  ASSERT_EQ(Call("PUT", "/settings", R"({"key":"GEMINI_API_KEY","value":""})").status, 200);
  EXPECT_EQ(vantri::testing::Must(Stored("GEMINI_API_KEY")).SettingValue, std::optional<std::string>(""));
  EXPECT_EQ(Call("GET", "/settings/GEMINI_API_KEY").json["setting"]["value"], "");

  // Loading the stored settings with the same key applies the plaintext.
  config::Config cfg;
  // The file values differ from the stored ones, so the checks below can tell which source won.
  cfg.Security.SecretKey = "file-key";
  cfg.LLM.APIKeys.OpenAI = "from-file";
  ASSERT_TRUE(config::LoadFromDB(cfg, c, *server.settingRepo, &server.settingsKey, server.logger));
  EXPECT_EQ(cfg.Security.SecretKey, "db-signing-key-1234567890");
  EXPECT_EQ(cfg.Email.Password, "mail-pass");
  EXPECT_EQ(cfg.Email.Server, "smtp.example");
  // The row for this key holds only the mask, so the value from the file stays in force.
  EXPECT_EQ(cfg.LLM.APIKeys.OpenAI, "from-file");
  // Covers everything logged during the test, including the load just made.
  for (const auto& line : log_sink->Lines())
    for (const auto& s : secrets) EXPECT_EQ(line.find(s.value), std::string::npos) << line;
}

// The status follows a reload, but the mailer does not: a reload that enables mail creates no
// mailer object.
TEST_F(SettingsHandlersTest, EmailStatusFollowsTheConfigurationInForce) {
  // Without a watcher the handlers read server.config, so this assignment takes effect directly.
  server.config->Email = {.Enabled = false, .Server = "smtp.start", .Port = 25, .Username = "u", .Password = "pw-start"};
  auto at_start = Call("GET", "/email/status");
  ASSERT_EQ(at_start.status, 200);
  EXPECT_EQ(at_start.json, (Json{{"enabled", false}, {"configured", true}, {"server", "smtp.start"}, {"from", ""},
                                 {"port", 25}}));

  // Enabled by a later reload: the status says so, the test still has no mailer.
  auto reloaded = std::make_shared<config::Config>(*server.config);
  // Enabled but without a password, which separates the two flags: enabled becomes true while
  // configured becomes false.
  reloaded->Email = {.Enabled = true, .Server = "smtp.reload", .Port = 587, .Username = "u", .Password = "",
                     .From = "ops@example.com"};
  // From here on currentConfig answers from the watcher and no longer from server.config.
  server.hotReload = std::make_unique<config::Watcher>(reloaded, ::testing::TempDir());
  auto now = Call("GET", "/email/status");
  EXPECT_EQ(now.json, (Json{{"enabled", true}, {"configured", false}, {"server", "smtp.reload"},
                            {"from", "ops@example.com"}, {"port", 587}}));
  EXPECT_EQ(now.body.find("pw-start"), std::string::npos);
  EXPECT_EQ(at_start.body.find("pw-start"), std::string::npos);

  auto test = Call("POST", "/email/test", R"({"to":"ops@example.com"})");
  EXPECT_EQ(test.status, 400);
  EXPECT_EQ(test.json, Invalid("邮件服务未配置"));
}

// Adds a real mailer talking to a fake SMTP server over the loopback address.
class EmailTestRoute : public SettingsHandlersTest {
 protected:
  // One PKI serves all tests of a suite. The derived fixture inherits this pair and runs it for
  // its own suite; the pointer is deleted and nulled in between, so the two suites do not share an
  // object.
  static void SetUpTestSuite() { pki_ = new mailer::testing::TestPKI("IP:127.0.0.1"); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A mailer of the server over a fake SMTP server.
  std::unique_ptr<mailer::testing::FakeSMTP> Serve(mailer::testing::FakeSMTPOptions options = {}) {
    // The port must be read from the running fake, so it is started before the mailer is
    // configured.
    auto smtp = std::make_unique<mailer::testing::FakeSMTP>(*pki_, std::move(options));
    EXPECT_TRUE(smtp->ok());
    mailer::Config mc{.Enabled = true,
                      .Server = "127.0.0.1",
                      .Port = smtp->port(),
                      .Username = "mailer",
                      .Password = "s3cret",
                      .From = "noreply@vantri.test",
                      .Timeout = 5s,
                      .CAFile = pki_->ca_file()};
    server.mailer = mailer::New(&mc);
    // The caller keeps the returned server alive for as long as mail is to be sent.
    return smtp;
  }

  static mailer::testing::TestPKI* pki_;
};
mailer::testing::TestPKI* EmailTestRoute::pki_ = nullptr;

// First the addresses that are refused, then one accepted address followed from the SMTP commands
// to the message text and the log record.
TEST_F(EmailTestRoute, SendsOneMailToTheTrimmedAddress) {
  ASSERT_TRUE(pki_->ok());
  auto smtp = Serve();
  // U+3000 and U+2002 are spaces outside ASCII; an address made only of them counts as empty. The
  // number 5 is not text and ends in the same answer.
  for (const char* body : {"", "nope", R"({})", R"({"to":"   "})", R"({"to":"\u3000\u2002"})", R"({"to":5})"}) {
    auto a = Call("POST", "/email/test", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json, Invalid("to 不能为空")) << body;
  }
  // Refused requests must not even open a connection.
  EXPECT_TRUE(smtp->Sessions().empty());

  // Spaces, a tab and a no-break space surround the address; the answer, the envelope and the To
  // header must all carry the trimmed form.
  auto a = Call("POST", "/email/test", R"({"to":"\u3000 ops@example.com \t\u00a0"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, (Json{{"success", true}, {"to", "ops@example.com"}}));
  auto sessions = smtp->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& cmds = sessions[0].commands;
  // Exactly one recipient command, in addition to the check of its text below.
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& l) { return l.starts_with("RCPT TO:"); }), 1);
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RCPT TO:<ops@example.com>"), cmds.end());
  const std::string& data = sessions[0].data;
  EXPECT_NE(data.find("To: ops@example.com\r\n"), std::string::npos) << data;
  // The subject is not plain ASCII, so the header carries it in encoded form; the expectation uses
  // the mailer's own encoder.
  EXPECT_NE(data.find("Subject: " + mailer::detail::EncodeHeaderText("Vantri Action Platform 邮件服务测试") + "\r\n"),
            std::string::npos)
      << data;
  // The handler writes the body with \n, the message carries \r\n. The sending time varies, so
  // only its shape is matched, and the final $ excludes any further text.
  EXPECT_TRUE(RE2::PartialMatch(data, "\r\n\r\n你好，这是 Vantri Action Platform 邮件服务连通性测试。\r\n\r\n"
                                      "发送时间：\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\r\n$"))
      << data;
  auto sent = Logged("邮件服务测试发送成功");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].level, log::Level::Info);
  // Cutting at " INFO " drops what precedes the level in the formatted line, leaving the level,
  // the message and the attributes.
  EXPECT_EQ(log::FormatRecord(sent[0]).substr(log::FormatRecord(sent[0]).find(" INFO ")),
            " INFO 邮件服务测试发送成功 to=ops@example.com");
}

TEST_F(EmailTestRoute, AFailedSendIsLoggedAndAnswered) {
  ASSERT_TRUE(pki_->ok());
  // Refuses only AUTH, so the connection is made and the failure comes from the login.
  auto smtp = Serve({.answer = [](int, const std::string& l) {
    return l.starts_with("AUTH") ? std::string("535 5.7.8 bad credentials") : std::string();
  }});
  auto a = Call("POST", "/email/test", R"({"to":"ops@example.com"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.json["code"], "INTERNAL_SERVER_ERROR");
  // Falls back to empty text when the member is absent, so the checks below fail with a message
  // instead of an exception.
  const std::string error = a.json.value("error", "");
  // The error names the recipient and the server, which an administrator needs, but must not
  // contain the password.
  EXPECT_NE(error.find("ops@example.com"), std::string::npos) << error;
  EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_EQ(smtp->Sessions().size(), 2u);  // the mailer's two attempts
  auto warned = Logged("邮件服务测试发送失败");
  // One warning for two attempts: the handler logs once, after the mailer has given up.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_TRUE(Logged("邮件服务测试发送成功").empty());
}

// The same route with its two sources: the configuration while no engine is set, then the engine.
TEST_F(SettingsHandlersTest, BotStatusFromTheConfigurationOrTheEngine) {
  server.config->Feishu.Enabled = true;
  server.config->Feishu.AppID = "cli_app";
  server.config->Feishu.AppSecret = "app-secret";
  auto a = Call("GET", "/feishu/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, (Json{{"enabled", true}, {"running", false}, {"configured", true}, {"app_id", "cli_app"}}));
  // The secret counts towards "configured" but must not appear in the answer.
  EXPECT_EQ(a.body.find("app-secret"), std::string::npos);
  server.config->Feishu.AppSecret.clear();
  EXPECT_EQ(Call("GET", "/feishu/status").json["configured"], false);

  server.feishuEngine = std::make_shared<FakeEngine>();
  // Every member now comes from the engine: "cli_engine" replaces "cli_app" although the
  // configuration is unchanged, and "running" is added by the handler.
  EXPECT_EQ(Call("GET", "/feishu/status").json, (Json{{"enabled", true},
                                                      {"configured", true},
                                                      {"app_id", "cli_engine"},
                                                      {"uptime_seconds", 12},
                                                      {"running", true}}));
}

TEST_F(SettingsHandlersTest, BotPushChecksInOrderAndPushesByReceiveType) {
  // Without a running bot nothing else is looked at.
  for (const char* body : {"", R"({"receive_type":"chat_id","receive_id":"oc_1","content":"hi"})"}) {
    auto a = Call("POST", "/feishu/push", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json, Invalid("飞书机器人未启动"));
  }

  // Kept as its own type besides the server's pointer, so the recorded pushes can be read at the
  // end.
  auto engine = std::make_shared<FakeEngine>();
  server.feishuEngine = engine;
  // The order of the handler's checks shows in the bodies with two faults: "CHAT_ID" without
  // content gets the content message, and only with content the one about the type. The match is
  // case-sensitive.
  struct Case {
    std::string body;
    int status;
    Json answer;
  } cases[] = {
      {"", 400, Invalid("invalid request body")},
      {R"({"receive_id":"oc_1","content":"hi"})", 400, Invalid("invalid request body")},
      {R"({"receive_type":"chat_id","receive_id":"","content":"hi"})", 400, Invalid("invalid request body")},
      {R"({"receive_type":"chat_id","receive_id":"oc_1","content":3})", 400, Invalid("invalid request body")},
      {R"({"receive_type":"CHAT_ID","receive_id":"oc_1"})", 400, Invalid("content 不能为空")},
      {R"({"receive_type":"CHAT_ID","receive_id":"oc_1","content":"hi"})", 400,
       Invalid("receive_type 仅支持 open_id 或 chat_id")},
      {R"({"receive_type":"chat_id","receive_id":"oc_1","content":" "})", 200, {{"success", true}}},
      {R"({"receive_type":"open_id","receive_id":"ou_2","content":"hello"})", 200, {{"success", true}}},
      {R"({"receive_type":"open_id","receive_id":"unreachable","content":"hello"})", 500,
       {{"code", "INTERNAL_SERVER_ERROR"}, {"error", "用户 unreachable 与机器人没有私聊会话"}}},
  };
  for (const auto& tc : cases) {
    auto a = Call("POST", "/feishu/push", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body;
    EXPECT_EQ(a.json, tc.answer) << tc.body;
  }
  // Only the two successful requests left an entry. The text of the first is the single space that
  // was sent, neither trimmed nor refused.
  EXPECT_EQ(engine->pushes, (std::vector<std::string>{"chat:oc_1: ", "user:ou_2:hello"}));
}

// The notification node of workflows over the server's delivery functions.
class WorkflowNotification : public EmailTestRoute {
 protected:
  // The delivery functions call the server's own notify methods, so the node meets the same mailer
  // and engine that the handlers use. They capture this and must not outlive the fixture.
  workflow::Deps Wired() {
    workflow::Deps d;
    d.Audit = audit;
    d.FeishuNotify = [this](const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
                            const std::string& body) { return server.notifyViaFeishu(c, to, subject, body); };
    d.EmailNotify = [this](const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
                           const std::string& body, const std::map<std::string, std::string>& metadata,
                           const std::string& shown_subject) {
      return server.notifyViaEmail(c, to, subject, body, metadata, shown_subject);
    };
    return d;
  }
  // The input only points at config and trigger. A JSON literal passed by a test lives until the
  // call ends, which is long enough because Execute runs to completion here.
  workflow::NodeResult Run(const Json& config) {
    workflow::notificationNode node(Wired());
    workflow::NodeInput in;
    in.Config = &config;
    in.TriggerData = &trigger;
    in.ExecutionID = "e7";
    in.WorkflowName = "日报";
    return node.Execute(ctx::Background(), in);
  }

  // Shared by all runs of one test, so events add up over several Run calls.
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  // Supplies {{.trigger.day}} in the templates: "日报 {{.trigger.day}}" becomes "日报 12-28".
  Json trigger = {{"day", "12-28"}};
};

TEST_F(WorkflowNotification, EmailGoesOutAsOneMailToEveryRecipient) {
  ASSERT_TRUE(pki_->ok());
  auto smtp = Serve();
  auto r = Run({{"channel", "email"},
                {"recipients", {"a@example.com", "b@example.com"}},
                {"subject_template", "日报 {{.trigger.day}}"},
                {"body_template", "完成"}});
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Output->Data["status"], "sent");
  auto sessions = smtp->Sessions();
  // Two recipients, one session: both addresses are named in the envelope of a single mail.
  ASSERT_EQ(sessions.size(), 1u);
  const auto& cmds = sessions[0].commands;
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RCPT TO:<a@example.com>"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RCPT TO:<b@example.com>"), cmds.end());
  EXPECT_NE(sessions[0].data.find("Subject: " + mailer::detail::EncodeHeaderText("日报 12-28") + "\r\n"),
            std::string::npos);
  // One event for the run, not one for each recipient.
  ASSERT_EQ(audit->Events().size(), 1u);
  EXPECT_EQ(audit->Events()[0].result, "SUCCESS");
}

// A failed delivery reaches three places: the node's error, the reason in its output, and the
// audit event.
TEST_F(WorkflowNotification, AFailedMailIsTheReasonAndTheAuditedFailure) {
  ASSERT_TRUE(pki_->ok());
  auto smtp = Serve({.answer = [](int, const std::string& l) {
    return l.starts_with("AUTH") ? std::string("535 5.7.8 bad credentials") : std::string();
  }});
  // The recipients are a single text here instead of a list; the node accepts both forms.
  auto r = Run({{"channel", "email"}, {"recipients", "ops@example.com"}, {"subject_template", "s"}});
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Error().starts_with("send_notification 节点邮件通知发送失败: ")) << r.Err->Error();
  // The output is filled in even when the run fails, so a caller can read the reason beside the
  // error.
  EXPECT_EQ(r.Output->Data["reason"], "email_send_failed");
  EXPECT_EQ(smtp->Sessions().size(), 2u);  // the mailer's two attempts
  auto events = audit->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, "FAILURE");
  // The audit event must carry the complete error text, prefix included.
  EXPECT_EQ(events[0].details["error"], r.Err->Error());
}

TEST_F(WorkflowNotification, FeishuPushesToEachUserThroughTheBot) {
  // No engine is set yet, so the node fails with the server's message behind its own prefix.
  auto none = Run({{"channel", "feishu"}, {"recipients", {"ou_1"}}, {"subject_template", "s"}});
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->Error(), "send_notification 节点飞书通知发送失败: 飞书机器人未启用");
  auto engine = std::make_shared<FakeEngine>();
  server.feishuEngine = engine;
  // The blank entry between the two users is skipped and does not make the run fail.
  auto ok = Run({{"channel", "feishu"},
                 {"recipients", {"ou_1", " ", "ou_2"}},
                 {"subject_template", "日报 {{.trigger.day}}"},
                 {"body_template", "完成"}});
  ASSERT_FALSE(ok.Err) << ErrorText(ok.Err);
  // Each user gets a separate push whose text is the subject, an empty line and the body.
  EXPECT_EQ(engine->pushes, (std::vector<std::string>{"user:ou_1:日报 12-28\n\n完成", "user:ou_2:日报 12-28\n\n完成"}));
  auto bad = Run({{"channel", "feishu"}, {"recipients", {"unreachable"}}, {"subject_template", "s"}});
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Output->Data["reason"], "feishu_send_failed");
  // Three runs, three events: failed runs are audited as well, including the one without a bot.
  EXPECT_EQ(audit->Events().size(), 3u);
}

}  // namespace
}  // namespace vantri::ostrel::server
