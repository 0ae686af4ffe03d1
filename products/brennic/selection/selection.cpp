/*
 * Checks filter conditions and applies them to JSON records. FilterMapList validates the whole
 * list once, then runs MatchExpr for each record until a condition fails. MatchExpr looks up the
 * field, settles the null tests and hands the other operators to the helpers for equality, order,
 * containment and bounding boxes. Values that do not fit an operator give no match rather than an
 * error. The JSON readers check shape alone, so a parsed expression still has to pass
 * ValidateSelectionExprs.
 */
#include "products/brennic/selection/selection.h"

#include <array>
#include <optional>
#include <utility>
#include <string_view>

#include "platform/text/template.h"
#include "platform/text/text.h"

namespace vantri::brennic::selection {

namespace {

// A new operator needs a branch in MatchExpr as well, which answers false for names it does not
// handle, and an entry in multiValue if it reads Values. Names are compared exactly, so "EQ" is
// unknown.
constexpr std::array<std::string_view, 14> kOps{"eq", "ne",     "neq",    "gt",       "gte",     "lt",
                                                "lte", "in",    "not_in", "between",  "within",  "contains",
                                                "is_null", "is_not_null"};

bool known(std::string_view op) {
  for (auto o : kOps)
    if (o == op) return true;
  return false;
}
bool multiValue(std::string_view op) { return op == "in" || op == "not_in" || op == "between"; }

std::optional<double> number(const Json& v) { return json::NumberAsDouble(v); }

// All four sides must be present and numeric; other members are ignored.
bool isBBox(const Json& v) {
  if (!v.is_object()) return false;
  for (const char* k : {"north", "south", "east", "west"}) {
    auto it = v.find(k);
    if (it == v.end() || !number(*it)) return false;
  }
  return true;
}

// JSON has no time type: a point in time travels as its RFC 3339 text.
std::optional<Time> pointInTime(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  // The shortest RFC 3339 time, such as "2024-01-02T03:04:05Z", has 20 characters, so shorter
  // texts skip the parser.
  if (s.size() < 20 || s.size() > 64) return std::nullopt;
  auto t = text::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// Both points in time: their instants.
std::optional<std::pair<Time, Time>> instants(const Json& a, const Json& b) {
  auto x = pointInTime(a);
  if (!x) return std::nullopt;
  auto y = pointInTime(b);
  if (!y) return std::nullopt;
  return std::pair{*x, *y};
}

// Asymmetric: the first rule that applies to (a, b) decides.
bool valuesEqual(const Json& a, const Json& b) {
  // A number on the left settles the result here: 5 against "5" is false. The other way round, "5"
  // against 5 passes all the rules down to the text comparison at the end and is true.
  if (auto x = number(a)) {
    auto y = number(b);
    return y && *x == *y;
  }
  // Two points in time are equal when they denote one instant, whatever
  // their offsets and fraction digits.
  if (auto t = instants(a, b)) return t->first == t->second;
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean()) return b.is_boolean() && a.get<bool>() == b.get<bool>();
  if (a.is_null()) return b.is_null();
  // Has to come before the text comparison, so that a null is not matched through its text form.
  if (b.is_null()) return false;
  // Reached by arrays and objects on the left, and by a text on the left with a value of another
  // type on the right.
  return tmpl::DefaultText(a) == tmpl::DefaultText(b);
}

// The sign of a against b, when the two are comparable.
std::optional<int> compareMatch(const Json& a, const Json& b) {
  // No value means that the two have no order, and the callers turn that into no match. A number
  // is ordered against numbers alone.
  if (auto x = number(a)) {
    auto y = number(b);
    if (!y) return std::nullopt;
    return *x < *y ? -1 : *x > *y ? 1 : 0;
  }
  if (auto t = instants(a, b)) return t->first < t->second ? -1 : t->first > t->second ? 1 : 0;
  // Byte order, so the text "10" comes before "9".
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return std::nullopt;
}

// A text is searched for a substring, an array for an equal element, and any other value must
// itself equal the needle. The element is the left operand of the comparison, so ["5"] contains 5
// but [5] does not contain "5".
bool containsMatch(const Json& v, const Json& needle) {
  if (v.is_string())
    return needle.is_string() &&
           v.get_ref<const std::string&>().find(needle.get_ref<const std::string&>()) != std::string::npos;
  if (v.is_array()) {
    for (const auto& e : v)
      if (valuesEqual(e, needle)) return true;
    return false;
  }
  return valuesEqual(v, needle);
}

// The first key present decides, even when its value is not a number; later keys are then not
// tried.
std::optional<double> firstNumber(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return number(*it);
  }
  return std::nullopt;
}

bool withinMatch(const Json& v, const Json& box) {
  // Checked again because MatchExpr can be called without validation, and the sides below are
  // dereferenced without a test of their own.
  if (!isBBox(box) || !v.is_object()) return false;
  const double north = *number(box["north"]), south = *number(box["south"]), east = *number(box["east"]),
               west = *number(box["west"]);
  auto lat = firstNumber(v, {"lat", "latitude"});
  auto lng = firstNumber(v, {"lng", "lon", "longitude"});
  if (!lat || !lng) return false;
  // The edges belong to the box: with south 30 and north 31, a latitude of exactly 30 is inside.
  return south <= *lat && *lat <= north && west <= *lng && *lng <= east;
}

// For key "op" and want "string" the text ends in "cannot unmarshal op: want string".
Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) + ": want " +
                                      std::string(want));
}

}  // namespace

