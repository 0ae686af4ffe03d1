// Two real caldrin programs on one PostgreSQL database: what one of them
// left under way when it was killed is closed by the other while it runs,
// without a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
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

constexpr const char* kKey = "e2e-signing-key-3b8e1d6f0a2c4e7b9d1f3a5c7e9b2d4f";

class CaldrinRecoveryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = vantri::testing::PostgresDB();
    if (!pg) {
      if (vantri::testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    pg_.emplace(std::move(*pg));
    // The older one first (it seeds the database), then the survivor.
    for (auto* p : {&older, &survivor}) {
      auto st = p->Start(Launch());
      ASSERT_TRUE(st) << ErrorText(st.error());
      ASSERT_NE(p->Log().find("postgresql"), std::string::npos) << p->LogTail();
    }
    admin = SignIn(client, older.BaseURL(), "admin", "gnomz4");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << survivor.LogTail() << "\n";
    for (auto* p : {&older, &survivor}) {
      if (!p->Running()) continue;
      EXPECT_EQ(p->Terminate(30s), 0) << p->LogTail();
    }
  }

  // A lease of two seconds: a gone process is judged within a few.
  testing::ProgramLaunch Launch() const {
    const std::string url = pg_->url();
    return {.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}, {"PROCESS_LEASE_SECONDS", "2"}},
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

  std::optional<vantri::testing::TestDB> pg_;
  testing::ProgramProcess older{CaldrinProgram("caldrin-older")};
  testing::ProgramProcess survivor{CaldrinProgram("caldrin-survivor")};
  http::Client client;
  std::string admin;
};

// The older instance is killed while a workflow run's action is under way:
// the survivor ends the run failed within a lease or two, and a cancel then
// answers as for any run that has ended.
TEST_F(CaldrinRecoveryE2E, AWorkflowRunOfAKilledInstanceIsEndedByTheSurvivor) {
  auto types = Call(client, older.BaseURL(), "GET", "/ontology/objects", nullptr, admin);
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
  auto created = Call(client, older.BaseURL(), "POST", "/workflows", definition, admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t wid = created.json["data"]["id"];
  const std::string flow = "/workflows/" + std::to_string(wid);
  ASSERT_EQ(Call(client, older.BaseURL(), "POST", flow + "/publish", nullptr, admin).status, 200);

  // The older instance's demo warehouse is held: the action's write waits.
  auto warehouse = db::Database::Open("sqlite://" + (older.WorkDir() / "data" / "caldrin_demo.db").string());
  ASSERT_TRUE(warehouse) << ErrorText(warehouse.error());
  auto hold = warehouse->Begin(ctx::Background());
  ASSERT_TRUE(hold) << ErrorText(hold.error());
  ASSERT_TRUE(hold->Exec(ctx::Background(), "CREATE TABLE e2e_hold (x integer)"));

  const std::string base = older.BaseURL(), auth = admin;
  auto start = std::async(std::launch::async, [base, flow, auth] {
    http::Client c;
    http::Request req{.method = "POST", .url = base + "/api/v1" + flow + "/start"};
    req.headers.push_back({"Authorization", auth});
    (void)c.Do(ctx::Background(), req);  // cut by the kill
  });
  const std::string step = "SELECT COALESCE(MAX(running_step), '') FROM workflow_instances WHERE workflow_id = ?";
  ASSERT_TRUE(testing::Eventually([&] { return Text(step, {wid}) == "buy"; }, 30s)) << older.LogTail();
  older.Kill();
  (void)hold->Rollback();
  start.wait();
  const std::string run = Text("SELECT MAX(id) FROM workflow_instances WHERE workflow_id = ?", {wid});
  ASSERT_FALSE(run.empty());
  const std::string path = flow + "/instances/" + run;

  std::string status;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto got = Call(client, survivor.BaseURL(), "GET", path, nullptr, admin);
        status = got.json["data"]["instance"]["status"].is_string() ? got.json["data"]["instance"]["status"] : "";
        return status != "running";
      },
      30s))
      << status;
  EXPECT_EQ(status, "failed");
  auto cancel = Call(client, survivor.BaseURL(), "POST", path + "/cancel", nullptr, admin);
  EXPECT_EQ(cancel.status, 400) << cancel.body;
  EXPECT_NE(cancel.body.find("当前状态 failed，无法取消"), std::string::npos) << cancel.body;
}

}  // namespace
}  // namespace vantri::caldrin::e2e
