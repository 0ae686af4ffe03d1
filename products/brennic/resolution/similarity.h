// The text toolkit of entity resolution: name normalisation (full-width
// folding, white space removed, lower case, company-form synonyms,
// administrative-division characters dropped), the initials of a Chinese
// name, and four similarity measures with the weighted blend the pair
// scorer uses.
//
//   NormalizeName("北京市 ＡＢＣ科技有限公司")      // "北京abc科技公司"
//   PinyinInitials("中华")                         // "ZH"
//   CombinedSimilarity("martha", "marhta")         // 0.751667 (Soundex agrees)
//
// Every function is pure and safe to call from many threads. Characters are
// Unicode code points; a byte that is not valid UTF-8 counts as U+FFFD.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vantri::brennic::resolution {

// Extra name synonyms, text to text.
using SynonymMap = std::map<std::string, std::string>;

// The normalised name with the default synonyms alone.
std::string NormalizeName(std::string_view name);
// The same with `extra` laid over the defaults (an extra entry replaces a
// default one of the same key); an empty map gives NormalizeName.
std::string NormalizeNameWith(std::string_view name, const SynonymMap& extra);

// Every non-overlapping occurrence of each key replaced by its value,
// longest keys (in bytes) first, each pass over the previous one's output.
std::string applySynonyms(std::string_view text, const SynonymMap& synonyms);
// U+3000 to a blank and U+FF01..U+FF5E to their ASCII forms.
std::string fullToHalf(std::string_view text);

// a-z upper-cased, A-Z and 0-9 kept, a CJK character (U+4E00..U+9FFF) by
// the initial of its reading when the table has it (else itself),
// everything else dropped: "中国某银行" gives "ZG某Y行".
std::string PinyinInitials(std::string_view name);
// The initial of one character, or 0 when the table lacks it.
char pinyinInitial(char32_t ch);

// Text from outside kept storable: each byte that is not UTF-8 becomes
// U+FFFD, and past max_code_points the text is cut and "..." appended.
std::string StorableText(std::string_view s, size_t max_code_points);

int LevenshteinDistance(std::string_view a, std::string_view b);
double LevenshteinSimilarity(std::string_view a, std::string_view b);
double JaroWinkler(std::string_view a, std::string_view b);
// The four-character American Soundex code ("R163"); empty for empty text.
std::string Soundex(std::string_view text);
// Twice the shared distinct bigrams over the sum of both sets' sizes.
double DiceCoefficient(std::string_view a, std::string_view b);
// 0.35 Levenshtein + 0.30 Jaro-Winkler + 0.20 Dice + 0.15 Soundex for two
// ASCII names; 0.40 / 0.30 / 0.30 without Soundex otherwise.
double CombinedSimilarity(std::string_view a, std::string_view b);

}  // namespace vantri::brennic::resolution
