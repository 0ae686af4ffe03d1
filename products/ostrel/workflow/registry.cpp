/*
 * Builds the table that turns a node's type name into a node object. NewRegistry copies the
 * dependencies into the registry and registers factories that refer to that copy; Create then
 * looks a name up and calls its factory. The map serves the lookup, and a separate list keeps the
 * order that Types reports.
 */
#include "products/ostrel/workflow/registry.h"

#include "products/ostrel/workflow/call_api.h"
#include "products/ostrel/workflow/condition.h"
#include "products/ostrel/workflow/node_action.h"
#include "products/ostrel/workflow/node_ai.h"
#include "products/ostrel/workflow/notification.h"
#include "products/ostrel/workflow/node_query.h"
#include "products/ostrel/workflow/trigger.h"

namespace vantri::ostrel::workflow {
// try_emplace copies the name, so it is still whole for the order list. A known name skips the
// list and just has its factory replaced.
void Registry::Register(std::string name, NodeFactory factory) {
  auto [it, added] = factories.try_emplace(name);
  if (added) order.push_back(name);
  it->second = std::move(factory);
}

std::shared_ptr<WorkflowNode> Registry::Create(std::string_view name) const {
  auto it = factories.find(name);
  // An empty factory is treated like an unknown name, since calling an empty std::function throws.
  if (it == factories.end() || !it->second) return nullptr;
  return it->second();
}

std::vector<std::string> Registry::Types() const { return order; }

std::shared_ptr<Registry> NewRegistry(const Deps& deps) {
  auto reg = std::make_shared<Registry>(deps);
  // These two are made once and shared: every Create returns the same object, so they must stay
  // free of state that belongs to one run.
  auto trigger = std::make_shared<triggerNode>();
  auto condition = std::make_shared<conditionNode>();
  reg->Register(std::string(kNodeTrigger), [trigger] { return trigger; });
  // Refers to the registry's own deps, not to the parameter, which may be gone when the factory
  // runs. Holding the shared pointer instead would form a cycle and keep the registry alive
  // forever. A copied Registry would still read the deps of the one built here.
  reg->Register(std::string(kNodeQueryData), [&d = reg->deps()] { return std::make_shared<queryDataNode>(d); });
  reg->Register(std::string(kNodeNLQQuery), [&d = reg->deps()] { return std::make_shared<nlqQueryNode>(d); });
  reg->Register(std::string(kNodeAIAnalysis), [&d = reg->deps()] { return std::make_shared<aiNode>(kNodeAIAnalysis, d.LLM); });
  reg->Register(std::string(kNodeAIGenerate), [&d = reg->deps()] { return std::make_shared<aiNode>(kNodeAIGenerate, d.LLM); });
  reg->Register(std::string(kNodeCondition), [condition] { return condition; });
  reg->Register(std::string(kNodeSendNotification), [&d = reg->deps()] { return std::make_shared<notificationNode>(d); });
  reg->Register(std::string(kNodeCallAPI), [] { return std::make_shared<callAPINode>(); });
  reg->Register(std::string(kNodeExecuteCaldrinAction), [&d = reg->deps()] { return std::make_shared<executeCaldrinActionNode>(d.OAGClient, d.Logger); });
  return reg;
}

}  // namespace vantri::ostrel::workflow
