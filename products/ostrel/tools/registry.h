// The tool registry: the registered tools and their enabled flags, in
// memory under one read-write lock, shared by the pipeline, the built-in
// registration and the routes for the life of the server.
//
//   auto registry = tools::NewToolRegistry();
//   VT_CHECK(registry->Register(std::make_shared<myTool>()));   // enabled
//   registry->SetEnabled("my_tool", false);
//   VT_TRY(auto tool, registry->Get("my_tool"));                  // flag not consulted
//   auto defs = registry->GetForLLM(c);                           // enabled ones, by name
//   registry->UseStore(db);                       // runs decide by tool_definitions
//   VT_TRY(bool on, registry->EnabledNow(c, "my_tool"));          // the stored switch
//
// Tools are never removed. Enabled flags may be stored for names that have
// no tool (definitions saved through the routes). Tools are called outside
// the lock. Instances that share one database share its tool_definitions
// rows, not these flags: a run asks EnabledNow, which reads the row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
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
  // The database whose tool_definitions rows decide EnabledNow from now on;
  // an invalid handle: none.
  virtual void UseStore(db::Database store) = 0;
  // Whether name is switched on now. With a store, the enabled column of
  // the name's row, read at this call and copied into the flag held here
  // (unless SetEnabled changed a flag meanwhile); a name without a row, or
  // no store, answers the flag held here. A failed read is an error.
  virtual Result<bool> EnabledNow(const ctx::Context& c, const std::string& name) = 0;
};

// An empty registry.
std::shared_ptr<ToolRegistry> NewToolRegistry();

}  // namespace vantri::ostrel::tools
