/*
 * Chooses a chart for a query result by fixed rules and describes it as a chart block plus a
 * summary block, served on two POST routes. A request body is decoded into columns and rows, the
 * column types are reduced to "time", "number" or "string", and the rules then work from those
 * types, the row count and the number of distinct categories. That reduction must come first,
 * because the rules take any other type for a category. The summary comes from the language model,
 * with a computed sentence as fallback, so generating a description has no error result.
 */
#include "products/ostrel/nlq/chart.h"

#include <re2/re2.h>

#include <cstdlib>
#include <set>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/llm/textgen.h"
#include "platform/text/text.h"
#include "products/ostrel/nlq/respond.h"
#include "products/ostrel/nlq/textutil.h"

namespace vantri::ostrel::nlq {

namespace {

// An empty list becomes null, not [], as in the `y` of a summary block.
Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

// A fragment anywhere in the lower-cased name is enough: "order_date" and "Monthly" both match.
bool isTimeLikeName(std::string_view name) {
  static const char* frags[] = {"date", "time", "year", "month", "day", "week", "季度", "年", "月", "日", "时间", "日期"};
  const std::string low = text::ToLower(name);
  for (const char* f : frags)
    if (low.find(f) != std::string::npos) return true;
  return false;
}

// Values are compared by their text, so 1 and "1" are one category and null counts as a category
// of its own. Rows too short to reach the column are left out.
size_t uniqueCount(const Rows& rows, size_t col) {
  std::set<std::string> seen;
  for (const auto& r : rows)
    if (col < r.size()) seen.insert(valueText(r[col]));
  return seen.size();
}

// Condition for a pie, whose slices need positive shares: one missing, non-numeric, zero or
// negative cell is enough to refuse it.
bool allPositive(const Rows& rows, const std::vector<size_t>& cols) {
  for (const auto& r : rows)
    for (size_t c : cols) {
      // Written as !(f > 0) so that NaN, which strtod accepts as text, is refused too; f <= 0
      // would let it through.
      double f = 0;
      if (c >= r.size() || !toFloat(r[c], f) || !(f > 0)) return false;
    }
  return true;
}

// The user's question is the title; the fixed titles serve when it is empty or blank.
std::string chartTitle(std::string_view question, const std::string& chart) {
  auto q = text::TrimSpace(question);
  if (!q.empty()) return std::string(q);
  if (chart == "line") return "趋势分析";
  if (chart == "bar") return "对比分析";
  if (chart == "pie") return "占比分析";
  if (chart == "scatter") return "相关性分析";
  if (chart == "table") return "数据明细";
  if (chart == "metric_card") return "关键指标";
  return "数据分析";
}

// Types without options get an empty object, which ToJson then leaves out.
Json chartOptions(const std::string& chart) {
  if (chart == "line" || chart == "bar" || chart == "pie") return Json{{"show_values", true}};
  if (chart == "table") return Json{{"pagination", true}};
  if (chart == "metric_card") return Json{{"big_number", true}};
  return Json::object();
}

// Sample rows go into a model prompt: a few KB whatever the result holds.
constexpr size_t kSampleCellBytes = 200;
// A single row can pass this bound despite the cell limit: 21 cells of 200 bytes are 4200.
constexpr size_t kSampleRowsBytes = 4096;

// Writes numbered lines such as "1: [north, 12]", at most `most` of them, and stops at the first
// that would pass the byte bound.
std::string formatSampleRows(const Rows& rows, size_t most) {
  if (rows.empty()) return "（无数据）";
  std::string out;
  for (size_t i = 0; i < rows.size() && i < most; ++i) {
    std::vector<std::string> cells;
    for (const auto& v : rows[i]) cells.push_back(cutBytes(valueText(v), kSampleCellBytes));
    std::string line = std::to_string(i + 1) + ": [" + text::Join(cells, ", ") + "]\n";
    // Whole lines only, up to the bound.
    if (out.size() + line.size() > kSampleRowsBytes) {
      // A first row that is too long by itself is cut, so the model still sees some data.
      if (out.empty()) out = cutBytes(line, kSampleRowsBytes) + "\n";
      break;
    }
    out += line;
  }
  return out;
}

// Each name in braces needs its entry in summarize. The ten rows promised in the text must match
// the count given to formatSampleRows there.
constexpr std::string_view kSummaryPrompt =
    "你是资深数据分析师。请根据用户问题、数据列与查询结果样例，生成一段简洁自然的业务解读。\n\n要求：\n1. 不超过 3 "
    "句话；\n2. 包含最显著的发现；\n3. 包含关键数据（带单位）；\n4. 如有明显趋势或异常，简要提及；\n5. "
    "只输出解读文本本身，不要任何多余说明或标题。\n\n用户问题:\n<question>\n{question}\n</question>\n推荐图表:\n<"
    "chart_type>\n{chart_type}\n</chart_type>\n数据列:\n<columns>\n{columns}\n</columns>\n数据样例（最多 10 "
    "行）:\n<sample_rows>\n{sample_rows}\n</sample_rows>\n";

// Keeps nothing between calls beyond its model and logger. Expects columns that NormalizeColumns
// has already typed.
class dslEngine final : public DSLEngine {
 public:
  dslEngine(std::shared_ptr<llm::LLMService> llm, log::Logger logger) : llm_(std::move(llm)), logger_(logger) {}

