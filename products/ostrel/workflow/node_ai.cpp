#include "products/ostrel/workflow/node_ai.h"

#include "platform/llm/textgen.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {

NodeResult aiNode::Execute(const ctx::Context& c, const NodeInput& in) {
  const Json& config = in.config();
  const std::string tmpl = ConfigString(config, "prompt_template");
  if (tmpl.empty()) return HardFailure(NewError(name_ + " 节点缺少 prompt_template"));
  const Json* mapping = ConfigObject(config, "input_mapping");
  auto prompt = renderPrompt(tmpl, mapping ? *mapping : Json(), in);
  if (!prompt) return HardFailure(prompt.error());
  if (!llm_) return HardFailure(NewError("LLM 服务未注入"));
  auto text = llm_->GenerateText(c, *prompt, name_);
  if (!text) return HardFailure(Wrap("LLM 生成失败: ", text.error()));
  return Succeed({{"text", std::move(*text)}});
}

Status aiNode::Validate(const Json& config) const {
  if (ConfigString(config, "prompt_template").empty()) return Fail(NewError(name_ + " 节点缺少 prompt_template 配置"));
  return {};
}

}  // namespace vantri::ostrel::workflow
