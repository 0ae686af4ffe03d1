#include "platform/llm/config.h"

#include <gtest/gtest.h>

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/repository/llm_gateway_repository.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::llm {
namespace {

config::Config BaseConfig() {
  config::Config cfg;
  cfg.LLM.MaxTokens = 3000;
  cfg.LLM.Models.DeepSeekText = "deepseek-v4-flash";
  cfg.LLM.DeepSeekThinking = "enabled";
  cfg.LLM.DeepSeekReasoningEffort = "high";
  cfg.LLM.APIKeys.DeepSeekBaseURL = "http://deepseek.invalid/v1";
  cfg.LLM.APIKeys.DashScopeBaseURL = "http://dashscope.invalid/compatible-mode/v1";
  cfg.LLM.RateLimit = {.Enabled = true, .RequestsPerMinute = 60};
  return cfg;
}

TEST(ParseProviderChain, Forms) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  };
  for (const auto& tc : std::vector<Case>{
           {"", {}},
           {"   ", {}},
           {" a , b ", {"a", "b"}},
           {R"([" a","b"])", {"a", "b"}},
           {"a,,b", {"a", "b"}},
           {"a,a", {"a", "a"}},
           {R"([a, b])", {"[a", "b]"}},   // not a JSON array: split at commas
           {R"(["a", 1])", {"[\"a\"", "1]"}},
       }) {
    EXPECT_EQ(parseProviderChain(tc.in), tc.want) << tc.in;
  }
}

TEST(NewGatewayFromConfig, ProvidersFromKeys) {
  auto cfg = BaseConfig();
  cfg.LLM.APIKeys.DashScope = "sk-d";
  auto gw = NewGatewayFromConfig(cfg, {});
  EXPECT_EQ(gw->Providers(), (std::vector<std::string>{"local_rule", "qwen"}));
  EXPECT_EQ(gw->Route(""), (std::vector<std::string>{"qwen", "local_rule"}));
  EXPECT_EQ(gw->DefaultMaxTokens(), 3000);

  cfg.LLM.APIKeys.DeepSeek = "sk-x";
  cfg.LLM.Models.DeepSeekText = "other-model";
  cfg.LLM.DeepSeekThinking = "ENABLED";
  cfg.LLM.DeepSeekThinkingTasks = {" text2sql ", ""};
  cfg.LLM.Budget = {.Enabled = true, .UserLimitCents = 7, .AppLimitCents = 8};
  gw = NewGatewayFromConfig(cfg, {.ProviderCost = {{"qwen", 0.3}}});
  EXPECT_EQ(gw->Route(""), (std::vector<std::string>{"deepseek-v4-flash", "qwen", "local_rule"}));
  auto ds = gw->Provider("deepseek-v4-flash");
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->ModelName(), "other-model");
  auto client = gw->OpenAICompatibleClientFor("");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ReasoningEffort, "high");
  EXPECT_DOUBLE_EQ(vantri::testing::Must(gw->Provider("qwen")).Cost(), 0.3);
  EXPECT_EQ(gw->thinkingOverrideFor("text2sql"), "enabled");
  EXPECT_EQ(gw->thinkingOverrideFor("nlq"), "disabled");
  EXPECT_TRUE(gw->BudgetEnabled());
  EXPECT_EQ(gw->UserBudgetCents(), 7);
  EXPECT_EQ(gw->AppBudgetCents(), 8);

  cfg.LLM.DeepSeekThinking = "on";
  gw = NewGatewayFromConfig(cfg, {});
  EXPECT_EQ(vantri::testing::Must(gw->OpenAICompatibleClientFor("")).ReasoningEffort, "");
}

class SyncTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::LlmRoute>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::LlmProvider>(ctx, db));
    repo = std::make_shared<repository::LlmGatewayRepository>(db);
    auto cfg = BaseConfig();
    cfg.LLM.APIKeys.DashScope = "sk-d";
    gw = NewGatewayFromConfig(cfg, {.Logger = log::Logger(sink), .MasterKey = key});
  }
  void Route(std::string task, std::string alias, std::string order, std::string fallback, bool enabled,
             int64_t limit = 0) {
    model::LlmRoute r{.TaskType = task, .ModelAlias = alias, .ProviderOrder = order, .FallbackOrder = fallback,
                      .CostLimitCents = limit, .Enabled = enabled};
    ASSERT_TRUE(db::Insert(ctx, db, r));
  }
  void AddProvider(std::string name, std::string key_text, int64_t priority, std::vector<uint8_t> k = {}) {
    model::LlmProvider p{.Name = name, .BaseURL = "http://" + name + ".invalid", .DefaultModel = "m-" + name,
                         .Priority = priority};
    p.APIKeyEncrypted = *crypto::EncryptSecret(key_text, k.empty() ? key : k);
    ASSERT_TRUE(repo->CreateProvider(ctx, p));
  }

  std::vector<uint8_t> key = crypto::DeriveMasterKey("secret");
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<repository::LlmGatewayRepository> repo;
  std::shared_ptr<Gateway> gw;
};

TEST_P(SyncTest, RoutesAndLimits) {
  Route("a", "a", "deepseek-v4-flash,local_rule", "qwen", true, 5);
  Route("b", "b", "", "", true, 9);
  Route("c", "c1", "qwen", "", true);
  Route("c", "c2", "qwen", "", false);
  ASSERT_TRUE(gw->SyncFromDB(ctx, db));
  EXPECT_EQ(gw->Route("a"), std::vector<std::string>{"qwen"});
  EXPECT_EQ(gw->RouteCostLimit("a"), 5);
  EXPECT_EQ(gw->Route("b"), gw->Route(""));
  EXPECT_EQ(gw->RouteCostLimit("b"), 9);
  EXPECT_EQ(gw->Route("c"), gw->Route(""));  // the later disabled row removes it

  // Deleting rows and syncing again drops their routes and limits.
  auto rows = repo->ListRoutes(ctx);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) ASSERT_TRUE(repo->DeleteRouteByID(ctx, r.ID));
  ASSERT_TRUE(gw->SyncFromDB(ctx, db));
  EXPECT_EQ(gw->Route("a"), gw->Route(""));
  EXPECT_EQ(gw->RouteCostLimit("a"), 0);
}

TEST_P(SyncTest, Providers) {
  model::LlmProvider q{.Name = "qwen", .BaseURL = "http://changed.invalid", .CostPer1K = 0.8, .Weight = 5,
                       .IsActive = false};
  ASSERT_TRUE(repo->CreateProvider(ctx, q));
  AddProvider("p1", "k1", 1);
  AddProvider("p2", "k2", 2);
  AddProvider("bad", "k3", 3, crypto::DeriveMasterKey("other"));
  model::LlmProvider nokey{.Name = "nokey", .BaseURL = "http://x.invalid"};
  ASSERT_TRUE(repo->CreateProvider(ctx, nokey));
  ASSERT_TRUE(gw->SyncFromDB(ctx, db));

  auto qwen = gw->Provider("qwen");
  EXPECT_FALSE(qwen->Available());
  EXPECT_DOUBLE_EQ(qwen->Cost(), 0.8);
  EXPECT_EQ(gw->Weight("qwen"), 5);
  EXPECT_EQ(qwen->BaseURL(), "http://dashscope.invalid/compatible-mode/v1");
  EXPECT_EQ(gw->Route(""), (std::vector<std::string>{"p2", "local_rule"}));
  EXPECT_EQ(gw->Providers(), (std::vector<std::string>{"local_rule", "p1", "p2", "qwen"}));
  auto p1 = std::dynamic_pointer_cast<OpenAICompatibleProvider>(gw->Provider("p1"));
  ASSERT_TRUE(p1);
  EXPECT_EQ(vantri::testing::Must(p1->Client()).APIKey, "k1");
  EXPECT_EQ(p1->ModelName(), "m-p1");
  bool warned = false;
  for (const auto& r : sink->Records()) {
    if (r.message == "llm gateway: skip DB provider, key decrypt failed") warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_P(SyncTest, WithoutDatabaseDoesNothing) {
  auto before = gw->Route("");
  EXPECT_TRUE(gw->SyncFromDB(ctx, db::Database()));
  EXPECT_EQ(gw->Route(""), before);
}

VT_INSTANTIATE_DIALECTS(SyncTest);

}  // namespace
}  // namespace vantri::llm
