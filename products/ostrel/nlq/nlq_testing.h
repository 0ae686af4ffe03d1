// Test doubles of question answering.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/llm/textgen.h"

namespace vantri::ostrel::nlq {

// A model whose text answers the test sets: `answer` for every call, or
// `reply` when set; it records the prompts and tasks.
class ScriptedLLM final : public llm::LLMService {
 public:
  std::mutex mu;
  Result<std::string> answer = std::string("ok");
  std::function<Result<std::string>(const std::string& prompt, const std::string& task)> reply;
  std::string prompt, task;
  std::vector<std::string> prompts;
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    return Fail(NewError("no"));
  }
  Result<std::string> GenerateText(const ctx::Context&, const std::string& p, const std::string& t) override {
    std::lock_guard lock(mu);
    prompt = p;
    task = t;
    prompts.push_back(p);
    return reply ? reply(p, t) : answer;
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                     const std::string&) override {
    return Fail(NewError("no"));
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                       const std::string&) override {
    return Fail(NewError("no"));
  }
};


}  // namespace vantri::ostrel::nlq
