// The contract of one tool: a named operation with a declared parameter
// schema, offered to the agents and, over HTTP, to signed-in users.
//
//   class echoTool final : public tools::Tool {
//    public:
//     std::string Name() const override { return "echo"; }
//     std::string Description() const override { return "..."; }
//     bool IsDangerous() const override { return false; }
//     const tools::ParameterSchema* Parameters() const override { return &schema_; }
//     Result<tools::ToolResult> Execute(const ctx::Context& c, const Json& params) const override {
//       return tools::ToolResult{.Success = true, .Data = params.value("text", "")};
//     }
//    private:
//     tools::ParameterSchema schema_{.Properties = {{"text", {.Type = "string"}}}, .Required = {"text"}};
//   };
//
// A tool reports an expected failure (a missing argument, a refused query,
// a downstream error) as a ToolResult with Success false, and returns an
// error only for failures it cannot describe. Tools hold no mutable state:
// many callers run one at once. The acting user reaches a tool through the
// call context (UserIDFromCtx), the caller's deadline through ctx too.
//
// Crash containment (Executor): an exception escaping Execute is caught and
// answered "tool <name> panic: <description>"; the call-stack text goes to
// the log only. A memory fault (a bad pointer, a stack overflow) is not an
// exception and ends the whole process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::tools {

// One parameter. Type is "string", "integer", "number", "boolean",
// "object" or "array"; any other text places no type constraint.
struct PropertySchema {
  std::string Type{};
  std::string Description{};
  // Documentation only: the pipeline does not fill it in.
  std::optional<Json> Default{};
  // The allowed values; when present the value must be one of these texts.
  std::vector<std::string> Enum{};
};

// A JSON-Schema-like description of a tool's parameters.
struct ParameterSchema {
  std::string Type = "object";
  // By name, in ascending byte order.
  std::map<std::string, PropertySchema> Properties{};
  // Names that must be present, in the order the pipeline tests them.
  std::vector<std::string> Required{};
};

// {"type","description","default","enum"}, the last three left out when
// empty.
Json ToJson(const PropertySchema& p);
// {"type","properties","required"}, "required" left out when empty;
// properties in ascending name order.
Json ToJson(const ParameterSchema& s);

// What a tool returns.
struct ToolResult {
  bool Success = false;
  // The payload; null is "empty".
  Json Data{};
  // The failure message when Success is false.
  std::string Error{};
  // Side information (the data source used, the idempotency key sent); null
  // or an empty object is "empty". Never leaves the pipeline.
  Json Metadata{};
};

// {"success","data","error","metadata"}, the last three left out when empty.
Json ToJson(const ToolResult& r);

class Tool {
 public:
  virtual ~Tool() = default;
  // One paragraph, shown to the language model and in the routes.
  virtual std::string Description() const = 0;
  // Runs the tool. params is a JSON object (parameter name -> value) that
  // already fits Parameters() when the pipeline calls it.
  virtual Result<ToolResult> Execute(const ctx::Context& c, const Json& params) const = 0;
  // True when a run changes data outside the AI product.
  virtual bool IsDangerous() const = 0;
  // Unique and non-empty (the built-in tools use lower snake case).
  virtual std::string Name() const = 0;
  // The declared parameters; null when there are none. Lives as long as
  // the tool.
  virtual const ParameterSchema* Parameters() const = 0;
};

// ---- the acting user in the call context
// A context carrying user_id as the tool user (key "tool_user_id", held in
// a type private to this package: a text another component stores under
// the same key is not seen).
ctx::Context WithUserID(const ctx::Context& c, std::string user_id);
// The tool user of c; empty when none.
std::string UserIDFromCtx(const ctx::Context& c);

}  // namespace vantri::ostrel::tools
