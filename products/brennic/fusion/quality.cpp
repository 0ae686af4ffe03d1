/*
 * Scores a batch column by column: AssessQuality skips the empty cells, counts the distinct text
 * forms and the value kinds of the rest, and averages these ratios over the columns. Stringify
 * supplies the form, which also serves to read dates, and ValueClass supplies the kind. Timeliness
 * is not averaged: it comes from the stalest time column, and IsTimeColumn picks those by name
 * alone. Figures stay unrounded until the sums and the score are done.
 */
#include "products/brennic/fusion/quality.h"

#include "products/brennic/fusion/service.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "platform/text/number.h"

namespace vantri::brennic::fusion {

namespace {

// Halves go away from zero; 2/3 gives 0.6667.
double round4(double v) { return std::round(v * 10000) / 10000; }

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return text::FormatFloatPlain(d);
}

// A text that reads as a 64-bit float: decimal or hexadecimal (with its
// "p" exponent), or NaN / Inf / Infinity with an optional sign.
bool readsAsFloat(const std::string& s) { return text::ParseFloat(s).has_value(); }

}  // namespace

// Case matters, so "NULL" and "n/a" count as values, and so do 0, false and an empty object.
bool IsEmptyValue(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const std::string_view t = text::TrimUnicodeSpace(v.get_ref<const std::string&>());
  return t.empty() || t == "N/A" || t == "-" || t == "null";
}

// Texts come back untrimmed, so "x" and "x " are two forms, while 3, 3.0 and "3" share the form
// "3".
std::string Stringify(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return formatDouble(v.get<double>());
  // Integers keep their digits, since a double would merge long ids that differ past its 53 bits.
  // Other exact numbers take the form of their double, to match plain floats.
  if (json::IsExactNumber(v)) {
    const std::string_view t = json::ExactNumberText(v);
    if (IsIntegerText(t)) return std::string(t);
    if (auto d = json::NumberAsDouble(v)) return formatDouble(*d);
    return std::string(t);
  }
  try {
    return json::Write(v);
  } catch (const std::exception&) {
    return "";
  }
}

std::string ValueClass(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_number() || json::IsExactNumber(v)) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) {
    const std::string t(text::TrimUnicodeSpace(v.get_ref<const std::string&>()));
    if (t.empty()) return "empty";
    // Tested before dates, so "20240305" is a number here although ParseAnyDate can read it.
    if (readsAsFloat(t)) return "number";
    if (ParseAnyDate(t)) return "date";
    return "text";
  }
  return "object";
}

bool IsTimeColumn(std::string_view name) {
  const std::string n = text::ToLower(name);
  return n.find("time") != std::string::npos || n.find("date") != std::string::npos || n.ends_with("_at") ||
         n.ends_with("_ts");
}

QualityReport AssessQuality(const std::vector<Record>& records, std::vector<std::string> columns, Time now) {
  QualityReport out;
  if (records.empty()) return out;
  // Keys that first appear in a later record are not assessed unless the caller names them.
  if (columns.empty() && records[0].is_object())
    for (const auto& [k, _] : records[0].items()) columns.push_back(k);
  if (columns.empty()) return out;

  const double total = static_cast<double>(records.size());
  double timeliness = 1;
  double sum_c = 0, sum_u = 0, sum_k = 0;
  static const Json kNull = nullptr;
  for (const auto& col : columns) {
    std::unordered_map<std::string, int64_t> forms;
    std::map<std::string, int64_t> classes;
    int64_t n = 0;
    const bool time_col = IsTimeColumn(col);
    std::optional<Time> latest;
    for (const auto& r : records) {
      // A missing key, or a record that is not an object, reads as null and lowers completeness.
      const Json* v = &kNull;
      if (r.is_object())
        if (auto it = r.find(col); it != r.end()) v = &*it;
      if (IsEmptyValue(*v)) continue;
      std::string form = Stringify(*v);
      ++classes[ValueClass(*v)];
      ++n;
      if (time_col) {
        if (auto t = ParseAnyDate(form); t && (!latest || *t > *latest)) latest = t;
      }
      // The form is moved away here, so the date has to be read from it first.
      ++forms[std::move(form)];
    }
    // A column without values keeps 1 for uniqueness and consistency; its completeness of 0 alone
    // brings a one-column score down to 0.75.
    ColumnQuality q{.Column = col, .Completeness = static_cast<double>(n) / total, .Uniqueness = 1, .Consistency = 1};
    if (n > 0) {
      q.Uniqueness = static_cast<double>(forms.size()) / static_cast<double>(n);
      int64_t most = 0;
      for (const auto& [_, count] : classes) most = std::max(most, count);
      // 12, "12.5" and "abc" are two numbers and one text, so 2/3.
      q.Consistency = static_cast<double>(most) / static_cast<double>(n);
    }
    // A time column without a readable date, such as "candidate" holding names, leaves timeliness
    // alone. An age of 4380 of the 8760 hours gives 0.5, a future date gives 1, and 8760 hours or
    // more give 0.
    if (time_col && latest) {
      const double age_hours = std::chrono::duration<double, std::ratio<3600>>(now - *latest).count();
      const double fresh = 1 - std::min(std::max(age_hours / 8760, 0.0), 1.0);
      timeliness = std::min(timeliness, fresh);
    }
    sum_c += q.Completeness;
    sum_u += q.Uniqueness;
    sum_k += q.Consistency;
    out.Detail.push_back(q);
  }
  const double k = static_cast<double>(columns.size());
  const double c = sum_c / k, u = sum_u / k, s = sum_k / k;
  // For "x", "x" and "" this is 0.25 * (2/3 + 1/2 + 1 + 1), or 0.7917.
  out.Score = round4(0.25 * (c + u + s + timeliness));
  out.Completeness = round4(c);
  out.Uniqueness = round4(u);
  out.Consistency = round4(s);
  out.Timeliness = round4(timeliness);
  for (auto& d : out.Detail) {
    d.Completeness = round4(d.Completeness);
    d.Uniqueness = round4(d.Uniqueness);
    d.Consistency = round4(d.Consistency);
  }
  return out;
}

Json ToJson(const QualityReport& r) {
  Json detail = nullptr;
  if (!r.Detail.empty()) {
    detail = Json::array();
    for (const auto& d : r.Detail)
      detail.push_back({{"column", d.Column},
                        {"completeness", d.Completeness},
                        {"uniqueness", d.Uniqueness},
                        {"consistency", d.Consistency}});
  }
  return Json{{"completeness", r.Completeness}, {"uniqueness", r.Uniqueness}, {"consistency", r.Consistency},
              {"timeliness", r.Timeliness},     {"score", r.Score},           {"detail", std::move(detail)}};
}

}  // namespace vantri::brennic::fusion
