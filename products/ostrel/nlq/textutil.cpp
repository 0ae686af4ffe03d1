/*
 * Turns question text into comparable words, estimates its token cost, and fills templates or
 * shortens text. Normalising and tokenising share one replacement pass, while the estimate and the
 * budget cut share one walk over code points, so a cut agrees with the estimate. The functions
 * keep no state beyond constant mark lists.
 */
#include "products/ostrel/nlq/textutil.h"

#include <climits>

#include "platform/text/text.h"

namespace vantri::ostrel::nlq {

namespace {

// A mark becomes one blank whatever its byte length: "a，b" shrinks from 5 bytes to 3. Marks must
// not be empty, or the scan would match without advancing.
std::string replaceAll(std::string_view s, const std::vector<std::string_view>& marks) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (auto m : marks) {
      if (s.substr(i, m.size()) == m) {
        out += ' ';
        i += m.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

}  // namespace

std::string normalizeQuestionText(std::string_view s) {
  static const std::vector<std::string_view> marks = {"（", "）", "，", "。", "、", "；", "：", "？", "！", "「",
                                                      "」", "『", "』", "【", "】", "(",  ")",  ",",  ".",  ";",
                                                      ":",  "?",  "!",  "\"", "'",  ">",  "<",  "="};
  return text::ToLower(replaceAll(s, marks));
}

std::vector<std::string> tokenize(std::string_view s) {
  static const std::vector<std::string_view> marks = {",", ".", ";", "?", "，", "。", "？", "、", "：", "\""};
  std::vector<std::string> out;
  std::string cur;
  const std::string t = replaceAll(s, marks);
  for (size_t i = 0; i < t.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(t, i, cp);
    // An undecodable byte is stepped over singly, so the loop still ends.
    if (n == 0) n = 1;
    if (text::IsUnicodeSpace(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(t, i, n);
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool matchTokens(const std::vector<std::string>& tokens, std::string_view s) {
  // Empty and one-byte tokens are skipped, since an empty one would match any text; a lone CJK
  // character takes three bytes and counts.
  for (const auto& t : tokens)
    if (t.size() > 1 && s.find(t) != std::string_view::npos) return true;
  return false;
}

namespace {

// Walks the code points; stops where the estimate first exceeds `budget`.
size_t walkTokens(std::string_view s, int budget, int& estimate) {
  int cjk = 0, other = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = static_cast<unsigned char>(s[i]);
    size_t n = 1;  // an ASCII byte is its own code point
    if (cp >= 0x80) {
      n = text::DecodeUtf8(s, i, cp);
      if (n == 0) n = 1;
    }
    if (cp >= 0x2E80 && cp <= 0x9FFF) {
      ++cjk;
    } else {
      ++other;
    }
    estimate = cjk + other / 4;
    // Tested before advancing, so the returned offset starts the code point that went over: with
    // budget 1, eight ASCII letters give 7, as 8 / 4 = 2.
    if (estimate > budget) return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace

int estimateTokens(std::string_view s) {
  int est = 0;
  walkTokens(s, INT_MAX, est);
  return est < 1 ? 1 : est;
}

size_t tokenBudgetCut(std::string_view s, int budget) {
  int est = 0;
  return walkTokens(s, budget, est);
}

std::string fillPlaceholders(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& vars,
                             bool once_each) {
  std::string out;
  std::vector<bool> used(vars.size(), false);
  for (size_t i = 0; i < tpl.size();) {
    bool hit = false;
    if (tpl[i] == '{') {
      for (size_t v = 0; v < vars.size(); ++v) {
        // With once_each, "{a}{a}" and a value of x for "{a}" give "x{a}".
        if ((once_each && used[v]) || tpl.substr(i, vars[v].first.size()) != vars[v].first) continue;
        out += vars[v].second;
        used[v] = true;
        i += vars[v].first.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += tpl[i++];
  }
  return out;
}

// The marker comes on top of max_bytes: "abcdef" cut to 4 gives "abcd...", 7 bytes.
std::string cutBytes(std::string_view s, size_t max_bytes, std::string_view marker) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(text::TruncateUtf8(s, max_bytes)) + std::string(marker);
}

}  // namespace vantri::ostrel::nlq
