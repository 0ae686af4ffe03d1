#include "products/ostrel/workflow/registry.h"

#include "products/ostrel/workflow/condition.h"
#include "products/ostrel/workflow/node_query.h"
#include "products/ostrel/workflow/trigger.h"

namespace vantri::ostrel::workflow {
namespace {

// Stands for a node type this build does not carry: every run of it is a
// hard failure that names the type.
class unavailableNode final : public WorkflowNode {
 public:
  explicit unavailableNode(std::string type) : type_(std::move(type)) {}
  NodeResult Execute(const ctx::Context&, const NodeInput&) override {
    return HardFailure(NewError("节点类型 " + type_ + " 在当前版本中不可用"));
  }
  std::string ID() const override { return type_; }
  std::string Type() const override { return type_; }
  Status Validate(const Json&) const override { return {}; }

 private:
  std::string type_;
};

}  // namespace

void Registry::Register(std::string name, NodeFactory factory) {
  auto [it, added] = factories.try_emplace(name);
  if (added) order.push_back(name);
  it->second = std::move(factory);
}

std::shared_ptr<WorkflowNode> Registry::Create(std::string_view name) const {
  auto it = factories.find(name);
  if (it == factories.end() || !it->second) return nullptr;
  return it->second();
}

std::vector<std::string> Registry::Types() const { return order; }

std::shared_ptr<Registry> NewRegistry(const Deps& deps) {
  auto reg = std::make_shared<Registry>(deps);
  auto trigger = std::make_shared<triggerNode>();
  auto condition = std::make_shared<conditionNode>();
  auto unavailable = [](std::string_view type) {
    return [type = std::string(type)] { return std::make_shared<unavailableNode>(type); };
  };
  reg->Register(std::string(kNodeTrigger), [trigger] { return trigger; });
  reg->Register(std::string(kNodeQueryData), [&d = reg->deps()] { return std::make_shared<queryDataNode>(d); });
  reg->Register(std::string(kNodeNLQQuery), [&d = reg->deps()] { return std::make_shared<nlqQueryNode>(d); });
  reg->Register(std::string(kNodeAIAnalysis), unavailable(kNodeAIAnalysis));
  reg->Register(std::string(kNodeAIGenerate), unavailable(kNodeAIGenerate));
  reg->Register(std::string(kNodeCondition), [condition] { return condition; });
  reg->Register(std::string(kNodeSendNotification), unavailable(kNodeSendNotification));
  reg->Register(std::string(kNodeCallAPI), unavailable(kNodeCallAPI));
  reg->Register(std::string(kNodeExecuteCaldrinAction), unavailable(kNodeExecuteCaldrinAction));
  return reg;
}

}  // namespace vantri::ostrel::workflow
