// The scoring run of one profile.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/number.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/quality/profile.h"

namespace vantri::caldrin::quality {

namespace {

// Age in hours at which freshness reaches 0. It falls in a straight line, so data 180 hours old
// scores 1 - 180/720 = 0.75.
constexpr double kWindowHours = 720;
// Upper bound on the rows fetched for the validity check. The sampling notes below spell out 1000
// in their text, so a change here must change them too.
constexpr int kSampleRows = 1000;

// Outcome of one factor before it is copied into the score. The columns list is filled by validity
// alone, with one entry per checked column.
struct factorResult {
  std::string method;
  std::string detail;
  double value = 1;
  std::vector<FactorColumnDetail> columns;
};

// A factor that cannot be measured counts as 1, so a missing setting or a failed query does not
// pull the total down. The reason goes into the detail text.
factorResult na(std::string detail) { return {"na", std::move(detail), 1, {}}; }

// Accepts a lower-case ASCII letter followed by lower-case letters, digits or underscores: "a_1"
// passes, while "_a", "1a", "A" and the empty name do not. The names that pass are built into SQL
// text, since an identifier cannot be a bound parameter.
bool nameOK(std::string_view n) {
  if (n.empty() || n[0] < 'a' || n[0] > 'z') return false;
  for (char ch : n)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

// NaN would come out unchanged, as both comparisons are false for it. Callers therefore test the
// divisor for zero before they divide.
double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

std::optional<double> parseFloat(std::string_view s) {
  return text::ParseFloat(text::TrimSpace(s));
}

std::string fmt1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Text for a detail message, with a visible mark for NULL so that an all-empty column can be told
// from an empty string.
std::string printValue(const db::Value& v) {
  if (db::IsNull(v)) return "<nil>";
  if (auto t = std::get_if<Time>(&v)) return text::FormatRFC3339(*t);
  if (auto by = std::get_if<db::Bytes>(&v)) return std::string(by->begin(), by->end());
  auto s = db::ToText(v);
  return s ? *s : std::string();
}

// Digits of a fixed width at s[i..], advancing i.
bool digits(std::string_view s, size_t& i, int min, int max, int& out) {
  // Stops at max digits or at the first other character, and leaves i behind what it read even
  // when there were too few. A caller that gets false has to give up or start again from 0.
  int n = 0, v = 0;
  while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0'), ++n;
  out = v;
  return n >= min;
}

// Advances i only on a match, and at the end of the text it answers false instead of reading past
// it.
bool lit(std::string_view s, size_t& i, char ch) {
  if (i < s.size() && s[i] == ch) return ++i, true;
  return false;
}

// The ranges are checked first so that each number fits its fixed width in the formatted text. Day
// 31 passes for every month here, which leaves the length of the month to ParseRFC3339. The "Z"
// makes a value without a zone count as UTC.
std::optional<Time> civil(int y, int mo, int d, int h, int mi, int se) {
  if (y < 0 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 59)
    return std::nullopt;
  auto t = text::ParseRFC3339(fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, mo, d, h, mi, se));
  if (!t) return std::nullopt;
  return *t;
}

// The six zone-less forms: date and time with "T" or a blank, hours and
// minutes only, a date alone, and the same with "/".
std::optional<Time> parseLocal(std::string_view s) {
  // Each separator is tried from the start of the text. "2024-05-01 9:07" matches with "-" and
  // gives 09:07:00, as the hour may have one digit. "2024/05/01 9:07" gives nothing, because hours
  // and minutes without seconds are taken only with "-" and a blank.
  for (char sep : {'-', '/'}) {
    size_t i = 0;
    int y, mo, d, h = 0, mi = 0, se = 0;
    if (!digits(s, i, 4, 4, y) || !lit(s, i, sep) || !digits(s, i, 2, 2, mo) || !lit(s, i, sep) ||
        !digits(s, i, 2, 2, d))
      continue;
    if (i == s.size()) return civil(y, mo, d, 0, 0, 0);
    // There is a character at s[i], since the date-only case has just returned. "T" is accepted
    // only in the "-" form.
    const bool t_sep = sep == '-' && s[i] == 'T';
    if (!(s[i] == ' ' || t_sep)) continue;
    ++i;
    if (!digits(s, i, 1, 2, h) || !lit(s, i, ':') || !digits(s, i, 2, 2, mi)) continue;
    if (i == s.size()) {
      if (sep == '-' && !t_sep) return civil(y, mo, d, h, mi, 0);
      continue;
    }
    // Requiring the end of the text refuses fractions of a second and any other trailing
    // characters.
    if (!lit(s, i, ':') || !digits(s, i, 2, 2, se) || i != s.size()) continue;
    return civil(y, mo, d, h, mi, se);
  }
  return std::nullopt;
}

}  // namespace

// Halves go away from zero, as std::round does: 0.66666 with 4 digits becomes 0.6667.
double roundTo(double v, int digits_) {
  const double f = std::pow(10.0, digits_);
  return std::round(v * f) / f;
}

// Reads a count or sum whatever type the driver returns it in. Fractions are cut off, so the text
// "12.7" gives 12. NULL, unreadable text and numbers that do not convert give 0.
int64_t toInt64(const db::Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return text::TruncToInt64(*d).value_or(0);
  // Drivers that send aggregate sums as text (PostgreSQL numeric).
  std::string_view s;
  // Owns the characters when the value arrives as bytes. The view s points into it, so it has to
  // live until the parse is done.
  std::string tmp;
  if (auto by = std::get_if<db::Bytes>(&v)) tmp.assign(by->begin(), by->end()), s = tmp;
  else if (auto t = std::get_if<std::string>(&v)) s = *t;
  else return 0;
  auto f = parseFloat(s);
  return f ? text::TruncToInt64(*f).value_or(0) : 0;
}

// Accepts a time value, or text in bytes or a string. Other types, plain numbers among them, give
// nothing, so an integer timestamp does not count as a date.
std::optional<Time> parseTimeValue(const db::Value& v) {
  if (auto t = std::get_if<Time>(&v)) return *t;
  std::string s;
  if (auto by = std::get_if<db::Bytes>(&v)) s.assign(by->begin(), by->end());
  else if (auto t = std::get_if<std::string>(&v)) s = *t;
  else return std::nullopt;
  std::string_view trimmed = text::TrimSpace(s);
  // A zone is looked for from position 10 on, so the hyphens of the date are not taken for an
  // offset. "2024-05-01T09:00:00+08:00" goes to the RFC 3339 parser, while "2024-05-01T09:00:00"
  // has no zone and falls to parseLocal.
  if (trimmed.size() > 10 && trimmed[10] == 'T' && (trimmed.back() == 'Z' || trimmed.find('+', 10) != std::string_view::npos ||
                                                    trimmed.find('-', 10) != std::string_view::npos))
    if (auto t = text::ParseRFC3339(trimmed)) return *t;
  return parseLocal(trimmed);
}

// Column types other than "number" and "date" match any value. Text that parses as a number is
// accepted for "number", but a boolean is not. NULL would fail both checks, so the caller skips it
// beforehand.
bool valueMatchesType(const db::Value& v, std::string_view type) {
  if (type == "date") return parseTimeValue(v).has_value();
  if (type != "number") return true;
  if (std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v)) return true;
  if (auto s = std::get_if<std::string>(&v)) return parseFloat(*s).has_value();
  if (auto by = std::get_if<db::Bytes>(&v)) return parseFloat(std::string(by->begin(), by->end())).has_value();
  return false;
}

