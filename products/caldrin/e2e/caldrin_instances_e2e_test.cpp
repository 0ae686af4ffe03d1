// Two real caldrin programs on one PostgreSQL database: a report scheduled
// on one after the other started runs on the other once the first is down,
// a cron pipeline whose runs outlast its interval never runs in both at
// once, and what one of them left under way when it was killed is closed by
// the other while it runs, without a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/poll.h"
#include "testing/program_process.h"
#include "testing/testdb.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "e2e-signing-key-7e1c4a9d2b6f8e3a5c0d7b1f4e9a2c6d";

class CaldrinInstancesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = vantri::testing::PostgresDB();
    if (!pg) {
      if (vantri::testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    pg_.emplace(std::move(*pg));
    // One after the other: the first one seeds the database.
    for (auto* p : {&a, &b}) {
      auto st = p->Start(Launch());
      ASSERT_TRUE(st) << ErrorText(st.error());
      ASSERT_NE(p->Log().find("postgresql"), std::string::npos) << p->LogTail();
    }
    admin = SignIn(client, a.BaseURL(), "admin", "gnomz4");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    for (auto* p : {&a, &b}) {
      if (!p->Running()) continue;
      EXPECT_EQ(p->Terminate(30s), 0) << p->LogTail();
    }
  }

  testing::ProgramLaunch Launch() const {
    const std::string url = pg_->url();
    std::map<std::string, std::string> env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}};
    if (!lease_seconds.empty()) env["PROCESS_LEASE_SECONDS"] = lease_seconds;
    return {.env = env,
            .prepare = [url](const std::filesystem::path& work, int port) -> Status {
              std::ofstream(work / "config.yaml", std::ios::trunc)
                  << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey
                  << "\"\ndatabase:\n  database_url: \"" << url << "\"\n";
              return {};
            },
            .retry_lost_port = true};
  }
  std::string Text(const std::string& sql, const db::Args& args) {
    auto row = pg_->db().QueryRow(ctx::Background(), sql, args);
    return row ? std::string(row->Text(0)) : std::string();
  }
  int64_t Count(const std::string& sql, const db::Args& args) {
    auto row = pg_->db().QueryRow(ctx::Background(), sql, args);
    EXPECT_TRUE(row) << ErrorText(row.error());
    return row ? db::ToInt((*row)[0]).value_or(-1) : -1;
  }

  // PROCESS_LEASE_SECONDS of both programs; their default when empty.
  std::string lease_seconds;
  std::optional<vantri::testing::TestDB> pg_;
  testing::ProgramProcess a{CaldrinProgram("caldrin-a")};
  testing::ProgramProcess b{CaldrinProgram("caldrin-b")};
  http::Client client;
  std::string admin;
};

TEST_F(CaldrinInstancesE2E, AReportScheduledOnOneInstanceRunsOnTheOther) {
  auto created = Call(client, a.BaseURL(), "POST", "/reports",
                      Json{{"name", "每两秒"},
                           {"schedule", "*/2 * * * * *"},
                           {"channels", {"internal"}},
                           {"recipients", {"ops"}},
                           {"blocks", {{{"type", "text"}, {"content", "x"}}}}},
                      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json["data"]["id"];
  const std::string runs = "SELECT COUNT(*) FROM cr_report_runs WHERE report_id = ?";
  ASSERT_TRUE(testing::Eventually([&] { return Count(runs, {id}) >= 1; }, 30s)) << a.LogTail();
  ASSERT_EQ(a.Terminate(30s), 0) << a.LogTail();

  const int64_t before = Count(runs, {id});
  EXPECT_TRUE(testing::Eventually([&] { return Count(runs, {id}) >= before + 2; }, 30s)) << b.LogTail();
}

TEST_F(CaldrinInstancesE2E, ACronPipelineLongerThanItsIntervalRunsInOneInstanceAtATime) {
  // Every write to either instance's demo warehouse waits for these locks
  // (and gives up after the warehouse's five-second busy timeout): each run
  // lasts longer than the two seconds between firings.
  std::vector<db::Database> warehouses;
  std::vector<db::Tx> holds;
  for (auto* p : {&a, &b}) {
    auto warehouse = db::Database::Open("sqlite://" + (p->WorkDir() / "data" / "caldrin_demo.db").string());
    ASSERT_TRUE(warehouse) << ErrorText(warehouse.error());
    warehouses.push_back(*warehouse);
    auto hold = warehouses.back().Begin(ctx::Background());
    ASSERT_TRUE(hold) << ErrorText(hold.error());
    ASSERT_TRUE(hold->Exec(ctx::Background(), "CREATE TABLE e2e_hold (x integer)"));
    holds.push_back(std::move(*hold));
  }
  auto sources = Call(client, a.BaseURL(), "GET", "/datasources", nullptr, admin);
  uint64_t source = 0;
  for (const auto& s : sources.json["data"]["data_sources"])
    if (s["name"] == "caldrin_demo_warehouse") source = s["id"];
  ASSERT_NE(source, 0u) << sources.body;
  auto created = Call(client, a.BaseURL(), "POST", "/pipelines",
                      Json{{"name", "slow"},
                           {"source_connector_id", source},
                           {"trigger_type", "cron"},
                           {"cron_expr", "*/2 * * * * *"},
                           {"sql_steps", {{{"name", "touch"},
                                           {"sql", "UPDATE customers SET name = name"},
                                           {"transform_type", "update"}}}}},
                      admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t id = created.json["data"]["id"];

  const std::string running = "SELECT COUNT(*) FROM pipeline_runs WHERE pipeline_id = ? AND status = 'running'";
  const std::string ended = "SELECT COUNT(*) FROM pipeline_runs WHERE pipeline_id = ? AND status <> 'running'";
  int64_t most = 0;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        most = std::max(most, Count(running, {id}));
        std::this_thread::sleep_for(50ms);
        return Count(ended, {id}) >= 4;
      },
      90s));
  EXPECT_EQ(most, 1) << a.LogTail() << b.LogTail();
  const std::string skipped = "任务上一轮仍在运行，跳过本次触发";
  EXPECT_TRUE(a.Log().find(skipped) != std::string::npos || b.Log().find(skipped) != std::string::npos);
  for (auto& h : holds) EXPECT_TRUE(h.Rollback());
}

