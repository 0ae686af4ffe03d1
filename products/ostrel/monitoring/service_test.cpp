/*
 * Checks the monitoring figures, the ten-second cache, the daily history and the two routes
 * against temporary databases filled by the cases themselves. The fixture cases run per database
 * dialect and share one service whose clock is a member they move by hand, so cache age and
 * "today" follow the test. The standalone cases open their own SQLite database, because they need
 * raw time texts, a large log, competing threads or an HTTP server. A case that reads the shared
 * figures twice has to move the clock past the cache age in between, or it gets the earlier
 * snapshot back.
 */
#include "products/ostrel/monitoring/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "platform/model/llm.h"
#include "products/ostrel/ontology/route_testing.h"
#include "testing/at_once.h"
#include "testing/local_zone.h"
#include "testing/testdb.h"

namespace vantri::ostrel::monitoring {
namespace {

using namespace std::chrono_literals;

// Takes valid RFC 3339 text only, since the parse result is dereferenced at once.
Time At(const char* rfc3339) { return *text::ParseRFC3339(rfc3339); }

using vantri::testing::LocalZone;

// Gives each case both log tables, empty, and a service reading `clock`. The cases add rows with
// Log and Call and then ask the service.
class MonitoringTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base leaves no usable database, and return here keeps the
    // migrations from running on it. GoogleTest then leaves out the test body, so the null `svc`
    // is not touched.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::NLQQueryLog>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::LLMCallLog>(ctx, db));
    // The lambda reads the member at each call, so a change to `clock` shows at the next request
    // without a new service.
    svc = NewService(db, std::nullopt, [this] { return clock; });
  }
  // Adds one question under a fresh ID: `seq` gives q1, q2 and so on, also after rows were
  // deleted. Cases that don't look at dates leave `at` at its default.
  void Log(const std::string& status, int64_t latency, const std::string& intent = "", Time at = {}) {
    model::NLQQueryLog row{.ID = "q" + std::to_string(++seq), .Question = "q", .Intent = intent,
                           .ExecutionStatus = status, .LatencyMS = latency, .CreatedAt = at};
    ASSERT_TRUE(db::Insert(ctx, db, row));
  }
  // Adds one model call with just the two fields behind the failure rate and the token total.
  void Call(bool success, int64_t tokens) {
    model::LLMCallLog row{.TotalTokens = tokens, .Success = success};
    ASSERT_TRUE(db::Insert(ctx, db, row));
  }

  Time clock = At("2026-03-07T04:00:00Z");
  std::shared_ptr<Service> svc;
  int seq = 0;
};

// With no rows the rates and means must be 0 rather than a division by zero. The whole object is
// compared, so a null or an extra key such as by_intent fails the case too.
TEST_P(MonitoringTest, EmptyLogsGiveZerosAndNoOptionalFigures) {
  auto m = svc->GetMetrics(ctx);
  ASSERT_TRUE(m) << m.error()->Error();
  EXPECT_EQ(ToJson(*m), Json::parse(R"({"total_queries":0,"success_rate":0.0,"avg_latency_ms":0.0,
                                        "p95_latency_ms":0.0,"failed_queries":0})"));
}

// Two successes among four questions give 0.5, and both "failed" and "rejected" count as failed.
// The mean is (100 + 300) / 2 = 200. The question with an empty intent counts in the total but
// gets no entry in ByIntent. Tokens of failed model calls are summed as well: 10 + 20 + 30 = 60.
TEST_P(MonitoringTest, RatesLatenciesIntentsAndModelCalls) {
  Log("success", 0, "query");
  Log("failed", 100, "query");
  Log("success", 300, "chart");
  Log("rejected", 0, "");
  Call(true, 10);
  Call(false, 20);
  Call(false, 30);
  auto m = svc->GetMetrics(ctx);
  ASSERT_TRUE(m) << m.error()->Error();
  EXPECT_EQ(m->TotalQueries, 4);
  EXPECT_DOUBLE_EQ(m->SuccessRate, 0.5);
  EXPECT_EQ(m->FailedQueries, 2);
  EXPECT_DOUBLE_EQ(m->AvgLatencyMS, 200);  // the zeros are left out
  EXPECT_DOUBLE_EQ(m->P95LatencyMS, 100);  // two values: the smaller
  EXPECT_EQ(m->ByIntent, (std::map<std::string, int64_t>{{"chart", 1}, {"query", 2}}));
  ASSERT_TRUE(m->LLMFailureRate);
  EXPECT_DOUBLE_EQ(*m->LLMFailureRate, 2.0 / 3.0);
  EXPECT_EQ(m->LLMTokensTotal, 60);
  Json j = ToJson(*m);
  EXPECT_EQ(j["by_intent"], Json::parse(R"({"chart":1,"query":2})"));
  EXPECT_EQ(j["llm_tokens_total"], 60);
}