Result<QualityProfile> ProfileService::GetProfile(const ctx::Context& c, const std::string& id) {
  auto p = db::First<QualityProfile>(c, db_, "id = ?", {id});
  // A failed query and an absent row are kept apart: the first is an internal error, the second
  // NOT_FOUND.
  if (!p) return Fail(ierr::New(ierr::ErrInternalServer, "查询质量画像失败", p.error()));
  if (!*p) return Fail(ierr::NewNotFoundError("质量画像不存在: " + id));
  return std::move(**p);
}

Result<QualityScore> ProfileService::RunProfile(const ctx::Context& c, const std::string& id) {
  VT_TRY(QualityProfile p, GetProfile(c, id));
  // Checked before the scope, so a disabled profile is refused with this message whatever it
  // covers. None of the refusals here stores a score.
  if (!p.Enabled) return Fail(ierr::NewInvalidRequestError("画像已停用，请先启用再运行: " + id));
  if (p.ScopeType == "object")
    return Fail(ierr::NewInvalidRequestError(
        "object scope 画像计算本版未实现（降级：仅支持 dataset scope，object 画像仅登记）"));
  if (p.ScopeType != "dataset") return Fail(ierr::NewInvalidRequestError("不支持的 scope_type: " + p.ScopeType));
  return runDatasetProfile(c, p);
}

