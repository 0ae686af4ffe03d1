/*
 * Scores a text-to-SQL service against stored test cases. RunEval inserts a run row marked
 * "running", takes the cases one after another through evalOne, stores a result for each and
 * finally writes the totals. evalOne has the SQL generated, executes it and the expected SQL, and
 * compares the two with the scoring functions, which work on their arguments alone. A run row
 * leaves "running" through one of three updates, on completion, on cancel or when interrupted runs
 * are closed, and each of them requires that the row is still "running".
 */
#include "products/ostrel/evaluation/service.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/datasource/catalog_service.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "platform/util/uuid.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/text2sql.h"

namespace vantri::ostrel::evaluation {

namespace {

// Passed with both queries of a case, so the generated and the expected result are fetched under
// the same limit.
constexpr int kRowLimit = 1000;

std::string trimLower(std::string_view s) { return text::UnicodeLower(text::TrimUnicodeSpace(s)); }

// A result's column names; a missing key or another shape is empty.
std::vector<std::string> columnsOf(const Json& result) {
  std::vector<std::string> out;
  if (!result.is_object() || !result.contains("columns") || !result["columns"].is_array()) return out;
  // A name that is not a string is kept as its JSON text instead of being skipped, so positions
  // still line up with the cells of each row.
  for (const auto& c : result["columns"]) out.push_back(c.is_string() ? c.get<std::string>() : json::Write(c));
  return out;
}

// Returns a reference into the argument, so the result has to outlive its use. The fallback is
// static so that the reference to it stays valid after the return.
const Json& rowsOf(const Json& result) {
  static const Json empty = Json::array();
  if (!result.is_object() || !result.contains("rows") || !result["rows"].is_array()) return empty;
  return result["rows"];
}

// One text per row, columns in name order, each cell followed by NUL; sorted.
std::vector<std::string> canonicalRows(const std::vector<std::string>& cols, const Json& rows) {
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (const auto& c : cols) names.push_back(trimLower(c));
  std::vector<size_t> order(cols.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not names, so that cells can be picked in name order. Columns b, A with the
  // row [1, 2] give the order 1, 0 and the text 2 NUL 1 NUL, the same as columns a, b with [2, 1].
  // The stable sort keeps columns of equal name in their original sequence.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::string key;
    for (size_t i : order) {
      key += canonValue(row, i);
      // The mark after each cell keeps neighbours apart: without it "ab", "c" and "a", "bc" would
      // both read "abc".
      key.push_back('\0');
    }
    out.push_back(std::move(key));
  }
  // Sorting removes the row order from the comparison, while repeated rows stay repeated and still
  // count.
  std::sort(out.begin(), out.end());
  return out;
}

// The steady clock does not jump when the system time is changed. Fractions of a millisecond are
// dropped.
int64_t sinceMS(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- scoring

bool caliberMatch(std::string_view expected_caliber, std::string_view sql) {
  // With nothing expected the match is true, even for empty SQL, which is why this test comes
  // first. RunEval leaves such cases out of the caliber rate.
  if (text::TrimUnicodeSpace(expected_caliber).empty()) return true;
  if (text::TrimUnicodeSpace(sql).empty()) return false;
  const std::string lowered = text::UnicodeLower(sql);
  size_t start = 0;
  // Runs one step past the end so that the last fragment is closed without a separator after it;
  // the size test comes first and keeps that step from reading a character. "SUM(x), region;"
  // gives sum(x), region and an empty piece, which is skipped. Every other fragment has to occur
  // in the lowered SQL as plain text, so different spacing inside a fragment does not match.
  for (size_t i = 0; i <= expected_caliber.size(); ++i) {
    if (i < expected_caliber.size() && expected_caliber[i] != ',' && expected_caliber[i] != ';' &&
        expected_caliber[i] != '\n')
      continue;
    const std::string fragment = trimLower(expected_caliber.substr(start, i - start));
    start = i + 1;
    if (!fragment.empty() && lowered.find(fragment) == std::string::npos) return false;
  }
  return true;
}

// Turns a cell into comparable text and drops its JSON type: the string "5" and the integer 5 both
// give 5. A row that is too short, or not an array, yields NULL for the missing cell. Strings are
// trimmed but keep their case.
std::string canonValue(const Json& row, size_t index) {
  if (!row.is_array() || index >= row.size() || row[index].is_null()) return "NULL";
  const Json& v = row[index];
  if (v.is_string()) return std::string(text::TrimUnicodeSpace(v.get_ref<const std::string&>()));
  // Asked before the general number kinds so that such a value keeps its own text and does not
  // pass through a double.
  if (json::IsExactNumber(v)) return std::string(json::ExactNumberText(v));
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return json::FormatNumber(v.get<double>());
  return json::Write(v);
}

// Compares names without regard to order, case or outer blanks. Repeats count: a, a, b differs
// from a, b, b although both hold the same two names.
bool sameColumnSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto norm = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    out.reserve(in.size());
    for (const auto& s : in) out.push_back(trimLower(s));
    std::sort(out.begin(), out.end());
    return out;
  };
  return norm(a) == norm(b);
}

bool sameRowMultiset(const std::vector<std::string>& cols_a, const Json& rows_a, const std::vector<std::string>& cols_b,
                     const Json& rows_b) {
  // Differing row counts settle the answer before any row is turned into text.
  if (rows_a.size() != rows_b.size()) return false;
  return canonicalRows(cols_a, rows_a) == canonicalRows(cols_b, rows_b);
}

// The columns have to agree first, because sameRowMultiset compares cells by their place in name
// order and not by the names themselves. Row order is ignored, even for SQL with ORDER BY. Two
// results with neither columns nor rows are equal.
bool resultsEqual(const Json& generated, const Json& expected) {
  const auto cols_g = columnsOf(generated), cols_e = columnsOf(expected);
  return sameColumnSet(cols_g, cols_e) && sameRowMultiset(cols_g, rowsOf(generated), cols_e, rowsOf(expected));
}

std::string stripComments(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool in_block = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (in_block) {
      if (sql[i] == '*' && i + 1 < sql.size() && sql[i + 1] == '/') {
        in_block = false;
        // Steps over the slash of the closing mark, which would otherwise be copied or taken for
        // the start of a new comment.
        ++i;
      }
      continue;
    }
    if (sql[i] == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t nl = sql.find('\n', i);
      if (nl == std::string_view::npos) break;
      // The loop's own increment then lands on the newline, which is copied. It has to stay as the
      // separator: "a--x" followed by a newline and "b" must not become "ab".
      i = nl - 1;
      continue;
    }
    if (sql[i] == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      in_block = true;
      ++i;
      continue;
    }
    out.push_back(sql[i]);
  }
  return out;
}

