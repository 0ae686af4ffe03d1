/*
 * Holds the closed list of value types and what rests on it: a parser for free type names, a
 * catalogue for display, and an upgrade pass over stored properties. In that pass
 * NormalizePropertyValueTypes loads types and properties, suggestUpgrade picks a narrower type
 * from each constraints text, and the collected diff is written back unless it is a dry run. The
 * constraint readers treat unreadable input as absent, so such a property is left as it is.
 */
#include "products/caldrin/ontology/value_types.h"

#include <cmath>
#include <map>
#include <set>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/validate.h"

namespace vantri::caldrin::ontology {

// Built on the first call and shared afterwards. ValueTypeCatalog must list its rows in this same
// order, and the error texts that quote the allowed types follow it too.
const std::vector<std::string>& ValueTypeOrder() {
  static const std::vector<std::string> v = {"text", "number",   "integer", "decimal",     "currency",
                                             "percentage", "date", "datetime", "bool",     "enum",
                                             "json", "array<text>", "array<number>"};
  return v;
}

const std::string& ValueTypeList() {
  static const std::string s = text::Join(ValueTypeOrder(), "/");
  return s;
}

// The comparison is exact, so "Text" fails; free input has to go through ParseValueType, which
// lower-cases first.
bool IsValidDataType(std::string_view t) {
  for (const auto& v : ValueTypeOrder())
    if (v == t) return true;
  return false;
}

namespace {
// Keys must be lower case, because the parser looks them up after lower-casing its input. A bare
// "array" or "list" says nothing about its elements and so becomes json.
const std::map<std::string, std::string, std::less<>>& LegacyTypeAliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"varchar", "text"},       {"string", "text"},      {"str", "text"},         {"char", "text"},
      {"float", "number"},       {"double", "number"},    {"real", "number"},      {"numeric", "number"},
      {"float64", "number"},     {"int", "integer"},      {"bigint", "integer"},   {"smallint", "integer"},
      {"long", "integer"},       {"int64", "integer"},    {"timestamp", "datetime"}, {"timestampz", "datetime"},
      {"datetime2", "datetime"}, {"boolean", "bool"},     {"jsonb", "json"},       {"object", "json"},
      {"array", "json"},         {"list", "json"},
  };
  return m;
}
}  // namespace

// Tries the canonical names, then the array form, then the aliases. For example, " Array< String
// >" becomes "array< string >", its element trims to "string", and the result is "array<text>".
Result<ValueType> ParseValueType(std::string_view s) {
  std::string trimmed(text::TrimSpace(s));
  if (trimmed.empty()) return Fail(NewError("value type 为空"));
  std::string key = text::ToLower(trimmed);
  if (IsValidDataType(key)) return key;
  // Seven is the length of "array<" plus ">", so the element is the size() - 7 characters from
  // index 6. "array<>" leaves an empty element and fails as unsupported, while "array<text" does
  // not match here and ends as an unknown type.
  if (key.starts_with("array<") && key.ends_with(">") && key.size() >= 7) {
    std::string elem(text::TrimSpace(std::string_view(key).substr(6, key.size() - 7)));
    // Element names have their own short lists and do not use the alias table: "int" alone means
    // integer, but "array<int>" is refused.
    static const std::set<std::string, std::less<>> texts = {"text", "string", "str", "varchar"};
    static const std::set<std::string, std::less<>> nums = {"number", "float",   "double", "real",
                                                            "numeric", "decimal", "integer"};
    if (texts.contains(elem)) return std::string("array<text>");
    if (nums.contains(elem)) return std::string("array<number>");
    return Fail(NewError("array 元素类型 " + text::Quote(elem) + " 不支持，仅允许 text/number"));
  }
  if (auto it = LegacyTypeAliases().find(key); it != LegacyTypeAliases().end()) return it->second;
  // Quotes the input in its own letter case, unlike the element error above, which shows the
  // lower-cased text.
  return Fail(NewError("未知 value type " + text::Quote(trimmed) + "，允许 " + ValueTypeList()));
}

