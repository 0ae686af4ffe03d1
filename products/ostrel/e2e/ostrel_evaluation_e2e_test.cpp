// The evaluation of the real ostrel program against its golden cases, with
// a scripted model in front that writes each case's expected SQL: a perfect
// run over the demo warehouse, a worse second run and its regression
// alerts, the stored rows read with sqlite3, a signed-in user refused, and a
// run cut by a killed process closed at the next start.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// Set as the admin's password at launch and used for each admin login, including the one after the
// restart.
constexpr const char* kPassword = "e2e-Eval-admin-5521";

// Status 0 means no response arrived; a null body means the response was not JSON, and text then
// still shows what came.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

// Only standard output is collected. A command that fails or cannot start shows up as missing
// text, which the comparisons in the tests then report.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Makes one shell word of any text: a'b becomes 'a'\''b', so SQL literals reach sqlite3 unchanged.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// The model: the expected SQL of the longest stored question the prompt
// holds (some questions begin others); "wrong" questions get SQL that
// does not run or writes; a "slow" model waits long before each answer.
class Model {
 public:
  // Must be called before a run is started; until then no question is known and every prompt is
  // answered "ok", without SQL.
  void Learn(const Json& items) {
    std::lock_guard lock(mu_);
    for (const auto& it : items) sql_[it["question"].get<std::string>()] = it["expected_sql"].get<std::string>();
  }
  // Replaces the earlier set of wrong questions, it does not add to it.
  void Break(std::set<std::string> questions) {
    std::lock_guard lock(mu_);
    wrong_ = std::move(questions);
  }
  // Affects replies built from now on; one already handed out keeps its delay.
  void Slow(bool on) {
    std::lock_guard lock(mu_);
    slow_ = on;
  }
  // The delay is only noted in the reply, so the lock is not held while the answer waits and the
  // test can still change the model.
  testing::FakeReply Reply(const testing::CapturedRequest& r) {
    std::lock_guard lock(mu_);
    std::string best;
    // With stored questions "sales" and "sales by month", a prompt holding the second contains
    // both, and the longer one wins. Taking the first match would return the SQL of another case.
    for (const auto& [q, sql] : sql_)
      if (q.size() > best.size() && r.body.find(q) != std::string::npos) best = q;
    auto reply = testing::FakeLLM::ChatReply("ok");
    // Parity is that of the byte length, not of the characters: ten Chinese characters of three
    // bytes each make 30, which is even and gives the DELETE, while an odd length gives the
    // unknown column. The choice is therefore the same in every run.
    if (!best.empty()) {
      // Half the wrong answers try to write.
      const std::string sql = !wrong_.contains(best)       ? sql_[best]
                              : best.size() % 2 == 0 ? "DELETE FROM orders;"
                                                     : "SELECT no_such_column FROM orders;";
      reply = testing::FakeLLM::ChatReply("<SQL>" + sql + "</SQL><EXPLANATION>按问题查询</EXPLANATION>");
    }
    if (slow_) reply.delay = 20s;
    return reply;
  }

 private:
  // Guards all the fields below, which the test changes while requests may be being answered.
  std::mutex mu_;
  std::map<std::string, std::string> sql_;
  std::set<std::string> wrong_;
  bool slow_ = false;
};