// Makes two statements comparable as text: comments and semicolons go, each run of whitespace
// becomes one blank, and letters are lowered. "SELECT  1 ;" becomes "select 1". Anything else,
// such as a blank before a comma, still makes a difference.
std::string normalizeSQL(std::string_view sql) {
  std::string s = stripComments(sql);
  std::erase(s, ';');
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = text::DecodeUtf8(s, i, cp);
    if (text::IsUnicodeSpace(cp)) {
      // A blank is only remembered here and written when another character follows. Leading
      // whitespace is dropped because out is still empty, and trailing whitespace because nothing
      // comes after it.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s, i, n);
    }
    // Moves on by at least one byte even when the decoder reports no length, so the loop is sure
    // to end.
    i += n == 0 ? 1 : n;
  }
  return text::UnicodeLower(out);
}

// Rounds halves up for values from zero upwards, as the rates and latencies are: 0.77994 to 4
// places is 7799.4 + 0.5, cut to 7799, giving 0.7799.
double roundTo(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::trunc(v * scale + 0.5) / scale;
}

// ---- records as JSON

Json ToJson(const EvalCaseSummary& s) {
  return Json{{"case_id", s.CaseID},
              {"category", s.Category},
              {"difficulty", s.Difficulty},
              {"question", s.Question},
              {"generated_sql", s.GeneratedSQL},
              {"execution_status", s.ExecutionStatus},
              {"result_match", s.ResultMatch},
              {"exact_match", s.ExactMatch},
              {"syntax_valid", s.SyntaxValid},
              {"caliber_match", s.CaliberMatch},
              {"error", s.Error},
              {"latency_ms", s.LatencyMS},
              {"tokens", s.Tokens}};
}

