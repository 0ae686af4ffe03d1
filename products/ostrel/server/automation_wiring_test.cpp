// The copilot as NewServer wires it: the gateway's client for the
// "automation" task in front of a fake model, the personal-data guard, the
// data platform's ontology API behind a fake, and the product API clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/catalog.h"
#include "platform/model/identity.h"
#include "platform/security/jwt.h"
#include "products/ostrel/automation/service.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/server/server.h"
#include "testing/fake_caldrin.h"
#include "testing/fake_llm.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

namespace fs = std::filesystem;
using vantri::testing::FakeLLM;
constexpr const char* kKey = "automation-wiring-test-signing-key";

class AutomationWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(ctx::Background(), tdb_->db()));
    dir = fs::temp_directory_path() / ("ostrel-automation-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(model.Start());
    ASSERT_TRUE(caldrin.Start());
    cfg->Security.SecretKey = kKey;
    cfg->Database.Type = "SQLite";
    cfg->VectorStore.Backend = "disk";
    cfg->VectorStore.DiskPath = (dir / "vectors.json").string();
    cfg->LLM.APIKeys.DeepSeek = "fake-key";
    cfg->LLM.APIKeys.DeepSeekBaseURL = model.BaseURL();
    cfg->Caldrin.OAG.Enabled = true;
    cfg->Caldrin.OAG.BaseURL = caldrin.BaseURL();
    model::User u{.ID = "u-carol", .Username = "carol", .HashedPassword = "x"};
    ASSERT_TRUE(db::Insert(ctx::Background(), tdb_->db(), u));
    // carol holds a role, as the copilot requires.
    model::Role analyst{.RoleName = "analyst"};
    ASSERT_TRUE(db::Insert(ctx::Background(), tdb_->db(), analyst));
    ASSERT_TRUE(tdb_->db().Exec(ctx::Background(), "INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)",
                                {std::string("u-carol"), analyst.ID}));
    // Phone numbers are personal data.
    model::Setting pii{.SettingKey = "PII_PATTERNS", .SettingValue = R"({"PHONE_NUMBER": "1\\d{10}"})"};
    ASSERT_TRUE(db::Insert(ctx::Background(), tdb_->db(), pii));
  }
  void TearDown() override { fs::remove_all(dir); }

  Result<std::unique_ptr<Server>> Build() { return NewServer(cfg, log::Logger(sink), tdb_->db()); }
  const db::Database& db() const { return tdb_->db(); }

  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  fs::path dir;
  FakeLLM model;
  vantri::testing::FakeCaldrin caldrin;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_F(AutomationWiringTest, TurnOverTheGatewayReachesTheDataPlatformAsTheOwner) {
  model.Push("/chat/completions",
             FakeLLM::ToolCallReply({{"call_a", "list_change_events", R"({"after_id":0,"limit":10})"}}));
  model.Push("/chat/completions", FakeLLM::ChatReply("最近没有对象变化。"));
  caldrin.SetChangeEvents(Json::array({{{"id", 3}, {"object_type_name", "order"}, {"action_name", "approve"}}}));
  auto built = Build();
  ASSERT_TRUE(built) << ErrorText(built.error());
  Server& s = **built;
  ASSERT_TRUE(s.automationService);

  std::vector<std::string> types;
  std::vector<automation::Event> events;
  auto res = s.automationService->Chat(ctx::Background(), "u-carol", "", "最近有变化吗？我的电话 13812345678",
                                       [&](const automation::Event& e) -> Status {
                                         types.push_back(e.Type);
                                         events.push_back(e);
                                         return {};
                                       });
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(types, (std::vector<std::string>{"tool_call", "tool_result", "token", "token", "done"}));
  EXPECT_EQ(events[1].Data.at("success"), true);
  EXPECT_EQ(events[1].Data.at("data")["events"][0]["id"], 3);
  EXPECT_EQ(res->Content, "最近没有对象变化。");

  // Both passes went to the model with the tools, the phone number masked.
  auto asked = model.Requests("/chat/completions");
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) {
    EXPECT_EQ(r.body.find("13812345678"), std::string::npos);
    EXPECT_EQ(r.JSON()["tools"].size(), 3u);
    EXPECT_EQ(r.JSON()["messages"][0]["role"], "system");
  }
  EXPECT_EQ(asked[1].JSON()["messages"].back()["role"], "tool");
  EXPECT_EQ(asked[1].JSON()["messages"].back()["tool_call_id"], "call_a");

  // The data platform saw carol's own short-lived token.
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/change-events?limit=10");
  const std::string bearer = seen[0].Header("Authorization");
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  auto verified = security::VerifyToken(bearer.substr(7), {.key_for = [](const std::string&) -> Result<std::string> {
                                                             return std::string(kKey);
                                                           }});
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->claims["sub"], "carol");
  EXPECT_EQ(verified->claims["id"], "u-carol");
  EXPECT_EQ(verified->claims["inst"], s.userStates->Instance());

  // The four messages are stored in order.
  auto rows = db::Find<automation::AutomationMessage>(ctx::Background(), db(), "session_id = ?", {res->SessionID},
                                                       {.order_by = "seq"});
  ASSERT_TRUE(rows);
  std::vector<std::string> roles;
  for (const auto& m : *rows) roles.push_back(m.Role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));

  // A model that keeps calling tools: the 51st pass is refused.
  model.SetDefault("/chat/completions", [](const vantri::testing::CapturedRequest&) {
    return FakeLLM::ToolCallReply({{"call_x", "list_change_events", "{}"}});
  });
  model.ClearRequests();
  auto loop = s.automationService->Chat(ctx::Background(), "u-carol", res->SessionID, "再查", nullptr);
  ASSERT_FALSE(loop);
  EXPECT_EQ(ierr::AsQuendel(loop.error())->Code, "TOO_MANY_ROUNDS");
  EXPECT_EQ(model.Requests("/chat/completions").size(), 50u);
  s.Stop();
}

