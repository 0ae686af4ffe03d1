// The model service handed to every model-calling service of ostrel:
// prompt and message texts pass the personal-data sanitiser before they
// leave, except for a fixed set of task types. Fails open (a sanitiser
// error sends the text as it was, with a warning) except for the workflow
// model tasks, whose prompt is not sent when it cannot be masked.
//
//   auto guarded = security::NewPIIGuardLLM(gateway, sanitizer, logger);
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/llm/textgen.h"
#include "platform/log/log.h"

namespace vantri::ostrel::security {

using Sanitizer = std::function<Result<std::string>(const ctx::Context&, const std::string&)>;

// "text2sql", "dsl_summary", "metadata_generation", "orchestration_decompose",
// "orchestration_subtask", "orchestration_fusion".
const std::set<std::string>& unsanitizedTasks();
// "ai_analysis", "ai_generate": GenerateText fails with "PII 脱敏失败，未发送: %w"
// when the prompt cannot be masked.
const std::set<std::string>& failClosedTasks();

class PIIGuardLLM final : public llm::LLMService {
 public:
  PIIGuardLLM(std::shared_ptr<llm::LLMService> inner, Sanitizer sanitizer, log::Logger logger)
      : inner_(std::move(inner)), sanitizer_(std::move(sanitizer)), logger_(std::move(logger)) {}

  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context& c, const std::any& input) override;
  Result<std::string> GenerateText(const ctx::Context& c, const std::string& prompt, const std::string& task) override;
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context& c,
                                                     const std::vector<llm::ChatMessage>& messages,
                                                     const std::string& task) override;
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context& c,
                                                       const std::vector<llm::ChatMessage>& messages,
                                                       const std::string& task) override;

 private:
  std::vector<llm::ChatMessage> sanitized(const ctx::Context& c, const std::vector<llm::ChatMessage>& messages,
                                          const std::string& task) const;

  std::shared_ptr<llm::LLMService> inner_;
  Sanitizer sanitizer_;
  log::Logger logger_;
};

std::shared_ptr<PIIGuardLLM> NewPIIGuardLLM(std::shared_ptr<llm::LLMService> inner, Sanitizer sanitizer,
                                            log::Logger logger);

}  // namespace vantri::ostrel::security