  // The recommendation is made first because title, options and prompt all depend on the chart
  // type. The same summary text goes into its block and into the top-level field.
  ChartDSL GenerateDSL(const ctx::Context& c, const std::string& question, const std::vector<ColumnSpec>& columns,
                       const Rows& rows) override {
    ChartRecommendation rec = RuleRecommendChart(columns, rows);
    ChartDSL d;
    ChartBlock chart{.Type = "chart",
                     .ChartType = rec.ChartType,
                     .Title = chartTitle(question, rec.ChartType),
                     .X = rec.XAxis,
                     .Y = rec.Series,
                     .Options = chartOptions(rec.ChartType)};
    // May call the model. Whatever comes of that, some text is returned, so the blocks are
    // complete.
    std::string summary = summarize(c, question, columns, rows, rec.ChartType);
    d.Blocks = {chart, ChartBlock{.Type = "summary", .Text = summary}};
    d.RecommendedChart = rec.ChartType;
    d.Confidence = rec.Confidence;
    d.Alternatives = rec.Alternatives;
    d.Summary = summary;
    return d;
  }

  // Rules alone, without a model call, which is why the context is unused.
  ChartRecommendation RecommendChart(const ctx::Context&, const std::vector<ColumnSpec>& columns,
                                     const Rows& rows) override {
    return RuleRecommendChart(columns, rows);
  }

 private:
  std::string summarize(const ctx::Context& c, const std::string& question, const std::vector<ColumnSpec>& columns,
                        const Rows& rows, const std::string& chart) {
    // An engine may be built without a model; it then gives the computed sentence and logs no
    // warning.
    if (!llm_) return ruleSummary(columns, rows);
    std::vector<std::string> cols;
    for (const auto& col : columns) cols.push_back(col.Name + "(" + col.Type + ")");
    const std::string prompt = fillPlaceholders(kSummaryPrompt, {{"{question}", question.empty() ? "（无）" : question},
                                                         {"{chart_type}", chart},
                                                         {"{columns}", text::Join(cols, ", ")},
                                                         {"{sample_rows}", formatSampleRows(rows, 10)}},
                                                true);
    auto answer = llm_->GenerateText(c, prompt, "dsl_summary");
    if (answer) {
      // An answer of nothing but spaces or code fences is empty after cleaning and counts as a
      // failure.
      std::string s = sanitizeSummary(*answer);
      if (!s.empty()) return s;
    }
    // Reached on an error and on an empty answer alike; in the second case the error field is
    // empty.
    logger_.Warn("LLM summary failed, fallback to rule summary", {{"error", answer ? "" : ErrorText(answer.error())}});
    return ruleSummary(columns, rows);
  }

