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
#include <optional>
#include <set>
#include <thread>

#include <signal.h>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/fake_llm.h"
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
    char shared_dir[] = "/tmp/caldrin-shared-XXXXXX";
    ASSERT_NE(mkdtemp(shared_dir), nullptr);
    shared = shared_dir;
    ASSERT_TRUE(model.Start());
    model.SetDefault("/chat/completions", [](const testing::CapturedRequest&) {
      return testing::FakeLLM::ChatReply("[]");
    });
    // One after the other: the first one seeds the database.
    for (auto* p : {&a, &b}) {
      auto st = p->Start(Launch(p == &a && !lease_of_a.empty() ? lease_of_a : lease_seconds));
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
    if (!shared.empty()) std::filesystem::remove_all(shared);
  }

  testing::ProgramLaunch Launch(const std::string& lease) const {
    const std::string url = pg_->url();
    std::map<std::string, std::string> env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}};
    if (!lease.empty()) env["PROCESS_LEASE_SECONDS"] = lease;
    return {.env = env,
            .prepare = [url, llm = model.BaseURL(), dir = shared](const std::filesystem::path& work,
                                                                    int port) -> Status {
              std::ofstream(work / "config.yaml", std::ios::trunc)
                  << "server:\n  port: " << port << "\napp:\n  sqlite_data_source_dirs: [\"data\", \""
                  << dir.string() << "\"]\nsecurity:\n  secret_key: \"" << kKey
                  << "\"\ndatabase:\n  database_url: \"" << url << "\"\nllm:\n  api_keys:\n    deepseek: e2e-key\n"
                  << "    deepseek_base_url: \"" << llm << "\"\n";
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

  // A fusion project "dedupe" over the object type "firm" (a SQLite file,
  // in a folder both programs read, of six firms, three pairs alike),
  // created on a; its id.
  std::string FirmsProject(bool review) {
    const auto file = shared / "firms.db";
    {
      auto firms = db::Database::Open("sqlite://" + file.string());
      EXPECT_TRUE(firms);
      if (!firms) return "";
      EXPECT_TRUE(firms->Exec(ctx::Background(), "CREATE TABLE firms (firm_id integer PRIMARY KEY, name text, city text)"));
      EXPECT_TRUE(firms->Exec(ctx::Background(),
                              "INSERT INTO firms VALUES (1, 'Acme Corp', 'Wuhan'), (2, 'ACME  corp', 'Wuhan'), "
                              "(3, 'Bolt Ltd', 'Beijing'), (4, 'Bolt Ltd.', 'Beijing'), (5, 'Delta Inc', 'Xian'), "
                              "(6, 'Delta  Inc', 'Xian')"));
    }
    auto src = Call(client, a.BaseURL(), "POST", "/datasources",
                    Json{{"name", "firms"}, {"type", "SQLITE"}, {"connection_config", {{"database", file.string()}}}},
                    admin);
    EXPECT_EQ(src.status, 201) << src.body;
    auto prop = [](const char* name, const char* type, int ordinal) {
      return Json{{"name", name}, {"data_type", type}, {"mapped_column", name}, {"ordinal", ordinal}};
    };
    Json pk = prop("firm_id", "number", 1);
    pk["is_primary_key"] = true;
    auto type = Call(client, a.BaseURL(), "POST", "/ontology/objects",
                     Json{{"name", "firm"},
                          {"display_name", "Firm"},
                          {"data_source_id", src.json["data"]["id"]},
                          {"base_table", "firms"},
                          {"pk_column", "firm_id"},
                          {"properties", {pk, prop("name", "text", 2), prop("city", "text", 3)}}},
                     admin);
    EXPECT_EQ(type.status, 201) << type.body;
    const Json rules{{"fields",
                      {{{"name", "name"}, {"weight", 1}, {"comparator", "levenshtein"}},
                       {{"name", "city"}, {"weight", 1}, {"comparator", "exact"}}}},
                     {"match_threshold", 0.8},
                     {"llm_enabled", review},
                     {"llm_confirm_score", 0.5}};
    auto created = Call(client, a.BaseURL(), "POST", "/fusion/projects",
                        Json{{"name", "dedupe"}, {"object_type", "firm"}, {"rule_config", rules}}, admin);
    EXPECT_EQ(created.status, 200) << created.body;
    return created.json["data"]["id"].is_string() ? created.json["data"]["id"].get<std::string>() : "";
  }

  // PROCESS_LEASE_SECONDS of both programs (of a alone: lease_of_a); their
  // default when empty.
  std::string lease_seconds, lease_of_a;
  std::optional<vantri::testing::TestDB> pg_;
  std::filesystem::path shared;  // data sources both programs may read
  testing::FakeLLM model;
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

// One project started on both instances at the same moment, again and
// again: each time one start is answered with the run and the other with
// 409, and one run (with one round of golden-record edits) is stored. The
// run's write of its matches waits for a lock the test holds until both
// starts are answered, so that the first run still runs when the second
// start looks.
TEST_F(CaldrinInstancesE2E, OneFusionProjectStartedOnBothInstancesAtOnceRunsOnce) {
  const std::string project = FirmsProject(false);
  ASSERT_FALSE(project.empty());
  const std::string path = "/fusion/projects/" + project + "/run";
  const std::string runs = "SELECT COUNT(*) FROM cf_merge_runs WHERE project_id = ?";
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto starts = [&](const std::string& base) {
      return std::async(std::launch::async, [&, base] {
        http::Client c;
        ready.wait();
        return Call(c, base, "POST", path, nullptr, admin);
      });
    };
    auto hold = pg_->db().Begin(ctx::Background());
    ASSERT_TRUE(hold) << ErrorText(hold.error());
    ASSERT_TRUE(hold->Exec(ctx::Background(), "LOCK TABLE cf_matches IN EXCLUSIVE MODE"));
    auto on_a = starts(a.BaseURL()), on_b = starts(b.BaseURL());
    go.set_value();
    const Answer x = on_a.get(), y = on_b.get();
    EXPECT_TRUE(hold->Rollback());
    std::multiset<int> statuses{x.status, y.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << x.body << "\n" << y.body;
    EXPECT_EQ(Count(runs, {project}), i + 1);
    ASSERT_TRUE(testing::Eventually(
        [&] { return Count("SELECT COUNT(*) FROM cf_merge_runs WHERE project_id = ? AND status = 'running'", {project}) == 0; },
        30s));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_merge_runs WHERE project_id = ? AND status = 'success'", {project}), kTries)
      << Text("SELECT string_agg(COALESCE(error, ''), ' | ') FROM cf_merge_runs WHERE project_id = ?", {project});
}

// A lease of two seconds: a gone process is judged within a few.
class CaldrinRecoveryE2E : public CaldrinInstancesE2E {
 protected:
  CaldrinRecoveryE2E() { lease_seconds = "2"; }

  // A published workflow whose one automatic step creates a purchase
  // request (in the demo warehouse of a, which seeded the data source); its
  // path "/workflows/<id>".
  std::string BuyWorkflow() {
    auto types = Call(client, a.BaseURL(), "GET", "/ontology/objects", nullptr, admin);
    EXPECT_EQ(types.status, 200) << types.body;
    uint64_t type = 0;
    for (const auto& t : types.json["data"])
      if (t["object_type"]["name"] == "purchase_request") type = t["object_type"]["id"];
    EXPECT_NE(type, 0u) << types.body;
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
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return "";
    const std::string flow = "/workflows/" + std::to_string(created.json["data"]["id"].get<uint64_t>());
    EXPECT_EQ(Call(client, a.BaseURL(), "POST", flow + "/publish", nullptr, admin).status, 200);
    return flow;
  }

  // a's demo warehouse, held by an open write transaction: the action's
  // write waits (and gives up after the warehouse's busy timeout of waits,
  // which a stopped process does not spend).
  void HoldWarehouse() {
    auto opened = db::Database::Open("sqlite://" + (a.WorkDir() / "data" / "caldrin_demo.db").string());
    ASSERT_TRUE(opened) << ErrorText(opened.error());
    warehouse = *opened;
    auto tx = warehouse->Begin(ctx::Background());
    ASSERT_TRUE(tx) << ErrorText(tx.error());
    ASSERT_TRUE(tx->Exec(ctx::Background(), "CREATE TABLE e2e_hold (x integer)"));
    hold.emplace(std::move(*tx));
  }
  int64_t PurchaseRequests() {
    auto row = warehouse->QueryRow(ctx::Background(), "SELECT COUNT(*) FROM purchase_requests");
    EXPECT_TRUE(row) << ErrorText(row.error());
    return row ? db::ToInt((*row)[0]).value_or(-1) : -1;
  }

  // POST <flow>/start on a, answered later.
  std::future<Answer> StartOnA(const std::string& flow) {
    return std::async(std::launch::async, [base = a.BaseURL(), flow, auth = admin] {
      http::Client c(http::ClientOptions{.timeout = 120s});
      http::Request req{.method = "POST", .url = base + "/api/v1" + flow + "/start"};
      req.headers.push_back({"Authorization", auth});
      auto res = c.Do(ctx::Background(), req);  // cut when a is killed
      Answer out;
      if (!res) return out;
      out.status = res->status;
      out.body = res->body;
      if (auto j = res->JSON()) out.json = *j;
      return out;
    });
  }
  // The newest run of the workflow once a's request has claimed its step.
  std::string RunAtStep(const std::string& flow) {
    const std::string wid = flow.substr(std::string("/workflows/").size());
    const std::string step = "SELECT COALESCE(MAX(running_step), '') FROM workflow_instances WHERE workflow_id = ?";
    EXPECT_TRUE(testing::Eventually([&] { return Text(step, {wid}) == "buy"; }, 30s)) << a.LogTail();
    return Text("SELECT MAX(id) FROM workflow_instances WHERE workflow_id = ?", {wid});
  }
  Json Instance(const std::string& flow, const std::string& run) {
    return Call(client, b.BaseURL(), "GET", flow + "/instances/" + run, nullptr, admin).json["data"];
  }

  std::optional<db::Database> warehouse;
  std::optional<db::Tx> hold;
};

// The older instance (a) is killed while a workflow run's action is under way:
// the survivor ends the run failed within a lease or two, and a cancel then
// answers as for any run that has ended.
TEST_F(CaldrinRecoveryE2E, AWorkflowRunOfAKilledInstanceIsEndedByTheSurvivor) {
  const std::string flow = BuyWorkflow();
  ASSERT_FALSE(flow.empty());
  HoldWarehouse();
  auto start = StartOnA(flow);
  const std::string run = RunAtStep(flow);
  a.Kill();
  (void)hold->Rollback();
  start.wait();  // cut by the kill
  ASSERT_FALSE(run.empty());
  const std::string path = flow + "/instances/" + run;

  std::string status;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        Json got = Instance(flow, run);
        status = got["instance"]["status"].is_string() ? got["instance"]["status"] : "";
        return status != "running";
      },
      30s))
      << status;
  EXPECT_EQ(status, "failed");
  auto cancel = Call(client, b.BaseURL(), "POST", path + "/cancel", nullptr, admin);
  EXPECT_EQ(cancel.status, 400) << cancel.body;
  EXPECT_NE(cancel.body.find("当前状态 failed，无法取消"), std::string::npos) << cancel.body;
}

