// SQL generation's prompt from the template library: the active version of
// "text2sql_main" rendered over the question and the retrieved context.
#pragma once

#include <memory>

#include "platform/log/log.h"
#include "products/ostrel/nlq/text2sql.h"
#include "products/ostrel/prompt/prompt.h"

namespace vantri::ostrel::server {

// The template SQL generation reads.
inline constexpr const char* kText2SQLTemplateName = "text2sql_main";
// What the template's SecurityHints placeholder holds.
extern const char* const kText2SQLSecurityHints;

class text2sqlTemplateProvider final : public nlq::Text2SQLTemplateProvider {
 public:
  text2sqlTemplateProvider(std::shared_ptr<prompt::PromptService> prompts, log::Logger logger)
      : prompts_(std::move(prompts)), logger_(std::move(logger)) {}

  // GetActive's error unchanged; a rendering failure as
  // "渲染模板 text2sql_main vN 失败: <cause>".
  Result<std::string> RenderText2SQL(const ctx::Context& c, const nlq::Text2SQLInput& in) override;

 private:
  std::shared_ptr<prompt::PromptService> prompts_;
  log::Logger logger_;
};

}  // namespace vantri::ostrel::server