  // May be null.
  std::shared_ptr<llm::LLMService> llm_;
  log::Logger logger_;
};

// A `columns` element: {name,type} or a plain name.
Result<std::vector<ColumnSpec>> decodeColumns(const Json& body) {
  std::vector<ColumnSpec> out;
  auto it = body.find("columns");
  // Missing or null columns give an empty list here; the route refuses that later with its own
  // message.
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(ierr::NewInvalidRequestError("请求体不合法: columns 需为数组"));
  for (const Json& e : *it) {
    if (e.is_null()) {
      // A null element keeps its place as a nameless column, so the later columns still line up
      // with the cells of the rows.
      out.push_back({});
    } else if (e.is_string()) {
      out.push_back({e.get<std::string>(), ""});
    } else if (e.is_object()) {
      ColumnSpec s;
      auto n = e.find("name"), t = e.find("type");
      // A missing or null name or type counts as empty; any other non-string value fails the whole
      // request.
      if ((n != e.end() && !n->is_string() && !n->is_null()) || (t != e.end() && !t->is_string() && !t->is_null()))
        return Fail(ierr::NewInvalidRequestError(
            "请求体不合法: columns 元素需为 {name,type} 对象或列名字符串: name/type 需为字符串"));
      if (n != e.end() && n->is_string()) s.Name = n->get<std::string>();
      if (t != e.end() && t->is_string()) s.Type = t->get<std::string>();
      out.push_back(s);
    } else {
      return Fail(ierr::NewInvalidRequestError("请求体不合法: columns 元素需为 {name,type} 对象或列名字符串"));
    }
  }
  return out;
}

// Missing or null rows are valid and mean an empty result. Row lengths are not compared with the
// columns, so code that uses the rows checks each index against the row's size.
Result<Rows> decodeRows(const Json& body) {
  Rows rows;
  auto it = body.find("rows");
  if (it == body.end() || it->is_null()) return rows;
  if (!it->is_array()) return Fail(ierr::NewInvalidRequestError("请求体不合法: rows 需为二维数组"));
  for (const Json& r : *it) {
    if (r.is_null()) {
      // A null row stays as an empty row and still counts in the row total.
      rows.emplace_back();
      continue;
    }
    if (!r.is_array()) return Fail(ierr::NewInvalidRequestError("请求体不合法: rows 需为二维数组"));
    rows.emplace_back(r.begin(), r.end());
  }
  return rows;
}

}  // namespace

// The common text of a cell for samples, distinct counts and parsing: strings come without quotes,
// null as "<nil>", and integers, booleans and nested values in JSON form.
std::string valueText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return text::FormatFloat(v.get<double>());
  return v.dump();
}

// Accepts JSON numbers and strings that are a number from end to end: " 12.5 " gives 12.5, while
// "12%" and "1,200" fail. On failure `out` keeps its value.
bool toFloat(const Json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  std::string s(text::TrimSpace(v.is_string() ? v.get<std::string>() : valueText(v)));
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but doesn't clear it, so an old ERANGE would make a good
  // number fail.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The end pointer must reach the end of the text, which refuses trailing characters; ERANGE
  // refuses values such as "1e999".
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  out = d;
  return true;
}

