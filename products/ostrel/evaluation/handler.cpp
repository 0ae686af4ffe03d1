// The "/evaluation" routes: test cases, runs with their results and the
// trend report with regression alerts, in the {"code","message","data",
// "trace_id"} envelope.
#include <algorithm>
#include <array>
#include <limits>

#include "platform/db/crud.h"
#include "platform/db/columns.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/ontology/fields.h"

namespace vantri::ostrel::evaluation {

namespace {

// createTestCase and updateTestCase check against this list, but the refusal text in
// createTestCase spells the five names out by hand, so a new category has to be added in both
// places.
constexpr std::array<const char*, 5> kCategories = {"simple_select", "join", "aggregation", "subquery", "window"};
// Both refusal texts about difficulty repeat these names by hand and have to follow a change here.
constexpr std::array<const char*, 3> kDifficulties = {"easy", "medium", "hard"};

// The comparison is exact, with no trimming or case folding: "Easy" is refused where "easy"
// passes. N is deduced, so lists of different lengths share this one function.
template <size_t N>
bool oneOf(const std::array<const char*, N>& list, const std::string& v) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return v == x; });
}

// A query integer: the value or the default text, not a number counting 0.
int64_t queryInt(const http::Context& c, const char* key, const char* fallback) {
  // The fallback replaces an absent key. A key that is present but unreadable, as in page=abc,
  // becomes 0 instead, and the callers then turn that 0 into their own default.
  const std::string v = c.HasQuery(key) ? c.Query(key) : std::string(fallback);
  return text::ParseInt(v).value_or(0);
}

// Expects page >= 1 and size >= 1, which pageOf establishes. offset() divides by size and
// subtracts 1 from page, so neither may be zero or less.
struct Page {
  int64_t page, size;
  // (page - 1) x size; a page past every row stays past it.
  int64_t offset() const {
    // The division tests for overflow before the product is formed. With size 20 the largest
    // allowed page - 1 is 461168601842738790, whose product 9223372036854775800 still fits; one
    // page further gives the maximum itself as the offset.
    return page - 1 > std::numeric_limits<int64_t>::max() / size ? std::numeric_limits<int64_t>::max()
                                                                 : (page - 1) * size;
  }
};

// Unusable values are replaced instead of refused, so the list routes never fail because of
// paging. The corrected numbers are also the ones echoed in the answer.
Page pageOf(const http::Context& c) {
  int64_t page = queryInt(c, "page", "1"), size = queryInt(c, "page_size", "20");
  // A size out of range falls back to 20 and is not cut to the nearest bound: page_size=500 gives
  // 20, not 100.
  if (size < 1 || size > 100) size = 20;
  if (page <= 0) page = 1;
  return {page, size};
}

template <class T>
Json listOf(const std::vector<T>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(model::ColumnsToJson(r));
  return list;
}

Error invalid(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }

// The body as an object, or the refusal "请求体不合法: " and the reason.
Result<Json> bodyObject(const http::Context& c) {
  // Unparsable JSON and JSON that is not an object end in the same refusal prefix, so callers pass
  // the error on as it is and may index the returned value by key.
  auto j = c.BodyJson();
  if (!j) return vantri::Fail(invalid("请求体不合法: " + ErrorText(j.error())));
  if (auto st = fields::Object(*j); !st) return vantri::Fail(invalid("请求体不合法: " + ErrorText(st.error())));
  return std::move(*j);
}

void listTestCases(Service& svc, http::Context& c) {
  // The always-true start lets each filter append itself with " AND ". For
  // category=join&difficulty=hard the text becomes "1 = 1 AND category = ? AND difficulty = ?"
  // with join and hard as its arguments.
  std::string where = "1 = 1";
  db::Args args;
  // The keys double as column names and are pasted into the SQL, so they have to come from this
  // fixed list. The values from the request are bound as arguments.
  for (const char* key : {"category", "difficulty"}) {
    const std::string v = c.Query(key);
    // An empty filter counts as absent, so "category=" lists all categories. A value outside the
    // known lists is not refused; it is simply looked up.
    if (v.empty()) continue;
    where += std::string(" AND ") + key + " = ?";
    args.emplace_back(v);
  }
  const Page p = pageOf(c);
  // The count uses the same condition and arguments as the page query but no limit, so "total" is
  // the number of matching rows and not the length of "items".
  auto total = db::Count<model::EvalTestCase>(c, svc.DB(), where, args);
  if (!total) return envelope::Fail(c, total.error());
  auto rows = db::Find<model::EvalTestCase>(c, svc.DB(), where, args,
                                            {.order_by = "created_at DESC", .limit = p.size, .offset = p.offset()});
  if (!rows) return envelope::Fail(c, rows.error());
  envelope::Ok(c, Json{{"total", *total}, {"page", p.page}, {"page_size", p.size}, {"items", listOf(*rows)}});
}

