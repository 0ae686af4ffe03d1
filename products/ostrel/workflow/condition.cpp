/*
 * Renders the condition, evaluates the text and turns the result into at most one successor.
 */
#include "products/ostrel/workflow/condition.h"

#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {

NodeResult conditionNode::Execute(const ctx::Context&, const NodeInput& in) {
  const Json& config = in.config();
  std::string expression = renderTemplateString(ConfigString(config, "condition_template"), in);
  bool result = evalCondition(expression);
  // Only the chosen side is looked up, so a missing false_branch has no effect while the condition
  // holds.
  std::string branch = ConfigString(config, result ? "true_branch" : "false_branch");
  std::vector<std::string> next;
  if (!branch.empty()) next.push_back(std::move(branch));
  // The expression is moved out only here, after evalCondition has read it.
  return Succeed({{"result", result}, {"expression", std::move(expression)}}, std::move(next));
}

Status conditionNode::Validate(const Json& config) const {
  if (ConfigString(config, "condition_template").empty()) {
    return Fail(NewError("condition 节点缺少 condition_template 配置"));
  }
  return {};
}

}  // namespace vantri::ostrel::workflow
