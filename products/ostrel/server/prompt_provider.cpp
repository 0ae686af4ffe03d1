/*
 * Renders the active Text2SQL template over a question, its retrieved table context and the fixed
 * hints. A failed lookup or rendering goes back to the caller as an error, so only a finished
 * prompt is logged and returned.
 */
#include "products/ostrel/server/prompt_provider.h"

#include <fmt/format.h>

namespace vantri::ostrel::server {

const char* const kText2SQLSecurityHints =
    "只使用表结构中列出的表与列，绝不虚构列；同一列名出现在多张表中时写成「表名.列名」；结果集可能较大时添加 LIMIT 1000。";

Result<std::string> text2sqlTemplateProvider::RenderText2SQL(const ctx::Context& c, const nlq::Text2SQLInput& in) {
  VT_TRY(auto p, prompts_->GetActive(c, kText2SQLTemplateName));
  // These keys must match the template's placeholders: {{.Question}} takes its value from
  // "Question".
  auto out = prompt::RenderTemplate(p.Content, {{"Question", in.UserQuery},
                                                {"TableSchemas", in.RAGContext},
                                                {"SecurityHints", kText2SQLSecurityHints}});
  if (!out) return Fail(Wrap(fmt::format("渲染模板 {} v{} 失败: ", p.Name, p.Version), out.error()));
  logger_.Info(c, "Text2SQL 生成使用 prompt 模板库 active 版本",
               {{"template", p.Name}, {"version", p.Version}, {"rag_len", static_cast<int64_t>(in.RAGContext.size())}});
  return out;
}

}  // namespace vantri::ostrel::server
