/*
 * Prepares Markdown for message cards and builds the card JSON around it. The card builders pass
 * their text to sanitizeCardMarkdownSegmentsForCard, which repairs fences, rewrites links, drops
 * unusable images, scales headings and fences surplus tables, in that order. Steps that must leave
 * code alone swap fenced blocks for placeholders with protectFencedCodeBlocks and put them back
 * with restoreFencedCodeBlocks. Separate helpers detect Markdown, split long texts at tables and
 * part markup in text that should show literally. Nothing is kept between calls except the
 * compiled patterns.
 */
#include "products/ostrel/feishu/markdown.h"

#include <re2/re2.h>

#include <array>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::ostrel::feishu {

namespace {

// The list and heading markers include the line feed before them, so "- a" on the very first line
// does not count, while "x\n- a" does.
constexpr std::array<std::string_view, 9> markdownIndicators = {"```", "**", "~~", "`", "\n- ", "\n* ", "\n1. ", "\n# ",
                                                                "---"};
constexpr std::string_view kFence = "```";

const RE2& mdLinkRe() {
  // The target runs to the first closing parenthesis, so "[a](b(c)d)" matches only up to
  // "[a](b(c)". The label may be empty, the target may not.
  static const RE2 re(R"(\[([^\]]*)\]\(([^)]+)\))");
  return re;
}
const RE2& markdownTablePattern() {
  // Needs a header, a separator and at least one further row. findMarkdownTablesOutsideCodeBlocks
  // is looser there and accepts a header with a separator alone.
  static const RE2 re(R"((?m)^\|.+\|\s*\n\|[\s:|-]+\|\s*\n(?:\|.+\|\s*\n?)+)");
  return re;
}

// The NUL on both sides marks the token off from ordinary text; restoreFencedCodeBlocks parses
// exactly this form, so the two must change together.
std::string placeholder(size_t k) { return std::string(1, '\0') + "QZ_FEISHU_CODE_BLOCK_" + std::to_string(k) + '\0'; }

// Every match of a pattern, left to right without overlap: (start, end) and the groups.
struct match {
  size_t start, end;
  // Views into the searched text, valid only as long as that text lives.
  std::vector<std::string_view> groups;
};
std::vector<match> findAll(const RE2& re, std::string_view text) {
  std::vector<match> out;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, sub.data(), n)) break;
    match m{static_cast<size_t>(sub[0].data() - text.data()), 0, {}};
    m.end = m.start + sub[0].size();
    for (int i = 1; i < n; ++i) m.groups.emplace_back(sub[static_cast<size_t>(i)].data(), sub[static_cast<size_t>(i)].size());
    out.push_back(m);
    // An empty match would be found again at the same place forever, so the search then moves one
    // byte on.
    pos = m.end > m.start ? m.end : m.end + 1;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

Json markdownElement(std::string content) { return Json{{"tag", "markdown"}, {"content", std::move(content)}}; }

// Turns an exception from the writer into an empty string, so the card builders hand back "" when
// a card cannot be serialised.
std::string encode(const Json& card) {
  try {
    return json::WriteSorted(card);
  } catch (...) {
    return "";
  }
}

std::string cardColor(std::string_view status) {
  if (status == core::kCardDone) return "green";
  if (status == core::kCardError) return "red";
  if (status == core::kCardWorking || status == core::kCardThinking) return "blue";
  // Any status without a colour of its own falls through to grey.
  return "grey";
}

}  // namespace

const RE2& feishuCardImagePattern() {
  // Unlike the link pattern, the target may not contain white space, so "![a](img_1 x)" is no
  // match and stays in the text.
  static const RE2 re(R"(!\[([^\]]*)\]\(([^)\s]+)\))");
  return re;
}

bool containsMarkdown(std::string_view text) {
  for (auto ind : markdownIndicators)
    if (text.find(ind) != std::string_view::npos) return true;
  return false;
}

// Counts runs of neighbouring lines that begin and end with a pipe. No separator row is required:
// "|a|\n|b|\nx\n|c|" gives 2.
int countMarkdownTables(std::string_view text) {
  int runs = 0;
  bool in_run = false;
  for (const auto& line : text::Split(text, "\n")) {
    const std::string_view t = text::TrimUnicodeSpace(line);
    const bool table = t.size() >= 2 && t.front() == '|' && t.back() == '|';
    if (table && !in_run) runs++;
    in_run = table;
  }
  return runs;
}