Json ToJson(const ValueTypeInfo& v) {
  Json out = Json::object();
  out["type"] = v.type;
  out["label"] = v.label;
  out["description"] = v.description;
  out["sql_type"] = v.sql_type;
  out["sql_type_pg"] = v.sql_type_pg;
  out["validate_rules"] = v.validate_rules;
  if (!v.element_type.empty()) out["element_type"] = v.element_type;
  return out;
}

// Each row fills the fields of ValueTypeInfo by position, so reordering that struct would shift
// texts without a compile error. Only the two array rows have an element type.
std::vector<ValueTypeInfo> ValueTypeCatalog() {
  return {
      {"text", "文本", "任意字符串", "TEXT", "TEXT", {"任意字符串"}, ""},
      {"number", "数值", "通用数值（存量兼容）", "REAL", "DOUBLE PRECISION", {"数值或数值字符串"}, ""},
      {"integer", "整数", "整数（无小数部分）", "INTEGER", "INTEGER", {"整数，小数部分为 0"}, ""},
      {"decimal", "小数", "十进制小数，可用 constraints.precision 指定精度", "NUMERIC", "NUMERIC",
       {"数值", "constraints.precision 指定小数位"}, ""},
      {"currency", "金额", "货币金额", "NUMERIC", "NUMERIC", {"数值", "constraints.unit 必填（币种，如 CNY/USD）"}, ""},
      {"percentage", "百分比", "百分比数值", "NUMERIC", "NUMERIC", {"数值", "constraints.unit 必填（% 或 percent）"}, ""},
      {"date", "日期", "日期（YYYY-MM-DD，TEXT 存 ISO8601）", "TEXT", "TEXT", {"YYYY-MM-DD 或 time.Time"}, ""},
      {"datetime", "时间戳", "时间戳（TEXT 存 ISO8601）", "TEXT", "TEXT", {"ISO8601 或 time.Time"}, ""},
      {"bool", "布尔", "布尔值", "BOOLEAN", "BOOLEAN", {"true/false"}, ""},
      {"enum", "枚举", "枚举值", "TEXT", "TEXT", {"字符串", "constraints.enum 必填（枚举值列表）"}, ""},
      {"json", "JSON", "任意 JSON 值", "TEXT", "JSONB", {"任意 JSON 值"}, ""},
      {"array<text>", "字符串数组", "字符串数组", "TEXT", "TEXT", {"字符串数组（JSON 序列化存储）"}, "text"},
      {"array<number>", "数值数组", "数值数组", "TEXT", "TEXT", {"数值数组（JSON 序列化存储）"}, "number"},
  };
}

namespace {
// Blank text, malformed JSON and JSON that is not an object all give nullopt, so callers cannot
// tell them apart from missing constraints.
std::optional<Json> ConstraintsObject(std::string_view c) {
  if (text::TrimSpace(c).empty()) return std::nullopt;
  auto j = json::Parse(c);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}
}  // namespace

std::optional<std::string> unitFromConstraints(std::string_view constraints) {
  auto j = ConstraintsObject(constraints);
  if (!j) return std::nullopt;
  auto it = j->find("unit");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  std::string u(text::TrimSpace(it->get_ref<const std::string&>()));
  if (u.empty()) return std::nullopt;
  return u;
}

std::optional<int64_t> precisionFromConstraints(std::string_view constraints) {
  auto j = ConstraintsObject(constraints);
  if (!j) return std::nullopt;
  auto it = j->find("precision");
  if (it == j->end() || !it->is_number()) return std::nullopt;
  // Cuts a fraction towards zero before the conversion: 2.9 gives 2 and -0.5 gives 0. Numbers
  // stored as integers skip this step.
  if (it->is_number_float() && std::isfinite(it->get<double>()))
    return IntegralOf<int64_t>(Json(std::trunc(it->get<double>())));
  return IntegralOf<int64_t>(*it);
}

