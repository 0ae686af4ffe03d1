/*
 * Arguments arrive as UTF-8 and are decoded to UTF-32, so lengths, positions and edits count code
 * points; text results are encoded back at the end. Only synonym replacement searches the raw
 * bytes. Normalisation is a fixed chain in which each step relies on the spelling left by the one
 * before. The edit, Jaro-Winkler and bigram measures compare text exactly as given, so a caller
 * who wants case or width ignored normalises first. The shared state is a few function-local
 * tables, built on first use and only read afterwards.
 */
#include "products/brennic/resolution/similarity.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::brennic::resolution {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      out.push_back(kReplacement);
      // Only one byte is consumed per replacement character, so the loop always advances and
      // decoding resumes at the very next byte.
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      i += n;
    }
  }
  return out;
}

// utf8proc writes one to four bytes and returns how many, or 0 for a value past U+10FFFF, which
// then adds nothing.
void append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

// ---- the tables, built once

using SynonymList = std::vector<std::pair<std::string, std::string>>;

// Longest key (in bytes) first; keys of one length in map order.
SynonymList ordered(const SynonymMap& m) {
  SynonymList out;
  // An empty key would match without ever moving the search position forward, so applyOrdered
  // would not finish; it is left out here.
  for (const auto& [from, to] : m)
    if (!from.empty()) out.emplace_back(from, to);
  // If 有限公司 (12 bytes) ran before 股份有限公司 (18 bytes), 某某股份有限公司 would end as 某某股份公司 instead of 某某公司.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return out;
}

// Each entry in turn: every non-overlapping occurrence, left to right.
std::string applyOrdered(std::string s, const SynonymList& synonyms) {
  for (const auto& [from, to] : synonyms) {
    size_t hit = s.find(from);
    if (hit == std::string::npos) continue;
    std::string next;
    // Matches are found in s while the result grows in next, so a value that contains its own key
    // is not matched again in the same pass. Later keys do see it. A byte search is enough because
    // a well-formed UTF-8 key cannot match from the middle of a character.
    size_t pos = 0;
    for (; hit != std::string::npos; hit = s.find(from, pos)) {
      next.append(s, pos, hit - pos);
      next += to;
      pos = hit + from.size();
    }
    next.append(s, pos);
    s = std::move(next);
  }
  return s;
}

const SynonymMap& defaultSynonyms() {
  static const SynonymMap m = {
      {"有限责任公司", "公司"},
      {"股份有限公司", "公司"},
      {"有限公司", "公司"},
  };
  return m;
}

const SynonymList& defaultSynonymOrder() {
  // The language runs this initialisation once, even when first calls are concurrent, so
  // NormalizeName does not sort the defaults each time.
  static const SynonymList l = ordered(defaultSynonyms());
  return l;
}

bool isAdminSuffix(char32_t ch) {
  return ch == U'省' || ch == U'市' || ch == U'区' || ch == U'县' || ch == U'镇' || ch == U'乡';
}

// The soundex digit of a lower-case Latin letter, or 0.
char soundexCode(char32_t ch) {
  switch (ch) {
    case 'b': case 'f': case 'p': case 'v':
      return '1';
    case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z':
      return '2';
    case 'd': case 't':
      return '3';
    case 'l':
      return '4';
    case 'm': case 'n':
      return '5';
    case 'r':
      return '6';
    default:
      return 0;
  }
}

using PinyinTable = std::vector<std::pair<char32_t, char>>;

const PinyinTable& pinyinInitMap() {
  static const PinyinTable table = [] {
    static constexpr std::array<std::pair<char, std::u32string_view>, 18> rows = {{
        {'Z', U"张章杖赵周郑朱祝曾邹钟宗詹重浙智中整组自资"},
        {'W', U"王吴万武汪魏微卫文无网务物五伟"},
        {'L', U"李刘林陆吕罗柳梁卢联龙蓝来理"},
        {'C', U"陈程曹崔蔡常朝长辰成城产财策仓"},
        {'Y', U"杨阳姚余袁严于尹叶易殷岳云源宇有业医银研"},
        {'H', U"黄胡何韩侯洪华淮海航和合红互环会"},
        {'M', U"马孟毛苗牟明美贸面盟"},
        {'G', U"郭高龚葛顾甘桂广工公股馆国"},
        {'X', U"徐谢萧肖熊薛夏许星信新西限询学小"},
        {'S', U"孙沈宋苏施邵司尚四数深商上实社山陕肃"},
        {'J', U"金蒋姜贾江吉焦家京技际建机经集济结计据"},
        {'Q', U"秦钱邱祁全曲区青前企庆群启"},
        {'B', U"白北毕包贝宝本百保邦标"},
        {'D', U"邓董杜段戴丁东大电点动当"},
        {'F', U"冯范傅方房费樊分发福服丰风副"},
        {'T', U"唐田谭陶汤童天通团特投台图"},
        {'P', U"彭潘庞裴蒲品平普配鹏"},
        {'R', U"任阮饶融软人荣"},
    }};
    PinyinTable t;
    for (const auto& [initial, chars] : rows)
      for (char32_t ch : chars) t.emplace_back(ch, initial);
    // Sorting by character is what lets pinyinInitial use a binary search. If a character stood in
    // two rows, the alphabetically smaller initial would come first and be the one found.
    std::sort(t.begin(), t.end());
    return t;
  }();
  return table;
}