std::string ValidationError::Error() const {
  // Index counts from 0 and the message from 1, so Index 0 reads 第 1 条.
  return "SelectionExpr 校验失败[第 " + std::to_string(Index + 1) + " 条] field=" + Field + " op=" + Op + "：" + Reason;
}

// Stops at the first invalid expression; an empty list is valid.
Status ValidateSelectionExprs(const std::vector<SelectionExpr>& exprs) {
  for (size_t i = 0; i < exprs.size(); ++i) {
    const auto& e = exprs[i];
    auto fail = [&](std::string reason) {
      return Fail(std::make_shared<const ValidationError>(static_cast<int>(i), e.Field, e.Op, std::move(reason)));
    };
    if (e.Field.empty()) return fail("维度 field 不能为空");
    if (!known(e.Op)) return fail("未知算子 " + text::Quote(e.Op) + "（白名单见 design_brennic §5.3）");
    if (multiValue(e.Op)) {
      if (e.Values.empty()) return fail("算子 " + e.Op + " 需要非空 Values");
      if (e.Op == "between") {
        if (e.Values.size() != 2) return fail("算子 between 需要恰好 2 个值（起止端点）");
        // A null endpoint has no order against any value, so such a range could not match.
        if (e.Values[0].is_null() || e.Values[1].is_null()) return fail("算子 between 端点不能为 nil");
      }
      continue;
    }
    // Must precede the operand check, which would refuse these two for having no Value.
    if (e.Op == "is_null" || e.Op == "is_not_null") continue;
    // Comparing with null through "eq" is refused as well; "is_null" is the operator for that.
    if (!e.Value || e.Value->is_null()) return fail("算子 " + e.Op + " 需要非 nil Value");
    if (e.Op == "within" && !isBBox(*e.Value))
      return fail("算子 within 需要 Value 为 {north,south,east,west} 包围盒对象");
  }
  return {};
}

