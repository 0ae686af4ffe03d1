/*
 * Tests the text that the registry renders. The fixture serves a router with the registry's
 * middleware, sends real requests and compares the counter lines that result. The tests outside
 * the fixture render straight from a registry over a database, to cover the token totals with a
 * missing, an empty and a filled call log.
 */
#include "products/ostrel/monitoring/prometheus.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "platform/metrics/prometheus_testing.h"
#include "platform/model/llm.h"
#include "testing/program_process.h"
#include "testing/testdb.h"

namespace vantri::ostrel::monitoring {
namespace {

using metrics::testing::AfterUptime;

// The exposition of an idle registry after its uptime line.
const char* const kIdleFamilies =
    "# HELP http_requests_total HTTP 请求总数\n"
    "# TYPE http_requests_total counter\n"
    "# HELP http_request_duration_ms HTTP 请求耗时总和（毫秒）与请求次数\n"
    "# TYPE http_request_duration_ms summary\n"
    "# HELP nlq_query_total NLQ 查询总数\n"
    "# TYPE nlq_query_total counter\n"
    "nlq_query_total{status=\"success\"} 0\n"
    "nlq_query_total{status=\"error\"} 0\n"
    "# HELP llm_tokens_total LLM Token 消耗总数\n"
    "# TYPE llm_tokens_total counter\n";

// Keeps the order of the text, so a comparison with a full list also checks the sorting. A prefix
// that ends in "{" picks samples and skips the HELP and TYPE lines.
std::vector<std::string> Lines(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : text::Split(text, "\n")) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No database here, so the token family has no samples in the tests of this fixture.
    reg = NewPrometheusRegistry(std::nullopt, log::Logger(sink));
    router.Use(reg->Middleware());
    router.GET("/metrics", reg->Handler());
    auto& api = router.Group("/api/v1");
    api.GET("/datasources/:id", [](http::Context& c) {
      // The id 404 yields a second status under one route pattern.
      c.JSON(c.Param("id") == "404" ? 404 : 200, Json::object());
    });
    // Answers the status given in the query.
    api.POST("/chat", [](http::Context& c) { c.JSON(std::stoi(c.Query("status")), Json::object()); });
    // Shares its beginning with the chat route and fails on purpose, to show that it is not taken
    // for a question.
    api.POST("/chat/sessions", [](http::Context& c) { c.JSON(500, Json::object()); });
    router.GET("/b", [](http::Context& c) { c.String(200, "b"); });
    router.DELETE("/a", [](http::Context& c) { c.String(200, "a"); });
    router.GET("/slow", [](http::Context& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c.String(200, "slow");
    });
    ASSERT_TRUE(served.Start());
  }

  int Call(const std::string& method, const std::string& path) { return served.Call(method, path); }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<PrometheusRegistry> reg;
  // Must stay ahead of router and last, which are references into it and are bound in declaration
  // order. It is also destroyed before reg, whose middleware its router uses.
  metrics::testing::ServedRouter served;
  http::Router& router = served.router;
  const http::Response& last = served.last;
};

TEST_F(PrometheusTest, IdleRegistryWritesEveryFamilyAndZeroQuestions) {
  metrics::testing::ExpectIdleScrape(served, kIdleFamilies);
}

// Ids 7 and 8 fall together under ":id" with a count of 2, while the 404 gets a key of its own.
TEST_F(PrometheusTest, RequestsCountUnderTheRoutePatternAndStatus) {
  EXPECT_EQ(Call("GET", "/api/v1/datasources/7"), 200);
  EXPECT_EQ(Call("GET", "/api/v1/datasources/8"), 200);
  EXPECT_EQ(Call("GET", "/api/v1/datasources/404"), 404);
  std::string text = reg->render();
  EXPECT_EQ(Lines(text, "http_requests_total{"),
            (std::vector<std::string>{
                R"(http_requests_total{method="GET",path="/api/v1/datasources/:id",status="200"} 2)",
                R"(http_requests_total{method="GET",path="/api/v1/datasources/:id",status="404"} 1)"}));
  EXPECT_EQ(Lines(text, "http_request_duration_ms_count{"),
            (std::vector<std::string>{
                R"(http_request_duration_ms_count{method="GET",path="/api/v1/datasources/:id",status="200"} 2)",
                R"(http_request_duration_ms_count{method="GET",path="/api/v1/datasources/:id",status="404"} 1)"}));
  // The durations vary from run to run, so just the number of lines is compared.
  EXPECT_EQ(Lines(text, "http_request_duration_ms_sum{").size(), 2u);
}

// promtool reads the exposition as well-formed families; its only remark is
// the unit abbreviation in the duration family's kept name.
TEST_F(PrometheusTest, ExpositionPassesPromtool) {
  EXPECT_EQ(Call("GET", "/b"), 200);
  EXPECT_EQ(Call("DELETE", "/a"), 200);
  EXPECT_EQ(Call("POST", "/api/v1/chat?status=200"), 200);
  std::string probe;
  // Asserts that the tool exists, so a machine without it fails this test and does not skip it.
  ASSERT_EQ(vantri::testing::RunShell("command -v promtool", &probe), 0) << "promtool is not installed";
  const auto file =
      std::filesystem::temp_directory_path() / ("ostrel-metrics-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream f(file);
    // The inner scope closes the file, so the text is fully written before promtool reads it.
    f << reg->render();
  }
  std::string out;
  // Error output is merged into out, and the verdict rests on the lines printed, not on the exit
  // status.
  vantri::testing::RunShell("promtool check metrics < " + file.string() + " 2>&1", &out);
  std::filesystem::remove(file);
  for (const auto& line : text::Split(out, "\n")) {
    if (line.empty() || line.find("abbreviated units") != std::string::npos) continue;
    ADD_FAILURE() << line;
  }
}

