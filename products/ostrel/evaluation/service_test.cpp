/*
 * Checks the evaluation service from its scoring helpers up to whole runs. The helpers are called
 * directly on tables of inputs, while the service tests build a fixture whose generator, executor
 * and catalog are scripted: a question selects the generated SQL, and the exact text of a
 * statement selects its result. A question or statement without an entry therefore plays the part
 * of a failing step. Runs and seeding also go through the fixture's database, which the tests read
 * back to compare stored rows with returned values. The golden cases are checked as data first,
 * then through seeding.
 */
#include "products/ostrel/evaluation/service.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/db/crud.h"
#include "products/ostrel/evaluation/test_util.h"

namespace vantri::ostrel::evaluation {
namespace {

using testing::Fixture;
using testing::Result2;

// Carries no user id. Tests that assert which user the statements run as derive a context from it
// with ctx::kUserID set.
const ctx::Context kBg = ctx::Background();

// A blank caliber matches anything, even empty SQL, while a real caliber never matches blank SQL.
// Otherwise the caliber is split and each piece is looked for on its own: "GROUP BY c.city,
// p.category" becomes "GROUP BY c.city" and "p.category", so the two may stand apart in the
// statement, but a missing one fails the match.
TEST(CaliberMatch, FragmentsAnyCaseAllRequired) {
  struct Case {
    const char* caliber;
    const char* sql;
    bool want;
  } cases[] = {
      {"", "", true},
      {"  \n ", "SELECT 1", true},
      {"SUM(quantity)", "  ", false},
      {"SUM(quantity)\nGROUP BY customer_id", "select sum(quantity) from orders group by CUSTOMER_ID", true},
      {"SUM(quantity)\nGROUP BY customer_id", "select sum(quantity) from orders", false},
      // Commas and semicolons split too; empty pieces are dropped.
      {"GROUP BY c.city, p.category", "x GROUP BY c.city y p.category", true},
      {"GROUP BY c.city, p.category", "GROUP BY c.city", false},
      {"a;;\n\nb", "xa yb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(caliberMatch(c.caliber, c.sql), c.want) << c.caliber << " | " << c.sql;
}

// Columns are paired by trimmed, lower-cased name before rows are compared, so the row ["北京","Bo"]
// under city, name equals ["Ann"...]-style rows listed as name, city once its cells are reordered.
// Rows then count as a multiset: 1,1,2 and 1,2,2 have the same size and the same distinct values
// but still differ. Cells are compared as text, which is why "1500" and "1500.0" are unequal.
TEST(ResultsEqual, ColumnsByNameRowsAsMultisetCellsAsText) {
  const Json two_rows = Json::parse(R"([["Ann","上海"],["Bo","北京"]])");
  struct Case {
    const char* name;
    Json a, b;
    bool want;
  } cases[] = {
      {"columns in other order and case, rows in other order",
       Result2({"Name", "City"}, two_rows), Result2({" city", "name "}, Json::parse(R"([["北京","Bo"],["上海","Ann"]])")),
       true},
      {"row counts differ", Result2({"x"}, Json::parse(R"([["1"],["1"],["2"]])")),
       Result2({"x"}, Json::parse(R"([["1"],["2"]])")), false},
      {"duplicates count", Result2({"x"}, Json::parse(R"([["1"],["1"],["2"]])")),
       Result2({"x"}, Json::parse(R"([["1"],["2"],["2"]])")), false},
      {"null equals NULL text", Result2({"x"}, Json::parse(R"([[null]])")), Result2({"x"}, Json::parse(R"([["NULL"]])")),
       true},
      {"surrounding blanks do not count", Result2({"x"}, Json::parse(R"([["5 "]])")),
       Result2({"x"}, Json::parse(R"([["5"]])")), true},
      {"no numeric comparison", Result2({"x"}, Json::parse(R"([["1500"]])")),
       Result2({"x"}, Json::parse(R"([["1500.0"]])")), false},
      {"a short row reads NULL", Result2({"x", "y"}, Json::parse(R"([["1"]])")),
       Result2({"x", "y"}, Json::parse(R"([["1",null]])")), true},
      {"other column names", Result2({"a"}, Json::parse(R"([["1"]])")), Result2({"b"}, Json::parse(R"([["1"]])")),
       false},
      {"missing keys are empty", Json::object(), Result2({}, Json::array()), true},
      {"duplicate names count", Result2({"a", "a"}, Json::parse(R"([["1","2"]])")),
       Result2({"a", "b"}, Json::parse(R"([["1","2"]])")), false},
  };
  // The comparison runs in one direction, a against b. A case that must also hold with the
  // operands swapped needs its own entry.
  for (const auto& c : cases) EXPECT_EQ(resultsEqual(c.a, c.b), c.want) << c.name;
}

// The text produced here is what decides whether two cells are equal. Strings are trimmed, and
// null becomes the word NULL, so a null cell and the string "NULL" cannot be told apart
// afterwards.
TEST(CanonValue, KindsOfCells) {
  const Json row = Json::parse(R"([" x ", null, 5, 1.5, true, 1e21])");
  EXPECT_EQ(canonValue(row, 0), "x");
  EXPECT_EQ(canonValue(row, 1), "NULL");
  EXPECT_EQ(canonValue(row, 2), "5");
  EXPECT_EQ(canonValue(row, 3), "1.5");
  EXPECT_EQ(canonValue(row, 4), "true");
  // A number this large is written in exponent form with a plus sign, so it equals a string cell
  // only if that string is spelled "1e+21" as well.
  EXPECT_EQ(canonValue(row, 5), "1e+21");
  // The row has six cells, so index 9 lies past its end. Reading NULL there instead of failing is
  // what lets a short row equal one padded with null.
  EXPECT_EQ(canonValue(row, 9), "NULL");
}

// Comments have to go before the closing semicolon is dropped: in "FROM t;-- x" the semicolon is
// last only once the comment is removed. A block comment that is never closed runs to the end of
// the text.
TEST(NormalizeSQL, CommentsSemicolonsBlanksAndCase) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT  a,\n\tb FROM t;", "select a, b from t"},
      {"select a, b\nfrom T -- trailing note", "select a, b from t"},
      {"SELECT /* x */ a FROM t /* open", "select a from t"},
      {"SELECT 'a--b', c\nFROM t", "select 'a from t"},
      {"SELECT a -- no line feed", "select a"},
      {"SELECT '中文' ", "select '中文'"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSQL(c.sql), c.want) << c.sql;
  EXPECT_EQ(normalizeSQL("SELECT  A\nFROM t;-- x"), normalizeSQL("select a from T"));
  // A block comment leaves nothing behind, so a and b join. A line comment leaves its line feed,
  // without which b and d would join too and two words of a statement could merge.
  EXPECT_EQ(stripComments("a/**/b--c\nd"), "ab\nd");
}

// Worked through for 4 decimals: 0.123456 becomes 1234.56, plus 0.5 is 1235.06, cut to 1235,
// giving 0.1235. 0.77994 becomes 7799.4, plus 0.5 is 7799.9, cut to 7799, giving 0.7799.
TEST(RoundTo, HalfUpThenCut) {
  EXPECT_DOUBLE_EQ(roundTo(0.123456, 4), 0.1235);
  EXPECT_DOUBLE_EQ(roundTo(1234.5678, 2), 1234.57);
  EXPECT_DOUBLE_EQ(roundTo(0.8, 4), 0.8);
  EXPECT_DOUBLE_EQ(roundTo(0.77994, 4), 0.7799);
}

// One test case is edited step by step so that evalOne gets one stage further each time:
// generation fails, the generated statement fails, the expected statement fails, and at last both
// run and agree. Each call returns a new summary, so no error carries over from the call before.
TEST(EvalOne, EachStepsFailureIsWrittenIntoTheSummary) {
  auto f = Fixture::Make();
  f.text2sql->answers = {{"ok", "SELECT 1"}, {"bad", "SELECT nope"}, {"exp", "SELECT 1"}};
  f.executor->results = {{"SELECT 1", Result2({"x"}, Json::parse(R"([["1"]])"))}};
  const auto c = kBg.WithValue(std::string(ctx::kUserID), std::string("7"));

  // Generation fails: tokens and caliber are still set.
  model::EvalTestCase tc{.ID = "c1", .Category = "join", .Question = "gen", .ExpectedSQL = "SELECT 1",
                         .Difficulty = "hard", .DataSource = "ds", .ExpectedCaliber = "SUM(x)"};
  // "gen" has no entry among the answers, so the generator reports its failure.
  auto s = f.svc->evalOne(c, tc);
  EXPECT_EQ(s.ExecutionStatus, "failed");
  EXPECT_EQ(s.Error, "SQL 生成失败: model unavailable");
  EXPECT_GT(s.Tokens, 0);
  EXPECT_FALSE(s.CaliberMatch);
  EXPECT_FALSE(s.SyntaxValid);
  EXPECT_EQ(s.Category, "join");
  EXPECT_EQ(s.Difficulty, "hard");

  // Generation now succeeds but the executor has no result for "SELECT nope". The generated SQL
  // must stay in the summary, so that the failing statement can be seen beside its error.
  tc.Question = "bad";
  s = f.svc->evalOne(c, tc);
  EXPECT_EQ(s.Error, "SQL 执行失败: no such table: nope");
  EXPECT_EQ(s.GeneratedSQL, "SELECT nope");
  EXPECT_FALSE(s.SyntaxValid);

  // ExecutionStatus and SyntaxValid speak for the generated statement alone. A failing expected
  // statement leaves both positive and shows up only as a missing match and an error text.
  tc.Question = "ok";
  tc.ExpectedSQL = "SELECT missing";
  s = f.svc->evalOne(c, tc);
  EXPECT_EQ(s.ExecutionStatus, "success");
  EXPECT_TRUE(s.SyntaxValid);
  EXPECT_FALSE(s.ResultMatch);
  EXPECT_FALSE(s.ExactMatch);
  EXPECT_EQ(s.Error, "期望 SQL 执行失败: no such table: nope");

  // Results are looked up by exact text, so "select 1;" needs its own entry beside "SELECT 1". The
  // two statements are equal once normalized, and the two results are equal because X and x, and
  // "1 " and "1", compare as the same.
  tc.ExpectedSQL = "select 1;";
  f.executor->results["select 1;"] = Result2({"X"}, Json::parse(R"([["1 "]])"));
  s = f.svc->evalOne(c, tc);
  EXPECT_TRUE(s.ResultMatch);
  EXPECT_TRUE(s.ExactMatch);
  EXPECT_EQ(s.Error, "");
  // Every statement ran as the context's user, on the case's source, 1000 rows at most.
  for (const auto& call : f.executor->calls) {
    EXPECT_EQ(call.user, "7");
    EXPECT_EQ(call.source, "ds");
    EXPECT_EQ(call.limit, 1000);
  }
  for (const auto& d : f.text2sql->dialects) EXPECT_EQ(d, "sqlite");
}

// A schema of blanks counts as a failure just like an error from the catalog. With no error to
// quote, the message ends in "<nil>". Tokens stay 0, unlike after a failed generation.
TEST(EvalOne, SchemaContextFailureStopsBeforeGeneration) {
  auto f = Fixture::Make();
  model::EvalTestCase tc{.ID = "c1", .Question = "q", .ExpectedSQL = "SELECT 1", .ExpectedCaliber = "x"};
  f.catalog->schema = " \n";
  auto s = f.svc->evalOne(kBg, tc);
  EXPECT_EQ(s.Error, "构建 schema 上下文失败: <nil>");
  EXPECT_EQ(s.Tokens, 0);
  EXPECT_FALSE(s.CaliberMatch);
  f.catalog->fail = true;
  s = f.svc->evalOne(kBg, tc);
  EXPECT_EQ(s.Error, "构建 schema 上下文失败: catalog down");
  // Covers both calls above: the generator records a dialect when asked, so an empty list shows
  // that it was never reached.
  EXPECT_TRUE(f.text2sql->dialects.empty());
}

// The schema has 40 characters and the question 11, together 51, and 25 is half of that, cut down.
// Each of these characters takes three bytes in UTF-8, so counting bytes would start from 153 and
// give a far larger number.
TEST(EvalOne, TokensCountCharactersOfSchemaAndQuestion) {
  auto f = Fixture::Make();
  std::string schema;
  for (int i = 0; i < 40; ++i) schema += "表";
  f.catalog->schema = schema;
  model::EvalTestCase tc{.Question = "查询所有客户的姓名啊啊", .ExpectedSQL = "SELECT 1"};
  ASSERT_EQ(text::CodePointCount(tc.Question), 11u);
  EXPECT_EQ(f.svc->evalOne(kBg, tc).Tokens, 25);
}

// The check for an empty case table comes before the run row is inserted, so a run that never
// starts leaves no trace in the database.
TEST(RunEval, NoCasesWritesNothing) {
  auto f = Fixture::Make();
  auto r = f.svc->RunEval(kBg);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), kNoCases);
  EXPECT_EQ(*db::Count<model::EvalRun>(kBg, f.tdb.db(), ""), 0);
}

// q1 and q2 return the expected rows and q3 returns 4 instead of 3, so two of three pass, while
// all three statements execute. q2 alone has a caliber, which makes the caliber rate 1 of 1. Its
// fragment stands in an SQL comment: the caliber is searched in the statement as generated,
// whereas the exact match ignores comments and so still holds.
TEST(RunEval, UnroundedRatesCaliberCountsAndStoredRows) {
  auto f = Fixture::Make();
  f.AddCase("q1", "SELECT 1", "", "simple_select", 0);
  f.AddCase("q2", "SELECT 2", "sum(x)", "aggregation", 1);
  f.AddCase("q3", "SELECT 3", "", "join", 2);
  f.text2sql->answers = {{"q1", "SELECT 1"}, {"q2", "SELECT 2 -- sum(x)"}, {"q3", "SELECT 4"}};
  f.executor->results = {{"SELECT 1", Result2({"a"}, Json::parse(R"([["1"]])"))},
                         {"SELECT 2", Result2({"a"}, Json::parse(R"([["2"]])"))},
                         {"SELECT 2 -- sum(x)", Result2({"a"}, Json::parse(R"([["2"]])"))},
                         {"SELECT 3", Result2({"a"}, Json::parse(R"([["3"]])"))},
                         {"SELECT 4", Result2({"a"}, Json::parse(R"([["4"]])"))}};
  auto r = f.svc->RunEval(kBg.WithValue(std::string(ctx::kUserID), std::string("1")));
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->TotalCases, 3);
  EXPECT_EQ(r->PassedCases, 2);
  // Compared with EXPECT_EQ on purpose of precision: a rate rounded to four decimals, 0.6667,
  // would fail here and in the stored row below.
  EXPECT_EQ(r->ExecutionAccuracy, 2.0 / 3.0);
  EXPECT_EQ(r->ExactMatchRate, 2.0 / 3.0);
  EXPECT_EQ(r->SyntaxValidityRate, 1.0);
  EXPECT_EQ(r->CaliberCases, 1);
  EXPECT_EQ(r->CaliberHits, 1);
  EXPECT_EQ(r->CaliberAccuracy, 1.0);
  ASSERT_EQ(r->Results.size(), 3u);
  EXPECT_EQ(r->Results[0].Question, "q1");
  EXPECT_EQ(r->Results[2].Question, "q3");

