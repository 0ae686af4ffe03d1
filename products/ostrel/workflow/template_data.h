// What node settings see when they are rendered: the template data of a
// node input, the template rendering with the program's comparison
// functions, single-value references ("{{...}}" or "$.a.b"), prompts with an
// input mapping, and the condition language of the condition node.
//
//   Json data = buildTemplateData(input);  // {"global","trigger",<node id>:{"output","status"}}
//   VT_TRY(auto text, renderTemplate("{{if gt .trigger.amount 100}}big{{end}}", data));
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/template.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

// Node ids that never get an entry of their own in the template data.
bool isTemplateReservedKey(std::string_view id);

Json buildTemplateData(const NodeInput& input);
// The entry of one node output: {"output": its data, "status"?}.
Json templateEntry(const NodeOutput& out);

// Renders with missing keys printed as "<no value>" and the functions json,
// eq, lt, le, gt, ge of this package. `max_output` bounds the rendered text
// and `max_steps` the work (an error past either, see isOutputLimitError);
// `steps` receives the steps taken. `on_print`, when set, writes each
// printed value (tmpl::Options::on_print).
using PrintHook = std::function<Result<std::string>(const Json& value)>;
Result<std::string> renderTemplate(std::string_view text, const Json& data,
                                   size_t max_output = size_t{16} << 20, size_t max_steps = kMaxRunTemplateSteps,
                                   size_t* steps = nullptr, PrintHook on_print = {});
// The text parsed as renderTemplate parses it (the same functions), for
// judging what it reads without running it.
Result<tmpl::Template> parseTemplate(std::string_view text);
// renderTemplate within a run: the text and the steps count toward the
// run's template budget (input.Scope), and a rendering past it fails and
// marks the bound exceeded.
Result<std::string> renderTemplateForRun(std::string_view text, const Json& data, const NodeInput& input,
                                         PrintHook on_print = {});
// The data renderTemplateString renders against: the run's, or `scratch`
// built from the input outside a run.
const Json& templateDataFor(const NodeInput& input, Json& scratch);
// Whether a rendering error is one of the engine's bounds (output, built text, steps).
bool isOutputLimitError(const Error& err);

// The prompt of an AI node: the mapping's non-empty text entries resolved
// (resolveRef) into the data under their keys, then the template rendered.
// A rendering failure is "prompt 模板渲染失败: %w".
Result<std::string> renderPrompt(std::string_view tmpl, const Json& mapping, const NodeInput& input);

// A template (rendered; the expression itself when that fails), a "$." path
// (its value stringified) or a literal.
std::string resolveRef(std::string_view expr, const Json& data, const NodeInput& input);

// The value at a dotted path through maps, or null when a step is not a
// map or a key is missing. Lists are not indexed.
const Json* resolvePath(const Json& data, std::string_view path);

// "" for null; JSON for maps and lists; the default text form otherwise.
std::string stringify(const Json& value);

// The condition language: "", true/false in any case, a == b, a != b.
bool evalCondition(std::string_view text);
bool evalEquals(std::string_view left, std::string_view right);
// Decimal floating-point text (white space trimmed), with inf and nan.
std::optional<double> parseFloatStrict(std::string_view s);

// Comparison rules of the template functions.
std::optional<double> toFloat64Strict(const Json& v);
bool eqNormalized(const Json& a, const Json& b);
// eq: the first argument equals any of the others.
Result<bool> templateEq(std::span<const Json> args);
// op is "lt", "le", "gt" or "ge".
Result<bool> templateCompare(std::string_view op, const Json& a, const Json& b);

}  // namespace vantri::ostrel::workflow
