/*
 * Evaluates a version's rule set against one prediction input. ParseRules turns the parameter text
 * into an ordered list, and InferRules walks it, splitting each condition key with ParseRuleCond
 * and testing it with CompareRuleValue. Those tests rest on ToFloat, ValuesEqual and ToSearchStr,
 * which let plain numbers, exact numbers and numeric texts be compared with each other. Condition
 * keys and operand types are not checked at parsing, so a bad one shows up only when a prediction
 * reaches it.
 */
#include "products/caldrin/ml/rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::caldrin::ml {

namespace {

// Used for rule sets that cannot be read; Validation below is for a condition that cannot be
// evaluated.
ierr::QErr Invalid(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }
ierr::QErr Validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// The name each kind of value prints as in the rule messages.
std::string TypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  // Exact numbers are tested for ahead of texts and containers, so they are named "number"
  // whatever kind of JSON value carries them.
  if (v.is_number() || json::IsExactNumber(v)) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "unknown";
}

// Exact numbers as plain numbers, at every depth.
Json Plain(const Json& v) {
  if (json::IsExactNumber(v)) {
    // Integers are tried first because a double would round large ones; a number that fits neither
    // type stays as its text.
    if (auto i = json::NumberAsInt64(v)) return *i;
    if (auto d = json::NumberAsDouble(v)) return *d;
    return std::string(json::ExactNumberText(v));
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Plain(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = Plain(e);
    return out;
  }
  return v;
}

// Texts that read as a leading decimal number: sign, digits, point,
// exponent, or NaN / Inf in any case.
std::optional<double> LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // strtod needs text that ends in a null character, which a string_view does not promise, hence
  // the copy.
  std::string rest(s.substr(i));
  size_t sign = !rest.empty() && (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
  // strtod also reads hexadecimal: only the leading "0" of "0x..." is decimal.
  if (rest.size() > sign + 1 && rest[sign] == '0' && (rest[sign + 1] == 'x' || rest[sign + 1] == 'X')) {
    // "0x1F" is cut to "0" and reads as 0, not 31.
    rest.resize(sign + 1);
  }
  const char* begin = rest.c_str();
  char* end = nullptr;
  double d = std::strtod(begin, &end);
  // Nothing was consumed, as with "abc" or an empty text. "12abc" does give 12.
  if (end == begin) return std::nullopt;
  return d;
}

}  // namespace

// Booleans, null, lists and objects are not numbers, so true never equals 1.
std::optional<double> ToFloat(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (json::IsExactNumber(v)) return json::NumberAsDouble(v);
  if (v.is_string()) return LeadingNumber(v.get_ref<const std::string&>());
  return std::nullopt;
}

bool ValuesEqual(const Json& a, const Json& b) {
  auto x = ToFloat(a);
  auto y = ToFloat(b);
  // Numeric texts count as numbers here: "10" equals 10, and "1.0" equals "1".
  if (x && y) return *x == *y;
  // Plain removes the difference in notation inside lists and objects, so [1.50] equals [1.5].
  return Plain(a) == Plain(b);
}

std::string ToSearchStr(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number() || json::IsExactNumber(v)) {
    // Numbers are searched in their shortest form, 12.50 as "12.5". One that has no double keeps
    // its own digits.
    auto d = ToFloat(v);
    return d ? text::FormatFloat(*d) : std::string(json::ExactNumberText(v));
  }
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& e : v) items.push_back(ToSearchStr(e));
    return text::FormatList(items);
  }
  // Objects print their members in key order: map[k:v k2:v2].
  std::map<std::string, std::string> members;
  for (const auto& [k, e] : v.items()) members[k] = ToSearchStr(e);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, e] : members) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + e;
  }
  return out + "]";
}

Json ExtractMap(const std::string& raw, std::string_view key) {
  // Nothing here reports an error: blank text, broken JSON and a missing key all give an empty
  // object, so ParseRules answers broken parameters with its message about missing rules.
  if (text::TrimSpace(raw).empty()) return Json::object();
  // Numbers keep their text ("then": 12.50 answers 12.50).
  auto doc = json::ParseExact(raw, true);
  if (!doc || !doc->is_object()) return Json::object();
  if (key.empty()) return std::move(*doc);
  auto it = doc->find(std::string(key));
  if (it == doc->end() || !it->is_object()) return Json::object();
  return *it;
}