// The wanted value is the one at rank floor(0.95 * n) in sorted order, and at least the first. For
// n = 21, 19.95 gives rank 19; for n = 1, 0.95 would give rank 0 and is raised to 1.
TEST_P(MonitoringTest, NinetyFifthPercentileTakesTheIndexBelowNTimesPointNineFive) {
  struct Case {
    int n;
    double want;  // latencies are 1..n in a shuffled order
  } cases[] = {{1, 1}, {2, 1}, {19, 18}, {20, 19}, {21, 19}, {100, 95}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM nlq_query_logs"));
    // Multiplying by 11 visits each remainder once because 11 shares no factor with any n in the
    // table; n = 20 starts 1, 12, 3. A new case with a multiple of 11 would repeat values and make
    // `want` wrong.
    for (int i = 0; i < c.n; ++i) Log("success", (i * 11) % c.n + 1);  // 1..n once each, out of order
    // Moves past the cache age; otherwise the figures of the previous n would come back.
    clock += 11s;
    auto m = svc->GetMetrics(ctx);
    ASSERT_TRUE(m) << m.error()->Error();
    EXPECT_DOUBLE_EQ(m->P95LatencyMS, c.want);
  }
}

TEST_P(MonitoringTest, FiguresAreKeptTenSecondsThenReadAgain) {
  Log("success", 10);
  auto first = svc->GetMetrics(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TotalQueries, 1);
  Log("failed", 20);
  // Nine seconds is still fresh, so the new failed row stays unseen. One more second makes the age
  // exactly ten, which is already stale: the limit itself is outside the fresh range.
  clock += 9s;
  EXPECT_EQ(svc->GetMetrics(ctx)->TotalQueries, 1);
  clock += 1s;
  EXPECT_EQ(svc->GetMetrics(ctx)->TotalQueries, 2);
  // A clock set back makes the snapshot's age negative: not a fresh one.
  Log("failed", 30);
  clock -= 1h;
  EXPECT_EQ(svc->GetMetrics(ctx)->TotalQueries, 3);
}

TEST_P(MonitoringTest, AMissingQueryLogFailsAndAMissingCallLogOnlyDropsItsFigures) {
  Log("success", 10);
  Call(true, 5);
  // The figures of the call log are optional: losing its table clears those two and leaves the
  // question figures standing.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE llm_call_logs"));
  auto m = svc->GetMetrics(ctx);
  ASSERT_TRUE(m) << m.error()->Error();
  EXPECT_EQ(m->TotalQueries, 1);
  EXPECT_FALSE(ToJson(*m).contains("llm_failure_rate"));
  EXPECT_FALSE(ToJson(*m).contains("llm_tokens_total"));

  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE nlq_query_logs"));
  // Without this step the successful snapshot from above would answer and hide the missing table.
  clock += 11s;
  EXPECT_FALSE(svc->GetMetrics(ctx));
  // If the failed reading had left `computing` set, this call would be left waiting for a reading
  // that nobody is doing.
  EXPECT_FALSE(svc->GetMetrics(ctx));  // a failed reading leaves the way to the next one
  EXPECT_FALSE(svc->GetHistory(ctx, "7d"));
}