// Scores the dataset's row table on four factors and stores the result. A failed row count ends
// the run, but a failed query inside one factor only turns that factor into "na", so the others
// still count.
Result<QualityScore> ProfileService::runDatasetProfile(const ctx::Context& c, const QualityProfile& p) {
  auto found = FindDataset(c, p.ScopeID);
  if (!found) return Fail(ierr::New(ierr::ErrInternalServer, "查询画像作用数据集失败", found.error()));
  if (!*found) return Fail(ierr::NewNotFoundError("画像作用的数据集不存在: " + p.ScopeID));
  const dataset::Dataset& ds = **found;
  if (ds.Status == "archived") return Fail(ierr::NewInvalidRequestError("画像作用的数据集已归档: " + p.ScopeID));
  const FactorWeights w = ParseWeights(p.Weights);
  const ProfileConfig cfg = ParseProfileConfig(p.Config);
  QualityScore score;
  score.ID = util::NewUUID();
  score.ProfileID = p.ID;
  score.TargetType = p.ScopeType;
  score.TargetID = p.ScopeID;
  ScoreDetails details;
  const std::string table = dataset::RowTableName(ds.URI);
  details.TableName = table;
  const auto cols = dataset::ParseSchema(ds);
  // Every column name is checked before the first statement is built, because the completeness
  // query names them all. One bad name refuses the whole run.
  for (const auto& col : cols)
    if (!nameOK(col.Name))
      return Fail(ierr::NewInvalidRequestError("数据集 schema 列名 " + text::Quote(col.Name) + " 非法，拒绝画像"));
  const db::Dialect dialect = db_.GetDialect();
  auto q = [dialect](std::string_view n) { return db::QuoteIdent(dialect, n); };
  const std::string from = " FROM " + q(table);

  // A schema without columns is treated like a missing table, since there would be nothing to
  // select. The run is still stored, with a note and four "na" entries.
  auto exists = cols.empty() ? Result<bool>(false) : dataset::rowTableExists(c, db_, table);
  if (!exists || !*exists) {
    details.Note = "行数据表尚未创建（登记型数据集），无法计算，四因子按 1（na）记录";
    for (const char* f : {"completeness", "uniqueness", "validity", "freshness"})
      details.Factors.push_back({.Factor = f, .Value = 1, .Method = "na", .Detail = "行数据表不存在，按 1（na）记录"});
    VT_CHECK(finalizeScore(c, p, w, score, details));
    return score;
  }
  auto count_row = db_.QueryRow(c, "SELECT COUNT(*)" + from);
  if (!count_row) return Fail(ierr::New(ierr::ErrSQLExecution, "画像统计行数失败: " + table, count_row.error()));
  const int64_t rows = toInt64((*count_row)[0]);
  details.RowCount = rows;

  auto has_col = [&](const std::string& n) {
    for (const auto& col : cols)
      if (col.Name == n) return true;
    return false;
  };
  // A lambda because it is needed both for an empty table and at the end of a full run. The
  // settings are checked before the query, so only a well-formed column of the schema reaches the
  // SQL.
  auto freshness = [&]() -> factorResult {
    std::string wm(text::TrimSpace(cfg.WatermarkColumn));
    if (wm.empty()) return na("未配置 watermark_col，freshness 按 1（na）记录");
    if (!nameOK(wm)) return na("watermark_col " + text::Quote(wm) + " 非法，freshness 按 1（na）记录");
    if (!has_col(wm)) return na("watermark_col " + text::Quote(wm) + " 不在数据集 schema 中，freshness 按 1（na）记录");
    auto r = db_.QueryRow(c, "SELECT MAX(" + q(wm) + ")" + from);
    if (!r) {
      logger_.Warn(c, "freshness 下推失败（按 1/na 记录）", {{"table", table}, {"wm", wm}, {"error", ErrorText(r.error())}});
      return na("MAX 查询失败: " + ErrorText(r.error()));
    }
    const db::Value& max = (*r)[0];
    auto t = parseTimeValue(max);
    // MAX over an empty table or a column of NULLs is NULL, which does not parse and ends here as
    // "na".
    if (!t) return na("水位列 " + wm + " 全空或值 " + printValue(max) + " 无法解析为时间，freshness 按 1（na）记录");
    // Whole seconds and the rest apart: a difference of two times in
    // nanoseconds overflows 64 bits beyond some 292 years.
    using std::chrono::duration_cast, std::chrono::seconds;
    const auto a = now_().time_since_epoch(), b = t->time_since_epoch();
    const int64_t ds = duration_cast<seconds>(a).count() - duration_cast<seconds>(b).count();
    // The part below a second can be negative, and the sum evens it out: 10.2s minus 8.7s is 2
    // whole seconds and -0.5s, which makes 1.5s.
    const int64_t dn = std::chrono::nanoseconds(a - duration_cast<seconds>(a)).count() -
                       std::chrono::nanoseconds(b - duration_cast<seconds>(b)).count();
    // Whole hours are split off before the rest is turned into nanoseconds, so the large factor is
    // applied to less than one hour. For 5400 seconds this is 1 + 1800e9/3.6e12 = 1.5 hours.
    const double age =
        static_cast<double>(ds / 3600) + (static_cast<double>(ds % 3600) * 1e9 + static_cast<double>(dn)) / 3.6e12;
    // A watermark in the future has a negative age and scores 1. From 720 hours on the score is 0.
    double v = age >= kWindowHours ? 0 : (age > 0 ? 1 - age / kWindowHours : 1);
    return {"pushdown", "MAX(" + wm + ")=" + text::FormatRFC3339(*t) + "，距今 " + fmt1(age) + "h（线性衰减窗口 720h）", v, {}};
  };
  // The slot takes the unrounded value, which the total is computed from, while the details show
  // four decimals.
  auto add = [&](const char* name, const factorResult& r, double& slot) {
    slot = r.value;
    details.Factors.push_back({.Factor = name, .Value = roundTo(r.value, 4), .Method = r.method, .Detail = r.detail});
    for (const auto& col : r.columns) details.Columns.push_back(col);
  };

  // The three ratios would divide by zero rows. Freshness still runs, so that its detail gives its
  // own reason.
  if (rows == 0) {
    details.Note = "行数据表为空，completeness/uniqueness/validity 无从计算，按 1（na）记录";
    for (const char* f : {"completeness", "uniqueness", "validity"})
      details.Factors.push_back({.Factor = f, .Value = 1, .Method = "na", .Detail = "表为空，无从计算，按 1（na）记录"});
    add("freshness", freshness(), score.Freshness);
    VT_CHECK(finalizeScore(c, p, w, score, details));
    return score;
  }

  // Completeness: one statement over every column.
  {
    std::string sql = "SELECT COUNT(*)";
    // One sum per column lets a single query count all the NULLs. An empty string is not NULL and
    // counts as filled.
    for (const auto& col : cols) sql += ", SUM(CASE WHEN " + q(col.Name) + " IS NULL THEN 1 ELSE 0 END)";
    auto r = db_.QueryRow(c, sql + from);
    factorResult f;
    if (!r) {
      logger_.Warn(c, "completeness 聚合失败（按 1/na 记录）", {{"table", table}, {"error", ErrorText(r.error())}});
      f = na("聚合查询失败: " + ErrorText(r.error()));
    } else {
      int64_t empty = 0;
      // Starts at 1 because column 0 of the result is COUNT(*).
      for (size_t i = 1; i < r->size(); ++i) empty += toInt64((*r)[i]);
      const int64_t cells = rows * static_cast<int64_t>(cols.size());
      // With 3 columns and 4 rows there are 12 cells, so 3 NULLs give 1 - 3/12 = 0.75.
      f.value = cells > 0 ? clamp01(1 - static_cast<double>(empty) / static_cast<double>(cells)) : 1;
      f.method = "pushdown";
      f.detail = "空值 " + std::to_string(empty) + "/" + std::to_string(cells) + " 单元（" + std::to_string(cols.size()) +
                 " 列 × " + std::to_string(rows) + " 行）";
    }
    add("completeness", f, score.Completeness);
  }
  // Uniqueness over the key column.
  {
    std::string pk(text::TrimSpace(cfg.PKColumn));
    factorResult f;
    if (pk.empty()) f = na("未配置 pk_column，uniqueness 按 1（na）记录");
    else if (!nameOK(pk)) f = na("pk_column " + text::Quote(pk) + " 非法（须匹配白名单），uniqueness 按 1（na）记录");
    else if (!has_col(pk)) f = na("pk_column " + text::Quote(pk) + " 不在数据集 schema 中，uniqueness 按 1（na）记录");
    else {
      // COUNT(DISTINCT) leaves out NULL while the divisor counts every row, so empty keys lower
      // the score. Ten rows with 8 different keys and 2 NULLs give 0.8.
      auto r = db_.QueryRow(c, "SELECT COUNT(DISTINCT " + q(pk) + ")" + from);
      if (!r) {
        logger_.Warn(c, "uniqueness 聚合失败（按 1/na 记录）", {{"table", table}, {"pk", pk}, {"error", ErrorText(r.error())}});
        f = na("DISTINCT 聚合失败: " + ErrorText(r.error()));
      } else {
        const int64_t distinct = toInt64((*r)[0]);
        f.value = rows > 0 ? clamp01(static_cast<double>(distinct) / static_cast<double>(rows)) : 1;
        f.method = "pushdown";
        f.detail = "DISTINCT " + pk + " = " + std::to_string(distinct) + " / " + std::to_string(rows) + " 行";
      }
    }
    add("uniqueness", f, score.Uniqueness);
  }
  // Validity of number and date columns.
  {
    std::vector<ColumnDef> numbers, dates;
    for (const auto& col : cols) {
      if (col.Type == "number") numbers.push_back(col);
      if (col.Type == "date") dates.push_back(col);
    }
    factorResult f;
    if (numbers.empty() && dates.empty()) {
      f = na("无 number/date 类型列，validity 按 1（na）记录");
    } else {
      // Counts for one column from either path. The pushdown and the sample both fill this shape,
      // so the mean below treats them alike.
      struct colStat {
        std::string col{}, type{};
        int64_t invalid = 0, nonNull = 0;
        std::string method{}, detail{};
      };
      std::vector<colStat> stats;
      std::vector<ColumnDef> sample_cols;
      for (const auto& col : numbers) {
        // SQLite keeps a storage type per value, which typeof() reports, so the whole table can be
        // judged in the database. Other dialects take the sample path.
        if (dialect != db::Dialect::SQLite) {
          sample_cols.push_back(col);
          continue;
        }
        auto r = db_.QueryRow(c, "SELECT SUM(CASE WHEN typeof(" + q(col.Name) +
                                     ") IN ('text','blob') THEN 1 ELSE 0 END), SUM(CASE WHEN " + q(col.Name) +
                                     " IS NOT NULL THEN 1 ELSE 0 END)" + from);
        if (!r) {
          logger_.Warn(c, "validity typeof 下推失败（该列转样本路径）",
                       {{"table", table}, {"col", col.Name}, {"error", ErrorText(r.error())}});
          // A failed typeof query moves just this column to the sample, and the other number
          // columns keep their own path.
          sample_cols.push_back(col);
          continue;
        }
        colStat s{.col = col.Name, .type = col.Type, .invalid = toInt64((*r)[0]), .nonNull = toInt64((*r)[1]),
                  .method = "pushdown"};
        s.detail = "typeof 下推：非法 " + std::to_string(s.invalid) + " / 非空 " + std::to_string(s.nonNull);
        stats.push_back(s);
      }
      // Dates go to the sample on every database, because the accepted forms are those of
      // parseTimeValue and are tested row by row here.
      for (const auto& col : dates) sample_cols.push_back(col);
      bool failed = false;
      if (!sample_cols.empty()) {
        std::string sql = "SELECT ";
        // The select list follows the order of sample_cols, which is why row[k] below is the value
        // of sample_cols[k].
        for (size_t i = 0; i < sample_cols.size(); ++i) sql += (i ? ", " : "") + q(sample_cols[i].Name);
        // There is no ORDER BY, so which rows make up the sample of a larger table is up to the
        // database.
        auto sample = db_.Query(c, sql + from + " LIMIT " + std::to_string(kSampleRows));
        if (!sample) {
          logger_.Warn(c, "validity 样本拉取失败（validity 按 1/na 记录）", {{"table", table}, {"error", ErrorText(sample.error())}});
          f = na("样本拉取失败: " + ErrorText(sample.error()));
          // Drops the whole factor to "na", including columns already counted by pushdown, so that
          // no mean is formed over part of the columns.
          failed = true;
        } else {
          const std::string note = rows <= kSampleRows ? "全量 " + std::to_string(rows) + " 行（≤1000，无抽样）"
                                                       : "抽样前 1000 行（表共 " + std::to_string(rows) + " 行）";
          for (size_t k = 0; k < sample_cols.size(); ++k) {
            colStat s{.col = sample_cols[k].Name, .type = sample_cols[k].Type, .method = "sampled"};
            for (const auto& row : *sample) {
              const db::Value& v = row[k];
              // NULLs are left to completeness. Here they count neither as invalid nor in the
              // divisor.
              if (db::IsNull(v)) continue;
              ++s.nonNull;
              if (!valueMatchesType(v, s.type)) ++s.invalid;
            }
            s.detail = note + "：非法 " + std::to_string(s.invalid) + " / 非空 " + std::to_string(s.nonNull);
            stats.push_back(s);
          }
        }
      }
      if (!failed) {
        double sum = 0;
        bool sampled = false;
        for (const auto& s : stats) {
          // A column that holds only NULLs scores 1, as nothing in it contradicts its type.
          // Otherwise 2 invalid among 8 filled values give 0.75.
          double v = s.nonNull == 0 ? 1 : clamp01(1 - static_cast<double>(s.invalid) / static_cast<double>(s.nonNull));
          sum += v;
          sampled = sampled || s.method == "sampled";
          f.columns.push_back({.Column = s.col, .Factor = "validity", .Value = roundTo(v, 4), .Method = s.method,
                               .Detail = s.detail});
        }
        // Each column weighs the same however many values it holds: columns at 1 and 0.5 give
        // 0.75.
        f.value = stats.empty() ? 1 : clamp01(sum / static_cast<double>(stats.size()));
        // One sampled column is enough to label the factor "sampled", because its value then rests
        // partly on a sample.
        f.method = sampled ? "sampled" : "pushdown";
        f.detail = std::to_string(stats.size()) + " 个 number/date 列类型匹配率均值";
      }
    }
    add("validity", f, score.Validity);
  }
  add("freshness", freshness(), score.Freshness);
  VT_CHECK(finalizeScore(c, p, w, score, details));
  return score;
}

