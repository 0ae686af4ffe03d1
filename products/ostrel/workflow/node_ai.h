// The ai_analysis and ai_generate nodes: one record serving both type
// names. The prompt (with its optional input mapping) goes to the model
// service as one completion, the type name being the model task name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

class aiNode final : public WorkflowNode {
 public:
  aiNode(std::string_view name, std::shared_ptr<llm::LLMService> llm) : name_(name), llm_(std::move(llm)) {}
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return name_; }
  std::string Type() const override { return name_; }
  Status Validate(const Json& config) const override;

 private:
  std::string name_;
  std::shared_ptr<llm::LLMService> llm_;
};

}  // namespace vantri::ostrel::workflow