Json ToJson(const EvalRunResult& r) {
  Json out{{"run_id", r.RunID},
           {"status", r.Status},
           {"total_cases", r.TotalCases},
           {"passed_cases", r.PassedCases},
           {"execution_accuracy", r.ExecutionAccuracy},
           {"exact_match_rate", r.ExactMatchRate},
           {"syntax_validity_rate", r.SyntaxValidityRate},
           {"caliber_cases", r.CaliberCases},
           {"caliber_hits", r.CaliberHits},
           {"caliber_accuracy", r.CaliberAccuracy},
           {"model_alias", r.ModelAlias},
           {"prompt_version", r.PromptVersion},
           {"avg_latency_ms", r.AvgLatencyMS},
           {"avg_tokens", r.AvgTokens}};
  // Present only when there is an error text, whereas "results" is there even for an empty list.
  // In a single case summary "error" is written even when empty.
  if (!r.Error.empty()) out["error"] = r.Error;
  Json results = Json::array();
  for (const auto& s : r.Results) results.push_back(ToJson(s));
  out["results"] = std::move(results);
  return out;
}

Json ToJson(const TestCaseDTO& d) {
  Json out{{"id", d.ID}, {"category", d.Category}, {"question", d.Question}, {"expected_sql", d.ExpectedSQL}};
  // Left out when empty, so a reader of the export must treat a missing key as no expectation.
  if (!d.ExpectedCaliber.empty()) out["expected_caliber"] = d.ExpectedCaliber;
  out["difficulty"] = d.Difficulty;
  out["data_source"] = d.DataSource;
  return out;
}

// ---- the service

Service::Service(db::Database db, std::shared_ptr<nlq::Text2SQLService> text2sql,
                 std::shared_ptr<nlq::QueryExecutorService> executor,
                 std::shared_ptr<datasource::DataCatalogService> catalog, log::Logger logger)
    : db_(std::move(db)),
      text2sql_(std::move(text2sql)),
      executor_(std::move(executor)),
      catalog_(std::move(catalog)),
      logger_(std::move(logger)) {}

// The three collaborators may be null. Construction still succeeds, and evalOne turns the missing
// one into a failed case with its own error text.
std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<nlq::Text2SQLService> text2sql,
                                    std::shared_ptr<nlq::QueryExecutorService> executor,
                                    std::shared_ptr<datasource::DataCatalogService> catalog, log::Logger logger) {
  return std::make_shared<Service>(std::move(db), std::move(text2sql), std::move(executor), std::move(catalog),
                                   std::move(logger));
}