TEST_P(MonitoringTest, HistoryHasOnePointPerLocalDateEndingToday) {
  // Shanghai is eight hours ahead of UTC, so 7 March begins there at 16:00 UTC on the 6th. The
  // rows at 16:30 and 15:59 UTC lie on either side of that midnight.
  LocalZone zone("Asia/Shanghai");
  clock = At("2026-03-07T04:00:00Z");  // 12:00 on 7 March in Shanghai
  Log("success", 100, "", At("2026-03-06T16:30:00Z"));  // 00:30 on the 7th there
  Log("failed", 300, "", At("2026-03-07T01:00:00Z"));
  Log("success", 0, "", At("2026-03-06T15:59:00Z"));   // 23:59 on the 6th
  Log("success", 50, "", At("2026-02-28T15:00:00Z"));  // 23:00 on 28 February: outside seven days
  // The unknown "90d" and the empty text fall back to seven days. Each window ends today, so the
  // last point is the same for all of them: two questions, one success, mean (100 + 300) / 2.
  struct Case {
    const char* window;
    size_t points;
  } cases[] = {{"1d", 1}, {"7d", 7}, {"30d", 30}, {"90d", 7}, {"", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto h = svc->GetHistory(ctx, c.window);
    ASSERT_TRUE(h) << h.error()->Error();
    ASSERT_EQ(h->size(), c.points);
    EXPECT_EQ(h->back().TS, "2026-03-07");
    EXPECT_EQ(h->back().Queries, 2);
    EXPECT_DOUBLE_EQ(h->back().SuccessRate, 0.5);
    EXPECT_DOUBLE_EQ(h->back().AvgLatencyMS, 200);
  }
  auto week = *svc->GetHistory(ctx, "7d");
  // Seven points ending on the 7th start six days earlier, on the 1st.
  EXPECT_EQ(week.front().TS, "2026-03-01");
  // A success without a latency counts toward the day's rate, not its mean.
  EXPECT_EQ(ToJson(week[5]), Json::parse(R"({"ts":"2026-03-06","queries":1,"success_rate":1.0,"avg_latency_ms":0.0})"));
  // The question of 28 February is dropped, not added to the first day of the window. A day
  // without questions still has its point.
  EXPECT_EQ(week[0].Queries, 0);
  auto month = *svc->GetHistory(ctx, "30d");
  // Twenty-nine days before 7 March is 6 February, and index 22 from there is the 28th, where the
  // old question now shows.
  EXPECT_EQ(month.front().TS, "2026-02-06");
  EXPECT_EQ(month[22].TS, "2026-02-28");
  EXPECT_EQ(month[22].Queries, 1);
}

// Without this line the TEST_P cases above would have no parameters to run with.
VT_INSTANTIATE_DIALECTS(MonitoringTest);

// A stored time is judged by its instant, whatever offset its text carries.
TEST(MonitoringHistory, StoredOffsetsAreReadAsInstants) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto c = ctx::Background();
  ASSERT_TRUE(db::Migrate<model::NLQQueryLog>(c, tdb->db()));
  LocalZone zone("America/New_York");
  const Time now = At("2026-03-07T17:00:00Z");  // 12:00 on 7 March in New York
  // New York is five hours behind UTC on this date, so the 7th begins at 05:00 UTC. The rows stand
  // for 07:00, 03:30 and 04:00 UTC: just the first is of today, although by text the second looks
  // latest.
  const char* rows[] = {
      "2026-03-07 02:00:00-05:00",  // 02:00 on the 7th there, sorts before its UTC form
      "2026-03-07 11:30:00+08:00",  // 22:30 on the 6th there
      "2026-03-07 04:00:00+00:00",  // 23:00 on the 6th there
  };
  // Raw inserts keep each offset in the stored text as written above.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tdb->db().Exec(c,
                               "INSERT INTO nlq_query_logs (id, question, execution_status, latency_ms, created_at) "
                               "VALUES (?, 'q', 'success', 10, ?)",
                               {std::to_string(i), rows[i]}));
  auto svc = NewService(tdb->db(), std::nullopt, [now] { return now; });
  auto h = svc->GetHistory(c, "1d");
  ASSERT_TRUE(h) << h.error()->Error();
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].TS, "2026-03-07");
  EXPECT_EQ((*h)[0].Queries, 1);
  // The two other rows must turn up on the day before, not vanish: index 5 of seven is yesterday.
  auto two = *svc->GetHistory(c, "7d");
  EXPECT_EQ(two[5].TS, "2026-03-06");
  EXPECT_EQ(two[5].Queries, 2);
}

