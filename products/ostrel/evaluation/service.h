// Evaluation of the question-to-SQL pipeline: every stored test case is
// asked of the SQL generator, the generated and the expected statement run
// on the case's data source, and the two results are compared. A run keeps
// one summary row and one row per case.
//
//   auto svc = evaluation::NewService(db, text2sql, executor, catalog, logger);
//   VT_CHECK(evaluation::SeedTestCases(c, db, logger));       // at bootstrap
//   VT_TRY(auto result, svc->RunEval(c));                      // as the context's user_id
//   evaluation::RegisterRoutes(admin.Group("/evaluation"), svc, run_handler);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_eval.h"

namespace vantri::http {
class Context;
class RouterGroup;
}  // namespace vantri::http
namespace vantri::datasource {
class DataCatalogService;
}
namespace vantri::ostrel::nlq {
class Text2SQLService;
class QueryExecutorService;
}  // namespace vantri::ostrel::nlq

namespace vantri::ostrel::evaluation {

inline constexpr const char* kTaskType = "evaluation_run";
inline constexpr const char* kDemoDataSource = "ostrel_demo_warehouse";
// The error of runs a stopped process left "running".
inline constexpr const char* kInterrupted = "服务重启中断";
inline constexpr const char* kNoCases = "评测测试用例为空，请先执行 SeedTestCases 或创建用例";

struct EvalCaseSummary {
  std::string CaseID{};
  std::string Category{};
  std::string Difficulty{};
  std::string Question{};
  std::string GeneratedSQL{};
  std::string ExecutionStatus{};
  bool ResultMatch = false;
  bool ExactMatch = false;
  bool SyntaxValid = false;
  bool CaliberMatch = false;
  std::string Error{};
  int64_t LatencyMS = 0;
  int64_t Tokens = 0;
};

struct EvalRunResult {
  std::string RunID{};
  std::string Status{};
  int64_t TotalCases = 0;
  int64_t PassedCases = 0;
  double ExecutionAccuracy = 0;
  double ExactMatchRate = 0;
  double SyntaxValidityRate = 0;
  int64_t CaliberCases = 0;
  int64_t CaliberHits = 0;
  double CaliberAccuracy = 0;
  std::string ModelAlias{};
  std::string PromptVersion{};
  double AvgLatencyMS = 0;
  double AvgTokens = 0;
  std::string Error{};
  std::vector<EvalCaseSummary> Results{};
};

// A stored case as the export lists it.
struct TestCaseDTO {
  std::string ID{};
  std::string Category{};
  std::string Question{};
  std::string ExpectedSQL{};
  std::string ExpectedCaliber{};
  std::string Difficulty{};
  std::string DataSource{};
};

Json ToJson(const EvalCaseSummary& s);
Json ToJson(const EvalRunResult& r);
Json ToJson(const TestCaseDTO& d);

class Service {
 public:
  Service(db::Database db, std::shared_ptr<nlq::Text2SQLService> text2sql,
          std::shared_ptr<nlq::QueryExecutorService> executor,
          std::shared_ptr<datasource::DataCatalogService> catalog, log::Logger logger);

  // Runs every stored case once, oldest first. The statements run as the
  // context's user_id, under that user's row and column policies. An error
  // when the run does not start, or when the context ends during it (the
  // run is then stored as "failed").
  Result<EvalRunResult> RunEval(const ctx::Context& c);
  // One case; every problem goes into the summary.
  EvalCaseSummary evalOne(const ctx::Context& c, const model::EvalTestCase& tc);
  // Every stored case by category, then oldest first.
  Result<std::vector<TestCaseDTO>> ExportTestCases(const ctx::Context& c);
  // Start-up, before any run of this process: runs left "running" become
  // "failed" with kInterrupted. The number closed.
  // With `before`, only runs created before it.
  Result<int64_t> CloseInterruptedRuns(const ctx::Context& c, std::optional<Time> before = std::nullopt);
  // Only the runs `gone` matches (Registry::GoneOwners on owner and
  // created_at).
  Result<int64_t> CloseInterruptedRuns(const ctx::Context& c, const instance::Filter& gone);
  // The registry id that the runs of this process record.
  void SetOwner(std::string id) { owner_ = std::move(id); }

  const db::Database& DB() const { return db_; }
  const log::Logger& Logger() const { return logger_; }

 private:
  Error failRun(const ctx::Context& c, const std::string& run_id);

  db::Database db_;
  std::string owner_;
  std::shared_ptr<nlq::Text2SQLService> text2sql_;
  std::shared_ptr<nlq::QueryExecutorService> executor_;
  std::shared_ptr<datasource::DataCatalogService> catalog_;
  log::Logger logger_;
};

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<nlq::Text2SQLService> text2sql,
                                    std::shared_ptr<nlq::QueryExecutorService> executor,
                                    std::shared_ptr<datasource::DataCatalogService> catalog, log::Logger logger);

// ---- golden cases (golden.cpp)
struct GoldenCase {
  const char* Category;
  const char* Question;
  const char* ExpectedSQL;
  const char* Difficulty;
  const char* ExpectedCaliber;  // "" when none; lines joined by "\n"
};
// The 106 built-in cases in table order.
const std::vector<GoldenCase>& goldenCases();
// Inserts each golden case whose question no stored case has, with a new
// id and the demo data source; counts and logs created and skipped.
Status SeedTestCases(const ctx::Context& c, const db::Database& db, std::optional<log::Logger> logger = std::nullopt);

// ---- routes (handler.cpp)
// The nine routes on the administrators' "/evaluation" group; POST "/runs"
// is `run` (the server's task submission), a blocking route.
void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Service> svc, std::function<void(http::Context&)> run);
// Writes a run's answer: 200 ok with data, or the failure envelope.
void WriteRunOK(http::Context& c, Json data);
void WriteRunFail(http::Context& c, const Error& err);
void WriteRunAccepted(http::Context& c, const std::string& task_id);

// ---- scoring, exposed for tests
bool caliberMatch(std::string_view expected_caliber, std::string_view sql);
bool resultsEqual(const Json& generated, const Json& expected);
bool sameColumnSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool sameRowMultiset(const std::vector<std::string>& cols_a, const Json& rows_a, const std::vector<std::string>& cols_b,
                     const Json& rows_b);
std::string canonValue(const Json& row, size_t index);
std::string normalizeSQL(std::string_view sql);
std::string stripComments(std::string_view sql);
// Rounding to d decimals: times 10^d, plus 0.5, cut toward zero, divided.
double roundTo(double v, int decimals);

}  // namespace vantri::ostrel::evaluation