// Computes the total, decides on an issue and stores the score, in that order. The caller's score
// and details are changed in place, so what it returns matches what was stored.
Status ProfileService::finalizeScore(const ctx::Context& c, const QualityProfile& p, const FactorWeights& w,
                                     QualityScore& score, ScoreDetails& details) {
  const double sum = ((score.Completeness * w.Completeness + score.Uniqueness * w.Uniqueness) +
                      score.Validity * w.Validity) +
                     score.Freshness * w.Freshness;
  // Two decimals on a scale of 100. With weights 0.45, 0.25, 0.15 and 0.15, factors of 0.9, 1, 0.8
  // and 0.5 sum to 0.85 and give 85. The threshold is compared with this rounded value, so 59.996
  // becomes 60 and is not below 60.
  score.Total = std::round(sum * 100 * 100) / 100;
  // Rounded only after the total is formed, so these four roundings do not add up in it.
  score.Completeness = roundTo(score.Completeness, 4);
  score.Uniqueness = roundTo(score.Uniqueness, 4);
  score.Validity = roundTo(score.Validity, 4);
  score.Freshness = roundTo(score.Freshness, 4);
  // The details are in the score before an issue creator reads it.
  score.Details = json::Write(details.ToJson());
  // The decision reads the newest score: runs of the profile decide and
  // store one at a time, on every instance. On a server database they hold
  // the profile's row until the score is stored; a SQLite file is one
  // process's, whose lock this is (its write transaction would shut out the
  // issue service's own writes).
  std::lock_guard lock(issue_mu_);
  // Decides before it inserts. In the other order decideIssue would find the score of this very
  // run as the newest one and take the issue for already raised.
  auto decideAndStore = [&](const db::Session& s) -> Status {
    if (score.Total < p.Threshold) {
      decideIssue(c, p, score, details);
      // Written again because decideIssue has just recorded in the details whether an issue was
      // created or why it was skipped.
      score.Details = json::Write(details.ToJson());
    }
    if (auto st = db::Insert(c, s, score); !st)
      return Fail(ierr::New(ierr::ErrInternalServer, "写入评分历史失败", st.error()));
    return {};
  };
  if (db_.GetDialect() == db::Dialect::SQLite) {
    VT_CHECK(decideAndStore(db_));
  } else {
    VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
      // Taken before the decision, so a second run of the same profile waits here until the first
      // has committed its score and can then see it.
      if (auto st = db::LockRow(c, tx, "cq_profiles", p.ID); !st)
        return Fail(ierr::New(ierr::ErrInternalServer, "写入评分历史失败", st.error()));
      return decideAndStore(tx);
    }));
  }
  logger_.Info(c, "质量画像已运行",
               {{"profile", p.Name}, {"profile_id", p.ID}, {"target", p.ScopeType + ":" + p.ScopeID},
                {"total", score.Total}, {"threshold", p.Threshold}, {"completeness", score.Completeness},
                {"uniqueness", score.Uniqueness}, {"validity", score.Validity}, {"freshness", score.Freshness},
                {"issue_created", details.IssueCreated}});
  return {};
}