// Callers that find the figures stale together wait for one reading of a
// big log instead of each reading it. Without a call log each reading
// leaves one debug line.
TEST(MonitoringCache, CallersThatFindTheFiguresStaleShareOneReading) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto c = ctx::Background();
  ASSERT_TRUE(db::Migrate<model::NLQQueryLog>(c, tdb->db()));
  // One recursive statement writes 50000 rows, which makes a reading long enough for the other
  // callers to arrive while it runs.
  ASSERT_TRUE(tdb->db().Exec(c,
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                             "INSERT INTO nlq_query_logs (id, question, intent, execution_status, latency_ms) "
                             "SELECT 'q' || i, 'q', 'data_query', 'success', i FROM n"));
  auto sink = std::make_shared<log::MemorySink>();
  // Shared with the service by reference and without a lock, so it may change only while no caller
  // is running.
  Time clock = At("2026-03-07T04:00:00Z");
  auto svc = NewService(tdb->db(), log::Logger(sink, log::Level::Debug), [&clock] { return clock; });
  // Counts readings by the exact text of the debug message about the call log, whose table is left
  // out on purpose. The text must match the service's, and the logger must let Debug through.
  auto readings = [&] {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.message == "读取 LLM 调用日志失败";
    return n;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Starts at -1 so that a failed call can't pass for an empty log. Each caller writes its own
    // element, so the vector needs no lock.
    std::vector<int64_t> totals(16, -1);
    vantri::testing::AtOnce(16, [&](int i) {
      if (auto m = svc->GetMetrics(c)) totals[static_cast<size_t>(i)] = m->TotalQueries;
    });
    EXPECT_EQ(totals, std::vector<int64_t>(16, 50000));
    EXPECT_EQ(readings(), round);
    // Makes the snapshot stale, so the next round must add exactly one reading to the count.
    clock += 11s;
  }
}

// A caller whose request has ended does not wait for another's reading.
TEST(MonitoringCache, AnEndedCallerStopsWaitingForAnotherReading) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto c = ctx::Background();
  ASSERT_TRUE(db::Migrate<model::NLQQueryLog>(c, tdb->db()));
  ASSERT_TRUE(db::Migrate<model::LLMCallLog>(c, tdb->db()));
  // The reading thread is held at its clock read after the queries.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags and `reader` are guarded by `mu`, as the clock function runs on the service's
  // calling threads.
  bool held = false, release = false;
  std::thread::id reader;
  auto svc = NewService(tdb->db(), std::nullopt, [&] {
    std::unique_lock lock(mu);
    // Stops the first thread alone. If the second caller were held here too, the case would say
    // nothing about its waiting inside the service.
    if (std::this_thread::get_id() == reader) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return At("2026-03-07T04:00:00Z");
  });
  std::thread first([&] {
    {
      // Set before the call, so that the clock function recognizes this thread.
      std::lock_guard lock(mu);
      reader = std::this_thread::get_id();
    }
    EXPECT_TRUE(svc->GetMetrics(c));
  });
  {
    std::unique_lock lock(mu);
    // Makes sure the first caller is held before the second starts; otherwise the second could
    // arrive first.
    cv.wait(lock, [&] { return held; });
  }
  auto ended = ctx::Background().WithCancel();
  // Cancelled before the call, so the outcome doesn't hang on timing.
  ended.Cancel();
  auto second = std::async(std::launch::async, [&] { return svc->GetMetrics(ended); });
  // Bounds the test only: a waiting second call is released with the first.
  const bool returned = second.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Comes after the release, since the first thread can't finish before it. The checks follow the
  // join because leaving the test with a joinable thread would terminate the process.
  first.join();
  EXPECT_TRUE(returned);
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ctx::ErrCanceled());
}