// Methods are the client's choice: one that no route has, even with "|" or
// a quote in it, reaches no counter and so never the exposition text.
TEST_F(PrometheusTest, MethodsWithoutARouteAreNotCounted) {
  for (const char* method : {"GET|/api/v1/chat|200", "GE\"T", "FOO"}) {
    // The path has a route, so the refusal comes from the method alone.
    EXPECT_NE(Call(method, "/b"), 200) << method;  // 400 or 404
    EXPECT_NE(Call(method, "/api/v1/chat?status=200"), 200) << method;
  }
  EXPECT_EQ(Call("GET", "/metrics"), 200);
  // Equal to the idle text, which also shows that a scrape does not list its own request.
  EXPECT_EQ(AfterUptime(last.body), kIdleFamilies);
}

// "/b" is called first, yet DELETE comes before GET: the order follows the key, which starts with
// the method, and not the time of the call.
TEST_F(PrometheusTest, KeysAreSortedByTheirWholeBytesInEverySection) {
  EXPECT_EQ(Call("GET", "/b"), 200);
  EXPECT_EQ(Call("DELETE", "/a"), 200);
  std::string text = reg->render();
  for (const char* family : {"http_requests_total{", "http_request_duration_ms_sum{", "http_request_duration_ms_count{"}) {
    auto lines = Lines(text, family);
    ASSERT_EQ(lines.size(), 2u) << family;
    EXPECT_NE(lines[0].find(R"({method="DELETE",path="/a",status="200"})"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"({method="GET",path="/b",status="200"})"), std::string::npos) << lines[1];
  }
}

TEST_F(PrometheusTest, DurationsAreWholeMillisecondsWithTwoDecimals) {
  EXPECT_EQ(Call("GET", "/slow"), 200);
  auto lines = Lines(reg->render(), "http_request_duration_ms_sum{");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  // The pattern insists on ".00": the durations are summed as whole milliseconds, and the two
  // decimals come from the formatting.
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(.*\} ([0-9]+)\.00)"))) << lines[0];
  EXPECT_GE(std::stoi(m[1]), 5);
}

// 200 and 201 make the 2 successes; 400, 500 and 302 make the 3 errors. The failing sessions route
// adds nothing, or there would be 4.
TEST_F(PrometheusTest, OnlyTheChatRouteCountsQuestionsByOutcome) {
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/api/v1/chat?status=200", 200}, {"/api/v1/chat?status=201", 201}, {"/api/v1/chat?status=400", 400},
               {"/api/v1/chat?status=500", 500}, {"/api/v1/chat?status=302", 302}, {"/api/v1/chat/sessions", 500}};
  for (const auto& c : cases) EXPECT_EQ(Call("POST", c.path), c.status) << c.path;
  EXPECT_EQ(Lines(reg->render(), "nlq_query_total{"),
            (std::vector<std::string>{R"(nlq_query_total{status="success"} 2)",
                                      R"(nlq_query_total{status="error"} 3)"}));
}

TEST(PrometheusRegistry, FailedTokenReadLeavesTheFamilyWithoutSamples) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  auto sink = std::make_shared<log::MemorySink>();
  auto reg = NewPrometheusRegistry(tdb->db(), log::Logger(sink));  // no llm_call_logs table
  // The query fails because its table does not exist, and the text is then the same as without a
  // database.
  EXPECT_EQ(AfterUptime(reg->render()), kIdleFamilies);
  auto records = sink->Records();
  // One rendering makes one warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "聚合 llm_call_logs token 失败");
  ASSERT_EQ(records[0].attrs.size(), 1u);
  EXPECT_EQ(records[0].attrs[0].key, "error");
}

// Runs once for each database dialect, as the SQL and the type of its sums have to work on all of
// them.
class TokenTotalsTest : public vantri::testing::DialectTest {};

TEST_P(TokenTotalsTest, SumsPromptAndCompletionTokensOfTheCallLog) {
  ASSERT_TRUE(db::Migrate<model::LLMCallLog>(ctx, db));
  auto reg = NewPrometheusRegistry(db, log::Logger(std::make_shared<log::MemorySink>()));
  // An existing but empty table gives samples of 0, unlike a missing one, which gives none.
  std::string empty = std::string(kIdleFamilies) + "llm_tokens_total{type=\"prompt\"} 0\n" +
                      "llm_tokens_total{type=\"completion\"} 0\n";
  EXPECT_EQ(AfterUptime(reg->render()), empty);

  // The prompts add up to 100 + 23 + 4000000000 = 4000000123 and the completions to 7 + 0 + 5 =
  // 12. The large value does not fit a signed 32-bit integer, so a narrower sum would show.
  for (auto [prompt, completion] : std::vector<std::pair<int64_t, int64_t>>{{100, 7}, {23, 0}, {4000000000, 5}}) {
    model::LLMCallLog row;
    row.Provider = "qwen";
    row.PromptTokens = prompt;
    row.CompletionTokens = completion;
    ASSERT_TRUE(db::Insert(ctx, db, row));
  }
  EXPECT_EQ(Lines(reg->render(), "llm_tokens_total{"),
            (std::vector<std::string>{R"(llm_tokens_total{type="prompt"} 4000000123)",
                                      R"(llm_tokens_total{type="completion"} 12)"}));
}

VT_INSTANTIATE_DIALECTS(TokenTotalsTest);

}  // namespace
}  // namespace vantri::ostrel::monitoring