bool MatchExpr(const Json& record, const SelectionExpr& e) {
  const Json* v = nullptr;
  if (record.is_object()) {
    auto it = record.find(e.Field);
    if (it != record.end()) v = &*it;
  }
  // A missing field and a stored null both count as null. This has to run before the missing field
  // is turned away below.
  if (e.Op == "is_null") return !v || v->is_null();
  if (e.Op == "is_not_null") return v && !v->is_null();
  // A missing field fails all the remaining operators, "ne" and "not_in" included. A stored null
  // goes on, so null "ne" 5 matches.
  if (!v) return false;
  // Static, so that operand can refer to it when the expression carries no Value.
  static const Json null_value;
  const Json& operand = e.Value ? *e.Value : null_value;
  if (e.Op == "eq") return valuesEqual(*v, operand);
  if (e.Op == "ne" || e.Op == "neq") return !valuesEqual(*v, operand);
  if (e.Op == "gt" || e.Op == "gte" || e.Op == "lt" || e.Op == "lte") {
    auto c = compareMatch(*v, operand);
    // Values without an order fail all four operators, so "lt" being false does not imply "gte".
    if (!c) return false;
    if (e.Op == "gt") return *c > 0;
    if (e.Op == "gte") return *c >= 0;
    if (e.Op == "lt") return *c < 0;
    return *c <= 0;
  }
  if (e.Op == "in" || e.Op == "not_in") {
    bool found = false;
    // The candidate is the left operand here, while "eq" puts the record's value there. A record
    // value "5" therefore equals 5 under "eq" but is not found in the list [5].
    for (const auto& cand : e.Values) found = found || valuesEqual(cand, *v);
    return e.Op == "in" ? found : !found;
  }
  if (e.Op == "between") {
    if (e.Values.size() != 2) return false;
    // Both endpoints are included, and the value must be comparable with each of them.
    auto lo = compareMatch(*v, e.Values[0]), hi = compareMatch(*v, e.Values[1]);
    return lo && *lo >= 0 && hi && *hi <= 0;
  }
  if (e.Op == "within") return withinMatch(*v, operand);
  if (e.Op == "contains") return containsMatch(*v, operand);
  return false;
}

Result<std::vector<const Json*>> FilterMapList(const std::vector<Json>& records,
                                               const std::vector<SelectionExpr>& exprs) {
  // Comes before any record is read, so a bad expression is reported even for an empty list of
  // records.
  VT_CHECK(ValidateSelectionExprs(exprs));
  std::vector<const Json*> out;
  for (const auto& r : records) {
    // An empty list of expressions keeps every record.
    bool keep = true;
    for (const auto& e : exprs) {
      if (!MatchExpr(r, e)) {
        keep = false;
        break;
      }
    }
    // The pointers hold as long as the caller's vector lives and is not resized.
    if (keep) out.push_back(&r);
  }
  return out;
}

Json ToJson(const SelectionExpr& e) {
  Json out{{"field", e.Field}, {"op", e.Op}};
  if (e.Value) out["value"] = *e.Value;
  if (!e.Values.empty()) out["values"] = e.Values;
  return out;
}

// A missing or null field or op stays empty here and is refused later by ValidateSelectionExprs.
Result<SelectionExpr> SelectionExprFromJson(const Json& v) {
  if (!v.is_object()) return Fail(bodyError("SelectionExpr", "object"));
  SelectionExpr e;
  for (auto [key, out] : {std::pair{"field", &e.Field}, std::pair{"op", &e.Op}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(bodyError(key, "string"));
    *out = it->get<std::string>();
  }
  // A null value is read as absent, which validation treats alike.
  if (auto it = v.find("value"); it != v.end() && !it->is_null()) e.Value = *it;
  if (auto it = v.find("values"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(bodyError("values", "array"));
    e.Values.assign(it->begin(), it->end());
  }
  return e;
}

Result<std::vector<SelectionExpr>> SelectionExprsFromJson(const Json& v) {
  std::vector<SelectionExpr> out;
  // A null list means no conditions.
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(bodyError("exprs", "array"));
  for (const auto& item : v) {
    // The first element that does not parse ends the reading with its error; no partial list is
    // returned.
    VT_TRY(auto e, SelectionExprFromJson(item));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vantri::brennic::selection