// The checks run in a fixed order: the types of all five fields, then the three required ones,
// then the two value lists, then the defaults. The first failure is answered and nothing is
// inserted. ExpectedCaliber is not read from the body.
void createTestCase(Service& svc, http::Context& c) {
  auto body = bodyObject(c);
  if (!body) return envelope::Fail(c, body.error());
  model::EvalTestCase tc;
  // Emptied so that a field missing from the body can be recognised below as empty, whatever value
  // the record starts with. The defaults are then filled in explicitly.
  tc.Difficulty.clear();
  tc.DataSource.clear();
  for (auto [key, field] : {std::pair{"category", &tc.Category}, std::pair{"question", &tc.Question},
                            std::pair{"expected_sql", &tc.ExpectedSQL}, std::pair{"difficulty", &tc.Difficulty},
                            std::pair{"data_source", &tc.DataSource}}) {
    if (auto st = fields::Text(*body, key, *field); !st)
      return envelope::Fail(c, invalid("请求体不合法: " + ErrorText(st.error())));
  }
  for (auto [key, field] : {std::pair{"category", &tc.Category}, std::pair{"question", &tc.Question},
                            std::pair{"expected_sql", &tc.ExpectedSQL}}) {
    if (field->empty()) return envelope::Fail(c, invalid(std::string("请求体不合法: field ") + key + " is required"));
  }
  if (!oneOf(kCategories, tc.Category))
    return envelope::Fail(c, invalid("category 必须为 simple_select/join/aggregation/subquery/window 之一"));
  // The default has to come before the list check, because an empty difficulty is not in the list
  // and would be refused.
  if (tc.Difficulty.empty()) tc.Difficulty = "easy";
  if (!oneOf(kDifficulties, tc.Difficulty))
    return envelope::Fail(c, invalid("difficulty 必须为 easy/medium/hard 之一"));
  if (tc.DataSource.empty()) tc.DataSource = kDemoDataSource;
  tc.ID = util::NewUUID();
  if (auto st = db::Insert(c, svc.DB(), tc); !st) return envelope::Fail(c, st.error());
  envelope::Created(c, model::ColumnsToJson(tc));
}

void exportTestCases(Service& svc, http::Context& c) {
  auto rows = svc.ExportTestCases(c);
  if (!rows) return envelope::Fail(c, rows.error());
  Json items = Json::array();
  for (const auto& d : *rows) items.push_back(ToJson(d));
  envelope::Ok(c, Json{{"total", rows->size()}, {"items", std::move(items)}});
}

