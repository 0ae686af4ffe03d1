/*
 * Checks column typing, the rule chart, the summaries and the chart document through the public
 * functions, mostly with tables of inputs and expected results. The first three tests need no
 * model. The last two give the engine a scripted model, set its answer, and after the call read
 * back the task and prompt it received.
 */
#include "products/ostrel/nlq/chart.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/ostrel/nlq/nlq_testing.h"

namespace vantri::ostrel::nlq {
namespace {

// Row i is ("r<i>", 5.0), except that row 0 holds first_amount. Regions(5) has the amounts 10, 5,
// 5, 5, 5, and Regions(5, 0) differs from it in a single zero, so a changed chart can only come
// from that value.
Rows Regions(int n, double first_amount = 10) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back({Json("r" + std::to_string(i)), Json(i == 0 ? first_amount : 5.0)});
  return rows;
}

TEST(Chart, RulePicksTheChart) {
  struct Case {
    const char* name;
    std::vector<ColumnSpec> cols;
    Rows rows;
    std::string chart;
    double confidence;
    std::vector<std::string> alternatives;
    std::string x;
  };
  Rows months;
  // The labels run from "2024-1" to "2024-12", so the first nine months have no leading zero.
  for (int i = 1; i <= 12; ++i) months.push_back({Json("2024-" + std::to_string(i)), Json(i)});
  const std::vector<ColumnSpec> region_amount{{"region", "string"}, {"amount", "number"}};
  // Five positive amounts give a pie; one zero among them, or eight regions, gives a bar that
  // still offers the pie as an alternative. At eleven regions the confidence falls from 0.8 to 0.7
  // and the pie is no longer offered.
  const Case cases[] = {
      {"no columns", {}, {}, "table", 0.5, {}, ""},
      {"no rows", region_amount, {}, "table", 0.6, {"metric_card"}, ""},
      {"one row", region_amount, Regions(1), "metric_card", 0.95, {"table"}, ""},
      {"time", {{"month", "auto"}, {"sales", "int"}}, months, "line", 0.88, {"table", "bar"}, "month"},
      {"pie", region_amount, Regions(5), "pie", 0.75, {"bar", "table"}, "region"},
      {"zero amount", region_amount, Regions(5, 0), "bar", 0.8, {"table", "pie"}, "region"},
      {"eight regions", region_amount, Regions(8), "bar", 0.8, {"table", "pie"}, "region"},
      {"eleven regions", region_amount, Regions(11), "bar", 0.7, {"table"}, "region"},
      {"two measures", {{"a", "number"}, {"b", "number"}}, {{1, 2}, {3, 4}}, "scatter", 0.7, {"metric_card", "table"}, "a"},
      {"one measure", {{"a", "number"}}, {{1}, {3}}, "metric_card", 0.8, {"table"}, ""},
      {"dimension only", {{"a", "string"}}, {{"x"}, {"y"}}, "table", 0.6, {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared types such as "auto" and "int" are normalised first, so a case covers both steps
    // and a wrong chart may come from either.
    auto cols = NormalizeColumns(k.cols, k.rows);
    auto r = RuleRecommendChart(cols, k.rows);
    EXPECT_EQ(r.ChartType, k.chart);
    EXPECT_DOUBLE_EQ(r.Confidence, k.confidence);
    EXPECT_EQ(r.Alternatives, k.alternatives);
    EXPECT_EQ(r.XAxis, k.x);
  }
}

TEST(Chart, ColumnTypes) {
  // Each case is declared type, column name, single value, expected type. A name or a declared
  // type can outweigh the value: "createdate" is time and DECIMAL is number although both hold
  // "x". The text "2023.05" reads as a month, while "2023.13" has no such month and falls back to
  // number.
  const std::tuple<const char*, const char*, Json, const char*> cases[] = {
      {"bigint", "n", Json(1), "string"},     {"", "createdate", Json("x"), "time"},
      {"auto", "v", Json("2023.05"), "time"}, {"", "v", Json(2023.05), "time"},
      {"", "v", Json("12.5"), "number"},      {"", "v", Json("abc"), "string"},
      {"DECIMAL", "v", Json("x"), "number"},  {"", "v", Json(nullptr), "string"},
      {"", "v", Json("2024-01-02T03:04:05.5+08:00"), "time"},
      // only real dates and times count as time
      {"", "v", Json("2023-45"), "string"},  {"", "v", Json("9999-99-99"), "string"},
      {"", "v", Json("2023-02-29"), "string"}, {"", "v", Json("2024-02-29"), "time"},
      {"", "v", Json("2023-04-31"), "string"}, {"", "v", Json("2023/00/10"), "string"},
      {"", "v", Json("2024-01-01 24:00:00"), "string"}, {"", "v", Json("2024-01-01T10:61:00"), "string"},
      {"", "v", Json("2024-01-01T10:00:00+25:00"), "string"}, {"", "v", Json("2023.13"), "number"},
      {"", "v", Json("2023-12"), "time"},
  };
  for (const auto& [declared, name, value, want] : cases)
    EXPECT_EQ(normalizeColumnType(declared, name, {value}), want) << declared << " " << name << " " << value.dump();
  // No types are declared here; a fraction and a whole number in one column still give number.
  auto inferred = InferColumns({"region", "amount"}, {{"华东", 12.5}, {"华北", 8}});
  EXPECT_EQ(inferred[0].Type, "string");
  EXPECT_EQ(inferred[1].Type, "number");
  EXPECT_EQ(RuleRecommendChart(inferred, {{"华东", 12.5}, {"华北", 8}}).ChartType, "pie");
}

TEST(Chart, SummariesAndDocument) {
  const std::vector<ColumnSpec> cols{{"name", "string"}, {"qty", "number"}};
  // The text "x" is left out of the qty sum but its row is counted: 1 + 2.5 = 3.50 over 3 rows.
  EXPECT_EQ(ruleSummary(cols, {{"a", 1}, {"b", 2.5}, {"c", "x"}}),
            "查询共返回 3 行、2 列数据（列：name、qty）。其中qty合计约 3.50。");
  // The fences go but the language tag "text" stays, and line breaks with the blanks around them
  // become one space.
  EXPECT_EQ(sanitizeSummary("```text\n上海最高\n\n  北京次之```"), "text 上海最高 北京次之");
  std::string longText(400, 'a');
  EXPECT_EQ(sanitizeSummary(longText).size(), 300u);

  auto engine = NewDSLEngine(nullptr, log::Logger());
  auto dsl = engine->GenerateDSL(ctx::Context(), "  各区域  ", {{"a", "string"}}, {{"x"}, {"y"}});
  Json j = ToJson(dsl);
  // The whole text is compared, so the key order, the trimmed title and the null y all count.
  EXPECT_EQ(json::Write(j["blocks"][0]),
            R"({"type":"chart","chart_type":"table","title":"各区域","data_mapping":{"x":"","y":null},"options":{"pagination":true}})");
  EXPECT_EQ(j["blocks"][1]["type"], "summary");
  EXPECT_EQ(j["summary"], "查询共返回 2 行、1 列数据（列：a）。");
  // An empty question leaves the title to the chart type, and this chart has no options key at
  // all.
  auto scatter = ToJson(engine->GenerateDSL(ctx::Context(), "", {{"a", "number"}, {"b", "number"}}, {{1, 2}, {3, 4}}));
  EXPECT_EQ(scatter["blocks"][0]["title"], "相关性分析");
  EXPECT_FALSE(scatter["blocks"][0].contains("options"));
}

TEST(Chart, ModelSummaryFallsBackToTheRule) {
  auto model = std::make_shared<ScriptedLLM>();
  auto engine = NewDSLEngine(model, log::Logger());
  const std::vector<ColumnSpec> cols{{"qty", "number"}};
  model->answer = std::string("  增长明显。  ");
  EXPECT_EQ(engine->GenerateDSL(ctx::Context(), "", cols, {{1}, {2}}).Summary, "增长明显。");
  EXPECT_EQ(model->task, "dsl_summary");
  EXPECT_NE(model->prompt.find("<question>\n（无）\n</question>"), std::string::npos);
  EXPECT_NE(model->prompt.find("1: [1]\n2: [2]\n"), std::string::npos);
  // A failed call and a blank answer must both end in the rule's summary, where 1 + 2 gives 3.00.
  for (Result<std::string> a : {Result<std::string>(Fail(NewError("down"))), Result<std::string>(std::string(" "))}) {
    model->answer = a;
    EXPECT_EQ(engine->GenerateDSL(ctx::Context(), "", cols, {{1}, {2}}).Summary,
              "查询共返回 2 行、1 列数据（列：qty）。其中qty合计约 3.00。");
  }
}

// The rows in the prompt are cut to a few KB, whatever the result holds.
TEST(Chart, TheSummaryPromptHoldsAFewKBOfRows) {
  auto model = std::make_shared<ScriptedLLM>();
  auto engine = NewDSLEngine(model, log::Logger());
  const std::vector<ColumnSpec> cols{{"a", "string"}, {"b", "string"}};
  // One cell is 1 MiB, so the ten rows of two cells hold 20 MiB against a prompt bound of 8000
  // bytes.
  const std::string wide(1 << 20, 'y');
  (void)engine->GenerateDSL(ctx::Context(), "", cols, Rows(10, {Json(wide), Json(wide)}));
  EXPECT_LT(model->prompt.size(), 8000u);
  // The first cell is cut to 200 characters plus "...", and the row goes on with its next cell.
  EXPECT_NE(model->prompt.find("1: [" + std::string(200, 'y') + "..., "), std::string::npos);
  (void)engine->GenerateDSL(ctx::Context(), "", {{"a", "string"}}, Rows(1, {Json(std::string(100000, 'z'))}));
  // One huge cell in a single row must not get past the bound either.
  EXPECT_LT(model->prompt.size(), 8000u);
}

}  // namespace
}  // namespace vantri::ostrel::nlq
