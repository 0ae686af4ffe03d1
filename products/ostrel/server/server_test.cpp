// NewServer over a migrated temp database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// Each test gets its own migrated database and directory, held by the fixture and not by the
// server. Calling Build twice in one test therefore acts as a restart over the same stored data.
class NewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(ctx::Background(), tdb_->db()));
    // Process id plus test name keeps the directories apart when several test processes run at
    // once, or several tests run in one process.
    dir = fs::temp_directory_path() / ("ostrel-newserver-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // The first test derives the expected master key from this same text, so the two must change
    // together.
    cfg->Security.SecretKey = "new-server-test-key";
    cfg->Database.Type = "SQLite";
    cfg->VectorStore.Backend = "disk";
    cfg->VectorStore.DiskPath = (dir / "vectors.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Passes the shared cfg, so a test changes its fields before calling this. The caller checks the
  // result: a failed build is an expected outcome in one test.
  Result<std::unique_ptr<Server>> Build(NewServerOptions options = {}) {
    return NewServer(cfg, log::Logger(sink), tdb_->db(), std::move(options));
  }

  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  fs::path dir;

 private:
  // Empty until SetUp has opened the database. Servers built by a test are locals of its body, so
  // they are gone before this member is destroyed.
  std::optional<vantri::testing::TestDB> tdb_;
};

// With the default options and configuration, checks which parts exist, which stay null, and what
// was seeded into the route table.
TEST_F(NewServerTest, BuildsEveryServiceSeedsRoutesAndStops) {
  auto built = Build();
  ASSERT_TRUE(built) << ErrorText(built.error());
  Server& s = **built;
  EXPECT_TRUE(s.authService && s.securityService && s.rbacService && s.mfaService && s.auditService);
  EXPECT_TRUE(s.llmGateway && s.llmRepo && s.dataSourceSvc && s.metadataSvc && s.catalog && s.connectorCache);
  EXPECT_TRUE(s.vectorStore && s.embedding && s.tokenProvider && s.promRegistry && s.healthChecker);
  EXPECT_TRUE(s.scheduler && s.taskMgr && s.cdcDetector && s.notifyHub && s.auditArchiveJob && s.shutdown);
  // The fixture leaves the mail and bot configuration at their defaults, so neither part is built.
  EXPECT_FALSE(s.mailer);
  EXPECT_FALSE(s.feishuEngine);
  // Question answering with masking, the product's ontology and the
  // guardrail plugged in; the data platform's ontology is off by default.
  EXPECT_TRUE(s.orchestrator && s.guardedLLM && s.resultMasker && s.ontologyContext && s.chatGuard);
  EXPECT_FALSE(s.oagService || s.oagContext);
  EXPECT_EQ(s.defaultDataSourceName, "ostrel_demo_warehouse");
  EXPECT_EQ(s.llmMasterKey, crypto::DeriveMasterKey("new-server-test-key"));
  // No settings_key was passed in the options, so the settings key falls back to the master key
  // derived from SecretKey.
  EXPECT_EQ(s.settingsKey, s.llmMasterKey);
  EXPECT_FALSE(s.ShutdownRequested().Ready());
  EXPECT_EQ(s.Handler().Find("GET", "/health", "/health", "").kind, http::RouteMatch::Kind::kFound);

  auto routes = s.llmRepo->ListRoutes(ctx::Background());
  ASSERT_TRUE(routes);
  // Keyed by task type, so the size below counts distinct types.
  std::map<std::string, model::LlmRoute> by_task;
  for (const auto& r : *routes) by_task[r.TaskType] = r;
  ASSERT_EQ(by_task.size(), 6u);
  EXPECT_EQ(by_task["nlq"].Description, "自然语言查询（默认链）");
  EXPECT_EQ(by_task["schema_annotation"].ModelAlias, "schema_annotation");
  EXPECT_TRUE(by_task["text2sql"].Enabled);
  // Compares only whether the two chains are empty: decision_answer must have a chain exactly when
  // nlq has one.
  EXPECT_EQ(s.llmGateway->Route("decision_answer").empty(), s.llmGateway->Route("nlq").empty());
  s.Stop();
}

// The recovery passes over every table that records a run: the rows of a
// gone process are closed at the next pass, also those it began after this
// process started; the rows of this process stay.
TEST_F(NewServerTest, APassClosesTheRunsOfAGoneProcessInEveryTable) {
  auto built = Build();
  ASSERT_TRUE(built) << ErrorText(built.error());
  Server& s = **built;
  const db::Database& db = s.db;
  const ctx::Context c = ctx::Background();
  struct Case {
    std::string table;
    // Arguments: the row's key, its time, its owner.
    std::string insert;
  };
  const std::vector<Case> cases{
      {"eval_runs", "INSERT INTO eval_runs (id, status, started_at, created_at, owner) VALUES (?, 'running', ?, ?, ?)"},
      {"oie_extract_runs",
       "INSERT INTO oie_extract_runs (id, doc_id, status, created_at, owner) VALUES (?, '1', 'running', ?, ?)"},
      {"agent_tasks",
       "INSERT INTO agent_tasks (id, mode, goal, status, created_by, started_at, created_at, updated_at, owner) "
       "VALUES (?, 'plan_execute', 'g', 'running', 'u', ?, ?, ?, ?)"},
      {"orchestration_tasks",
       "INSERT INTO orchestration_tasks (id, description, strategy, status, agent_count, created_by, created_at, "
       "updated_at, owner) VALUES (?, 'd', 'parallel', 'running', 0, 'u', ?, ?, ?)"},
      {"od_answers", "INSERT INTO od_answers (id, question, status, created_by, created_at, owner) "
                     "VALUES (?, 'q', 'running', 'u', ?, ?)"},
  };
  // Rows owned by this id belong to a live process and must survive the pass.
  const std::string self = s.process->ID();
  // A process that never joined this database, or left: gone.
  const std::string gone = "a-gone-process";
  for (const auto& tc : cases) {
    for (const auto& owner : {gone, self}) {
      const Time at = text::Now();
      // Keys join table and owner, as in "eval_runs-a-gone-process"; the child rows and the checks
      // below rebuild the same text.
      db::Args args{tc.table + "-" + owner};
      // The placeholders less the key and the owner are the time columns. For eval_runs that is 4
      // - 2 = 2, for agent_tasks 5 - 2 = 3, so one loop can fill every statement.
      const size_t times = std::count(tc.insert.begin(), tc.insert.end(), '?') - 2;
      for (size_t i = 0; i < times; ++i) args.emplace_back(at);
      args.emplace_back(owner);
      ASSERT_TRUE(db.Exec(c, tc.insert, args)) << tc.table;
    }
  }
  // A step of each agent task and a sub-task of each orchestration.
  for (const auto& owner : {gone, self}) {
    // Step logs have no owner column in this insert; their task_id leads to the agent task, whose
    // owner decides their fate.
    ASSERT_TRUE(db.Exec(c,
                        "INSERT INTO agent_step_logs (task_id, \"order\", description, tool_name, status, "
                        "created_at) VALUES (?, 1, 'd', 't', 'running', ?)",
                        {"agent_tasks-" + owner, text::Now()}));
    // Sub-tasks likewise hang on orchestration_id, but have a key of their own, "sub-" plus the
    // owner.
    ASSERT_TRUE(db.Exec(c,
                        "INSERT INTO orchestration_sub_tasks (id, orchestration_id, agent_id, description, status, "
                        "created_at, updated_at) VALUES (?, ?, 'a', 'd', 'running', ?, ?)",
                        {"sub-" + owner, "orchestration_tasks-" + owner, text::Now(), text::Now()}));
  }
  // The rows were inserted after Build returned, so no pass made during construction can have
  // closed them.
  ASSERT_TRUE(s.process->Recover(c));
  // A failed query yields its error text in place of a status, so the comparison fails and shows
  // the reason. The key column can be chosen because step logs are looked up by task_id.
  auto status = [&](const std::string& table, const std::string& id, const std::string& key = "id") {
    auto row = db.QueryRow(c, "SELECT status FROM " + table + " WHERE " + key + " = ?", {id});
    return row ? std::string(row->Text(0)) : ErrorText(row.error());
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    EXPECT_EQ(status(tc.table, tc.table + "-" + gone), "failed");
    EXPECT_EQ(status(tc.table, tc.table + "-" + self), "running");
  }
  // Children end with their parent: those under the gone process's runs are closed, those under
  // this process's runs go on.
  EXPECT_EQ(status("agent_step_logs", "agent_tasks-" + gone, "task_id"), "failed");
  EXPECT_EQ(status("agent_step_logs", "agent_tasks-" + self, "task_id"), "running");
  EXPECT_EQ(status("orchestration_sub_tasks", "sub-" + gone), "failed");
  EXPECT_EQ(status("orchestration_sub_tasks", "sub-" + self), "running");
  s.Stop();
}

// Default routes are written again at each start, so an edit made through the repository does not
// outlast a restart.
TEST_F(NewServerTest, RestartPutsEditedDefaultRoutesBack) {
  {
    // The inner scope stops and destroys the first server before the second one opens the same
    // database.
    auto first = Build();
    ASSERT_TRUE(first) << ErrorText(first.error());
    auto routes = (*first)->llmRepo->ListRoutes(ctx::Background());
    ASSERT_TRUE(routes);
    for (auto r : *routes) {
      if (r.TaskType != "nlq") continue;
      // All three fields differ from the seeded values, so each check after the restart can only
      // pass if that field was rewritten.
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

// Two independent choices made at construction: an explicit settings key replaces the derived one,
// and the mailer exists only with complete mail settings.
TEST_F(NewServerTest, SettingsKeyAndMailerFollowTheOptionsAndConfiguration) {
  cfg->Email.Enabled = true;
  cfg->Email.Server = "smtp.example";
  // A port of 0 does not prevent the mailer from being built.
  cfg->Email.Port = 0;
  cfg->Email.Username = "u";
  cfg->Email.Password = "p";
  const crypto::Bytes key(32, 7);
  auto built = Build({.settings_key = key});
  ASSERT_TRUE(built) << ErrorText(built.error());
  EXPECT_EQ((*built)->settingsKey, key);
  EXPECT_TRUE((*built)->mailer);
  (*built)->Stop();

  // Enabled is still true here; the empty password alone leaves the server without a mailer, and
  // the build still succeeds.
  cfg->Email.Password = "";
  auto without = Build();
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)->mailer);
  (*without)->Stop();
}

// A backend name that is not known fails the whole build instead of leaving the server without a
// vector store. The prefix of the error names the step that failed.
TEST_F(NewServerTest, UnsupportedVectorBackendIsFatal) {
  cfg->VectorStore.Backend = "bogus";
  auto built = Build();
  ASSERT_FALSE(built);
  EXPECT_TRUE(ErrorText(built.error()).starts_with("init vector store: ")) << ErrorText(built.error());
}

}  // namespace
}  // namespace vantri::ostrel::server
