// The rule engine: an ordered rule set from a version's parameters, each
// rule a set of conditions ("score_gte": 80) and a `then` value; the first
// rule whose conditions all hold answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::ml {

struct Rule {
  Json If = Json::object();  // condition key -> expected value
  Json Then = nullptr;
};

struct RuleCond {
  std::string Field;
  std::string Op;  // contains, gte, lte, neq, gt, lt, eq, in
};

// The rules under "rules" of a version's parameters (the parameters' text).
Result<std::vector<Rule>> ParseRules(const std::string& parameters);

struct RuleMatch {
  bool Matched = false;
  Json Then = nullptr;
};
// The `then` of the first rule that holds for the input.
Result<RuleMatch> InferRules(const std::vector<Rule>& rules, const Json& input);

Result<RuleCond> ParseRuleCond(const std::string& key);
Result<bool> CompareRuleValue(const std::string& op, const Json& value, const Json& expected, bool present);

// A number: integers, floats, exact numbers, and texts that begin with a
// decimal number (after blanks; what follows it is ignored).
std::optional<double> ToFloat(const Json& v);
// Numbers by value, anything else by structure.
bool ValuesEqual(const Json& a, const Json& b);
// The text a value prints as: null empty, texts as they are, numbers in
// their shortest form, lists as "[a b]".
std::string ToSearchStr(const Json& v);

// The object under key of the JSON text (the whole document for an empty
// key); an empty object for anything else.
Json ExtractMap(const std::string& raw, std::string_view key = {});

}  // namespace vantri::caldrin::ml