Result<std::vector<Rule>> ParseRules(const std::string& parameters) {
  Json params = ExtractMap(parameters);
  auto it = params.find("rules");
  if (it == params.end()) return Fail(Invalid("rule 模型缺少推理规则（Parameters.rules）"));
  std::vector<Rule> rules;
  // A null "rules" passes as an empty list and gets the empty-array message below.
  if (!it->is_null()) {
    if (!it->is_array()) return Fail(Invalid("解析规则失败: rules 须为数组，实际为 " + TypeName(*it)));
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& r = (*it)[i];
      Rule rule;
      // A null entry becomes a rule without conditions and a null answer. It holds for every
      // input, so no rule after it is reached.
      if (r.is_null()) {
        rules.push_back(std::move(rule));
        continue;
      }
      if (!r.is_object()) {
        return Fail(Invalid("解析规则失败: 第 " + std::to_string(i) + " 条规则须为对象，实际为 " + TypeName(r)));
      }
      if (auto c = r.find("if"); c != r.end() && !c->is_null()) {
        if (!c->is_object()) {
          return Fail(Invalid("解析规则失败: 第 " + std::to_string(i) + " 条规则的 if 须为对象，实际为 " +
                              TypeName(*c)));
        }
        rule.If = *c;
      }
      if (auto t = r.find("then"); t != r.end()) rule.Then = *t;
      rules.push_back(std::move(rule));
    }
  }
  if (rules.empty()) return Fail(Invalid("rule 模型规则数组为空"));
  return rules;
}

Result<RuleCond> ParseRuleCond(const std::string& key) {
  // The field name is lower-cased together with the operator: " Score_GTE " becomes field "score"
  // with op "gte".
  std::string k = text::ToLower(text::TrimSpace(key));
  if (k.empty()) return Fail(Validation("规则条件键不能为空"));
  static constexpr std::string_view kOps[] = {"_contains", "_gte", "_lte", "_neq", "_gt", "_lt", "_eq", "_in"};
  // A key without a known suffix tests the whole key for equality.
  RuleCond cond{k, "eq"};
  // Every suffix starts with an underscore and no key can end in two of them, so their order is
  // free. Only one is removed: "checked_in" means field "checked" with op "in", while
  // "checked_in_eq" tests the field "checked_in".
  for (std::string_view suffix : kOps) {
    if (k.ends_with(suffix)) {
      cond.Field = k.substr(0, k.size() - suffix.size());
      cond.Op = std::string(suffix.substr(1));
      break;
    }
  }
  if (cond.Field.empty()) return Fail(Validation("非法规则条件键 " + text::Quote(key) + "（缺少字段名）"));
  return cond;
}

Result<bool> CompareRuleValue(const std::string& op, const Json& value, const Json& expected, bool present) {
  if (op == "eq") return present && ValuesEqual(value, expected);
  // A missing field differs from any value, so neq holds for it; every other operator fails.
  if (op == "neq") return !present || !ValuesEqual(value, expected);
  // This comes before the type checks, so a missing field makes a condition false and never an
  // error.
  if (!present) return false;
  if (op == "in") {
    if (!expected.is_array()) return Fail(Validation("规则 op=in 期望数组值，实际 " + TypeName(expected)));
    return std::any_of(expected.begin(), expected.end(), [&](const Json& e) { return ValuesEqual(value, e); });
  }
  if (op == "contains") return ToSearchStr(value).find(ToSearchStr(expected)) != std::string::npos;
  auto x = ToFloat(value);
  auto y = ToFloat(expected);
  // A field that is present but not numeric, null included, is an error that ends the inference
  // instead of moving on to the next rule.
  if (!x || !y) {
    return Fail(Validation("规则 op=" + op + " 要求数值型比较，输入 " + TypeName(value) + " 与期望 " +
                           TypeName(expected)));
  }
  if (op == "gt") return *x > *y;
  if (op == "gte") return *x >= *y;
  if (op == "lt") return *x < *y;
  if (op == "lte") return *x <= *y;
  return Fail(Validation("规则不支持算子 " + text::Quote(op)));
}

Result<RuleMatch> InferRules(const std::vector<Rule>& rules, const Json& input) {
  for (const Rule& rule : rules) {
    bool holds = true;
    for (const auto& [key, expected] : rule.If.items()) {
      VT_TRY(auto cond, ParseRuleCond(key));
      // Input that is not an object counts as having no fields.
      const bool present = input.is_object() && input.contains(cond.Field);
      static const Json kNull = nullptr;
      const Json& value = present ? input.at(cond.Field) : kNull;
      VT_TRY(bool ok, CompareRuleValue(cond.Op, value, expected, present));
      if (!ok) {
        holds = false;
        // Later conditions of a failed rule are not evaluated, so their errors do not surface
        // either.
        break;
      }
    }
    // A rule without conditions skips the loop and holds, which is how a final default rule works.
    if (holds) return RuleMatch{true, rule.Then};
  }
  // No match is a normal result, with Matched false and a null Then.
  return RuleMatch{};
}

}  // namespace vantri::caldrin::ml
