// SQL generation: one model call turns a question and its retrieved
// context into one statement and a short explanation, for a dialect, with
// a repair section when a statement failed. Also the rule chart service of
// a query result.
//
//   auto svc = NewText2SQLService(llm, logger);
//   VT_TRY(auto out, svc->GenerateSQLWithDialect(c, question, context, "warehouse", "sqlite"));
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::llm {
class LLMService;
}

namespace vantri::ostrel::nlq {

struct GeneratedSQL {
  std::string SQL;
  std::string Explanation;
};

struct Text2SQLInput {
  std::string UserQuery;
  std::string RAGContext;
  std::string DataSourceName;
};

class Text2SQLTemplateProvider {
 public:
  virtual ~Text2SQLTemplateProvider() = default;
  virtual Result<std::string> RenderText2SQL(const ctx::Context& c, const Text2SQLInput& in) = 0;
};

class Text2SQLService {
 public:
  virtual ~Text2SQLService() = default;
  virtual Result<GeneratedSQL> GenerateSQL(const ctx::Context& c, const std::string& userQuery,
                                           const std::string& ragContext, const std::string& dataSourceName) = 0;
  virtual Result<GeneratedSQL> GenerateSQLWithDialect(const ctx::Context& c, const std::string& userQuery,
                                                      const std::string& ragContext, const std::string& dataSourceName,
                                                      const std::string& dialect) = 0;
  virtual Result<GeneratedSQL> GenerateSQLWithFix(const ctx::Context& c, const std::string& userQuery,
                                                  const std::string& ragContext, const std::string& dataSourceName,
                                                  const std::string& dialect, const std::string& lastError,
                                                  const std::string& failedSQL) = 0;
};

std::shared_ptr<Text2SQLService> NewText2SQLService(std::shared_ptr<llm::LLMService> llm, log::Logger logger);
// Sets the provider of a service built by NewText2SQLService; nothing for others.
void AttachText2SQLTemplateProvider(const std::shared_ptr<Text2SQLService>& svc,
                                    std::shared_ptr<Text2SQLTemplateProvider> provider);

// Statement and explanation of a model answer, both trimmed.
GeneratedSQL ExtractSQLAndExplanation(std::string_view answer);
// Retrieved context as it goes inside the prompt's reference blocks: the
// tags of those blocks in it ("<schema>", "</available_columns>", any case,
// blanks inside) become "[schema]", "[/available_columns]".
std::string ReferenceData(std::string_view retrieved);
std::string dialectGuide(std::string_view dialect);
std::string engineContractSection(std::string_view dialect, std::string_view guide, std::string_view fixSection);
// The whole prompt of one call and its source ("template" or "constant").
std::pair<std::string, std::string> buildText2SQLPrompt(const ctx::Context& c, Text2SQLTemplateProvider* provider,
                                                        const log::Logger& logger, const Text2SQLInput& in,
                                                        std::string dialect, const std::string& lastError,
                                                        const std::string& failedSQL);

class VisualizationService {
 public:
  virtual ~VisualizationService() = default;
  // {"chart_type","reason","confidence","alternatives","x_axis","series"}.
  virtual Result<Json> RecommendChart(const ctx::Context& c, const Json& queryResult) = 0;
};
std::shared_ptr<VisualizationService> NewVisualizationService(log::Logger logger);

}  // namespace vantri::ostrel::nlq
