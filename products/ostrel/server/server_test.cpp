// NewServer over a migrated temp database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/config/config.h"
#include "platform/http/router.h"
#include "platform/llm/gateway.h"
#include "platform/mailer/mailer.h"
#include "platform/repository/llm_gateway_repository.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/server/server.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

namespace fs = std::filesystem;

class NewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(ctx::Background(), tdb_->db()));
    dir = fs::temp_directory_path() / ("ostrel-newserver-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    cfg->Security.SecretKey = "new-server-test-key";
    cfg->Database.Type = "SQLite";
    cfg->VectorStore.Backend = "disk";
    cfg->VectorStore.DiskPath = (dir / "vectors.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  Result<std::unique_ptr<Server>> Build(NewServerOptions options = {}) {
    return NewServer(cfg, log::Logger(sink), tdb_->db(), std::move(options));
  }

  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  fs::path dir;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_F(NewServerTest, BuildsEveryServiceSeedsRoutesAndStops) {
  auto built = Build();
  ASSERT_TRUE(built) << ErrorText(built.error());
  Server& s = **built;
  EXPECT_TRUE(s.authService && s.securityService && s.rbacService && s.mfaService && s.auditService);
  EXPECT_TRUE(s.llmGateway && s.llmRepo && s.dataSourceSvc && s.metadataSvc && s.catalog && s.connectorCache);
  EXPECT_TRUE(s.vectorStore && s.embedding && s.tokenProvider && s.promRegistry && s.healthChecker);
  EXPECT_TRUE(s.scheduler && s.taskMgr && s.cdcDetector && s.notifyHub && s.auditArchiveJob && s.shutdown);
  EXPECT_FALSE(s.mailer);
  EXPECT_FALSE(s.feishuEngine);
  // Question answering with masking, the product's ontology and the
  // guardrail plugged in; the data platform's ontology is off by default.
  EXPECT_TRUE(s.orchestrator && s.guardedLLM && s.resultMasker && s.ontologyContext && s.chatGuard);
  EXPECT_FALSE(s.oagService || s.oagContext);
  EXPECT_EQ(s.defaultDataSourceName, "ostrel_demo_warehouse");
  EXPECT_EQ(s.llmMasterKey, crypto::DeriveMasterKey("new-server-test-key"));
  EXPECT_EQ(s.settingsKey, s.llmMasterKey);
  EXPECT_FALSE(s.ShutdownRequested().Ready());
  EXPECT_EQ(s.Handler().Find("GET", "/health", "/health", "").kind, http::RouteMatch::Kind::kFound);

  auto routes = s.llmRepo->ListRoutes(ctx::Background());
  ASSERT_TRUE(routes);
  std::map<std::string, model::LlmRoute> by_task;
  for (const auto& r : *routes) by_task[r.TaskType] = r;
  ASSERT_EQ(by_task.size(), 6u);
  EXPECT_EQ(by_task["nlq"].Description, "自然语言查询（默认链）");
  EXPECT_EQ(by_task["schema_annotation"].ModelAlias, "schema_annotation");
  EXPECT_TRUE(by_task["text2sql"].Enabled);
  EXPECT_EQ(s.llmGateway->Route("decision_answer").empty(), s.llmGateway->Route("nlq").empty());
  s.Stop();
}

TEST_F(NewServerTest, RestartPutsEditedDefaultRoutesBack) {
  {
    auto first = Build();
    ASSERT_TRUE(first) << ErrorText(first.error());
    auto routes = (*first)->llmRepo->ListRoutes(ctx::Background());
    ASSERT_TRUE(routes);
    for (auto r : *routes) {
      if (r.TaskType != "nlq") continue;
      r.ProviderOrder = "qwen";
      r.CostLimitCents = 50;
      r.Enabled = false;
      ASSERT_TRUE((*first)->llmRepo->UpdateRoute(ctx::Background(), r));
    }
    (*first)->Stop();
  }
  auto second = Build();
  ASSERT_TRUE(second);
  auto routes = (*second)->llmRepo->ListRoutes(ctx::Background());
  ASSERT_TRUE(routes);
  for (const auto& r : *routes) {
    if (r.TaskType != "nlq") continue;
    EXPECT_EQ(r.ProviderOrder, "");
    EXPECT_EQ(r.CostLimitCents, 0);
    EXPECT_TRUE(r.Enabled);
  }
  (*second)->Stop();
}

TEST_F(NewServerTest, SettingsKeyAndMailerFollowTheOptionsAndConfiguration) {
  cfg->Email.Enabled = true;
  cfg->Email.Server = "smtp.example";
  cfg->Email.Port = 0;
  cfg->Email.Username = "u";
  cfg->Email.Password = "p";
  const crypto::Bytes key(32, 7);
  auto built = Build({.settings_key = key});
  ASSERT_TRUE(built) << ErrorText(built.error());
  EXPECT_EQ((*built)->settingsKey, key);
  EXPECT_TRUE((*built)->mailer);
  (*built)->Stop();

  cfg->Email.Password = "";
  auto without = Build();
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)->mailer);
  (*without)->Stop();
}

TEST_F(NewServerTest, UnsupportedVectorBackendIsFatal) {
  cfg->VectorStore.Backend = "bogus";
  auto built = Build();
  ASSERT_FALSE(built);
  EXPECT_TRUE(ErrorText(built.error()).starts_with("init vector store: ")) << ErrorText(built.error());
}

}  // namespace
}  // namespace vantri::ostrel::server