// A lease of two seconds: a gone process is judged within a few.
class CaldrinRecoveryE2E : public CaldrinInstancesE2E {
 protected:
  CaldrinRecoveryE2E() { lease_seconds = "2"; }
};

// The older instance (a) is killed while a workflow run's action is under way:
// the survivor ends the run failed within a lease or two, and a cancel then
// answers as for any run that has ended.
TEST_F(CaldrinRecoveryE2E, AWorkflowRunOfAKilledInstanceIsEndedByTheSurvivor) {
  auto types = Call(client, a.BaseURL(), "GET", "/ontology/objects", nullptr, admin);
  ASSERT_EQ(types.status, 200) << types.body;
  uint64_t type = 0;
  for (const auto& t : types.json["data"])
    if (t["object_type"]["name"] == "purchase_request") type = t["object_type"]["id"];
  ASSERT_NE(type, 0u) << types.body;
  const Json definition{
      {"name", "buy_now"},
      {"nodes",
       {{{"id", "start"}, {"type", "start"}},
        {{"id", "buy"}, {"type", "auto_task"}, {"label", "buy"},
         {"config", {{"action", "create_purchase_request"}, {"object_type_id", type},
                     {"params", {{"product_id", 3}, {"quantity", 2}}}}}},
        {{"id", "end"}, {"type", "end"}}}},
      {"edges", {{{"source_node_id", "start"}, {"target_node_id", "buy"}},
                 {{"source_node_id", "buy"}, {"target_node_id", "end"}}}}};
  auto created = Call(client, a.BaseURL(), "POST", "/workflows", definition, admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t wid = created.json["data"]["id"];
  const std::string flow = "/workflows/" + std::to_string(wid);
  ASSERT_EQ(Call(client, a.BaseURL(), "POST", flow + "/publish", nullptr, admin).status, 200);

  // The older instance's demo warehouse is held: the action's write waits.
  auto warehouse = db::Database::Open("sqlite://" + (a.WorkDir() / "data" / "caldrin_demo.db").string());
  ASSERT_TRUE(warehouse) << ErrorText(warehouse.error());
  auto hold = warehouse->Begin(ctx::Background());
  ASSERT_TRUE(hold) << ErrorText(hold.error());
  ASSERT_TRUE(hold->Exec(ctx::Background(), "CREATE TABLE e2e_hold (x integer)"));

  const std::string base = a.BaseURL(), auth = admin;
  auto start = std::async(std::launch::async, [base, flow, auth] {
    http::Client c;
    http::Request req{.method = "POST", .url = base + "/api/v1" + flow + "/start"};
    req.headers.push_back({"Authorization", auth});
    (void)c.Do(ctx::Background(), req);  // cut by the kill
  });
  const std::string step = "SELECT COALESCE(MAX(running_step), '') FROM workflow_instances WHERE workflow_id = ?";
  ASSERT_TRUE(testing::Eventually([&] { return Text(step, {wid}) == "buy"; }, 30s)) << a.LogTail();
  a.Kill();
  (void)hold->Rollback();
  start.wait();
  const std::string run = Text("SELECT MAX(id) FROM workflow_instances WHERE workflow_id = ?", {wid});
  ASSERT_FALSE(run.empty());
  const std::string path = flow + "/instances/" + run;

  std::string status;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto got = Call(client, b.BaseURL(), "GET", path, nullptr, admin);
        status = got.json["data"]["instance"]["status"].is_string() ? got.json["data"]["instance"]["status"] : "";
        return status != "running";
      },
      30s))
      << status;
  EXPECT_EQ(status, "failed");
  auto cancel = Call(client, b.BaseURL(), "POST", path + "/cancel", nullptr, admin);
  EXPECT_EQ(cancel.status, 400) << cancel.body;
  EXPECT_NE(cancel.body.find("当前状态 failed，无法取消"), std::string::npos) << cancel.body;
}

}  // namespace
}  // namespace vantri::caldrin::e2e