// Has no error return: whatever goes wrong is recorded in the summary, so one bad case does not
// end the run. The latency is taken anew after each stage, so a case that stops early carries the
// time up to that point and a complete one includes the expected query too.
EvalCaseSummary Service::evalOne(const ctx::Context& c, const model::EvalTestCase& tc) {
  const auto start = std::chrono::steady_clock::now();
  EvalCaseSummary s{.CaseID = tc.ID, .Category = tc.Category, .Difficulty = tc.Difficulty, .Question = tc.Question};
  auto fail = [&](std::string error) {
    s.ExecutionStatus = "failed";
    s.Error = std::move(error);
  };

  Result<std::string> schema = catalog_ ? catalog_->GetAllSchemasAndMetricsAsStr(c, {tc.DataSource})
                                        : Result<std::string>(vantri::Fail(NewError("data catalog not available")));
  // A blank schema fails the case just as an error does, before the generator is asked; the
  // message then shows "<nil>" in place of an error text.
  if (!schema || text::TrimUnicodeSpace(*schema).empty()) {
    fail("构建 schema 上下文失败: " + (schema ? std::string("<nil>") : ErrorText(schema.error())));
    s.LatencyMS = sinceMS(start);
    return s;
  }

  Result<nlq::GeneratedSQL> generated =
      text2sql_ ? text2sql_->GenerateSQLWithDialect(c, tc.Question, *schema, tc.DataSource, "sqlite")
                : Result<nlq::GeneratedSQL>(vantri::Fail(NewError("text2sql service not available")));
  s.LatencyMS = sinceMS(start);
  // An estimate from the input alone: the characters of schema and question, halved. 300 and 20
  // characters count as 160. It is set before the generator's error is looked at, so failed
  // generations count as well.
  s.Tokens = static_cast<int64_t>((text::CodePointCount(*schema) + text::CodePointCount(tc.Question)) / 2);
  if (generated) s.GeneratedSQL = generated->SQL;
  // Judged on the text alone, before anything is executed. After a failed generation the SQL is
  // still empty, so a case with an expectation counts as a miss.
  s.CaliberMatch = caliberMatch(tc.ExpectedCaliber, s.GeneratedSQL);
  if (!generated) {
    fail("SQL 生成失败: " + ErrorText(generated.error()));
    return s;
  }

  const std::string user = c.StringValue(ctx::kUserID);
  auto run = [&](const std::string& sql) -> Result<Json> {
    if (!executor_) return vantri::Fail(NewError("query executor not available"));
    return executor_->ExecuteQuery(c, sql, tc.DataSource, user, 0, kRowLimit, Json());
  };
  auto got = run(s.GeneratedSQL);
  s.LatencyMS = sinceMS(start);
  if (!got) {
    fail("SQL 执行失败: " + ErrorText(got.error()));
    return s;
  }
  // Valid here means that the query ran without an error; there is no separate syntax check.
  s.SyntaxValid = true;
  s.ExecutionStatus = "success";
  auto want = run(tc.ExpectedSQL);
  s.LatencyMS = sinceMS(start);
  // The fault lies with the test case, so the status stays "success" and the syntax counts as
  // valid. The error is noted, and the two matches are not evaluated.
  if (!want) {
    s.Error = "期望 SQL 执行失败: " + ErrorText(want.error());
    return s;
  }
  s.ResultMatch = resultsEqual(*got, *want);
  // Independent of ResultMatch: differently written SQL can return equal rows. It is reached only
  // after both queries have run.
  s.ExactMatch = normalizeSQL(s.GeneratedSQL) == normalizeSQL(tc.ExpectedSQL);
  return s;
}

// A cancelled run: its row, still "running", becomes "failed" with the
// reason; the reason is returned.
Error Service::failRun(const ctx::Context& c, const std::string& run_id) {
  const Error why = Wrap("评测运行中断: ", c.Err());
  // The context is already cancelled, so the update runs on one detached from the cancel. The
  // status condition leaves alone a row that was closed in the meantime. If saving fails, that is
  // logged and the cancel reason is still returned.
  auto saved = db_.Exec(c.WithoutCancel(), "UPDATE eval_runs SET status = ?, error = ? WHERE id = ? AND status = ?",
                        {std::string("failed"), ErrorText(why), run_id, std::string("running")});
  if (!saved) logger_.Warn(c, "更新评测运行汇总失败", {{"run_id", run_id}, {"error", ErrorText(saved.error())}});
  logger_.Warn(c, "评测运行中断", {{"run_id", run_id}, {"error", ErrorText(c.Err())}});
  return why;
}

