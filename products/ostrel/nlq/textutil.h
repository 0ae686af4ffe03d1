// Small text functions of question answering: question normalisation and
// tokens, token estimates and byte cuts at a code-point boundary.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantri::ostrel::nlq {

// 28 punctuation marks (full-width and ASCII) become blanks, then lower case.
std::string normalizeQuestionText(std::string_view s);
// Nine punctuation marks and the double quote become blanks; split on blanks.
std::vector<std::string> tokenize(std::string_view s);
// A token longer than one byte occurs in `text`.
bool matchTokens(const std::vector<std::string>& tokens, std::string_view text);
// CJK code points (U+2E80..U+9FFF) count 1, others a quarter; at least 1.
int estimateTokens(std::string_view s);
// The byte offset of the first code point at which that estimate (CJK
// count plus other count / 4) exceeds `budget`; npos when it never does.
size_t tokenBudgetCut(std::string_view s, int budget);
// The template with each "{name}" of `vars` replaced in one pass (a
// placeholder inside a value is not expanded); with once_each only the
// first occurrence of each. Put a longer name before a name it starts with.
std::string fillPlaceholders(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& vars,
                             bool once_each);
// The first `max_bytes` bytes cut back to a code-point boundary, and
// `marker` when anything was cut.
std::string cutBytes(std::string_view s, size_t max_bytes, std::string_view marker = "...");

}  // namespace vantri::ostrel::nlq