  auto run = db::First<model::EvalRun>(kBg, f.tdb.db(), "id = ?", {r->RunID});
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->Status, "completed");
  EXPECT_EQ((*run)->PassedCases, 2);
  EXPECT_EQ((*run)->ExecutionAccuracy, 2.0 / 3.0);
  EXPECT_EQ((*run)->Error, "");
  auto rows = db::Find<model::EvalCaseResult>(kBg, f.tdb.db(), "run_id = ?", {r->RunID});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const Json j = ToJson(*r);
  // An empty error is left out of the JSON, while an empty model alias is still written as a key.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["results"].size(), 3u);
  EXPECT_EQ(j["model_alias"], "");
}

// With no caliber case the divisor would be zero, and the rate must come out as 0 rather than NaN.
// The question has no scripted answer either, which shows that a failed case lowers the accuracy
// but does not fail the run.
TEST(RunEval, NoCaliberCaseGivesZeroAccuracy) {
  auto f = Fixture::Make();
  f.AddCase("q1", "SELECT 1");
  auto r = f.svc->RunEval(kBg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CaliberCases, 0);
  EXPECT_EQ(r->CaliberAccuracy, 0.0);
  EXPECT_EQ(r->ExecutionAccuracy, 0.0);
}

// Cancelling must end the loop over the cases and still close the run row. The row has to reach
// "failed" although the run's own context has already ended, so the test reads it back through
// kBg.
TEST(RunEval, ACancelledRunStopsAndIsFailedNotLeftRunning) {
  auto f = Fixture::Make();
  for (int i = 0; i < 3; ++i) {
    const std::string q = "q" + std::to_string(i), sql = "SELECT " + std::to_string(i);
    f.AddCase(q, sql, "", "simple_select", i);
    f.text2sql->answers[q] = sql;
    f.executor->results[sql] = Result2({"a"}, Json::array({Json::array({std::to_string(i)})}));
  }
  const ctx::Context c = kBg.WithValue(std::string(ctx::kUserID), std::string("1")).WithCancel();
  // Cancels from inside the executor call, so the context ends midway through the first case,
  // after its SQL was generated.
  f.executor->on_call = [&] { c.Cancel(); };
  auto r = f.svc->RunEval(c);
  EXPECT_FALSE(r);
  // The first statement cancels: no later case is asked.
  EXPECT_EQ(f.text2sql->dialects.size(), 1u);
  auto runs = db::Find<model::EvalRun>(kBg, f.tdb.db(), "", {});
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  EXPECT_NE((*runs)[0].Error, "");
}