std::string preprocessFeishuMarkdown(std::string_view md) {
  std::string out;
  out.reserve(md.size() + 8);
  size_t pos = 0;
  // A line feed before every run of three backticks not at a line start,
  // tested at each position of a longer run too.
  for (size_t i = md.find(kFence, 1); i != std::string_view::npos; i = md.find(kFence, i + 1)) {
    if (md[i - 1] == '\n') continue;
    out.append(md.substr(pos, i - pos));
    out += '\n';
    pos = i;
  }
  out.append(md.substr(pos));
  return out;
}

std::string sanitizeMarkdownURLs(std::string_view md) {
  std::string out;
  size_t kept = 0;
  bool moved = false;
  for (const auto& m : findAll(mdLinkRe(), md)) {
    // An exclamation mark before the bracket makes it an image, which is left for
    // stripInvalidFeishuCardImages. Since kept does not move, the skipped text is copied along
    // with the next piece.
    if (m.start > 0 && md[m.start - 1] == '!') continue;
    out.append(md.substr(kept, m.start - kept));
    const std::string_view target = m.groups[1];
    if (target.starts_with("http://") || target.starts_with("https://")) {
      out.append(md.substr(m.start, m.end - m.start));
    } else {
      // A target that is not a web address becomes plain text: "[doc](notes.md)" turns into "doc
      // (notes.md)".
      out.append(m.groups[0]).append(" (").append(target).append(")");
    }
    kept = m.end;
    moved = true;
  }
  if (!moved) return std::string(md);
  out.append(md.substr(kept));
  return out;
}

std::string stripInvalidFeishuCardImages(std::string_view text) {
  if (text.find("![") == std::string_view::npos) return std::string(text);
  std::string out;
  size_t kept = 0;
  for (const auto& m : findAll(feishuCardImagePattern(), text)) {
    // Only targets that start with img_ stay; any other image is cut out whole, with its
    // alternative text.
    if (m.groups[1].starts_with("img_")) continue;
    out.append(text.substr(kept, m.start - kept));
    kept = m.end;
  }
  out.append(text.substr(kept));
  return out;
}

// Replaces each closed fenced block by a placeholder that holds its index in the returned list. A
// fence that is never closed is not protected, so the rest of the text is treated as ordinary
// Markdown.
std::pair<std::string, std::vector<std::string>> protectFencedCodeBlocks(std::string_view text) {
  std::string out;
  std::vector<std::string> blocks;
  // Text outside the blocks; its NULs become the placeholder of one block
  // that holds a NUL, so that every NUL left in the output opens one of ours.
  std::string nul;
  auto copy = [&](std::string_view s) {
    for (size_t at; (at = s.find('\0')) != std::string_view::npos; s.remove_prefix(at + 1)) {
      // All stray NULs share one entry, made when the first is met. For "a", NUL, "b" without
      // fences, block 0 is a single NUL and the output is "a", placeholder 0, "b".
      if (nul.empty()) {
        nul = placeholder(blocks.size());
        blocks.emplace_back(1, '\0');
      }
      out.append(s.substr(0, at)).append(nul);
    }
    out.append(s);
  };
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(kFence, i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find(kFence, open + kFence.size());
    if (close == std::string_view::npos) break;
    // Must come before the placeholder is made: copying may itself add the NUL entry to blocks,
    // and the index taken next has to count it.
    copy(text.substr(i, open - i));
    out += placeholder(blocks.size());
    blocks.emplace_back(text.substr(open, close + kFence.size() - open));
    i = close + kFence.size();
  }
  if (i < text.size()) copy(text.substr(i));
  return {std::move(out), std::move(blocks)};
}

