// Language-model review of candidate pairs: one request with every pair,
// one retry with a shorter instruction when the answer cannot be read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/llm/textgen.h"
#include "products/caldrin/fusion/matching.h"

namespace vantri::caldrin::fusion {

inline constexpr std::string_view kReviewTask = "caldrin.fusion.review";
inline constexpr std::string_view kReviewRetryTask = "caldrin.fusion.review.retry";

struct llmVerdict {
  int64_t idx = 0;
  bool same = false;
  double score = 0;
  std::string reason{};
};

// One line of compact JSON per pair: idx, a, b (the members' properties,
// keys ascending) and the rule score with four decimals.
std::string reviewPairLines(const std::vector<pairScore>& pairs, const std::vector<member>& members);
std::string reviewPrompt(const std::string& lines);
std::string reviewRetryPrompt(const std::string& lines);

// The JSON list between the first "[" and the last "]" of the answer.
Result<std::vector<llmVerdict>> parseLLMVerdicts(std::string_view answer);

// The verdicts by "%d:%d" of each reviewed pair's member indices.
Result<std::map<std::string, llmVerdict>> llmBatchReview(const ctx::Context& c, llm::LLMService& llm,
                                                         const std::vector<pairScore>& pairs,
                                                         const std::vector<member>& members);

}  // namespace vantri::caldrin::fusion
