/*
 * Reads filters from JSON, writes them back and turns them into SQL conditions with placeholders.
 * translateNestedFilter walks the and/or/not tree, resolves the field of each leaf and hands it to
 * translateFilter. Values travel only as arguments, in the order of their question marks, while
 * column names come from the resolver.
 */
#include "products/caldrin/semantic/filter.h"

#include <cstdint>

#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::semantic {
namespace {

using ontology::Validation;

}  // namespace

// A string comes out without the quotes that dump would add, and null becomes empty text. The LIKE
// conditions build their patterns from this.
std::string PlainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) return text::FormatFloat(v.get<double>());
  return v.dump();
}

// The operator decides what Value holds: a list of filters for and/or, one filter for not, plain
// JSON for the rest. Unknown operators pass here and are refused by translateFilter.
Result<Filter> FilterFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Validation("filter must be a JSON object"));
  Filter f;
  for (auto [key, dst] : {std::pair{"field", &f.Field}, std::pair{"op", &f.Op}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Validation(std::string("filter ") + key + " must be a text"));
    *dst = it->get<std::string>();
  }
  auto v = j.find("value");
  bool has_value = v != j.end();
  if (f.Op == "and" || f.Op == "or") {
    std::vector<Filter> children;
    // A missing or null value gives an empty child list, which reads without error but is refused
    // on translation.
    if (has_value && !v->is_null()) {
      VT_TRY(children, FiltersFromJson(*v));
    }
    f.Value = std::move(children);
  } else if (f.Op == "not") {
    if (!has_value) return Fail(Validation("filter op=\"not\" requires a child filter value"));
    VT_TRY(Filter child, FilterFromJson(*v));
    // Held through a pointer because a Filter cannot contain another Filter by value.
    f.Value = std::make_shared<const Filter>(std::move(child));
  } else if (has_value) {
    f.Value = *v;
  }
  return f;
}

Result<std::vector<Filter>> FiltersFromJson(const Json& j) {
  if (!j.is_array()) return Fail(Validation("filters must be a JSON array"));
  std::vector<Filter> out;
  for (const auto& e : j) {
    VT_TRY(Filter f, FilterFromJson(e));
    out.push_back(std::move(f));
  }
  return out;
}

Json ToJson(const Filter& f) {
  Json j = {{"field", f.Field}, {"op", f.Op}};
  if (const auto* v = std::get_if<Json>(&f.Value)) {
    j["value"] = *v;
  } else if (const auto* list = std::get_if<std::vector<Filter>>(&f.Value)) {
    Json arr = Json::array();
    for (const auto& c : *list) arr.push_back(ToJson(c));
    j["value"] = std::move(arr);
  } else if (const auto* child = std::get_if<std::shared_ptr<const Filter>>(&f.Value)) {
    if (*child) j["value"] = ToJson(**child);
  }
  return j;
}

Json coerceFilterValue(const Json& v) {
  // JSON numbers are read as signed, then unsigned 64-bit integers, then
  // floats: the widths the coercion asks for.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return Json(static_cast<int64_t>(v.get<uint64_t>()));
  // List elements are converted one by one, so the values of an "in" follow the same rule as a
  // single value. Integers above INT64_MAX stay unsigned.
  if (!v.is_array()) return v;
  Json out = Json::array();
  for (const auto& e : v) out.push_back(coerceFilterValue(e));
  return out;
}

// No value means "not a list", which lets the caller tell that apart from an empty list.
std::optional<std::vector<Json>> toAnySlice(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  return std::vector<Json>(v.begin(), v.end());
}

