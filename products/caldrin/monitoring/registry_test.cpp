/*
 * Pins the text of a scrape, heads and samples alike, so a changed help text or family order fails
 * here. Scrape removes the parts that depend on the clock, and the expected text is built from the
 * head constants. The plain tests run without a database, and one of them goes through a served
 * router. The CaldrinRegistryDB test runs real statements on each dialect, with a memory sink
 * collecting the warnings.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/llm/config.h"
#include "platform/llm/gateway.h"
#include "platform/http/context.h"
#include "platform/http/request_log.h"
#include "platform/metrics/prometheus_testing.h"
#include "platform/model/llm.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/task.h"
#include "products/caldrin/monitoring/monitoring.h"
#include "testing/testdb.h"

namespace vantri::caldrin::monitoring {
namespace {

using metrics::testing::AfterUptime;

// Three providers cover the three codes: "OPEN" gives 3 despite its case, "half_open" 2, and the
// unknown "odd" falls back to 1.
class fixedReader final : public GatewayStateReader {
 public:
  std::string CircuitState(const std::string& p) const override {
    return p == "a" ? "OPEN" : p == "b" ? "half_open" : "odd";
  }
  std::vector<std::string> Providers() const override { return {"a", "b", "c"}; }
};

// The exposition after the uptime, with each duration sum's value cut off.
std::string Scrape(PrometheusRegistry& reg) {
  std::string out;
  for (const auto& line : text::Split(AfterUptime(reg.render(), "caldrin_uptime_seconds"), "\n")) {
    // Splitting after the final newline leaves an empty piece, which would otherwise become a
    // blank line.
    if (line.empty()) continue;
    // Cuts at the last space, so the name and labels stay and the measured seconds go. The
    // expected text therefore ends such a line right after the closing brace.
    out += line.starts_with("http_request_duration_seconds_sum") ? line.substr(0, line.rfind(' ')) : line;
    out += "\n";
  }
  return out;
}

// Heads are kept apart from samples so that two of them can be joined directly, which asserts that
// the first family has no samples.
const std::string kRequestHeads =
    "# HELP http_requests_total HTTP 请求总数\n"
    "# TYPE http_requests_total counter\n";
const std::string kDurationHeads =
    "# HELP http_request_duration_seconds HTTP 请求耗时（秒）\n"
    "# TYPE http_request_duration_seconds summary\n";
const std::string kCircuitHeads =
    "# HELP caldrin_llm_circuit_open_total LLM Provider 熔断打开累计次数\n"
    "# TYPE caldrin_llm_circuit_open_total counter\n";
const std::string kStateHeads =
    "# HELP caldrin_llm_circuit_state LLM Provider 当前熔断状态（closed=1, half_open=2, open=3）\n"
    "# TYPE caldrin_llm_circuit_state gauge\n";
const std::string kCallHeads =
    "# HELP caldrin_llm_gateway_calls_total LLM 网关调用总数（聚合平台共享 llm_call_logs）\n"
    "# TYPE caldrin_llm_gateway_calls_total counter\n";
const std::string kQueueHeads =
    "# HELP caldrin_task_queue_depth 异步任务队列深度（tasks 表 queued 计数）\n"
    "# TYPE caldrin_task_queue_depth gauge\n";
const std::string kRunHeads =
    "# HELP caldrin_scheduler_runs_total 调度任务运行总数（聚合 scheduler_runs 表）\n"
    "# TYPE caldrin_scheduler_runs_total counter\n";

TEST(CaldrinRegistry, WithoutDatabaseOrGatewayOnlyTheHeadsAndADepthOfZero) {
  auto sink = std::make_shared<log::MemorySink>();
  auto reg = NewPrometheusRegistry(std::nullopt, log::Logger(sink));
  EXPECT_EQ(Scrape(*reg), kRequestHeads + kDurationHeads + kCircuitHeads + kStateHeads + kCallHeads + kQueueHeads +
                              "caldrin_task_queue_depth 0\n" + kRunHeads);
  // Running without a database is a normal set-up, not a failure, so nothing may be logged.
  EXPECT_TRUE(sink->Records().empty());
}

// Requests through the real router: one key per route template, a handler
// that throws counted as 500, the scrape and unmatched paths not counted.
TEST(CaldrinRegistry, CountsRequestsByTemplateAndAFailingHandlerAs500) {
  auto reg = NewPrometheusRegistry(std::nullopt);
  metrics::testing::ServedRouter served;
  served.router.Use(http::RequestLogger(log::Logger(std::make_shared<log::MemorySink>())));
  // The registry comes after the request logger, the order the header's usage example asks for.
  served.router.Use(reg->Middleware());
  served.router.GET("/metrics", reg->Handler());
  served.router.GET("/api/v1/datasources/:id", [](http::Context& c) { c.JSON(200, Json::object()); });
  served.router.POST("/api/v1/boom", [](http::Context&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(served.Start());

  // Ids 7 and 8 fall under one route template, so they add up to a single key with a count of 2.
  EXPECT_EQ(served.Call("GET", "/api/v1/datasources/7"), 200);
  EXPECT_EQ(served.Call("GET", "/api/v1/datasources/8"), 200);
  EXPECT_EQ(served.Call("POST", "/api/v1/boom"), 500);
  EXPECT_EQ(served.Call("GET", "/nowhere"), 404);
  EXPECT_EQ(served.Call("GET", "/metrics"), 200);
  EXPECT_EQ(served.last.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(served.Call("GET", "/metrics"), 200);
  const std::string get = R"({method="GET",path="/api/v1/datasources/:id",status="200"})";
  const std::string post = R"({method="POST",path="/api/v1/boom",status="500"})";
  // Full equality, so a stray key for "/nowhere" or "/metrics" would fail the test. Request counts
  // for both keys come first; then each key has its sum and its count together.
  EXPECT_EQ(Scrape(*reg), kRequestHeads + "http_requests_total" + get + " 2\nhttp_requests_total" + post + " 1\n" +
                              kDurationHeads + "http_request_duration_seconds_sum" + get +
                              "\nhttp_request_duration_seconds_count" + get + " 2\nhttp_request_duration_seconds_sum" +
                              post + "\nhttp_request_duration_seconds_count" + post + " 1\n" + kCircuitHeads +
                              kStateHeads + kCallHeads + kQueueHeads + "caldrin_task_queue_depth 0\n" + kRunHeads);
}

TEST(CaldrinRegistry, CircuitOpeningsAndStatesOfTheAttachedGateway) {
  auto reg = NewPrometheusRegistry(std::nullopt);
  reg->AttachGateway(std::make_shared<fixedReader>());
  reg->AttachGateway(nullptr);  // ignored
  // Counted in the order b, a, b but expected as a 1, b 2, which shows that the samples are sorted
  // by provider.
  reg->IncCircuitOpen("b");
  reg->IncCircuitOpen("a");
  reg->IncCircuitOpen("b");
  const std::string text = Scrape(*reg);
  // One search text runs from the circuit heads to the next family, so an extra sample in between
  // would break the match. Provider c has a state but no opening: states come from the reader,
  // openings from IncCircuitOpen, and neither implies the other.
  EXPECT_NE(text.find(kCircuitHeads +
                      "caldrin_llm_circuit_open_total{provider=\"a\"} 1\n"
                      "caldrin_llm_circuit_open_total{provider=\"b\"} 2\n" +
                      kStateHeads +
                      "caldrin_llm_circuit_state{provider=\"a\"} 3\n"
                      "caldrin_llm_circuit_state{provider=\"b\"} 2\n"
                      "caldrin_llm_circuit_state{provider=\"c\"} 1\n" +
                      kCallHeads),
            std::string::npos)
      << text;

  // A gateway built without keys has the local rules alone, closed.
  config::Config cfg;
  // Replaces the fixed reader. The local_rule line must follow the heads directly, so a, b and c
  // have to be gone.
  reg->AttachGateway(NewLLMGatewayReader(llm::NewGatewayFromConfig(cfg, {})));
  EXPECT_NE(Scrape(*reg).find(kStateHeads + "caldrin_llm_circuit_state{provider=\"local_rule\"} 1\n" + kCallHeads),
            std::string::npos);
  EXPECT_EQ(NewLLMGatewayReader(nullptr), nullptr);
}

// The scrape's statements on every database the program may share.
class CaldrinRegistryDB : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function. Without this return the
    // migrations would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The call log table is left out on purpose, because the test begins with it missing.
    ASSERT_TRUE(scheduler::AutoMigrate(c, DB()));
    ASSERT_TRUE(task::AutoMigrate(c, DB()));
  }
  const db::Database& DB() const { return db; }
  // ASSERT_TRUE returns from this helper alone; after a failed statement the test body goes on,
  // though it is marked as failed.
  void Exec(const std::string& sql) { ASSERT_TRUE(DB().Exec(c, sql)) << sql; }

  ctx::Context c = ctx::Background();
  // Shared with the registry's logger, so the test can read what was logged. Each test gets a new
  // fixture and so starts with no records.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  // One counter serves both tables: the three tasks take ids 0 to 2, the four runs 3 to 6.
  int seq_ = 0;
};
VT_INSTANTIATE_DIALECTS(CaldrinRegistryDB);

// One registry serves three scrapes while the tables and the set depth change beneath it, so a
// figure cached from an earlier scrape would be caught.
TEST_P(CaldrinRegistryDB, FiguresReadFromTheDatabaseAtEachScrape) {
  auto reg = NewPrometheusRegistry(DB(), log::Logger(sink));
  // No llm_call_logs table (caldrin creates none): the heads and a warning.
  for (const char* status : {"queued", "queued", "running"})
    Exec(std::string("INSERT INTO tasks (id, type, status) VALUES ('") + std::to_string(seq_++) + "', 't', '" +
         status + "')");
  for (auto [job, status] : std::vector<std::pair<const char*, const char*>>{
           {"sync", "success"}, {"sync", "success"}, {"sync", "failed"}, {"audit", "success"}})
    Exec(std::string("INSERT INTO scheduler_runs (id, job_name, status) VALUES ('") + std::to_string(seq_++) + "', '" +
         job + "', '" + status + "')");
  std::string text = Scrape(*reg);
  // The call heads run straight into the queue heads: the failed query leaves no sample, yet the
  // families after it are still read. Two of the three tasks are queued, hence 2.
  EXPECT_NE(text.find(kCallHeads + kQueueHeads + "caldrin_task_queue_depth 2\n" + kRunHeads), std::string::npos)
      << text;
  // The grouped statement has no ORDER BY, so rows may come in a different order per database and
  // each line is looked up by itself.
  for (const char* line : {"caldrin_scheduler_runs_total{job=\"sync\",status=\"success\"} 2\n",
                           "caldrin_scheduler_runs_total{job=\"sync\",status=\"failed\"} 1\n",
                           "caldrin_scheduler_runs_total{job=\"audit\",status=\"success\"} 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // One record shows that the degraded count was not tried after the grouped query failed.
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message, "聚合 llm_call_logs 网关命中失败");

  // Another product's call log: success, error and the overlapping degraded.
  ASSERT_TRUE(db::Migrate<model::LLMCallLog>(c, DB()));
  // Three rows succeed and one fails; two are degraded, one of each kind. The samples 3, 1 and 2
  // therefore add up to 6 for four calls, and summing the results would count degraded calls
  // twice.
  for (auto [ok, degraded] : std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {false, true}, {true, false}}) {
    model::LLMCallLog log;
    log.Success = ok;
    log.Degraded = degraded;
    ASSERT_TRUE(db::Insert(c, DB(), log));
  }
  // A set depth is shown without counting; below 0 counts again.
  reg->SetTaskQueueDepth(5);
  text = Scrape(*reg);
  EXPECT_NE(text.find("caldrin_task_queue_depth 5\n"), std::string::npos);
  for (const char* line : {"caldrin_llm_gateway_calls_total{result=\"success\"} 3\n",
                           "caldrin_llm_gateway_calls_total{result=\"error\"} 1\n",
                           "caldrin_llm_gateway_calls_total{result=\"degraded\"} 2\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Back to counting: the same two queued tasks show again.
  reg->SetTaskQueueDepth(-1);
  EXPECT_NE(Scrape(*reg).find("caldrin_task_queue_depth 2\n"), std::string::npos);
  // Still the one warning from the first scrape; with the table in place the later ones logged
  // nothing.
  EXPECT_EQ(sink->Records().size(), 1u);
}

}  // namespace
}  // namespace vantri::caldrin::monitoring
