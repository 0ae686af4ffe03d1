// Markdown as the Feishu cards show it, and the plain schema 2.0 cards:
// detection, fences on their own lines, links to non-web targets as plain
// text, images without a Feishu image key removed, smaller headings, at
// most three tables per card (later ones as code blocks).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "products/ostrel/feishu/core/core.h"

namespace re2 {
class RE2;
}

namespace vantri::ostrel::feishu {

// A markdown image: group 1 the alternative text, group 2 the target.
const re2::RE2& feishuCardImagePattern();

struct markdownLine {
  std::string text{};  // with its line feed, if any
  size_t start = 0;
  size_t end = 0;
};

struct markdownTextMatch {
  size_t start = 0;
  size_t end = 0;
  std::string raw{};
};

inline constexpr int kCardTableBudget = 3;

bool containsMarkdown(std::string_view text);
int countMarkdownTables(std::string_view text);
std::string preprocessFeishuMarkdown(std::string_view md);
std::string sanitizeMarkdownURLs(std::string_view md);
std::vector<std::string> sanitizeCardMarkdownSegmentsForCard(const std::vector<std::string>& texts);

std::string buildCardJSON(std::string_view content);
std::string buildCardJSONWithStatusFooter(std::string_view content, std::string_view footer);
std::string buildCardJSONWithStatus(std::string_view md, const core::CardStatus& status);
bool isCardJSON(std::string_view text);

std::vector<markdownLine> markdownLinesWithOffsets(std::string_view text);
bool isMarkdownTableRow(std::string_view line);
bool isMarkdownTableSeparator(std::string_view line);
std::vector<markdownTextMatch> findMarkdownTablesOutsideCodeBlocks(std::string_view text);
std::pair<std::string, int> sanitizeCardMarkdownTables(std::string_view text, int budget);
std::string stripInvalidFeishuCardImages(std::string_view text);
std::pair<std::string, std::vector<std::string>> protectFencedCodeBlocks(std::string_view text);
std::string restoreFencedCodeBlocks(std::string text, const std::vector<std::string>& blocks);
std::string optimizeFeishuCardMarkdown(std::string_view text);
// Model text made inert for cards and messages: outside fenced code blocks
// a zero-width space follows every "<" or "&" that could open a tag or an
// entity (mentions such as <at id=all></at>, <a>, <font>) and parts every
// "](" of a markdown link, so the text reads the same and acts as text;
// `in_code_blocks`: inside fenced code blocks as well.
std::string neutralizeCardMarkup(std::string_view text, bool in_code_blocks = false);
// Data or model text set into one field of a card (a cell, a column name,
// an error, a title, the SQL of a code block): the same parting applied
// everywhere, fenced blocks included, and a zero-width space between two
// backticks, so the text can neither open nor close a code block or span.
std::string neutralizeCardText(std::string_view text);
std::vector<std::string> splitMarkdownByTables(std::string_view md, int max_tables);

}  // namespace vantri::ostrel::feishu
