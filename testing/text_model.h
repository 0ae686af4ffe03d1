// A language model for tests that only writes text: its embedding, message
// and stream calls fail with "unused". Tests override GenerateText.
//
//   class scripted final : public testing::TextOnlyModel {
//     Result<std::string> GenerateText(const ctx::Context&, const std::string& p, const std::string&) override;
//   };
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "platform/llm/textgen.h"

namespace vantri::testing {

class TextOnlyModel : public llm::LLMService {
 public:
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    return Fail(NewError("unused"));
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                     const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                       const std::string&) override {
    return Fail(NewError("unused"));
  }
};

}  // namespace vantri::testing