bool isCJK(char32_t ch) { return ch >= 0x4E00 && ch <= 0x9FFF; }

// Folding comes before the space test so that U+3000 is removed too, and before lower-casing so
// that Ａ ends as a. Synonym keys meet text that is already half-width, space-free and lower-case,
// so a key must be spelled that way to match.
std::string normalize(std::string_view name, const SynonymList& synonyms) {
  if (name.empty()) return "";
  // Full width folded and white space removed in one pass.
  std::string joined;
  joined.reserve(name.size());
  for (char32_t ch : decode(fullToHalf(name)))
    if (!text::IsUnicodeSpace(ch)) append(joined, ch);
  const std::string replaced = applyOrdered(text::UnicodeLower(joined), synonyms);
  std::u32string kept;
  // Division characters go last, so synonym keys may contain them, but replacement values lose
  // them as well. The first kept character is exempt: 市政府 stays whole, while 上海市浦东新区 becomes
  // 上海浦东新.
  for (char32_t ch : decode(replaced))
    if (kept.empty() || !isAdminSuffix(ch)) kept.push_back(ch);
  return encode(kept);
}

// ---- measures over code points

int levenshtein(std::u32string_view a, std::u32string_view b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  // Two rows replace the full table: prev holds the distances for the first i - 1 characters of a,
  // cur those for i. After the final swap the finished row is in prev, which is why the result is
  // read from there.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

double levenshteinSimilarity(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  const double longest = static_cast<double>(std::max(a.size(), b.size()));
  // The distance never exceeds the longer length, so the result stays within 0 and 1.
  return 1.0 - static_cast<double>(levenshtein(a, b)) / longest;
}

// For martha and marhta all six characters match and two are out of order, giving one
// transposition: (1 + 1 + 5/6) / 3 = 0.944444. The shared prefix mar adds 3 * 0.1 * 0.055556,
// giving 0.961111.
double jaroWinkler(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const long la = static_cast<long>(a.size()), lb = static_cast<long>(b.size());
  // Characters match only within this distance of each other. Short texts would make it negative,
  // hence the floor of 0, where only equal positions match.
  const long w = std::max(0L, std::max(la, lb) / 2 - 1);
  std::vector<char> a_hit(a.size(), 0), b_hit(b.size(), 0);
  long m = 0;
  for (long i = 0; i < la; ++i) {
    const long end = std::min(lb, i + w + 1);
    for (long j = std::max(0L, i - w); j < end; ++j) {
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = 1;
      ++m;
      break;
    }
  }
  if (m == 0) return 0.0;
  long differ = 0;
  // Both sides carry exactly m marks, so the inner scan finds a marked character of b for each
  // marked one of a and cannot run past the end.
  for (long i = 0, j = 0; i < la; ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++differ;
    ++j;
  }
  // Integer division drops an odd half: abcabc and bcad have three matches out of order, which
  // count as one transposition.
  const long t = differ / 2;
  const double md = static_cast<double>(m);
  const double jaro = (md / la + md / lb + static_cast<double>(m - t) / md) / 3.0;
  const long cap = std::min({la, lb, 4L});
  long l = 0;
  while (l < cap && a[l] == b[l]) ++l;
  return jaro + static_cast<double>(l) * 0.1 * (1.0 - jaro);
}

// Distinct bigrams as sorted keys (a one-character text: the character).
std::vector<uint64_t> bigrams(std::u32string_view s) {
  std::vector<uint64_t> out;
  if (s.size() == 1) {
    // The low half is a marker no code point can equal, so the text a never shares a key with a
    // bigram such as ab.
    out.push_back(static_cast<uint64_t>(s[0]) << 32 | 0xFFFFFFFFu);
    return out;
  }
  for (size_t i = 0; i + 1 < s.size(); ++i) out.push_back(static_cast<uint64_t>(s[i]) << 32 | s[i + 1]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

double dice(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const auto x = bigrams(a), y = bigrams(b);
  size_t shared = 0;
  // Both lists are sorted and free of duplicates, so one merge pass counts the common keys.
  for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i] == y[j]) {
      ++shared, ++i, ++j;
    } else if (x[i] < y[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  // A non-empty text yields at least one key, so the divisor cannot be zero here.
  return 2.0 * static_cast<double>(shared) / static_cast<double>(x.size() + y.size());
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace

std::string fullToHalf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t ch : decode(s)) {
    if (ch == 0x3000) {
      ch = ' ';
    } else if (ch >= 0xFF01 && ch <= 0xFF5E) {
      // The two ranges run in parallel: U+FF21 (Ａ) minus 0xFEE0 is 0x41 (A).
      ch -= 0xFEE0;
    }
    append(out, ch);
  }
  return out;
}

std::string applySynonyms(std::string_view s, const SynonymMap& synonyms) {
  return applyOrdered(std::string(s), ordered(synonyms));
}

std::string NormalizeName(std::string_view name) { return normalize(name, defaultSynonymOrder()); }

std::string NormalizeNameWith(std::string_view name, const SynonymMap& extra) {
  if (extra.empty()) return NormalizeName(name);
  SynonymMap merged = defaultSynonyms();
  // Assignment overwrites a default with the same key; insert would keep the default value.
  for (const auto& [from, to] : extra) merged[from] = to;
  return normalize(name, ordered(merged));
}

char pinyinInitial(char32_t ch) {
  const auto& t = pinyinInitMap();
  // 0 sorts below every initial, so the search lands on the first entry for ch if there is one.
  auto it = std::lower_bound(t.begin(), t.end(), std::pair<char32_t, char>(ch, 0));
  return it != t.end() && it->first == ch ? it->second : 0;
}

std::string PinyinInitials(std::string_view name) {
  std::string out;
  for (char32_t ch : decode(name)) {
    if (ch >= 'a' && ch <= 'z') {
      out.push_back(static_cast<char>(ch - 'a' + 'A'));
    } else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      out.push_back(static_cast<char>(ch));
    } else if (isCJK(ch)) {
      if (char initial = pinyinInitial(ch)) {
        out.push_back(initial);
      } else {
        append(out, ch);
      }
    }
  }
  return out;
}

std::string StorableText(std::string_view s, size_t max_code_points) {
  std::u32string cps = decode(s);
  if (cps.size() <= max_code_points) return encode(cps);
  // The cut falls between code points, never inside a UTF-8 sequence. The dots come on top of the
  // limit: abcdef with a limit of 4 gives abcd..., seven characters.
  cps.resize(max_code_points);
  return encode(cps) + "...";
}

int LevenshteinDistance(std::string_view a, std::string_view b) { return levenshtein(decode(a), decode(b)); }

double LevenshteinSimilarity(std::string_view a, std::string_view b) {
  return levenshteinSimilarity(decode(a), decode(b));
}

double JaroWinkler(std::string_view a, std::string_view b) { return jaroWinkler(decode(a), decode(b)); }

double DiceCoefficient(std::string_view a, std::string_view b) { return dice(decode(a), decode(b)); }

std::string Soundex(std::string_view s) {
  const std::u32string lower = decode(text::UnicodeLower(s));
  if (lower.empty()) return "";
  // The first letter's own code counts as already seen, so in pfister the f is skipped after p.
  char prev = soundexCode(lower[0]);
  if (!prev) prev = '0';
  std::string digits;
  for (size_t i = 1; i < lower.size() && digits.size() < 3; ++i) {
    const char32_t ch = lower[i];
    // h and w leave prev alone, so equal codes on either side of them merge: s and c in ashcraft
    // give a single 2.
    if (ch == 'h' || ch == 'w') continue;
    const char code = soundexCode(ch);
    if (!code) {
      // A vowel or other uncoded character clears prev, so an equal code after it is written
      // again: tymczak gives T522, with the k counted after the a.
      prev = '0';
    } else if (code != prev) {
      digits.push_back(code);
      prev = code;
    }
  }
  digits.resize(3, '0');
  std::string out;
  append(out, decode(text::UnicodeUpper(s))[0]);
  return out + digits;
}

double CombinedSimilarity(std::string_view a, std::string_view b) {
  // Two empty names are a full match; one empty name matches nothing.
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 1.0 : 0.0;
  const std::u32string ra = decode(a), rb = decode(b);
  const double lev = levenshteinSimilarity(ra, rb);
  const double jw = jaroWinkler(ra, rb);
  const double di = dice(ra, rb);
  // Each set of weights sums to 1, so both branches give scores on the same 0 to 1 scale.
  if (isASCII(a) && isASCII(b)) {
    const std::string sa = Soundex(a);
    const double sx = !sa.empty() && sa == Soundex(b) ? 1.0 : 0.0;
    return 0.35 * lev + 0.30 * jw + 0.20 * di + 0.15 * sx;
  }
  return 0.40 * lev + 0.30 * jw + 0.30 * di;
}

}  // namespace vantri::brennic::resolution