TEST(MonitoringRoutes, AnswersInTheEnvelopeAndEchoesTheWindow) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto c = ctx::Background();
  ASSERT_TRUE(db::Migrate<model::NLQQueryLog>(c, tdb->db()));
  ASSERT_TRUE(db::Migrate<model::LLMCallLog>(c, tdb->db()));
  auto h = std::make_shared<Handler>(NewService(tdb->db()), log::Logger());
  ostrel::testing::RouteServer srv([&](http::RouterGroup& a, http::RouterGroup&) { Handler::RegisterRoutes(a, h); });

  auto m = srv.Call("GET", "/monitoring/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.json["code"], 0);
  EXPECT_EQ(m.json["message"], "ok");
  EXPECT_EQ(m.json["trace_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(m.json["data"]["total_queries"], 0);

  // The echoed window and the days used are separate: "90d" comes back as given but yields seven
  // points. A missing parameter becomes "7d", while an empty one stays empty.
  struct Case {
    const char* query;
    const char* window;
    size_t points;
  } cases[] = {{"", "7d", 7}, {"?window=", "", 7}, {"?window=90d", "90d", 7}, {"?window=30d", "30d", 30}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto r = srv.Call("GET", std::string("/monitoring/history") + k.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["data"]["window"], k.window);
    ASSERT_EQ(r.json["data"]["items"].size(), k.points);
    // No clock was given to this service, so the last point carries the real local date.
    EXPECT_EQ(r.json["data"]["items"].back()["ts"], text::FormatLocalDate(text::Now()));
  }

  ASSERT_TRUE(tdb->db().Exec(c, "DROP TABLE nlq_query_logs"));
  auto failed = srv.Call("GET", "/monitoring/history");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["code"], 500);
  EXPECT_NE(failed.json["message"].get<std::string>().find("nlq_query_logs"), std::string::npos) << failed.json;
}

// A user without the administrator role reads the figures of their own
// questions and model calls; an administrator reads everyone's.
TEST(MonitoringRoutes, AUserReadsTheirOwnFiguresAndAnAdministratorEveryones) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto c = ctx::Background();
  ASSERT_TRUE(db::Migrate<model::NLQQueryLog>(c, tdb->db()));
  ASSERT_TRUE(db::Migrate<model::LLMCallLog>(c, tdb->db()));
  int n = 0;
  // Intent and latency differ by user, so a row of the wrong user would show in by_intent or in
  // the percentile, not just in the total.
  for (const auto& [user, status] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "success"}, {"alice", "failed"}, {"bob", "success"}, {"bob", "success"}, {"bob", "failed"}}) {
    model::NLQQueryLog row{.ID = "q" + std::to_string(++n), .UserID = user, .Question = "q", .Intent = user,
                           .ExecutionStatus = status, .LatencyMS = user == "bob" ? 900 : 100, .CreatedAt = text::Now()};
    ASSERT_TRUE(db::Insert(c, tdb->db(), row));
  }
  for (const auto& [user, tokens] : std::vector<std::pair<std::string, int64_t>>{{"alice", 5}, {"bob", 70}}) {
    model::LLMCallLog row{.TotalTokens = tokens, .Success = true, .UserID = user};
    ASSERT_TRUE(db::Insert(c, tdb->db(), row));
  }
  auto h = std::make_shared<Handler>(NewService(tdb->db()), log::Logger(),
                                     [](const http::Context& c) { return c.Header("X-Admin") == "1"; });
  ostrel::testing::RouteServer srv([&](http::RouterGroup& a, http::RouterGroup&) {
    // Puts the user ID into the request context before the handlers run, taking the place of a
    // sign-in. The routes have to be registered on this group for the handlers to see it.
    auto& signed_in = a.Group("", {[](http::Context& c) { c.Set(std::string(ctx::kUserID), c.Header("X-User")); }});
    Handler::RegisterRoutes(signed_in, h);
  });
  auto figures = [&](const std::string& user, bool admin) {
    http::Headers headers{{"X-User", user}};
    if (admin) headers.push_back({"X-Admin", "1"});
    auto m = srv.Call("GET", "/monitoring/metrics", "", headers);
    auto hist = srv.Call("GET", "/monitoring/history?window=1d", "", headers);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(hist.status, 200);
    return std::pair{m.json["data"], hist.json["data"]["items"][0]["queries"]};
  };
  auto [alice, alice_days] = figures("alice", false);
  EXPECT_EQ(alice["total_queries"], 2);
  EXPECT_EQ(alice["by_intent"], Json::parse(R"({"alice":2})"));
  EXPECT_EQ(alice["llm_tokens_total"], 5);
  EXPECT_EQ(alice["p95_latency_ms"], 100.0);
  EXPECT_EQ(alice_days, 2);
  // A user without rows gets zeros; an unmatched ID must not widen to everyone's figures.
  auto [stranger, stranger_days] = figures("carol", false);
  EXPECT_EQ(stranger["total_queries"], 0);
  EXPECT_FALSE(stranger.contains("llm_tokens_total"));
  EXPECT_EQ(stranger_days, 0);
  // The administrator has no rows of their own, so 2 + 3 questions and 5 + 70 tokens can come only
  // from the others.
  auto [all, all_days] = figures("root", true);
  EXPECT_EQ(all["total_queries"], 5);
  EXPECT_EQ(all["llm_tokens_total"], 75);
  EXPECT_EQ(all_days, 5);
}

}  // namespace
}  // namespace vantri::ostrel::monitoring
