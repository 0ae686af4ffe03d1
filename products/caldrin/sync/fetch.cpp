/*
 * Builds the statements for an incremental read, matches source columns to target columns and
 * works out the next watermark from the rows read. A stored watermark is text: watermarkBindValue
 * turns it into a bind argument for a statement that selects rows beyond it, and
 * maxWatermarkOfColumn reduces the fetched column to text again. Both use the same tests for
 * integer, float and zero-padded text, so a value is classed alike on the way in and out. Column
 * names are compared in the form normalizeColumnName gives them. The functions keep no state
 * between calls.
 */
#include "products/caldrin/sync/fetch.h"

#include <charconv>
#include <cmath>

#include "platform/ierr/ierr.h"
#include "platform/text/number.h"
#include "platform/text/text.h"

namespace vantri::caldrin::sync {

namespace {

// Takes an optional sign and digits only: "+5" gives 5, while "-", "1.0" and "1e3" give none.
std::optional<int64_t> exactInteger(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return text::ParseInt(s[0] == '+' ? s.substr(1) : s);
}

std::optional<double> readFloat(std::string_view s) {
  const auto v = text::ParseFloat(s);
  // Text such as "nan" or "inf" must not count as a number: NaN compares false with everything and
  // would upset the maximum.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Digits after a leading zero ("0099"): a code kept as text, since no
// database prints a number so.
bool zeroPadded(std::string_view s) {
  // "0099" and "-007" are padded; "0" and "0.5" are not, as no digit follows their leading zero.
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  return i + 1 < s.size() && s[i] == '0' && s[i + 1] >= '0' && s[i + 1] <= '9';
}

}  // namespace

// The query is pasted in as a subquery, so it must not end in a semicolon or an open line comment.
// The strict ">" leaves out rows equal to the watermark.
std::string incrementalStatement(std::string_view query, std::string_view watermark_col, db::Dialect d) {
  return "SELECT * FROM (" + std::string(query) + ") AS vt_src WHERE " + db::QuoteIdent(d, watermark_col) + " > ?";
}

// Takes the watermark four times, once for each "?". Values are compared as times first:
// "2024-01-01T09:00:00" sorts after "2024-01-01 10:00:00" as text but is earlier. Text order
// decides only when the times are equal or either side is no time SQLite can read.
std::string sqliteTimeStatement(std::string_view query, std::string_view watermark_col) {
  const std::string c = db::QuoteIdent(db::Dialect::SQLite, watermark_col);
  return "SELECT * FROM (" + std::string(query) + ") AS vt_src WHERE (julianday(" + c + ") > julianday(?) OR ((julianday(" +
         c + ") IS NULL OR julianday(?) IS NULL OR julianday(" + c + ") = julianday(?)) AND " + c + " > ?))";
}

db::Arg watermarkBindValue(std::string_view watermark) {
  std::string_view t = text::TrimSpace(watermark);
  // The order matters. Padded codes stay text, and integers are tried before floats because a
  // double would turn 9007199254740993 into 9007199254740992.
  if (zeroPadded(t)) return db::Arg(std::string(t));
  if (auto i = exactInteger(t)) return db::Arg(*i);
  if (auto f = readFloat(t)) return db::Arg(*f);
  return db::Arg(std::string(t));
}

db::Arg watermarkBindValue(std::string_view watermark, db::Dialect d) {
  // Postgres has no comparison between a text column and an integer, so it gets even "42" as text.
  if (d == db::Dialect::Postgres) return db::Arg(std::string(text::TrimSpace(watermark)));
  return watermarkBindValue(watermark);
}

Json normalizeQueryValue(const Json& v) { return v; }

Json coerceValue(const Json& v) {
  // A nested value is stored as its JSON text; scalars and null pass through.
  if (v.is_object() || v.is_array()) return json::Write(v);
  return normalizeQueryValue(v);
}

// Returns the position in the source columns with the normalized wanted name, not the source's
// name. With the map {upd_ts: updated_at} and columns [id, upd_ts], "updated_at" gives 1 and
// "updated_at".
Result<std::pair<int, std::string>> resolveSourceColumn(const std::vector<std::string>& source_cols,
                                                        std::string_view wanted,
                                                        const std::optional<FieldMap>& field_map) {
  std::string want = normalizeColumnName(wanted);
  if (want.empty()) return Fail(ierr::New(ierr::ErrValidation, "watermark 列名为空"));
  std::vector<std::string> norm;
  for (const auto& c : source_cols) norm.push_back(normalizeColumnName(c));
  if (field_map) {
    for (const auto& [src, dst] : *field_map) {
      if (normalizeColumnName(dst) != want) continue;
      std::string s = normalizeColumnName(src);
      for (size_t i = 0; i < norm.size(); ++i)
        if (norm[i] == s) return std::pair{static_cast<int>(i), want};
    }
  }
  // A column the map does not name is found under its own name.
  for (size_t i = 0; i < norm.size(); ++i)
    if (norm[i] == want) return std::pair{static_cast<int>(i), want};
  return Fail(ierr::New(ierr::ErrValidation, "源查询结果缺少 watermark 列 " + text::Quote(wanted) +
                                                 "（结果列: " + text::FormatList(source_cols) + "）"));
}

// Gives one source position per target column, in target order, with -1 where no source column
// fits. It fails only when no target column finds a source.
Result<std::vector<int>> buildColumnMapping(const std::vector<ColumnDef>& target_cols,
                                            const std::vector<std::string>& source_cols,
                                            const std::optional<FieldMap>& field_map) {
  // Keys in ascending order, so a later key wins a shared target.
  std::map<std::string, std::string> inverted;
  if (field_map)
    for (const auto& [src, dst] : *field_map) inverted[normalizeColumnName(dst)] = normalizeColumnName(src);
  std::vector<std::string> norm;
  for (const auto& c : source_cols) norm.push_back(normalizeColumnName(c));
  auto find = [&](const std::string& name) {
    for (size_t i = 0; i < norm.size(); ++i)
      if (norm[i] == name) return static_cast<int>(i);
    return -1;
  };
  std::vector<int> mapping;
  bool any = false;
  for (const auto& col : target_cols) {
    // The map's keys are normalized but col.Name is used as it stands, so target names must
    // already be in normalized form. A mapped column whose source is absent gets -1 and is not
    // tried under its own name.
    auto it = inverted.find(col.Name);
    int idx = it != inverted.end() ? find(it->second) : find(col.Name);
    any = any || idx >= 0;
    mapping.push_back(idx);
  }
  if (!any) {
    std::vector<std::string> names;
    for (const auto& c : target_cols) names.push_back(c.Name);
    return Fail(ierr::New(ierr::ErrValidation, "源结果列 " + text::FormatList(source_cols) + " 与目标 schema 列 " +
                                                   text::FormatList(names) +
                                                   " 无可映射列（可用 field_map 显式指定 {源列: 目标列}）"));
  }
  return mapping;
}

std::string maxWatermarkOfColumn(const std::vector<std::vector<Json>>& rows, std::optional<int> index) {
  if (!index || *index < 0) return {};
  const size_t at = static_cast<size_t>(*index);
  // Three maxima run side by side because one late value can change the kind: 9 and 10 give "10",
  // but with "abc" added the result is the greatest text, "abc".
  bool any = false, all_int = true, all_num = true;
  std::string max_text;
  int64_t max_int = 0;
  double max_num = 0;
  for (const auto& row : rows) {
    // Short rows, nulls and blank values are skipped and do not affect the kind.
    if (at >= row.size() || row[at].is_null()) continue;
    std::string t(text::TrimSpace(dataset::PrintValue(normalizeQueryValue(row[at]))));
    if (t.empty()) continue;
    if (!any || t > max_text) max_text = t;
    if (zeroPadded(t)) all_int = all_num = false;
    if (all_int) {
      auto i = exactInteger(t);
      if (!i) all_int = false;
      else if (!any || *i > max_int) max_int = *i;
    }
    if (all_num) {
      auto f = readFloat(t);
      if (!f) all_num = false;
      else if (!any || *f > max_num) max_num = *f;
    }
    // Set last, since the tests above use it to take the first value as the starting maximum. Set
    // earlier, -5 and -3 would lose to the initial 0.
    any = true;
  }
  if (!any) return {};
  if (all_int) return std::to_string(max_int);
  if (all_num) return dataset::PrintValue(Json(max_num));
  return max_text;
}

}  // namespace vantri::caldrin::sync