// Each test starts with its own program, its own database and a model that has learned nothing
// yet. A test exports the cases, teaches them to the model and only then starts a run.
class OstrelEvaluationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before Launch, which writes the model's address into the configuration.
    ASSERT_TRUE(llm.Start());
    llm.SetDefault("/chat/completions", [this](const testing::CapturedRequest& r) { return model.Reply(r); });
    Launch();
    admin = Login("admin", kPassword);
    ASSERT_FALSE(admin.empty());
  }
  // Also used after Kill, when the program must find the runs it stored before.
  void Launch() {
    // Two runs make 212 model calls at once: no rate limit.
    const std::string extra = "llm:\n  rate_limit:\n    enabled: false\n  api_keys:\n    deepseek: e2e-key\n    deepseek_base_url: \"" + llm.BaseURL() +
                              "\"\n    dashscope: e2e-key\n    dashscope_base_url: \"" + llm.BaseURL() + "\"\n";
    auto started = proc.Start({.extra_config = extra, .env = {{"DEFAULT_ADMIN_PASSWORD", kPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
  }
  void TearDown() override {
    // The log is read before the process is killed, and only when a check has failed.
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    proc.Kill();
  }

  // Does not stop the test on a transport error: the failure is recorded and an Answer with status
  // 0 returned. An empty token leaves the Authorization header out.
  Answer Api(const std::string& method, const std::string& path, const std::optional<Json>& body,
             const std::string& token) {
    // The long timeout leaves room for an evaluation that is answered within its own request.
    static http::Client client(http::ClientOptions{.timeout = 120s, .connect_timeout = 5s});
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      req.body = json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Answer out;
    auto res = client.Do(ctx::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }
  std::string Login(const std::string& name, const std::string& password) {
    auto r = Api("POST", "/api/v1/auth/login", Json{{"username", name}, {"password", password}}, "");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }
  // A run's result: answered at once, or followed through its task.
  Json Run() {
    auto r = Api("POST", "/api/v1/evaluation/runs", std::nullopt, admin);
    if (r.status == 202) {
      EXPECT_EQ(r.body["message"], "accepted");
      const std::string id = r.body["data"]["task_id"];
      Json task;
      EXPECT_TRUE(testing::Eventually(
          [&] {
            task = Api("GET", "/api/v1/tasks/" + id, std::nullopt, admin).body;
            // The task may come wrapped in data or bare, and both forms are accepted. A missing
            // status reads as empty, so polling goes on.
            const Json& t = task.contains("data") ? task["data"] : task;
            return t.value("status", "") == "success";
          },
          120s));
      const Json& t = task.contains("data") ? task["data"] : task;
      return t["result"];
    }
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["code"], 0);
    EXPECT_EQ(r.body["message"], "ok");
    EXPECT_TRUE(r.body["data"].contains("task_id"));
    return r.body["data"];
  }
  // Rows stay joined by newlines and columns by bars, so one string comparison covers a whole
  // result; only the trailing newlines are removed.
  std::string SQLite(const std::string& sql) {
    const auto file = proc.WorkDir() / "data" / "platform.db";
    std::string out = Shell("sqlite3 -readonly " + Quoted(file.string()) + " " + Quoted(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testing::FakeLLM llm;
  Model model;
  OstrelProcess proc;
  std::string admin;
};

TEST_F(OstrelEvaluationE2E, GoldenRunScoresOneThenAWorseRunRaisesAlerts) {
  auto exported = Api("GET", "/api/v1/evaluation/test-cases/export", std::nullopt, admin);
  ASSERT_EQ(exported.status, 200) << exported.text;
  ASSERT_EQ(exported.body["data"]["total"], 106);
  model.Learn(exported.body["data"]["items"]);

  // Every golden statement runs on the demo warehouse and matches itself.
  Json first = Run();
  ASSERT_EQ(first["status"], "completed") << first.dump().substr(0, 2000);
  EXPECT_EQ(first["total_cases"], 106);
  EXPECT_EQ(first["passed_cases"], 106);
  for (const char* rate : {"execution_accuracy", "exact_match_rate", "syntax_validity_rate", "caliber_accuracy"})
    EXPECT_EQ(first[rate], 1.0) << rate;
  EXPECT_EQ(first["caliber_cases"], 44);
  // Collects each mismatch with its error, so a single failed check names all the cases concerned.
  std::string failures;
  for (const auto& s : first["results"])
    if (!s["result_match"].get<bool>()) failures += s["question"].get<std::string>() + ": " + s["error"].get<std::string>() + "\n";
  EXPECT_EQ(failures, "");

  // Ten cases now get SQL that does not run.
  std::set<std::string> broken;
  for (const auto& it : exported.body["data"]["items"]) {
    // The set counts distinct questions, so the loop goes on until ten different ones are chosen.
    if (broken.size() == 10) break;
    broken.insert(it["question"].get<std::string>());
  }
  model.Break(broken);
  Json second = Run();
  EXPECT_EQ(second["passed_cases"], 96);
  // Exact equality works because both sides are the same division of whole numbers, 106 - 10 = 96
  // over 106.
  EXPECT_EQ(second["execution_accuracy"], 96.0 / 106.0);

  auto report = Api("GET", "/api/v1/evaluation/reports", std::nullopt, admin);
  ASSERT_EQ(report.status, 200) << report.text;
  ASSERT_EQ(report.body["data"]["items"].size(), 2u);
  // The report rounds to four places, 96 / 106 = 0.90566 to 0.9057, and lists the older run first,
  // so index 1 is the second run.
  EXPECT_EQ(report.body["data"]["items"][1]["execution_accuracy"], 0.9057);
  std::vector<std::string> metrics;
  for (const auto& a : report.body["data"]["regression_alerts"]) {
    metrics.push_back(a["metric"]);
    EXPECT_EQ(a["from"], 1.0);
    EXPECT_EQ(a["to"], 0.9057);
    // The drop follows from the rounded rate: 1.0 - 0.9057 = 0.0943.
    EXPECT_EQ(a["drop"], 0.0943);
  }
  // The order of the alerts is checked too, and caliber_accuracy must not be among them.
  EXPECT_EQ(metrics, (std::vector<std::string>{"execution_accuracy", "exact_match_rate", "syntax_validity_rate"}));

  // The stored rows, as sqlite3 reads them.
  EXPECT_EQ(SQLite("SELECT COUNT(*) FROM eval_test_cases WHERE data_source = 'ostrel_demo_warehouse'"), "106");
  EXPECT_EQ(SQLite("SELECT status, passed_cases, total_cases FROM eval_runs ORDER BY created_at"),
            "completed|106|106\ncompleted|96|106");
  // Both runs keep their rows: 2 × 106 = 212.
  EXPECT_EQ(SQLite("SELECT COUNT(*) FROM eval_case_results"), "212");
  // Both kinds of wrong SQL, the write and the unknown column, must end as the same kind of
  // execution failure to reach ten.
  EXPECT_EQ(SQLite("SELECT COUNT(*) FROM eval_case_results WHERE run_id = '" + second["run_id"].get<std::string>() +
                   "' AND execution_status = 'failed' AND error LIKE 'SQL 执行失败: %'"),
            "10");

  // The model's writes never reached the warehouse.
  const auto demo = proc.WorkDir() / "data" / "ostrel_demo_datasource.db";
  // Shell does not trim, so the expected text keeps sqlite3's newline.
  EXPECT_EQ(Shell("sqlite3 -readonly " + Quoted(demo.string()) + " 'SELECT COUNT(*) FROM orders'"), "5\n");
  // Shows that at least one DELETE was really produced; without it the unchanged row count above
  // would prove nothing.
  EXPECT_NE(SQLite("SELECT COUNT(*) FROM eval_case_results WHERE generated_sql = 'DELETE FROM orders;'"), "0");

  auto detail = Api("GET", "/api/v1/evaluation/runs/" + second["run_id"].get<std::string>(), std::nullopt, admin);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["data"]["results"].size(), 106u);
  // The total counts all runs, not the page, and this listing puts the newest first, the reverse
  // of the report.
  auto runs = Api("GET", "/api/v1/evaluation/runs?page_size=1", std::nullopt, admin);
  EXPECT_EQ(runs.body["data"]["total"], 2);
  EXPECT_EQ(runs.body["data"]["items"][0]["id"], second["run_id"]);
}

TEST_F(OstrelEvaluationE2E, ASignedInUserIsRefused) {
  auto u = Api("POST", "/api/v1/users", Json{{"username", "analyst"}, {"password", "Analyst-pass-41"}}, admin);
  ASSERT_EQ(u.status, 201) << u.text;
  const std::string user = Login("analyst", "Analyst-pass-41");
  // Each path is tried twice, with the analyst's token for 403 and with none for 401.
  for (auto [method, path] : {std::pair{"POST", "/api/v1/evaluation/runs"}, std::pair{"GET", "/api/v1/evaluation/reports"},
                              std::pair{"GET", "/api/v1/evaluation/test-cases/export"}}) {
    auto r = Api(method, path, std::nullopt, user);
    EXPECT_EQ(r.status, 403) << path << " " << r.text;
    EXPECT_EQ(r.body["code"], "AUTHZ_ERROR") << path;
    EXPECT_EQ(Api(method, path, std::nullopt, "").status, 401) << path;
  }
  // The refused POST must not leave a run behind.
  EXPECT_EQ(SQLite("SELECT COUNT(*) FROM eval_runs"), "0");
}

TEST_F(OstrelEvaluationE2E, ACancelledRunIsFailedWhileTheProcessLives) {
  auto exported = Api("GET", "/api/v1/evaluation/test-cases/export", std::nullopt, admin);
  model.Learn(exported.body["data"]["items"]);
  // Slow answers keep the run from finishing within the request, so it is accepted with 202 and a
  // task id that can be cancelled.
  model.Slow(true);
  auto accepted = Api("POST", "/api/v1/evaluation/runs", std::nullopt, admin);
  ASSERT_EQ(accepted.status, 202) << accepted.text;
  const std::string task = accepted.body["data"]["task_id"];
  auto cancelled = Api("POST", "/api/v1/tasks/" + task + "/cancel", std::nullopt, admin);
  ASSERT_EQ(cancelled.status, 200) << cancelled.text;
  model.Slow(false);
  // The reply to the cancel request does not show that the run is closed, so the stored status is
  // polled until it leaves running.
  EXPECT_TRUE(testing::Eventually([&] { return SQLite("SELECT status FROM eval_runs") != "running"; }, 60s));
  EXPECT_EQ(SQLite("SELECT status, error FROM eval_runs"), "failed|评测运行中断: context canceled");
  // A cancelled run leaves no partial case results.
  EXPECT_EQ(SQLite("SELECT COUNT(*) FROM eval_case_results"), "0");
  auto runs = Api("GET", "/api/v1/evaluation/runs", std::nullopt, admin);
  EXPECT_EQ(runs.body["data"]["items"][0]["status"], "failed") << runs.text;
}

TEST_F(OstrelEvaluationE2E, RunCutByAKilledProcessIsFailedAtTheNextStart) {
  auto exported = Api("GET", "/api/v1/evaluation/test-cases/export", std::nullopt, admin);
  model.Learn(exported.body["data"]["items"]);
  model.Slow(true);
  // The POST may block until the run ends, so it gets its own thread and client. Token and URL are
  // copied, which keeps the thread off the fixture's members. The result is ignored because the
  // kill is expected to break the connection.
  std::thread request([this, token = admin, url = proc.BaseURL()] {
    http::Client client(http::ClientOptions{.timeout = 60s});
    (void)client.Do(ctx::Background(), {.method = "POST",
                                        .url = url + "/api/v1/evaluation/runs",
                                        .headers = {{"Authorization", "Bearer " + token}}});
  });
  // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
  // which ends the whole test program.
  EXPECT_TRUE(testing::Eventually([&] { return SQLite("SELECT status FROM eval_runs") == "running"; }, 30s));
  proc.Kill();
  // Killing the process drops the connection, so the request returns and the join does not wait
  // for the slow model.
  request.join();
  model.Slow(false);
  Launch();
  // Read right after Launch with no polling, so the cut run must already be closed when the start
  // is reported as done.
  EXPECT_EQ(SQLite("SELECT status, error FROM eval_runs"), "failed|服务重启中断");
  admin = Login("admin", kPassword);
  auto report = Api("GET", "/api/v1/evaluation/reports", std::nullopt, admin);
  // A failed run is stored but does not count in the reports.
  EXPECT_EQ(report.body["data"]["items"].size(), 0u) << report.text;
}

}  // namespace
}  // namespace vantri::ostrel::e2e
