// The expression language: conditions, formulas and function bodies over a
// map of variables. An expression is evaluated while it is parsed; nothing
// is cached. Values are JSON values (null, truth values, numbers, texts,
// lists and maps); the language itself produces null, truth values,
// numbers (64-bit floats) and texts.
//
//   VT_TRY(bool ok, EvalCondition("{{amount}} > 1000 && {{status}} == 'pending'", vars));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::workflow {

inline constexpr int MaxUserFunctionDepth = 5;
// Parentheses, "!" and calls nest at most this deep in one expression.
inline constexpr int MaxExpressionNesting = 128;

using UserFunction = std::function<Result<Json>(const std::vector<Json>& args, int depth)>;

Result<Json> EvalExpression(std::string_view expr, const Json& vars);
Result<Json> EvalExpressionDepth(std::string_view expr, const Json& vars, int depth);
// A blank expression is true.
Result<bool> EvalCondition(std::string_view expr, const Json& vars);
Status CheckExpressionSyntax(std::string_view expr);

// The value at a dotted path through nested maps; null when not found.
Json ResolveVar(const Json& vars, std::string_view path);
std::string ResolveTemplate(std::string_view s, const Json& vars);
Json ResolveTemplatesDeep(const Json& v, const Json& vars);
// ResolveTemplatesDeep charging every text it builds to `budget` (the bytes
// left); fails, building nothing more, once the budget is spent.
Result<Json> ResolveTemplatesDeepWithin(const Json& v, const Json& vars, size_t& budget);
// A template that builds a JSON text: a reference inside a JSON string gets
// its text form escaped for that string, one outside every string the JSON
// of its value (null when missing), so no value adds members or ends a
// string. Charged to `budget` as above.
Result<std::string> ResolveJSONTemplateWithin(std::string_view tmpl, const Json& vars, size_t& budget);

Status RegisterUserFunction(std::string_view name, UserFunction fn);
void UnregisterUserFunction(std::string_view name);
std::vector<std::string> ListUserFunctions();
bool IsBuiltinFunctionName(std::string_view name);

std::optional<double> toFloat(const Json& v);
bool toBool(const Json& v);
std::string varToString(const Json& v);

}  // namespace vantri::caldrin::workflow
