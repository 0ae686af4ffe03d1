/*
 * Wraps a model service: a text call is routed by its task name, masked by an injected callback
 * where that applies, and forwarded to inner_, whose result comes back unchanged. GenerateText
 * masks its prompt itself, while the two message calls share sanitized(), which works on a copy of
 * the list. Embedding input is forwarded as received. The guard keeps nothing between calls beyond
 * what its constructor took over.
 */
#include "products/ostrel/security/pii_guard.h"

namespace vantri::ostrel::security {

// Built once on first use and kept for the program's life, so the reference stays valid. Lookups
// are exact and case-sensitive: "Text2SQL" is not in the set and would be sanitised.
const std::set<std::string>& unsanitizedTasks() {
  static const std::set<std::string> s{"text2sql",
                                       "dsl_summary",
                                       "metadata_generation",
                                       "orchestration_decompose",
                                       "orchestration_subtask",
                                       "orchestration_fusion"};
  return s;
}

const std::set<std::string>& failClosedTasks() {
  static const std::set<std::string> s{"ai_analysis", "ai_generate"};
  return s;
}

std::shared_ptr<PIIGuardLLM> NewPIIGuardLLM(std::shared_ptr<llm::LLMService> inner, Sanitizer sanitizer,
                                            log::Logger logger) {
  return std::make_shared<PIIGuardLLM>(std::move(inner), std::move(sanitizer), std::move(logger));
}

Result<std::vector<std::vector<float>>> PIIGuardLLM::GenerateEmbedding(const ctx::Context& c,
                                                                       const std::any& input) {
  return inner_->GenerateEmbedding(c, input);
}

Result<std::string> PIIGuardLLM::GenerateText(const ctx::Context& c, const std::string& prompt,
                                              const std::string& task) {
  // Both conditions are settled before sanitizer_ is called: calling an empty std::function throws
  // std::bad_function_call.
  if (unsanitizedTasks().contains(task) || !sanitizer_) return inner_->GenerateText(c, prompt, task);
  auto clean = sanitizer_(c, prompt);
  // Has to come before the general failure branch, which sends the prompt. With task "ai_generate"
  // and a failing sanitiser the caller gets the error and inner_ is not called; with "nlq" the
  // same failure falls through to the branch below.
  if (!clean && failClosedTasks().contains(task)) {
    logger_.Warn(c, "PII 脱敏失败，拒绝发送", {{"task", task}, {"error", ErrorText(clean.error())}});
    return Fail(Wrap("PII 脱敏失败，未发送: ", clean.error()));
  }
  if (!clean) {
    logger_.Warn(c, "PII 脱敏失败，降级发送原文", {{"task", task}, {"error", ErrorText(clean.error())}});
    return inner_->GenerateText(c, prompt, task);
  }
  return inner_->GenerateText(c, *clean, task);
}

// Needs a non-empty sanitizer_, which both callers test first. The result has the length and order
// of messages, with only content replaced.
std::vector<llm::ChatMessage> PIIGuardLLM::sanitized(const ctx::Context& c,
                                                     const std::vector<llm::ChatMessage>& messages,
                                                     const std::string& task) const {
  std::vector<llm::ChatMessage> out = messages;
  for (size_t i = 0; i < out.size(); ++i) {
    auto clean = sanitizer_(c, out[i].content);
    if (!clean) {
      logger_.Warn(c, "PII 脱敏失败，降级发送原文消息",
                   {{"task", task}, {"index", static_cast<int64_t>(i)}, {"error", ErrorText(clean.error())}});
      // out[i] still holds the copied text, and the later messages are still masked: one failure
      // does not stop the loop.
      continue;
    }
    out[i].content = std::move(*clean);
  }
  return out;
}

Result<llm::ChatResponse> PIIGuardLLM::GenerateTextWithMessages(const ctx::Context& c,
                                                                const std::vector<llm::ChatMessage>& messages,
                                                                const std::string& task) {
  if (unsanitizedTasks().contains(task) || !sanitizer_) return inner_->GenerateTextWithMessages(c, messages, task);
  return inner_->GenerateTextWithMessages(c, sanitized(c, messages, task), task);
}

Result<std::shared_ptr<llm::StreamQueue>> PIIGuardLLM::StreamText(const ctx::Context& c,
                                                                  const std::vector<llm::ChatMessage>& messages,
                                                                  const std::string& task) {
  if (unsanitizedTasks().contains(task) || !sanitizer_) return inner_->StreamText(c, messages, task);
  return inner_->StreamText(c, sanitized(c, messages, task), task);
}

}  // namespace vantri::ostrel::security
