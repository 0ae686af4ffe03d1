// Comparing names as people read them.
#pragma once

#include <string>
#include <string_view>

namespace vantri::text {

// NFKC normalisation with Unicode case folding (NFKC_Casefold), without
// default-ignorable code points (tag characters U+E0000-U+E0FFF among them),
// control characters (U+0000-U+001F, U+007F-U+009F) and format characters
// (general category Cf, U+FFF9 among them): texts that read alike, "Admin",
// "ADMIN", fullwidth "ａｄｍｉｎ" and "admin\u0000", fold to one. Text that is
// not well-formed UTF-8 is answered unchanged.
std::string FoldForComparison(std::string_view s);
// Whether s (after NFKC) holds Latin letters beside Cyrillic or Greek ones,
// the mixture that imitates a Latin name ("аdmin" with a Cyrillic "а").
bool MixesLatinWithCyrillicOrGreek(std::string_view s);

}  // namespace vantri::text