// Loads the row, overlays the members sent, validates, writes just those columns and reads the row
// again. The id is looked up before the body is parsed, so an unknown id answers 404 even with a
// bad body.
void updateTestCase(Service& svc, http::Context& c) {
  const std::string id = c.Param("id");
  auto found = db::First<model::EvalTestCase>(c, svc.DB(), "id = ?", {id});
  if (!found || !*found) return envelope::Fail(c, notFound("测试用例不存在: " + id));
  model::EvalTestCase tc = std::move(**found);
  auto body = bodyObject(c);
  if (!body) return envelope::Fail(c, body.error());
  // A member sent as null counts as not sent: it is neither checked against the lists nor written.
  auto present = [&](const char* key) { return body->contains(key) && !(*body)[key].is_null(); };
  // On a wrong type this has already written the refusal, so the caller must return without
  // answering again. The || chain below stops at the first false and so gives one answer.
  auto text = [&](const char* key, std::string& out) -> bool {
    if (auto st = fields::Text(*body, key, out); !st) {
      envelope::Fail(c, invalid("请求体不合法: " + ErrorText(st.error())));
      return false;
    }
    return true;
  };
  // The new values go into copies and into the loaded record, both in memory. A refusal further
  // down therefore leaves the stored row as it was.
  std::string category = tc.Category, difficulty = tc.Difficulty;
  if (!text("category", category) || !text("question", tc.Question) || !text("expected_sql", tc.ExpectedSQL) ||
      !text("data_source", tc.DataSource) || !text("difficulty", difficulty))
    return;
  // Checked only when sent, so an update of another field is not blocked by the value already
  // stored. A sent empty string is refused here, whereas on create an empty difficulty becomes
  // "easy". An empty question is accepted on update.
  if (present("category") && !oneOf(kCategories, category)) return envelope::Fail(c, invalid("category 非法"));
  if (present("difficulty") && !oneOf(kDifficulties, difficulty))
    return envelope::Fail(c, invalid("difficulty 必须为 easy/medium/hard 之一"));
  tc.Category = std::move(category);
  tc.Difficulty = std::move(difficulty);
  // Only the members sent are written: a concurrent change of the others stays.
  std::vector<std::string> columns;
  // The names are both JSON keys and column names. For a body of question and difficulty the list
  // is just those two, in the order given here.
  for (const char* key : {"category", "question", "expected_sql", "data_source", "difficulty"})
    if (present(key)) columns.emplace_back(key);
  auto n = db::UpdateFields(c, svc.DB(), tc, columns);
  if (!n) return envelope::Fail(c, n.error());
  // Read again so that the answer shows the row as stored, including columns changed by another
  // request in the meantime.
  auto stored = db::First<model::EvalTestCase>(c, svc.DB(), "id = ?", {id});
  if (!stored) return envelope::Fail(c, stored.error());
  // The row may have been deleted since the first lookup; no row updated or no row found on the
  // second read gives the same 404.
  if (*n == 0 || !*stored) return envelope::Fail(c, notFound("测试用例不存在: " + id));
  envelope::Ok(c, model::ColumnsToJson(**stored));
}

void deleteTestCase(Service& svc, http::Context& c) {
  const std::string id = c.Param("id");
  auto n = db::Delete<model::EvalTestCase>(c, svc.DB(), "id = ?", {id});
  if (!n) return envelope::Fail(c, n.error());
  // The number of deleted rows tells whether the id existed, without a lookup beforehand. Deleting
  // the same id twice answers 404 the second time.
  if (*n == 0) return envelope::Fail(c, notFound("测试用例不存在: " + id));
  envelope::Ok(c, Json{{"deleted", true}, {"id", id}});
}

void listRuns(Service& svc, http::Context& c) {
  const Page p = pageOf(c);
  auto total = db::Count<model::EvalRun>(c, svc.DB(), "");
  if (!total) return envelope::Fail(c, total.error());
  auto rows = db::Find<model::EvalRun>(c, svc.DB(), "", {},
                                       {.order_by = "created_at DESC", .limit = p.size, .offset = p.offset()});
  if (!rows) return envelope::Fail(c, rows.error());
  envelope::Ok(c, Json{{"total", *total}, {"page", p.page}, {"page_size", p.size}, {"items", listOf(*rows)}});
}

// RunEval stores a result after each case, so a run still "running" can be opened and shows the
// results written so far.
void getRunDetail(Service& svc, http::Context& c) {
  const std::string id = c.Param("id");
  auto run = db::First<model::EvalRun>(c, svc.DB(), "id = ?", {id});
  if (!run || !*run) return envelope::Fail(c, notFound("评测运行不存在: " + id));
  auto results = db::Find<model::EvalCaseResult>(c, svc.DB(), "run_id = ?", {id});
  if (!results) return envelope::Fail(c, results.error());
  envelope::Ok(c, Json{{"run", model::ColumnsToJson(**run)}, {"results", listOf(*results)}});
}

