// The registry of node types: each type name maps to a factory that makes a
// fresh node. NewRegistry registers the nine types in a fixed order; after
// that the registry is only read, from any number of tasks.
//
//   auto reg = NewRegistry(deps);
//   if (auto node = reg->Create("condition")) node->Execute(c, input);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

// The nine type names, in registration order.
inline constexpr std::string_view kNodeTrigger = "trigger";
inline constexpr std::string_view kNodeQueryData = "query_data";
inline constexpr std::string_view kNodeNLQQuery = "nlq_query";
inline constexpr std::string_view kNodeAIAnalysis = "ai_analysis";
inline constexpr std::string_view kNodeAIGenerate = "ai_generate";
inline constexpr std::string_view kNodeCondition = "condition";
inline constexpr std::string_view kNodeSendNotification = "send_notification";
inline constexpr std::string_view kNodeCallAPI = "call_api";
inline constexpr std::string_view kNodeExecuteCaldrinAction = "execute_caldrin_action";

using NodeFactory = std::function<std::shared_ptr<WorkflowNode>()>;

class Registry {
 public:
  explicit Registry(Deps deps = {}) : deps_(std::move(deps)) {}

  // Stores the factory under the name; a name registered again keeps its
  // place in Types and takes the later factory.
  void Register(std::string name, NodeFactory factory);
  // A new node of that type, or null when the name (compared exactly) is
  // not registered.
  std::shared_ptr<WorkflowNode> Create(std::string_view name) const;
  // The registered names in the order of their first registration.
  std::vector<std::string> Types() const;

  // The registry's own copy of the dependencies, read by the factories.
  const Deps& deps() const { return deps_; }

 private:
  Deps deps_;
  std::map<std::string, NodeFactory, std::less<>> factories;
  std::vector<std::string> order;
};

// A registry with the nine node types, over a copy of deps.
std::shared_ptr<Registry> NewRegistry(const Deps& deps);

}  // namespace vantri::ostrel::workflow
