// The trigger node: the entry marker of a workflow, passing the trigger's
// type and data on as {"trigger_type","trigger_data"}.
#pragma once

#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

class triggerNode final : public WorkflowNode {
 public:
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return "trigger"; }
  std::string Type() const override { return "trigger"; }
  // "trigger_type" empty, "manual", "cron", "webhook" or "event".
  Status Validate(const Json& config) const override;
};

}  // namespace vantri::ostrel::workflow