// Called without a time limit or filter, so both running rows are closed and the returned number
// equals the rows changed. The completed row must keep its status.
TEST(CloseInterruptedRuns, OnlyRunningRowsAreFailed) {
  auto f = Fixture::Make();
  for (const char* status : {"running", "completed", "running"}) {
    model::EvalRun r{.ID = util::NewUUID(), .Status = status};
    ASSERT_TRUE(db::Insert(kBg, f.tdb.db(), r));
  }
  auto n = f.svc->CloseInterruptedRuns(kBg);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*db::Count<model::EvalRun>(kBg, f.tdb.db(), "status = ? AND error = ?",
                                       {std::string("failed"), std::string(kInterrupted)}),
            2);
  EXPECT_EQ(*db::Count<model::EvalRun>(kBg, f.tdb.db(), "status = ?", {std::string("completed")}), 1);
}

// ---- golden cases

TEST(GoldenCases, CountsByCategoryDifficultyAndCaliber) {
  // The totals below have to agree with each other: 26+20+30+15+15 by category and 19+47+40 by
  // difficulty both give 106. Adding or moving a golden case means updating them together.
  const auto& cases = goldenCases();
  ASSERT_EQ(cases.size(), 106u);
  std::map<std::string, int> by_category, by_difficulty;
  std::map<std::string, int> caliber_by_category;
  std::set<std::string> questions;
  for (const auto& g : cases) {
    ++by_category[g.Category];
    ++by_difficulty[g.Difficulty];
    if (*g.ExpectedCaliber) ++caliber_by_category[g.Category];
    questions.insert(g.Question);
    const std::string sql = g.ExpectedSQL;
    EXPECT_TRUE(sql.ends_with(";")) << sql;
    // The first semicolon is also the last character, so each case holds exactly one statement.
    EXPECT_EQ(sql.find(';'), sql.size() - 1) << sql;
    // A caliber is what the expected SQL itself contains.
    EXPECT_TRUE(caliberMatch(g.ExpectedCaliber, sql)) << g.Question;
    EXPECT_FALSE(std::string(g.ExpectedCaliber).ends_with("\n"));
  }
  // Questions must be unique because seeding recognises a stored case by its question.
  EXPECT_EQ(questions.size(), 106u);
  EXPECT_EQ(by_category, (std::map<std::string, int>{
                             {"simple_select", 26}, {"join", 20}, {"aggregation", 30}, {"subquery", 15}, {"window", 15}}));
  EXPECT_EQ(by_difficulty, (std::map<std::string, int>{{"easy", 19}, {"medium", 47}, {"hard", 40}}));
  // A category gets an entry only when one of its cases has a caliber, so simple_select is absent
  // rather than 0.
  EXPECT_EQ(caliber_by_category,
            (std::map<std::string, int>{{"join", 4}, {"aggregation", 21}, {"subquery", 5}, {"window", 14}}));
  // Rows in table order, as given.
  EXPECT_STREQ(cases[0].ExpectedSQL, "SELECT customer_name FROM customers;");
  // Spot checks at fixed positions, which fail when a case is inserted, removed or moved earlier
  // in the table.
  EXPECT_STREQ(cases[19].Question, "查询客户张三的邮箱");
  EXPECT_STREQ(cases[19].ExpectedSQL, "SELECT email FROM customers WHERE customer_name = '张三';");
  EXPECT_STREQ(cases[33].Question, "查询客户张三的所有订单编号");
  EXPECT_STREQ(cases[43].Question, "查询王五购买过的商品名称（去重）");
  EXPECT_STREQ(cases[44].Question, "查询客户李四的电子类订单销售金额");
  EXPECT_STREQ(cases[75].ExpectedCaliber, "SUM(o.sales_amount)\nGROUP BY c.city, p.category");
  EXPECT_STREQ(cases[105].Question, "按客户分组计算订单金额的移动平均");
}