// Works on the exact stored type name and suggests something for "text" and "number" alone. It
// does not look at IsCalculated; the caller filters that.
Upgrade suggestUpgrade(const OntologyProperty& p) {
  auto unit = unitFromConstraints(p.Constraints);
  auto precision = precisionFromConstraints(p.Constraints);
  if (p.DataType == "text") {
    if (enumValuesFromConstraints(p.Constraints).second) return {"enum", "constraints.enum 已有枚举值"};
    return {};
  }
  if (p.DataType != "number") return {};
  // The unit is checked before the precision, so {"unit":"%","precision":0} gives percentage and
  // not integer. A unit that is not a percentage word is taken as a currency.
  if (unit) {
    std::string u = text::ToLower(*unit);
    if (u == "%" || u == "percent" || u == "percentage" || u == "百分比" || u == "pct")
      return {"percentage", "unit 为百分比单位"};
    return {"currency", "unit 指定币种"};
  }
  // A negative precision matches neither branch and leaves the property as number.
  if (precision) {
    if (*precision == 0) return {"integer", "precision=0（整数值域）"};
    if (*precision > 0) return {"decimal", "precision>0（小数值域）"};
  }
  return {};
}

Json ToJson(const NormalizeResult& r) {
  Json out = Json::object();
  out["dry_run"] = r.dry_run;
  // Set to an array first, so that an empty diff is written as [] and not left out.
  out["diff"] = Json::array();
  for (const auto& d : r.diff)
    out["diff"].push_back(Json::object({{"property_id", d.property_id},
                                        {"object_type_name", d.object_type_name},
                                        {"property_name", d.property_name},
                                        {"old_type", d.old_type},
                                        {"new_type", d.new_type},
                                        {"reason", d.reason}}));
  out["applied"] = r.applied;
  return out;
}

// Works in two phases, first the whole diff and then the updates, so a failed update still returns
// the full diff. A second run finds nothing more to do for an upgraded property, since no
// suggested type is itself "text" or "number".
std::pair<NormalizeResult, Error> NormalizePropertyValueTypes(const ctx::Context& ctx, const db::Database* db,
                                                              bool dry_run) {
  NormalizeResult res;
  res.dry_run = dry_run;
  // Covers both a null pointer and a database object that tests false.
  if (db == nullptr || !*db) return {res, NewError("db 为 nil")};
  auto types = db::Find<OntologyObjectType>(ctx, *db, "", {}, {.order_by = "id"});
  if (!types) return {res, types.error()};
  auto props = db::Find<OntologyProperty>(ctx, *db, "", {}, {.order_by = "object_type_id, ordinal"});
  if (!props) return {res, props.error()};
  std::map<uint64_t, std::string> names;
  for (const auto& t : *types) names[t.ID] = t.Name;
  for (const auto& p : *props) {
    // Calculated properties keep their type, even where their constraints would suggest another.
    if (p.IsCalculated) continue;
    auto up = suggestUpgrade(p);
    if (up.new_type.empty()) continue;
    auto it = names.find(p.ObjectTypeID);
    // A property whose object type is not found is still upgraded; its diff entry just carries an
    // empty type name.
    res.diff.push_back({p.ID, it == names.end() ? "" : it->second, p.Name, p.DataType, up.new_type, up.reason});
  }
  if (dry_run) return {res, nullptr};
  for (const auto& d : res.diff) {
    auto r = db->Exec(ctx, "UPDATE ontology_properties SET data_type = ?, updated_at = ? WHERE id = ?",
                      {d.new_type, text::Now(), d.property_id});
    // Stops at the first failure; applied then tells how many updates had succeeded before it.
    if (!r) return {res, r.error()};
    ++res.applied;
  }
  return {res, nullptr};
}

}  // namespace vantri::caldrin::ontology