// Evaluates all stored cases, oldest first, one at a time. A failure to load the cases or to
// insert the run row ends it with an error, and so does a cancel; failures of single cases only
// lower the rates.
Result<EvalRunResult> Service::RunEval(const ctx::Context& c) {
  VT_TRY(auto cases, db::Find<model::EvalTestCase>(c, db_, "", {}, {.order_by = "created_at ASC"}));
  // Refused before the run row exists, so no empty run is left behind. It also guarantees that the
  // division by the number of cases below is never by zero.
  if (cases.empty()) return vantri::Fail(NewError(kNoCases));

  model::EvalRun run;
  run.ID = util::NewUUID();
  run.Status = "running";
  run.Owner = owner_;
  run.TotalCases = static_cast<int64_t>(cases.size());
  run.StartedAt = text::Now();
  // Inserted before the first case so that the run is visible while it works and the results can
  // refer to its id.
  if (auto st = db::Insert(c, db_, run); !st) return vantri::Fail(Wrap("创建评测运行记录失败: ", st.error()));
  logger_.Info(c, "评测运行开始", {{"run_id", run.ID}, {"total_cases", run.TotalCases}});

  EvalRunResult out;
  out.RunID = run.ID;
  out.TotalCases = run.TotalCases;
  int64_t passed = 0, exact = 0, valid = 0, latency = 0, tokens = 0;
  for (const auto& tc : cases) {
    if (c.Done()) return vantri::Fail(failRun(c, run.ID));
    EvalCaseSummary s = evalOne(c, tc);
    // A case cut by the cancel says nothing of the model.
    if (c.Done()) return vantri::Fail(failRun(c, run.ID));
    // Only cases with an expectation enter the caliber rate, because caliberMatch is true for a
    // blank one and would inflate it. Of ten cases with four expectations and three hits, the rate
    // is 3 / 4 = 0.75.
    if (!text::TrimUnicodeSpace(tc.ExpectedCaliber).empty()) {
      ++out.CaliberCases;
      if (s.CaliberMatch) ++out.CaliberHits;
    }
    model::EvalCaseResult row{.ID = util::NewUUID(),
                              .RunID = run.ID,
                              .CaseID = tc.ID,
                              .Question = tc.Question,
                              .GeneratedSQL = s.GeneratedSQL,
                              .ExpectedSQL = tc.ExpectedSQL,
                              .ExecutionStatus = s.ExecutionStatus,
                              .ResultMatch = s.ResultMatch,
                              .ExactMatch = s.ExactMatch,
                              .SyntaxValid = s.SyntaxValid,
                              .CaliberMatch = s.CaliberMatch,
                              .Error = s.Error,
                              .LatencyMS = s.LatencyMS,
                              .Tokens = s.Tokens};
    // A result that cannot be stored is logged and the run goes on. The totals come from the
    // summaries in memory, so the rates still include that case.
    if (auto st = db::Insert(c, db_, row); !st)
      logger_.Warn(c, "写入用例结果失败", {{"run_id", run.ID}, {"case_id", tc.ID}, {"error", ErrorText(st.error())}});
    // The flags add as 0 or 1, which makes the sums counts.
    passed += s.ResultMatch;
    exact += s.ExactMatch;
    valid += s.SyntaxValid;
    latency += s.LatencyMS;
    tokens += s.Tokens;
    // The move comes last because the stored row and the sums above still read from s.
    out.Results.push_back(std::move(s));
  }

  // Every case is in the divisor, failed ones included: 7 matches among 10 cases give 0.7 even if
  // two of the others never produced SQL.
  const double n = static_cast<double>(cases.size());
  out.PassedCases = passed;
  out.ExecutionAccuracy = static_cast<double>(passed) / n;
  out.ExactMatchRate = static_cast<double>(exact) / n;
  out.SyntaxValidityRate = static_cast<double>(valid) / n;
  out.CaliberAccuracy =
      out.CaliberCases > 0 ? static_cast<double>(out.CaliberHits) / static_cast<double>(out.CaliberCases) : 0;
  out.AvgLatencyMS = static_cast<double>(latency) / n;
  out.AvgTokens = static_cast<double>(tokens) / n;
  out.Status = "completed";

  run.Status = out.Status;
  run.PassedCases = out.PassedCases;
  run.ExecutionAccuracy = out.ExecutionAccuracy;
  run.ExactMatchRate = out.ExactMatchRate;
  run.SyntaxValidityRate = out.SyntaxValidityRate;
  run.CaliberCases = out.CaliberCases;
  run.CaliberHits = out.CaliberHits;
  run.CaliberAccuracy = out.CaliberAccuracy;
  run.AvgLatencyMS = out.AvgLatencyMS;
  run.AvgTokens = out.AvgTokens;
  // Only a row still "running" is completed: one closed meanwhile stays closed.
  auto saved = db_.Exec(c,
                        "UPDATE eval_runs SET status = ?, passed_cases = ?, execution_accuracy = ?, "
                        "exact_match_rate = ?, syntax_validity_rate = ?, caliber_cases = ?, caliber_hits = ?, "
                        "caliber_accuracy = ?, avg_latency_ms = ?, avg_tokens = ? WHERE id = ? AND status = ?",
                        {run.Status, run.PassedCases, run.ExecutionAccuracy, run.ExactMatchRate,
                         run.SyntaxValidityRate, run.CaliberCases, run.CaliberHits, run.CaliberAccuracy,
                         run.AvgLatencyMS, run.AvgTokens, run.ID, std::string("running")});
  // A failed save is logged, and the computed result is still returned to the caller.
  if (!saved)
    logger_.Warn(c, "更新评测运行汇总失败", {{"run_id", run.ID}, {"error", ErrorText(saved.error())}});
  logger_.Info(c, "评测运行完成",
               {{"run_id", run.ID},
                {"ea", out.ExecutionAccuracy},
                {"em", out.ExactMatchRate},
                {"sv", out.SyntaxValidityRate},
                {"caliber", out.CaliberAccuracy},
                {"caliber_cases", out.CaliberCases}});
  return out;
}