// a is stopped (SIGSTOP) past its lease while its run's action waits on the
// warehouse; b closes the run as failed. Woken, a's action completes (the
// purchase request is stored once): the closed run records that step's
// outcome, and the starter is told that the run was ended and what it had
// done, not a bare refusal that invites a second start.
TEST_F(CaldrinRecoveryE2E, AWorkflowRunClosedByThePeerWhileItsActionRanRecordsTheAction) {
  const std::string flow = BuyWorkflow();
  ASSERT_FALSE(flow.empty());
  HoldWarehouse();
  const int64_t before = PurchaseRequests();
  auto start = StartOnA(flow);
  const std::string run = RunAtStep(flow);
  ASSERT_FALSE(run.empty());
  const pid_t program = a.ProgramPid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGSTOP), 0);
  const bool closed = testing::Eventually([&] { return Instance(flow, run)["instance"]["status"] == "failed"; }, 30s);
  ASSERT_TRUE(hold->Rollback());
  ASSERT_EQ(::kill(program, SIGCONT), 0);
  ASSERT_TRUE(closed) << Instance(flow, run).dump() << b.LogTail();

  const Answer answer = start.get();
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_EQ(answer.json["code"], "INSTANCE_CLOSED") << answer.body;
  const std::string told = answer.json["error"].is_string() ? answer.json["error"].get<std::string>() : "";
  EXPECT_NE(told.find("当前状态 failed"), std::string::npos) << told;
  EXPECT_NE(told.find("\"create_purchase_request\"（success）"), std::string::npos) << told;
  EXPECT_EQ(PurchaseRequests(), before + 1);
  EXPECT_EQ(Text("SELECT status FROM action_runs WHERE idempotency_key = ?", {"wf-" + run + "-buy"}), "success");

  EXPECT_EQ(Instance(flow, run)["instance"]["status"], "failed");
  auto output = json::Parse(Text("SELECT output_data FROM workflow_instances WHERE id = ?", {run}));
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)["buy"]["status"], "success") << output->dump();
  EXPECT_EQ((*output)["buy"]["rows_affected"], 1) << output->dump();
  const std::string error = (*output)["error"].is_string() ? (*output)["error"].get<std::string>() : "";
  EXPECT_NE(error.find("create_purchase_request"), std::string::npos) << error;
  auto executed = json::Parse(Text("SELECT executed_nodes FROM workflow_instances WHERE id = ?", {run}));
  ASSERT_TRUE(executed);
  EXPECT_NE(std::find(executed->begin(), executed->end(), Json("buy")), executed->end()) << executed->dump();
}

