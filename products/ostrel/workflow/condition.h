// The condition node: evaluates its rendered "condition_template" and names
// the "true_branch" or "false_branch" successor in NextNodes (none when the
// chosen branch is not configured: every successor runs).
// Output {"result": bool, "expression": the rendered text}.
#pragma once

#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

class conditionNode final : public WorkflowNode {
 public:
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return "condition"; }
  std::string Type() const override { return "condition"; }
  // "condition_template" a non-empty text.
  Status Validate(const Json& config) const override;
};

}  // namespace vantri::ostrel::workflow