// The order is by category and then by age, so an export lists its cases in groups.
Result<std::vector<TestCaseDTO>> Service::ExportTestCases(const ctx::Context& c) {
  VT_TRY(auto cases, db::Find<model::EvalTestCase>(c, db_, "", {}, {.order_by = "category ASC, created_at ASC"}));
  std::vector<TestCaseDTO> out;
  out.reserve(cases.size());
  // Taken by non-const reference so that the strings can be moved out; the loaded records are not
  // used afterwards.
  for (auto& tc : cases) {
    out.push_back({.ID = std::move(tc.ID),
                   .Category = std::move(tc.Category),
                   .Question = std::move(tc.Question),
                   .ExpectedSQL = std::move(tc.ExpectedSQL),
                   .ExpectedCaliber = std::move(tc.ExpectedCaliber),
                   .Difficulty = std::move(tc.Difficulty),
                   .DataSource = std::move(tc.DataSource)});
  }
  return out;
}

// Selects the runs by their creation time and leaves the work to the overload that takes a filter.
Result<int64_t> Service::CloseInterruptedRuns(const ctx::Context& c, std::optional<Time> before) {
  return CloseInterruptedRuns(c, instance::BegunBefore(before, "created_at"));
}

Result<int64_t> Service::CloseInterruptedRuns(const ctx::Context& c, const instance::Filter& gone) {
  // The values stand in the order of the placeholders: new status, reason, old status. Those of
  // the filter belong after them, because its condition is appended at the end of the statement.
  db::Args args{std::string("failed"), std::string(kInterrupted), std::string("running")};
  const std::string older = instance::And(gone, args);
  VT_TRY(auto res, db_.Exec(c,
                            std::string("UPDATE eval_runs SET status = ?, error = ? WHERE status = ?") +
                                older,
                            args));
  // The number of runs closed. RunEval's final update looks for "running" as well, so a run closed
  // here is not turned into "completed" later.
  return res.rows_affected;
}

}  // namespace vantri::ostrel::evaluation