// Handles leaves only; and, or and not would end in the "unsupported" error. A leaf without a
// value binds null.
Result<SQLCondition> translateFilter(const ResolvedField& f, const Filter& filter) {
  Json value;  // null when absent
  if (const auto* v = std::get_if<Json>(&filter.Value)) value = coerceFilterValue(*v);
  std::string col = f.Alias + "." + f.Column;
  const std::string& op = filter.Op;
  static const std::pair<std::string_view, std::string_view> kCompare[] = {
      {"eq", " = ?"}, {"ne", " <> ?"}, {"not_eq", " <> ?"}, {"lt", " < ?"},
      {"lte", " <= ?"}, {"gt", " > ?"}, {"gte", " >= ?"}};
  for (const auto& [name, sql] : kCompare)
    if (op == name) return SQLCondition{col + std::string(sql), {value}};
  if (op == "in") {
    auto list = toAnySlice(value);
    if (!list) return Fail(Validation("filter " + text::Quote(filter.Field) + " op=in requires a slice value"));
    // An empty list would give "IN ()", which standard SQL does not accept.
    if (list->empty())
      return Fail(Validation("filter " + text::Quote(filter.Field) + " op=in requires non-empty slice value"));
    std::string marks;
    // One mark for each value: three values give "?, ?, ?".
    for (size_t i = 0; i < list->size(); ++i) marks += i ? ", ?" : "?";
    return SQLCondition{col + " IN (" + marks + ")", std::move(*list)};
  }
  // The wildcards belong to the argument, not to the SQL text: "ab" binds as "%ab%" here and as
  // "ab%" for starts_with.
  if (op == "like" || op == "contains") return SQLCondition{col + " LIKE ?", {"%" + PlainText(value) + "%"}};
  if (op == "starts_with") return SQLCondition{col + " LIKE ?", {PlainText(value) + "%"}};
  if (op == "is_null") return SQLCondition{col + " IS NULL", {}};
  return Fail(Validation("unsupported filter op " + text::Quote(op)));
}

// Each child is translated one level deeper, leaves included. Checking the depth first bounds the
// recursion, however deep the input is nested.
Result<SQLCondition> translateNestedFilter(const FieldResolver& resolve, const Filter& filter, int depth) {
  if (depth > kMaxFilterDepth)
    return Fail(Validation("过滤条件布尔组合嵌套超过最大深度 " + std::to_string(kMaxFilterDepth) +
                           " 层（and/or/not 最多嵌套 " + std::to_string(kMaxFilterDepth) + " 层）"));
  if (filter.Op == "and" || filter.Op == "or") {
    const auto* children = std::get_if<std::vector<Filter>>(&filter.Value);
    if (!children) return Fail(Validation("filter op=" + text::Quote(filter.Op) + " requires a []Filter value"));
    if (children->empty())
      return Fail(Validation("filter op=" + text::Quote(filter.Op) + " requires non-empty child filters"));
    SQLCondition out;
    std::string sep = filter.Op == "and" ? " AND " : " OR ";
    for (size_t i = 0; i < children->size(); ++i) {
      VT_TRY(SQLCondition c, translateNestedFilter(resolve, (*children)[i], depth + 1));
      out.sql += (i ? sep : "") + c.sql;
      // Arguments are appended in the same order as the children's SQL, so each question mark
      // meets its own value.
      for (auto& a : c.args) out.args.push_back(std::move(a));
    }
    // The parentheses keep a group together inside another one: (a OR b) AND c would otherwise be
    // read as a OR (b AND c).
    out.sql = "(" + out.sql + ")";
    return out;
  }
  if (filter.Op == "not") {
    const auto* child = std::get_if<std::shared_ptr<const Filter>>(&filter.Value);
    if (!child || !*child)
      return Fail(Validation("filter op=" + text::Quote(filter.Op) + " requires a single Filter value"));
    VT_TRY(SQLCondition c, translateNestedFilter(resolve, **child, depth + 1));
    c.sql = "NOT (" + c.sql + ")";
    return c;
  }
  // A name the resolver does not accept fails here, before any SQL is built from it.
  VT_TRY(ResolvedField f, resolve(filter.Field));
  return translateFilter(f, filter);
}

}  // namespace vantri::caldrin::semantic