// Doesn't check its input: the caller must know that two digits stand at `at`. "07" gives 7.
int twoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// A text of one of the forms below that names a real moment: month 1-12, a
// day of that month, hours below 24, minutes and seconds below 60.
bool validMoment(std::string_view s) {
  // The forms place their fields at the same offsets (year 0, month 5, day 8, hour 11, minute 14,
  // second 17), so one set of positions serves them all. A new form has to keep to them.
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = twoDigits(s, 5);
  if (month < 1 || month > 12) return false;
  // Seven characters are a year and month; ten, further down, are a date without a time.
  if (s.size() == 7) return true;
  // 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int day = twoDigits(s, 8);
  if (day < 1 || day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (s.size() == 10) return true;
  if (twoDigits(s, 11) > 23 || twoDigits(s, 14) > 59 || twoDigits(s, 17) > 59) return false;
  // a zone offset: +08:00
  const size_t sign = s.find_first_of("+-", 19);
  // The search for the sign starts at 19, just past the seconds, so the dashes of the date are not
  // taken for it. In "+08:00" the hours begin one after the sign and the minutes four after.
  if (sign != std::string_view::npos && (twoDigits(s, sign + 1) > 23 || twoDigits(s, sign + 4) > 59)) return false;
  return true;
}

// The pattern checks the shape and validMoment the numbers: "2026-02-30" has the right shape but
// is no date. The patterns are compiled once and kept.
bool isTimeLikeValue(const Json& v) {
  static const re2::RE2 forms[] = {
      re2::RE2(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)"),
      re2::RE2(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$)"),
      re2::RE2(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?$)"),
      re2::RE2(R"(^\d{4}-\d{2}-\d{2}$)"),
      re2::RE2(R"(^\d{4}/\d{2}/\d{2}$)"),
      re2::RE2(R"(^\d{4}-\d{2}$)"),
      re2::RE2(R"(^\d{4}\.\d{2}$)"),
  };
  std::string s(text::TrimSpace(valueText(v)));
  if (s.empty() || v.is_null()) return false;
  for (const auto& f : forms)
    if (re2::RE2::FullMatch(s, f)) return validMoment(s);
  return false;
}

// A declared type wins over everything else. With none, or "auto", the name decides, and after it
// the values.
std::string normalizeColumnType(std::string_view declared, std::string_view name, const std::vector<Json>& values) {
  const std::string t = text::ToLower(text::TrimSpace(declared));
  static const std::set<std::string> num = {"int",     "integer", "float",   "double", "decimal",
                                            "numeric", "number",  "measure", "metric"};
  static const std::set<std::string> tim = {"date", "time", "datetime", "timestamp", "datetime64"};
  static const std::set<std::string> str = {"char", "varchar", "text", "string", "category", "dimension"};
  // The whole text must match a set entry. A declared type found in none of the sets becomes
  // "string" without a look at the data.
  if (num.contains(t)) return "number";
  if (tim.contains(t)) return "time";
  if (str.contains(t)) return "string";
  if (!t.empty() && t != "auto") return "string";
  if (isTimeLikeName(name)) return "time";
  // The first non-null value decides alone. Time is tried before number because "2026.03" would
  // also parse as a number.
  for (const Json& v : values) {
    if (v.is_null()) continue;
    if (isTimeLikeValue(v)) return "time";
    double f = 0;
    return toFloat(v, f) ? "number" : "string";
  }
  // Reached when the column has no values or just nulls.
  return "string";
}

// Order and count of the columns are kept, so index i still names the same cell in each row.
// Running it on its own result changes nothing, as its three types map to themselves.
std::vector<ColumnSpec> NormalizeColumns(const std::vector<ColumnSpec>& columns, const Rows& rows) {
  std::vector<ColumnSpec> out;
  for (size_t i = 0; i < columns.size(); ++i) {
    std::vector<Json> values;
    for (const auto& r : rows)
      if (i < r.size()) values.push_back(r[i]);
    out.push_back({columns[i].Name, normalizeColumnType(columns[i].Type, columns[i].Name, values)});
  }
  return out;
}

// The empty type leaves the choice to the name and the values.
std::vector<ColumnSpec> InferColumns(const std::vector<std::string>& names, const Rows& rows) {
  std::vector<ColumnSpec> cols;
  for (const auto& n : names) cols.push_back({n, ""});
  return NormalizeColumns(cols, rows);
}

// The checks run from special to general, and the first that fits wins, so their order is part of
// the rule. Only the first time column and the first category column are used, while each number
// column becomes a series.
ChartRecommendation RuleRecommendChart(const std::vector<ColumnSpec>& columns, const Rows& rows) {
  int time_col = -1, dim_col = -1;
  std::vector<size_t> measures;
  std::vector<std::string> measure_names;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].Type == "time") {
      if (time_col < 0) time_col = static_cast<int>(i);
    } else if (columns[i].Type == "number") {
      measures.push_back(i);
      measure_names.push_back(columns[i].Name);
    } else if (dim_col < 0) {
      dim_col = static_cast<int>(i);
    }
  }
  using R = ChartRecommendation;
  if (columns.empty()) return R{"table", 0.5, {}, "", {}, "无列信息，默认表格"};
  if (rows.empty()) return R{"table", 0.6, {"metric_card"}, "", {}, "无数据行，默认表格"};
  // Comes before the time check: one row has no trend to draw, even with a date in it.
  if (rows.size() == 1 && !measures.empty())
    return R{"metric_card", 0.95, {"table"}, "", measure_names, "仅一行数据且含指标列，推荐指标卡"};
  // A time column takes precedence over a category column, which then has no place in the
  // recommendation.
  if (time_col >= 0 && !measures.empty())
    return R{"line", 0.88, {"table", "bar"}, columns[time_col].Name, measure_names,
             "包含时间维度与指标列，推荐趋势折线图"};
  if (dim_col < 0) {
    // The first number column is the x axis and also stays in the series.
    if (measures.size() >= 2)
      return R{"scatter", 0.7, {"metric_card", "table"}, measure_names[0], measure_names,
               "两个数值列且无维度，推荐散点图分析相关性"};
    if (measures.empty()) return R{"table", 0.6, {}, "", {}, "无明确图表特征，默认表格"};
    return R{"metric_card", 0.8, {"table"}, "", measure_names, "仅一个数值列，推荐指标卡"};
  }
  if (measures.empty()) return R{"table", 0.6, {}, "", {}, "无明确图表特征，默认表格"};
  // Counted only now, since the earlier cases don't need a pass over the rows.
  const size_t distinct = uniqueCount(rows, static_cast<size_t>(dim_col));
  const std::string x = columns[dim_col].Name;
  // Six regions with positive sales give a pie. One zero among them gives a bar with 0.8, and
  // eleven regions a bar with 0.7.
  if (distinct <= 6 && allPositive(rows, measures))
    return R{"pie", 0.75, {"bar", "table"}, x, measure_names, "维度类目较少且数值均为正，推荐占比饼图"};
  if (distinct <= 10) return R{"bar", 0.8, {"table", "pie"}, x, measure_names, "维度类目不超过 10，推荐柱状图"};
  return R{"bar", 0.7, {"table"}, x, measure_names, "维度类目较多（>10），推荐横向柱状图或表格"};
}