void getReports(Service& svc, http::Context& c) {
  int64_t limit = queryInt(c, "limit", "10");
  // A limit of zero, below zero or unreadable becomes 10, while one that is too large is cut to
  // 100, unlike page_size.
  if (limit <= 0) limit = 10;
  if (limit > 100) limit = 100;
  auto runs = db::Find<model::EvalRun>(c, svc.DB(), "status = ?", {std::string("completed")},
                                       {.order_by = "created_at DESC", .limit = limit});
  if (!runs) return envelope::Fail(c, runs.error());
  // The query takes the newest runs first so that the limit keeps the recent ones. Reversing them
  // puts the report in time order, which the alert step below depends on: the last item is the
  // latest run.
  std::reverse(runs->begin(), runs->end());
  Json items = Json::array();
  for (const auto& r : *runs) {
    items.push_back(Json{{"run_id", r.ID},
                         {"created_at", text::FormatLocalDateTime(r.CreatedAt)},
                         {"total_cases", r.TotalCases},
                         {"passed_cases", r.PassedCases},
                         {"execution_accuracy", roundTo(r.ExecutionAccuracy, 4)},
                         {"exact_match_rate", roundTo(r.ExactMatchRate, 4)},
                         {"syntax_validity_rate", roundTo(r.SyntaxValidityRate, 4)},
                         {"avg_latency_ms", roundTo(r.AvgLatencyMS, 2)}});
  }
  Json alerts = Json::array();
  // Only the last two runs are compared, and with fewer than two the alerts stay an empty array.
  // The two references point into items, so nothing may be added to it while they are in use.
  if (items.size() >= 2) {
    const Json& latest = items[items.size() - 1];
    const Json& previous = items[items.size() - 2];
    static constexpr std::pair<const char*, const char*> kMetrics[] = {
        {"execution_accuracy", "执行准确率较上次下降超过 2%，可能存在质量回归"},
        {"exact_match_rate", "精确匹配率较上次下降超过 2%，可能存在质量回归"},
        {"syntax_validity_rate", "语法正确率较上次下降超过 2%，可能存在质量回归"},
    };
    for (const auto& [metric, message] : kMetrics) {
      // Read from the report items, so the comparison uses the rates rounded to four places, the
      // same ones the reader sees. 0.8 followed by 0.77994 is compared as 0.8 - 0.7799 = 0.0201
      // and raises an alert. A rise gives a negative difference and none.
      const double from = previous[metric].get<double>(), to = latest[metric].get<double>();
      if (from - to > 0.02)
        alerts.push_back(
            Json{{"metric", metric}, {"from", from}, {"to", to}, {"drop", roundTo(from - to, 4)}, {"message", message}});
    }
  }
  envelope::Ok(c, Json{{"items", std::move(items)}, {"regression_alerts", std::move(alerts)}});
}

}  // namespace

// Lets the run handler, which is passed into RegisterRoutes, answer in the same envelope as the
// other routes.
void WriteRunOK(http::Context& c, Json data) { envelope::Ok(c, std::move(data)); }

void WriteRunFail(http::Context& c, const Error& err) { envelope::Fail(c, err); }

// Answers 202 before there is a result: the caller gets the task id to follow, a fixed "running"
// status and a fresh trace id.
void WriteRunAccepted(http::Context& c, const std::string& task_id) {
  const Json body{{"code", 0},
                  {"data", Json{{"task_id", task_id}, {"status", "running"}, {"type", kTaskType}}},
                  {"message", "accepted"},
                  {"trace_id", util::NewUUID()}};
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.JSON(202, body);
}

// Each bound handler holds its own copy of the shared pointer, so the service lives at least as
// long as the handlers do. An empty run function leaves POST "/runs" unregistered, while the
// reading routes are still there.
void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Service> svc, std::function<void(http::Context&)> run) {
  using H = void (*)(Service&, http::Context&);
  auto bind = [svc](H h) { return [svc, h](http::Context& c) { h(*svc, c); }; };
  group.GET("/test-cases", bind(listTestCases));
  group.POST("/test-cases", bind(createTestCase));
  group.GET("/test-cases/export", bind(exportTestCases));
  group.PUT("/test-cases/:id", bind(updateTestCase));
  group.DELETE("/test-cases/:id", bind(deleteTestCase));
  // The run waits for the generator and the data source.
  if (run) group.POST("/runs", std::move(run)).Blocking();
  group.GET("/runs", bind(listRuns));
  group.GET("/runs/:id", bind(getRunDetail));
  group.GET("/reports", bind(getReports));
}

}  // namespace vantri::ostrel::evaluation