// a runs with a lease of 30 s (a heartbeat every 5 s), b with one of 2 s:
// b judges a's row by a's own lease, so a resolution run of a that waits
// twelve seconds on the model stays a's through b's recovery passes, and
// ends as a finishes it.
class CaldrinMixedLeaseE2E : public CaldrinInstancesE2E {
 protected:
  CaldrinMixedLeaseE2E() {
    lease_seconds = "2";
    lease_of_a = "30";
  }
};

TEST_F(CaldrinMixedLeaseE2E, AnInstanceOfALongerLeaseIsNotTakenForGoneBetweenItsHeartbeats) {
  const std::string project = FirmsProject(true);
  ASSERT_FALSE(project.empty());
  // The review and its retry, six seconds each, answer nothing usable: the
  // run goes on by the rule scores.
  model.SetDefault("/chat/completions", [](const testing::CapturedRequest&) {
    auto reply = testing::FakeLLM::ChatReply("[]");
    reply.delay = 6s;
    return reply;
  });
  auto started = Call(client, a.BaseURL(), "POST", "/fusion/projects/" + project + "/run", nullptr, admin);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run = started.json["data"]["id"];
  std::string status;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        status = Text("SELECT status FROM cf_merge_runs WHERE id = ?", {run});
        return status != "running";
      },
      60s));
  EXPECT_EQ(status, "success") << Text("SELECT COALESCE(error, '') FROM cf_merge_runs WHERE id = ?", {run})
                               << b.LogTail();
  EXPECT_EQ(model.Requests("/chat/completions").size(), 2u);
  // The task is closed just after the run it carried.
  std::string task;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        task = Text("SELECT status FROM tasks WHERE type = 'fusion.run' ORDER BY created_at DESC LIMIT 1", {});
        return task != "running";
      },
      30s));
  EXPECT_EQ(task, "success");
}

}  // namespace
}  // namespace vantri::caldrin::e2e