TEST_F(AutomationWiringTest, ProductAPIClientsFollowTheConfiguration) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::map<std::string, std::string> base;   // word -> base address
    std::map<std::string, std::string> token;  // word -> token of a call
    bool caldrin_warning;
  };
  const std::vector<Case> cases{
      {"every product",
       [](config::Config& c) {
         c.Dorvane.BaseURL = "http://d:18082";
         c.Dorvane.ServiceToken = " dor-static ";
         c.BrennicAPI.BaseURL = "http://b:18083";
         c.Ostrel.BaseURL = "http://o:18080";
         c.Ostrel.TimeoutMS = 500;
         c.Caldrin.BaseURL = "http://c:18081";
         c.Caldrin.ActionValidatorToken = "validator";
       },
       {{"dorvane", "http://d:18082"}, {"brennic", "http://b:18083"}, {"ostrel", "http://o:18080"},
        {"caldrin", "http://c:18081"}},
       {{"dorvane", "dor-static"}, {"brennic", "fn"}, {"ostrel", "fn"}, {"caldrin", "validator"}},
       false},
      {"caldrin's ontology address and token first",
       [](config::Config& c) {
         c.Caldrin.BaseURL = "http://c:18081";
         c.Caldrin.OAG.BaseURL = " http://oag:9 ";
         c.Caldrin.OAG.ServiceToken = "oag";
         c.Caldrin.ActionValidatorToken = "validator";
       },
       {{"caldrin", "http://oag:9"}},
       {{"caldrin", "oag"}},
       false},
      {"no caldrin", [](config::Config& c) { c.Dorvane.BaseURL = "http://d:1"; }, {{"dorvane", "http://d:1"}},
       {{"dorvane", "fn"}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c;
    tc.set(c);
    auto clients = buildAPIClients(c, [] { return std::string("fn"); });
    std::map<std::string, std::string> base, token;
    for (const auto& [word, client] : clients) {
      base[word] = client->BaseURL();
      token[word] = client->Token(ctx::Background());
    }
    EXPECT_EQ(base, tc.base);
    EXPECT_EQ(token, tc.token);
    sink->Clear();
    logAPIClients(log::Logger(sink), c, clients);
    std::vector<std::string> messages;
    for (const auto& r : sink->Records()) messages.push_back(r.message);
    std::vector<std::string> want{"通用 API 客户端装配"};
    if (tc.caldrin_warning)
      want.push_back("caldrin API client 未创建（caldrin base_url 为空），call_caldrin_api 将返回 CLIENT_UNAVAILABLE");
    want.push_back("通用API客户端已装配产品");
    EXPECT_EQ(messages, want);
  }
}

}  // namespace
}  // namespace vantri::ostrel::server
