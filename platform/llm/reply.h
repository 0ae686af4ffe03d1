// Reading the JSON object a model was asked to answer with.
#pragma once

#include <string>
#include <string_view>

namespace vantri::llm {

// The sentence of the second call made when a reply held no valid JSON,
// appended to the prompt after two line breaks.
inline constexpr const char* kJSONRetrySentence =
    "上一次输出不是合法 JSON。请重新回答，只输出一个 JSON 对象，不要任何解释文字、前后缀或代码块标记。";

// The reply trimmed, without a leading "```json", "```JSON" or "```" and a
// trailing "```", trimmed again; then from its first "{" to its last "}"
// when it holds both in that order, else as it is.
std::string ExtractJSON(std::string_view reply);

}  // namespace vantri::llm
