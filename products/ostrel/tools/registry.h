// The tool registry: the registered tools and their enabled flags, in
// memory under one read-write lock, shared by the pipeline, the built-in
// registration and the routes for the life of the server.
//
//   auto registry = tools::NewToolRegistry();
//   VT_CHECK(registry->Register(std::make_shared<myTool>()));   // enabled
//   registry->SetEnabled("my_tool", false);
//   VT_TRY(auto tool, registry->Get("my_tool"));                  // flag not consulted
//   auto defs = registry->GetForLLM(c);                           // enabled ones, by name
//
// Tools are never removed. Enabled flags may be stored for names that have
// no tool (definitions saved through the routes). Tools are called outside
// the lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/ostrel/tools/tool.h"

namespace vantri::ostrel::tools {

// A tool as the OpenAI-compatible tool-calling format offers it.
struct FunctionSpec {
  std::string Name{};
  std::string Description{};
  // {"type":"object","properties":{name:{"type","description"}},"required":[...]}
  Json Parameters = Json::object();
};
struct FunctionDefinition {
  std::string Type = "function";
  FunctionSpec Function{};
};
// {"type","function":{"name","description","parameters"}}.
Json ToJson(const FunctionDefinition& d);

// "properties" holds each property's type and, when non-empty, its
// description (never its default or enum); "required" when non-empty; the
// schema's own Type is ignored. A tool without parameters yields
// {"type":"object"}.
FunctionDefinition ToolToFunctionDefinition(const Tool& tool);

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  // The stored flag; false for a name never registered or set.
  virtual bool Enabled(const std::string& name) const = 0;
  // The tool, or "tool %q 不存在".
  virtual Result<std::shared_ptr<const Tool>> Get(const std::string& name) const = 0;
  // The enabled tools as function definitions, by function name.
  virtual std::vector<FunctionDefinition> GetForLLM(const ctx::Context& c) const = 0;
  // Every registered tool, by name (ascending byte order).
  virtual std::vector<std::shared_ptr<const Tool>> List(const ctx::Context& c) const = 0;
  // Stores the tool under its name, enabled. Fails with "tool 名称不能为空"
  // (null or empty name) or "tool %q 已注册" (the first one stays).
  virtual Status Register(std::shared_ptr<const Tool> tool) = 0;
  // Stores the flag for any name, registered or not.
  virtual void SetEnabled(const std::string& name, bool enabled) = 0;
};

// An empty registry.
std::shared_ptr<ToolRegistry> NewToolRegistry();

}  // namespace vantri::ostrel::tools