// States the row count, the column count and names, and the total of the first number column.
std::string ruleSummary(const std::vector<ColumnSpec>& columns, const Rows& rows) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.Name);
  std::string out = "查询共返回 " + std::to_string(rows.size()) + " 行、" + std::to_string(columns.size()) +
                    " 列数据（列：" + text::Join(names, "、") + "）。";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].Type != "number") continue;
    double sum = 0;
    int n = 0;
    for (const auto& r : rows) {
      double f = 0;
      // Missing and non-numeric cells are skipped. `n` counts the rest, so a column without a
      // single number gets no sentence instead of a total of 0.00.
      if (i < r.size() && toFloat(r[i], f)) {
        sum += f;
        ++n;
      }
    }
    if (n > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", sum);
      out += "其中" + columns[i].Name + "合计约 " + buf + "。";
    }
    // Ends after the first number column, even when nothing in it could be added.
    break;
  }
  return out;
}

// Turns a model answer into one line of plain text: outer code fences go, runs of white space
// shrink to one space, and the length is bounded.
std::string sanitizeSummary(std::string_view in) {
  std::string s(text::TrimSpace(in));
  if (s.starts_with("```")) s.erase(0, 3);
  if (s.ends_with("```")) s.erase(s.size() - 3);
  // Trimmed again because removing the fences lays bare the line breaks inside them.
  s = std::string(text::TrimSpace(s));
  std::string out;
  // A pending space is written only before the next visible character, so none is left at the end.
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    // A decoded length of 0 counts as one byte; otherwise the loop would stay in place.
    if (n == 0) n = 1;
    if (text::IsUnicodeSpace(cp)) {
      space = true;
    } else {
      if (space) out += ' ';
      space = false;
      out.append(s, i, n);
    }
    i += n;
  }
  // At most 300 characters.
  size_t count = 0, pos = 0;
  // Counts decoded characters, not bytes, so the cut falls between characters and Chinese text
  // gets the same length as English.
  while (pos < out.size() && count < 300) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(out, pos, cp);
    pos += n == 0 ? 1 : n;
    ++count;
  }
  out.resize(pos);
  return out;
}

Json ToJson(const ColumnSpec& c) { return Json{{"name", c.Name}, {"type", c.Type}}; }

