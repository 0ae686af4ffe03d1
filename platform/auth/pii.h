// Numbered placeholders for personal data in texts sent to language models.
// The patterns (label -> RE2 pattern) come from the setting PII_PATTERNS, a
// JSON object of strings, read once per process by the first SanitizePII
// that reads it successfully; without a usable setting masking is off.
//
//   VT_TRY(auto masked, auth::sanitizePII(svc, ctx, "mail a@b.c"));  // "mail [EMAIL_0]"
//   VT_TRY(auto text, auth::restorePII(svc, ctx, answer, masked.Mapping));
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/auth/security_service.h"
#include "platform/ctx/context.h"
#include "platform/ierr/error.h"

namespace vantri::auth {

inline constexpr std::string_view kPIIPatternsKey = "PII_PATTERNS";

using piiPatternMap = std::map<std::string, std::shared_ptr<const re2::RE2>>;

// One match: byte positions [start, end) of `text`, found by label `piiType`.
struct replacement {
  size_t start = 0;
  size_t end = 0;
  std::string text;
  std::string piiType;
};

// The text with each match replaced by "[<label>_<n>]", n counting that
// label's placeholders from 0, and the mapping back. Overlapping matches go
// to the one that starts first, then to the longest; empty matches never.
SanitizedText maskPII(const piiPatternMap& patterns, std::string_view text);
// Every placeholder of the mapping in the text replaced by its value, in one
// pass (a restored value is never read again).
std::string restorePlaceholders(std::string_view text, const PIIMapping& mapping);

// Compiles label -> pattern into the service's patterns; a pattern that does
// not compile is logged and left out.
void compilePiiPatterns(securityService& s, const std::map<std::string, std::string>& patterns);
// Reads the setting unless it was read before (callers hold
// s.piiPatternsOnce.mu). A failed read leaves the patterns unloaded, so the
// next call tries again.
void loadPiiPatterns(securityService& s, const ctx::Context& ctx);

// Never fail.
Result<SanitizedText> sanitizePII(securityService& s, const ctx::Context& ctx, const std::string& text);
Result<std::string> restorePII(securityService& s, const ctx::Context& ctx, const std::string& text,
                               const PIIMapping& mapping);

}  // namespace vantri::auth