// Raises an issue when a profile drops below its threshold, not on each low run. With a threshold
// of 60, totals of 70, 55, 50, 65 and 40 ask for one at 55 and at 40. The outcome goes into the
// details and no error is returned, so the score is stored in any case.
void ProfileService::decideIssue(const ctx::Context& c, const QualityProfile& p, const QualityScore& score,
                                 ScoreDetails& details) {
  if (!issues_) {
    details.IssueSkipped = "未注入 IssueCreator，跳过问题产生";
    return;
  }
  // The newest stored score is that of the previous run, compared with the threshold as it is now.
  // With no earlier score the request goes ahead.
  auto last = db::First<QualityScore>(c, db_, "profile_id = ?", {p.ID}, {.order_by = "created_at DESC"});
  if (last && *last && (*last)->Total < p.Threshold) {
    details.IssueSkipped = "上次评分已低于阈值，问题已存在，不重复产生";
    return;
  }
  IssueRequest req{.ProfileID = p.ID, .ProfileName = p.Name, .ScopeType = p.ScopeType, .ScopeID = p.ScopeID,
                   .Table = details.TableName, .RowCount = details.RowCount, .Score = score};
  // A failure is logged and noted as the reason for skipping. IssueCreated is set only after the
  // call has succeeded.
  if (auto st = issues_->CreateProfileIssue(c, req); !st) {
    logger_.Warn(c, "质量画像 issue 产生失败（不阻断）", {{"profile_id", p.ID}, {"error", ErrorText(st.error())}});
    details.IssueSkipped = "IssueCreator 调用失败: " + ErrorText(st.error());
    return;
  }
  details.IssueCreated = true;
}

}  // namespace vantri::caldrin::quality
