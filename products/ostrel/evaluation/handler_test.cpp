/*
 * Drives the evaluation routes over a test server and database and compares status, envelope and
 * stored rows. Most tests use one fixture that builds the service, mounts the routes under
 * "/evaluation" and offers helpers to send a request and to insert a finished or running run. The
 * POST "/runs" handler is a stub that answers at once, so no test here performs a real evaluation.
 * Rows get explicit times where order matters, because the lists and the report sort by creation
 * time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/db/crud.h"
#include "platform/http/router.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/evaluation/test_util.h"
#include "products/ostrel/ontology/route_testing.h"

namespace vantri::ostrel::evaluation {
namespace {

using testing::Fixture;
const ctx::Context kBg = ctx::Background();

// gtest makes a new object of this class for each test, so every test calls Fixture::Make() and
// mounts the routes again.
class EvaluationRoutes : public ::testing::Test {
 protected:
  // Declared before the server because the server's lambda uses f.svc: members are built in this
  // order and destroyed in reverse, so the fixture exists for as long as the server does.
  Fixture f = Fixture::Make();
  ostrel::testing::RouteServer server{[this](http::RouterGroup& authed, http::RouterGroup&) {
    RegisterRoutes(authed.Group("/evaluation"), f.svc, [](http::Context& c) { WriteRunAccepted(c, "t-1"); });
  }};

  // A null body is sent as empty text, which is how the GET and DELETE calls go out. To send an
  // empty object, pass Json::object().
  ostrel::testing::Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return server.Call(method, "/evaluation" + path, body.is_null() ? "" : json::Write(body));
  }
  // The seconds are added to the fixture's base time and decide the place in newest-first order.
  // The case counts are fixed at 8 of 10 and have no link to the rates given. A failing ASSERT
  // leaves just this helper; the test itself goes on.
  void AddRun(const std::string& id, const std::string& status, double ea, double em, double sv, double latency,
              int seconds) {
    model::EvalRun r{.ID = id, .Status = status, .TotalCases = 10, .PassedCases = 8, .ExecutionAccuracy = ea,
                     .ExactMatchRate = em, .SyntaxValidityRate = sv, .AvgLatencyMS = latency};
    r.CreatedAt = f.base + std::chrono::seconds(seconds);
    ASSERT_TRUE(db::Insert(kBg, f.tdb.db(), r));
  }
};

// The numeric "code" in a refusal equals the HTTP status, while "error_code" holds the name.
// Successful answers carry code 0 instead.
void ExpectFailure(const ostrel::testing::Answer& a, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.json.dump();
  EXPECT_EQ(a.json["code"], status);
  EXPECT_EQ(a.json["error_code"], code);
  EXPECT_EQ(a.json["message"], message);
  EXPECT_TRUE(a.json["trace_id"].is_string());
}

// Looks the routes up in a bare router without sending requests. A run function has to be passed,
// since POST "/e/runs" is not registered without one, and it is the one row expected to be marked
// blocking.
TEST(EvaluationRouteTable, NineRoutesAndTheBlockingRun) {
  auto f = Fixture::Make();
  http::Router r;
  RegisterRoutes(r.Group("/e"), f.svc, [](http::Context&) {});
  struct Case {
    const char* method;
    const char* path;
    bool blocking;
  } cases[] = {{"GET", "/e/test-cases", false},     {"POST", "/e/test-cases", false}, {"GET", "/e/test-cases/export", false},
               {"PUT", "/e/test-cases/x", false},   {"DELETE", "/e/test-cases/x", false}, {"POST", "/e/runs", true},
               {"GET", "/e/runs", false},           {"GET", "/e/runs/x", false},       {"GET", "/e/reports", false}};
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path, c.path, "");
    ASSERT_EQ(m.kind, http::RouteMatch::Kind::kFound) << c.method << " " << c.path;
    EXPECT_EQ(m.route->blocking, c.blocking) << c.method << " " << c.path;
  }
}

// Each refused body breaks one rule: a missing required field, a wrong type, an unknown category,
// and a difficulty differing only in case. The accepted body leaves out the optional fields to
// show their defaults.
TEST_F(EvaluationRoutes, CreateChecksAndDefaults) {
  struct Case {
    Json body;
    int status;
    std::string message;
  } refused[] = {
      {Json{{"question", "q"}, {"expected_sql", "s"}}, 400, "请求体不合法: field category is required"},
      {Json{{"category", "join"}, {"question", 5}, {"expected_sql", "s"}}, 400,
       "请求体不合法: field question must be a string"},
      {Json{{"category", "joins"}, {"question", "q"}, {"expected_sql", "s"}}, 400,
       "category 必须为 simple_select/join/aggregation/subquery/window 之一"},
      {Json{{"category", "join"}, {"question", "q"}, {"expected_sql", "s"}, {"difficulty", "Easy"}}, 400,
       "difficulty 必须为 easy/medium/hard 之一"},
  };
  for (const auto& c : refused) ExpectFailure(Call("POST", "/test-cases", c.body), c.status, "INVALID_REQUEST", c.message);
  // Sent through the server directly because Call would serialise a Json value and could not
  // produce broken text. Only the prefix is compared, as the rest is the parser's own wording.
  auto bad = server.Call("POST", "/evaluation/test-cases", "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json["message"].get<std::string>().starts_with("请求体不合法: "));

  auto a = Call("POST", "/test-cases", Json{{"category", "join"}, {"question", "q"}, {"expected_sql", "SELECT 1"}});
  ASSERT_EQ(a.status, 201) << a.json.dump();
  EXPECT_EQ(a.json["code"], 0);
  EXPECT_EQ(a.json["message"], "created");
  EXPECT_EQ(a.json["data"]["difficulty"], "easy");
  EXPECT_EQ(a.json["data"]["data_source"], kDemoDataSource);
  EXPECT_EQ(a.json["data"]["expected_caliber"], "");
  // Counts by the returned id to prove that the row was stored and not merely echoed.
  EXPECT_EQ(*db::Count<model::EvalTestCase>(kBg, f.tdb.db(), "id = ?", {a.json["data"]["id"].get<std::string>()}), 1);
}

TEST_F(EvaluationRoutes, ListPagingAndFilters) {
  // Every fifth case is a join: q0, q5, q10, q15 and q20, five in all, and the other twenty are
  // window. The index also sets the age, so q24 is the newest and comes first.
  for (int i = 0; i < 25; ++i)
    f.AddCase("q" + std::to_string(i), "SELECT 1", "", i % 5 == 0 ? "join" : "window", i);
  // Both hard cases are joins, so filtering by hard alone and by join and hard together gives the
  // same two rows, q5 before q0.
  ASSERT_TRUE(f.tdb.db().Exec(kBg, "UPDATE eval_test_cases SET difficulty = 'hard' WHERE question IN ('q0', 'q5')"));
  // With 25 rows and a size of 20, page 2 holds the five oldest, beginning with q4. The two huge
  // page numbers lie on either side of the offset's overflow test: the first would overflow and is
  // capped, the second is the last page whose product with 20 still fits.
  struct Case {
    std::string query;
    int64_t total, page, page_size;
    size_t items;
    std::string first;
  } cases[] = {
      {"", 25, 1, 20, 20, "q24"},
      {"?page=2", 25, 2, 20, 5, "q4"},
      {"?page_size=500&page=0", 25, 1, 20, 20, "q24"},
      {"?page=abc&page_size=10", 25, 1, 10, 10, "q24"},
      {"?category=join&difficulty=hard", 2, 1, 20, 2, "q5"},
      {"?category=&difficulty=hard", 2, 1, 20, 2, "q5"},
      {"?category=join", 5, 1, 20, 5, "q20"},
      // A page past the end, however far, is empty.
      {"?page=3", 25, 3, 20, 0, ""},
      {"?page=9223372036854775807", 25, 9223372036854775807, 20, 0, ""},
      {"?page=461168601842738791&page_size=20", 25, 461168601842738791, 20, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", "/test-cases" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    const Json& d = a.json["data"];
    EXPECT_EQ(d["total"], c.total) << c.query;
    EXPECT_EQ(d["page"], c.page) << c.query;
    EXPECT_EQ(d["page_size"], c.page_size) << c.query;
    ASSERT_EQ(d["items"].size(), c.items) << c.query;
    // An empty page has no first item to look at, so the name is compared only when rows are
    // expected.
    if (c.items > 0) {
      EXPECT_EQ(d["items"][0]["question"], c.first) << c.query;
    }
  }
}

TEST_F(EvaluationRoutes, UpdateAppliesPresentKeysOnly) {
  auto tc = f.AddCase("q", "SELECT 1", "SUM(x)", "join");
  // Reads the row from the database, so the checks see what was stored and not what the route
  // answered. It dereferences without a test and is meant for a row that exists.
  auto get = [&] { return **db::First<model::EvalTestCase>(kBg, f.tdb.db(), "id = ?", {tc.ID}); };
  ExpectFailure(Call("PUT", "/test-cases/nope", Json::object()), 404, "NOT_FOUND", "测试用例不存在: nope");
  // Each refused body also carries a valid new question. If fields were saved one by one, the
  // question would change before the bad member was noticed.
  ExpectFailure(Call("PUT", "/test-cases/" + tc.ID, Json{{"question", "x"}, {"difficulty", ""}}), 400,
                "INVALID_REQUEST", "difficulty 必须为 easy/medium/hard 之一");
  ExpectFailure(Call("PUT", "/test-cases/" + tc.ID, Json{{"question", "x"}, {"category", "other"}}), 400,
                "INVALID_REQUEST", "category 非法");
  EXPECT_EQ(get().Question, "q");  // nothing saved by a refused update

  // An empty question is accepted here although creation requires one. The members not sent, among
  // them the expected caliber, have to come through unchanged.
  auto a = Call("PUT", "/test-cases/" + tc.ID, Json{{"question", ""}, {"difficulty", "hard"}});
  ASSERT_EQ(a.status, 200) << a.json.dump();
  EXPECT_EQ(a.json["data"]["question"], "");
  const auto saved = get();
  EXPECT_EQ(saved.Question, "");
  EXPECT_EQ(saved.Difficulty, "hard");
  EXPECT_EQ(saved.Category, "join");
  EXPECT_EQ(saved.ExpectedSQL, "SELECT 1");
  EXPECT_EQ(saved.ExpectedCaliber, "SUM(x)");
}

TEST_F(EvaluationRoutes, DeleteTwiceAndRunDetail) {
  auto tc = f.AddCase("q", "SELECT 1");
  auto a = Call("DELETE", "/test-cases/" + tc.ID);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["data"], (Json{{"deleted", true}, {"id", tc.ID}}));
  ExpectFailure(Call("DELETE", "/test-cases/" + tc.ID), 404, "NOT_FOUND", "测试用例不存在: " + tc.ID);

  ExpectFailure(Call("GET", "/runs/none"), 404, "NOT_FOUND", "评测运行不存在: none");
  // A run that is still "running" can be read in detail, so its status is left at that on purpose.
  AddRun("r1", "running", 0, 0, 0, 0, 0);
  // The result refers to the case deleted above and is still listed: the detail route selects
  // results by run id and does not need the case.
  model::EvalCaseResult row{.ID = "x1", .RunID = "r1", .CaseID = tc.ID, .ExecutionStatus = "success"};
  ASSERT_TRUE(db::Insert(kBg, f.tdb.db(), row));
  auto d = Call("GET", "/runs/r1");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.json["data"]["run"]["status"], "running");
  ASSERT_EQ(d.json["data"]["results"].size(), 1u);
  EXPECT_EQ(d.json["data"]["results"][0]["case_id"], tc.ID);
  auto list = Call("GET", "/runs");
  EXPECT_EQ(list.json["data"]["total"], 1);

  // The answer comes from the stub in the fixture, so this checks the shape of the 202 answer and
  // not the start of a run.
  auto run = Call("POST", "/runs");
  EXPECT_EQ(run.status, 202);
  EXPECT_EQ(run.json["message"], "accepted");
  EXPECT_EQ(run.json["data"], (Json{{"task_id", "t-1"}, {"status", "running"}, {"type", "evaluation_run"}}));
}

TEST_F(EvaluationRoutes, ReportRoundsAndRaisesAlertsOnRoundedDrops) {
  // Old to prev loses 0.4 in exact match, yet no alert may come of it because only the last two
  // completed runs count. The newest row, "live", is still running and must not appear.
  AddRun("old", "completed", 0.9, 0.9, 1, 10, 0);
  AddRun("prev", "completed", 0.8, 0.5, 0.95, 1234.5678, 10);
  AddRun("latest", "completed", 0.77994, 0.485, 0.123456, 2, 20);
  AddRun("live", "running", 0, 0, 0, 0, 30);

  auto a = Call("GET", "/reports");
  ASSERT_EQ(a.status, 200) << a.json.dump();
  const Json& items = a.json["data"]["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["run_id"], "old");
  EXPECT_EQ(items[2]["run_id"], "latest");
  // Rounding to two places: 1234.5678 x 100 + 0.5 is 123457.28, cut to 123457 and divided back to
  // 1234.57.
  EXPECT_EQ(items[1]["avg_latency_ms"], 1234.57);
  EXPECT_EQ(items[2]["syntax_validity_rate"], 0.1235);
  EXPECT_EQ(items[2]["created_at"], text::FormatLocalDateTime(f.base + std::chrono::seconds(20)));
  // 0.8 -> 0.7799 is a drop of 0.0201; 0.5 -> 0.485 only 0.015.
  const Json& alerts = a.json["data"]["regression_alerts"];
  ASSERT_EQ(alerts.size(), 2u) << alerts.dump();
  EXPECT_EQ(alerts[0], (Json{{"metric", "execution_accuracy"},
                             {"from", 0.8},
                             {"to", 0.7799},
                             {"drop", 0.0201},
                             {"message", "执行准确率较上次下降超过 2%，可能存在质量回归"}}));
  EXPECT_EQ(alerts[1]["metric"], "syntax_validity_rate");
  EXPECT_EQ(alerts[1]["message"], "语法正确率较上次下降超过 2%，可能存在质量回归");

  // A limit of 1 leaves nothing to compare with, hence no alerts. 0 and -5 fall back to 10 and
  // 1000 is cut to 100, and both hold all three runs. A limit of 2 keeps the newest two, so the
  // same two alerts remain.
  struct Case {
    std::string query;
    size_t items, alerts;
  } cases[] = {{"?limit=1", 1, 0}, {"?limit=0", 3, 2}, {"?limit=-5", 3, 2}, {"?limit=1000", 3, 2}, {"?limit=2", 2, 2}};
  for (const auto& c : cases) {
    auto r = Call("GET", "/reports" + c.query);
    EXPECT_EQ(r.json["data"]["items"].size(), c.items) << c.query;
    EXPECT_EQ(r.json["data"]["regression_alerts"].size(), c.alerts) << c.query;
    EXPECT_TRUE(r.json["data"]["regression_alerts"].is_array()) << c.query;
  }
}

// A limit above 100 is 100, told apart from larger ones by 101 runs.
TEST_F(EvaluationRoutes, ReportListKeepsAtMostAHundredRuns) {
  const Time base = *text::ParseRFC3339("2024-05-01T10:00:00Z");
  for (int i = 0; i < 101; ++i) {
    // Starting at 1000 gives every id four digits. run-1000 is the oldest and the one expected to
    // drop out, leaving run-1001 to run-1100.
    model::EvalRun r{.ID = "run-" + std::to_string(1000 + i), .Status = "completed"};
    r.CreatedAt = base + std::chrono::seconds(i);
    ASSERT_TRUE(db::Insert(kBg, f.tdb.db(), r));
  }
  for (const char* query : {"?limit=101", "?limit=1000", "?limit=100"}) {
    auto a = Call("GET", std::string("/reports") + query);
    const Json& items = a.json["data"]["items"];
    ASSERT_EQ(items.size(), 100u) << query;
    EXPECT_EQ(items[0]["run_id"], "run-1001") << query << ": the newest hundred, oldest first";
    EXPECT_EQ(items[99]["run_id"], "run-1100") << query;
  }
}

// The run's time, stored in UTC, is written on the server's local clock.
TEST_F(EvaluationRoutes, ReportTimeInTheLocalZone) {
  // Copied into a string before setenv, because the pointer from getenv may no longer be valid
  // once the environment changes.
  const std::string saved = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "CST-8", 1);  // UTC+8, without the zone files
  tzset();
  model::EvalRun r{.ID = "r", .Status = "completed"};
  r.CreatedAt = *text::ParseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(db::Insert(kBg, f.tdb.db(), r));
  auto a = Call("GET", "/reports");
  // The zone is put back before the answer is checked, since a failing ASSERT returns at once and
  // would leave later tests in the changed zone.
  saved.empty() ? unsetenv("TZ") : setenv("TZ", saved.c_str(), 1);
  tzset();
  ASSERT_EQ(a.json["data"]["items"].size(), 1u) << a.json.dump();
  EXPECT_EQ(a.json["data"]["items"][0]["created_at"], "2024-05-01 18:00:00");
}

// With no runs at all both members have to be empty arrays, not null or absent, so a client can
// loop over them without a check.
TEST_F(EvaluationRoutes, EmptyReportHasArrays) {
  auto a = Call("GET", "/reports");
  EXPECT_EQ(a.json["data"], (Json{{"items", Json::array()}, {"regression_alerts", Json::array()}}));
}

TEST_F(EvaluationRoutes, ExportListsEveryCase) {
  ASSERT_TRUE(SeedTestCases(kBg, f.tdb.db()));
  auto a = Call("GET", "/test-cases/export");
  ASSERT_EQ(a.status, 200);
  // The number of cases SeedTestCases inserts; it changes with the seed. Export sorts by category
  // name, which puts aggregation first and window last, at index 105.
  EXPECT_EQ(a.json["data"]["total"], 106);
  EXPECT_EQ(a.json["data"]["items"][0]["category"], "aggregation");
  EXPECT_EQ(a.json["data"]["items"][105]["category"], "window");
}

}  // namespace
}  // namespace vantri::ostrel::evaluation