TEST(SeedTestCases, CreatesOnceKeepsEditedAndReinsertsMissing) {
  auto f = Fixture::Make();
  ASSERT_TRUE(SeedTestCases(kBg, f.tdb.db()));
  // Sorting by creation time must give back the table order, so seeding has to store times that
  // rise from case to case. RunEval depends on the same order.
  auto all = db::Find<model::EvalTestCase>(kBg, f.tdb.db(), "", {}, {.order_by = "created_at ASC"});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 106u);
  std::set<std::string> ids;
  for (size_t i = 0; i < all->size(); ++i) {
    ids.insert((*all)[i].ID);
    EXPECT_EQ((*all)[i].DataSource, kDemoDataSource);
    EXPECT_EQ((*all)[i].Question, goldenCases()[i].Question) << i;
  }
  EXPECT_EQ(ids.size(), 106u);

  ASSERT_TRUE(SeedTestCases(kBg, f.tdb.db()));
  EXPECT_EQ(*db::Count<model::EvalTestCase>(kBg, f.tdb.db(), ""), 106);

  // One question edited, another case given other SQL.
  ASSERT_TRUE(f.tdb.db().Exec(kBg, "UPDATE eval_test_cases SET question = ? WHERE question = ?",
                              {std::string("改过的问题"), std::string("统计订单总数")}));
  ASSERT_TRUE(f.tdb.db().Exec(kBg, "UPDATE eval_test_cases SET expected_sql = ? WHERE question = ?",
                              {std::string("SELECT 42;"), std::string("查询所有客户的姓名")}));
  // The renamed question is no longer found, so its golden case is inserted again beside the
  // edited row: 106+1 = 107. The case with other SQL still has its question, so it is skipped and
  // keeps "SELECT 42;".
  ASSERT_TRUE(SeedTestCases(kBg, f.tdb.db()));
  EXPECT_EQ(*db::Count<model::EvalTestCase>(kBg, f.tdb.db(), ""), 107);
  EXPECT_EQ(*db::Count<model::EvalTestCase>(kBg, f.tdb.db(), "question = ?", {std::string("改过的问题")}), 1);
  auto kept = db::First<model::EvalTestCase>(kBg, f.tdb.db(), "question = ?", {std::string("查询所有客户的姓名")});
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->ExpectedSQL, "SELECT 42;");
}

// The last argument of AddCase sets the age, not the order of insertion: j2 is added before j1 but
// counts as newer. a1 is the newest of all and still comes first, because category sorts before
// age.
TEST(ExportTestCases, ByCategoryThenOldestWithoutEmptyCaliber) {
  auto f = Fixture::Make();
  f.AddCase("w1", "SELECT 1", "", "window", 0);
  f.AddCase("j2", "SELECT 1", "JOIN x", "join", 2);
  f.AddCase("j1", "SELECT 1", "", "join", 1);
  f.AddCase("a1", "SELECT 1", "", "aggregation", 3);
  auto rows = f.svc->ExportTestCases(kBg);
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  for (const auto& d : *rows) order.push_back(d.Question);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "j1", "j2", "w1"}));
  // Row 0 is a1, which has no caliber, so the key is missing instead of empty. Row 2 is j2, the
  // one case with a caliber.
  EXPECT_FALSE(ToJson((*rows)[0]).contains("expected_caliber"));
  EXPECT_EQ(ToJson((*rows)[2])["expected_caliber"], "JOIN x");
}

}  // namespace
}  // namespace vantri::ostrel::evaluation
