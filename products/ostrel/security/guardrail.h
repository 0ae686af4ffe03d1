// The text form the input guardrail compares: keywords match whatever
// width, case, spacing or invisible characters the text was written with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantri::ostrel::security {

// NFKC, then full case folding; combining marks, default-ignorable and
// format characters (zero-width spaces and joiners, soft hyphens, bidi
// controls, annotation marks) removed; runs of white
// space and control characters collapsed to one blank; trimmed. Bytes that
// are not UTF-8 count as blanks.
std::string NormalizeForGuardrail(std::string_view s);

// The first keyword (as configured) whose normalised form occurs in the
// normalised text; empty when none does. Empty keywords are skipped.
std::string FindInjectionKeyword(std::string_view text, const std::vector<std::string>& keywords);

}  // namespace vantri::ostrel::security