// Puts the blocks back. A NUL that does not open a complete placeholder with a known index is
// copied as it stands, and the scan goes on right behind it.
std::string restoreFencedCodeBlocks(std::string text, const std::vector<std::string>& blocks) {
  // One pass over the text: a restored block is never searched again.
  static constexpr std::string_view kTag = "QZ_FEISHU_CODE_BLOCK_";
  if (blocks.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at; (at = text.find('\0', pos)) != std::string::npos;) {
    const std::string_view rest = std::string_view(text).substr(at + 1);
    size_t k = 0, digits = 0;
    if (rest.starts_with(kTag)) {
      // At most ten digits are read, so the index stays at or below 9999999999 and cannot overflow
      // a 64-bit size_t.
      while (kTag.size() + digits < rest.size() && rest[kTag.size() + digits] >= '0' &&
             rest[kTag.size() + digits] <= '9' && digits < 10) {
        k = k * 10 + static_cast<size_t>(rest[kTag.size() + digits] - '0');
        ++digits;
      }
    }
    const size_t close = kTag.size() + digits;
    // Accepts only numbers as placeholder writes them, so "01" is rejected. The digit count is
    // tested first, which keeps the character access inside the text.
    const bool canonical = digits > 0 && (digits == 1 || rest[kTag.size()] != '0');
    if (canonical && k < blocks.size() && close < rest.size() && rest[close] == '\0') {
      out.append(text, pos, at - pos).append(blocks[k]);
      // Skips the opening NUL, the tag with its digits, and the closing NUL.
      pos = at + 1 + close + 1;
    } else {
      out.append(text, pos, at + 1 - pos);
      pos = at + 1;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The number of "#" that open the line at `i` when a blank follows them, else 0.
size_t headingLevel(std::string_view p, size_t i) {
  size_t n = 0;
  while (i + n < p.size() && p[i + n] == '#') ++n;
  return i + n < p.size() && p[i + n] == ' ' ? n : 0;
}

// Works on text whose fenced blocks are placeholders, so "# x" or blank lines inside code stay
// untouched. "## A" followed by "#### B" gives level 5 for both, while "#### B" alone is left as
// it is.
std::string optimizeFeishuCardMarkdown(std::string_view text) {
  auto [p, blocks] = protectFencedCodeBlocks(text);
  // A heading of level 1 to 3 anywhere scales every heading down: levels
  // 2 to 6 become 5, level 1 becomes 4 (a heading needs text after its blank).
  bool big = false;
  // Visits line starts only: the step goes to the next line feed and one beyond it, or to the end
  // when there is none.
  for (size_t i = 0; i < p.size() && !big; i = p.find('\n', i), i = i == std::string::npos ? p.size() : i + 1) {
    const size_t n = headingLevel(p, i);
    big = n >= 1 && n <= 3;
  }
  std::string out;
  out.reserve(p.size());
  size_t newlines = 0;
  for (size_t i = 0; i < p.size();) {
    if (big && (i == 0 || p[i - 1] == '\n')) {
      const size_t n = headingLevel(p, i);
      // Without a further line feed find returns the largest size_t, which min cuts down to the
      // end of the text.
      const size_t eol = std::min(p.find('\n', i), p.size());
      if (n >= 1 && n <= 6 && eol > i + n + 1) {
        out += n == 1 ? "#### " : "##### ";
        out.append(p, i + n + 1, eol - (i + n + 1));
        newlines = 0;
        // Stops on the line feed rather than after it, so that it is counted as the first of a
        // possible run.
        i = eol;
        continue;
      }
    }
    // Runs of three or more line feeds become two.
    if (p[i] == '\n') {
      if (++newlines <= 2) out += '\n';
    } else {
      newlines = 0;
      out += p[i];
    }
    ++i;
  }
  return restoreFencedCodeBlocks(std::move(out), blocks);
}

std::vector<markdownLine> markdownLinesWithOffsets(std::string_view text) {
  std::vector<markdownLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The line feed belongs to its line, so the ranges join without gaps: "a\nbc" gives [0,2) and
    // [2,4).
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back({std::string(text.substr(start, end - start)), start, end});
    start = end;
  }
  return lines;
}

bool isMarkdownTableRow(std::string_view line) {
  const std::string_view t = text::TrimUnicodeSpace(line);
  // The length test keeps a lone pipe from serving as both the first and the last one.
  return t.size() >= 2 && t.front() == '|' && t.back() == '|';
}

bool isMarkdownTableSeparator(std::string_view line) {
  if (!isMarkdownTableRow(line)) return false;
  const std::string_view t = text::TrimUnicodeSpace(line);
  bool dash = false;
  for (char ch : t) {
    if (ch == '-') dash = true;
    else if (ch != ' ' && ch != ':' && ch != '|') return false;
  }
  // At least one dash is required, so "| : |" is not a separator although its characters are
  // allowed.
  return dash;
}

// Finds tables line by line: a header row directly followed by a separator, then as many rows as
// follow. The ranges cover whole lines with their line feeds, while the raw text is trimmed.
std::vector<markdownTextMatch> findMarkdownTablesOutsideCodeBlocks(std::string_view text) {
  const auto lines = markdownLinesWithOffsets(text);
  std::vector<markdownTextMatch> tables;
  bool inside_code = false;
  size_t i = 0;
  while (i < lines.size()) {
    if (text::TrimUnicodeSpace(lines[i].text).starts_with(kFence)) {
      // Any line that opens with a fence flips the state, so after a fence that is never closed no
      // more tables are found.
      inside_code = !inside_code;
      ++i;
      continue;
    }
    if (inside_code || i + 1 == lines.size() || !isMarkdownTableRow(lines[i].text) ||
        !isMarkdownTableSeparator(lines[i + 1].text)) {
      ++i;
      continue;
    }
    size_t j = i + 2;
    while (j < lines.size() && isMarkdownTableRow(lines[j].text)) ++j;
    const size_t start = lines[i].start, end = lines[j - 1].end;
    tables.push_back({start, end, trimmed(text.substr(start, end - start))});
    i = j;
  }
  return tables;
}

// Keeps the first budget tables and fences the others as code. Returns the text and the budget
// left for the next segment: three tables on a budget of 2 leave the third fenced and return 0.
std::pair<std::string, int> sanitizeCardMarkdownTables(std::string_view text, int budget) {
  const auto tables = findMarkdownTablesOutsideCodeBlocks(text);
  const int n = static_cast<int>(tables.size());
  if (budget >= n) return {std::string(text), budget - n};
  // One pass from the front: the text is copied once, whatever the number of tables.
  std::string out;
  // Each fenced table adds two fences of three backticks and a line feed, 8 bytes in all.
  out.reserve(text.size() + 8 * tables.size());
  size_t kept = 0;
  // A negative budget is treated as zero, which keeps the start index within range.
  for (size_t k = static_cast<size_t>(std::max(budget, 0)); k < tables.size(); ++k) {
    const auto& t = tables[k];
    out.append(text.substr(kept, t.start - kept)).append("```\n").append(t.raw).append("\n```");
    kept = t.end;
  }
  out.append(text.substr(kept));
  return {std::move(out), 0};
}

// The segments belong to one card and draw on one table budget, earlier ones first. The result has
// the same number and order of entries as the input, which the card builders rely on when they
// index it.
std::vector<std::string> sanitizeCardMarkdownSegmentsForCard(const std::vector<std::string>& texts) {
  int budget = kCardTableBudget;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    // Fences are put on their own lines first, because the table search recognises a fence only at
    // the start of a line.
    std::string prepared = stripInvalidFeishuCardImages(sanitizeMarkdownURLs(preprocessFeishuMarkdown(t)));
    prepared = optimizeFeishuCardMarkdown(prepared);
    auto [result, left] = sanitizeCardMarkdownTables(prepared, budget);
    budget = left;
    out.push_back(std::move(result));
  }
  return out;
}

std::string buildCardJSON(std::string_view content) {
  auto seg = sanitizeCardMarkdownSegmentsForCard({std::string(content)});
  Json card{{"schema", "2.0"},
            {"config", Json{{"wide_screen_mode", true}}},
            {"body", Json{{"elements", Json::array({markdownElement(std::move(seg[0]))})}}}};
  return encode(card);
}

std::string buildCardJSONWithStatusFooter(std::string_view content, std::string_view footer) {
  if (text::TrimUnicodeSpace(footer).empty()) return buildCardJSON(content);
  // Both texts go through one call so that tables in the footer count against the same budget as
  // those in the content.
  auto seg = sanitizeCardMarkdownSegmentsForCard({std::string(content), std::string(footer)});
  Json foot = markdownElement(std::move(seg[1]));
  foot["text_size"] = "notation";
  Json card{{"schema", "2.0"},
            {"config", Json{{"wide_screen_mode", true}}},
            {"body", Json{{"elements", Json::array({markdownElement(std::move(seg[0])), Json{{"tag", "hr"}},
                                                    std::move(foot)})}}}};
  return encode(card);
}

// The status shows only as the colour of a header whose title is left empty.
std::string buildCardJSONWithStatus(std::string_view md, const core::CardStatus& status) {
  auto seg = sanitizeCardMarkdownSegmentsForCard({std::string(md)});
  Json card{{"schema", "2.0"},
            {"config", Json{{"width_mode", "default"}}},
            {"header", Json{{"template", cardColor(status)}, {"title", Json{{"tag", "plain_text"}, {"content", ""}}}}},
            {"body", Json{{"elements", Json::array({markdownElement(std::move(seg[0]))})}}}};
  return encode(card);
}

// A cheap test by substring, without parsing: text with white space before the brace fails, and
// broken JSON holding both keys passes.
bool isCardJSON(std::string_view text) {
  return text.size() >= 10 && text.front() == '{' && text.find("\"schema\"") != std::string_view::npos &&
         text.find("\"body\"") != std::string_view::npos;
}

// Splits so that the first part has at most max_tables tables and each later part one. Five tables
// with a limit of 2 give the text up to the third table, then three more parts. A limit of zero or
// less means no split.
std::vector<std::string> splitMarkdownByTables(std::string_view md, int max_tables) {
  const auto tables = findAll(markdownTablePattern(), md);
  if (max_tables <= 0 || static_cast<int>(tables.size()) <= max_tables) return {std::string(md)};
  std::vector<std::string> parts;
  auto add = [&](std::string_view piece) {
    // Parts are trimmed, and one that is blank is dropped, so no empty part is returned.
    std::string t = trimmed(piece);
    if (!t.empty()) parts.push_back(std::move(t));
  };
  // Each later table opens a part that runs to the next later table, so
  // the text after a table stays with it.
  const size_t first = static_cast<size_t>(max_tables);
  add(md.substr(0, tables[first].start));
  for (size_t k = first; k < tables.size(); ++k) {
    const size_t end = k + 1 < tables.size() ? tables[k + 1].start : md.size();
    add(md.substr(tables[k].start, end - tables[k].start));
  }
  return parts;
}

namespace {

// The text with a zero-width space after every "<" or "&" that could open
// a tag or an entity, inside every "](", and, when `backticks`, between
// two backticks.
std::string partMarkup(std::string_view t, bool backticks) {
  static constexpr std::string_view kZeroWidthSpace = "\u200b";
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    out += t[i];
    // The tests look at ASCII characters only, so multi-byte UTF-8 sequences are copied unchanged.
    // At the end of the text next is NUL, which matches none of them; "a < b" is left alone as
    // well, because a blank follows the sign.
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    const bool opens_tag = t[i] == '<' && (isAlpha(next) || next == '/' || next == '!');
    const bool opens_entity = t[i] == '&' && (isAlpha(next) || next == '#');
    const bool opens_target = t[i] == ']' && next == '(';
    const bool runs_ticks = backticks && t[i] == '`' && next == '`';
    if (opens_tag || opens_entity || opens_target || runs_ticks) out += kZeroWidthSpace;
  }
  return out;
}

}  // namespace

// With in_code_blocks set, the text inside fences is parted too; otherwise fenced blocks come back
// byte for byte. The placeholders survive the step because they contain none of the characters it
// looks for.
std::string neutralizeCardMarkup(std::string_view text, bool in_code_blocks) {
  if (in_code_blocks) return partMarkup(text, false);
  auto [protected_text, blocks] = protectFencedCodeBlocks(text);
  return restoreFencedCodeBlocks(partMarkup(protected_text, false), blocks);
}

// Also parts neighbouring backticks, so three in a row can no longer open a fence and the whole
// text, code included, is handled alike.
std::string neutralizeCardText(std::string_view text) { return partMarkup(text, true); }

}  // namespace vantri::ostrel::feishu