// Axis and series are left out when empty, as for a table; the other fields are always written.
Json ToJson(const ChartRecommendation& r) {
  Json j{{"chart_type", r.ChartType}, {"confidence", r.Confidence}, {"alternatives", r.Alternatives}};
  if (!r.XAxis.empty()) j["x_axis"] = r.XAxis;
  if (!r.Series.empty()) j["series"] = r.Series;
  j["reason"] = r.Reason;
  return j;
}

Json ToJson(const ChartDSL& d) {
  Json blocks = Json::array();
  for (const auto& b : d.Blocks) {
    Json j{{"type", b.Type}};
    if (!b.ChartType.empty()) j["chart_type"] = b.ChartType;
    if (!b.Title.empty()) j["title"] = b.Title;
    // Written for each block, so a summary block carries an empty x and a null y.
    j["data_mapping"] = Json{{"x", b.X}, {"y", listOrNull(b.Y)}};
    if (!b.Options.empty()) j["options"] = b.Options;
    if (!b.Text.empty()) j["text"] = b.Text;
    blocks.push_back(std::move(j));
  }
  return Json{{"version", d.Version},
              {"blocks", blocks},
              {"recommended_chart", d.RecommendedChart},
              {"confidence", d.Confidence},
              {"alternatives", d.Alternatives},
              {"summary", d.Summary}};
}

// `llm` may be null; summaries are then computed by rule.
std::shared_ptr<DSLEngine> NewDSLEngine(std::shared_ptr<llm::LLMService> llm, log::Logger logger) {
  return std::make_shared<dslEngine>(std::move(llm), logger);
}

// The gate covers /generate alone, the one route that can reach the model. Recommendations stay
// open when the gate refuses.
void RegisterDSLRoutes(http::RouterGroup& authed, std::shared_ptr<DSLEngine> engine, log::Logger logger,
                       http::Handler model_gate) {
  auto& g = authed.Group("/dsl");
  auto& m = model_gate ? authed.Group("/dsl", {std::move(model_gate)}) : g;
  // Shared by both routes. When it returns false it has already written the error answer, so the
  // handler must return without writing another. It captures nothing and can be copied into the
  // handlers.
  auto read = [](http::Context& c, std::vector<ColumnSpec>& cols, Rows& rows, std::string& question) -> bool {
    auto body = c.BodyJson();
    if (!body || !body->is_object()) {
      envelope::InvalidRequest(c, body ? "请求体不合法: 需为 JSON 对象" : badBody(body.error()));
      return false;
    }
    auto decoded = decodeColumns(*body);
    if (!decoded) return envelope::Fail(c, decoded.error()), false;
    auto r = decodeRows(*body);
    if (!r) return envelope::Fail(c, r.error()), false;
    // The question is optional, and a value that is not a string is ignored.
    if (auto q = body->find("question"); q != body->end() && q->is_string()) question = q->get<std::string>();
    if (decoded->empty()) return envelope::InvalidRequest(c, "columns 不能为空"), false;
    // Filled before the next line, because NormalizeColumns looks at the cells to type columns
    // that declare none.
    rows = std::move(*r);
    cols = NormalizeColumns(*decoded, rows);
    return true;
  };
  // The handler holds its own share of the engine, which keeps it alive as long as the route.
  m.POST("/generate", [engine, logger, read](http::Context& c) {
    std::vector<ColumnSpec> cols;
    Rows rows;
    std::string question;
    if (!read(c, cols, rows, question)) return;
    ChartDSL d = engine->GenerateDSL(c, question, cols, rows);
    logger.Info("DSL generated", {{"chart", d.RecommendedChart}, {"blocks", static_cast<int64_t>(d.Blocks.size())}});
    envelope::Ok(c, ToJson(d));
  });
  g.POST("/recommend-chart", [engine, read](http::Context& c) {
    std::vector<ColumnSpec> cols;
    Rows rows;
    std::string question;
    if (!read(c, cols, rows, question)) return;
    auto r = engine->RecommendChart(c, cols, rows);
    // Chosen fields only: unlike ToJson of a recommendation, this answer has no x_axis and no
    // series.
    envelope::Ok(c, Json{{"chart_type", r.ChartType},
               {"confidence", r.Confidence},
               {"alternatives", r.Alternatives},
               {"reason", r.Reason}});
  });
}

}  // namespace vantri::ostrel::nlq
