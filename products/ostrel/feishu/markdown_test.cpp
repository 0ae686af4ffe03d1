/*
 * Pins the exact text the markdown helpers and card builders return, so that one moved line feed
 * or space fails a case. Tables of input and wanted output cover the single helpers first. Later
 * tests check how they combine: code blocks swapped for placeholders while headings change, one
 * table budget spent across several segments, and finished cards read back through Jq.
 */
#include "products/ostrel/feishu/markdown.h"

#include <gtest/gtest.h>

#include "testing/jq.h"


namespace vantri::ostrel::feishu {
namespace {

using namespace std::string_literals;

// Ends with a line feed, so text appended to it starts a new line: prose ends the table, while a
// line that is itself a row, such as a second kTable, extends it.
const std::string kTable = "| a | b |\n|---|:-:|\n| 1 | 2 |\n";

using vantri::testing::Jq;

TEST(Markdown, ContainsMarkdown) {
  // Inline marks count anywhere, even the three dashes within a---b, but a list dash counts only
  // after a line feed and before a space.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"a plain sentence.", false}, {"use `x`", true}, {"**b**", true},   {"~~s~~", true},
      {"a---b", true},              {"x\n- y", true},  {"x\n1. y", true}, {"x\n# h", true},
      {"- at start", false},        {"x\n-y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsMarkdown(c.text), c.want) << c.text;
}

TEST(Markdown, NeutralizeCardMarkupKeepsTheTextAndItsFormatting) {
  const std::string zw = "\u200b";
  struct Case {
    std::string in, want;
  };
  // The fourth case stays as it was because a space or another ampersand follows each "<" and "&",
  // which then opens neither a tag nor an entity, and a space already parts "]" from "(".
  for (const Case& tc : {
           Case{"<at id=all></at>", "<" + zw + "at id=all><" + zw + "/at>"},
           Case{"[x](https://e.example)", "[x]" + zw + "(https://e.example)"},
           Case{"&lt;at id=all&gt; &#60;", "&" + zw + "lt;at id=all&" + zw + "gt; &" + zw + "#60;"},
           Case{"**粗体** a < b && c > d, [注] (1)", "**粗体** a < b && c > d, [注] (1)"},
           Case{"看 ```\n<at id=all></at> [a](b)\n``` 完", "看 ```\n<at id=all></at> [a](b)\n``` 完"},
           Case{"", ""},
       }) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(neutralizeCardMarkup(tc.in), tc.want);
  }
}

// A field's text is parted everywhere, fences included, and keeps no two
// backticks together; it reads the same without the zero-width spaces.
TEST(Markdown, NeutralizeCardTextLeavesNoMarkupAndNoFence) {
  const std::string zw = "\u200b";
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : {
           Case{"<at id=all></at>", "<" + zw + "at id=all><" + zw + "/at>"},
           Case{"```\n<at id=all></at> [a](b)\n```",
                "`" + zw + "`" + zw + "`\n<" + zw + "at id=all><" + zw + "/at> [a]" + zw + "(b)\n`" + zw + "`" + zw + "`"},
           Case{"a `b` c", "a `b` c"},
           Case{"x < y && z", "x < y && z"},
           Case{"", ""},
       }) {
    SCOPED_TRACE(tc.in);
    const std::string out = neutralizeCardText(tc.in);
    EXPECT_EQ(out, tc.want);
    std::string plain = out;
    for (size_t at = plain.find(zw); at != std::string::npos; at = plain.find(zw, at)) plain.erase(at, zw.size());
    EXPECT_EQ(plain, tc.in);
  }
}

TEST(Markdown, CountTables) {
  std::string five;
  for (int i = 0; i < 5; ++i) five += kTable + "prose\n";
  EXPECT_EQ(countMarkdownTables(five), 5);
  // A blank line is enough to end a table, while an indented row right after one still belongs to
  // it, which keeps the third count at 1.
  EXPECT_EQ(countMarkdownTables(kTable + "\n" + kTable), 2);
  EXPECT_EQ(countMarkdownTables(kTable + "  |x|  \n"), 1);
  EXPECT_EQ(countMarkdownTables("|"), 0);
}

TEST(Markdown, PreprocessPutsFencesOnTheirOwnLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a```b", "a\n```b"},
      {"```b", "```b"},
      {"x\n```b", "x\n```b"},
      {"a````", "a\n`\n```"},
      {"a``", "a``"},
  };
  // In the fourth case three backticks begin at offset 1 and again at offset 2. Neither position
  // follows a line feed in the input, so both get one, and a single backtick ends up alone on its
  // line.
  for (const auto& c : cases) EXPECT_EQ(preprocessFeishuMarkdown(c.in), c.want) << c.in;
}

TEST(Markdown, SanitizeURLs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"see [x](https://e.com/a)", "see [x](https://e.com/a)"},
      {"![i](pic.png)", "![i](pic.png)"},
      {"go [x](/p) now", "go x (/p) now"},
      {"[](/p)", " (/p)"},
      {"[报告](report.pdf) 与 [y](HTTP://e.com)", "报告 (report.pdf) 与 y (HTTP://e.com)"},
      {"no links", "no links"},
  };
  // The scheme is matched as written, so HTTP in capitals is no web target and its link is
  // unfolded. Images keep their target here; stripInvalidFeishuCardImages deals with those.
  for (const auto& c : cases) EXPECT_EQ(sanitizeMarkdownURLs(c.in), c.want) << c.in;
}

TEST(Markdown, Images) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a ![k](img_v2_123) b", "a ![k](img_v2_123) b"},
      {"a ![w](https://e.com/x.png) b", "a  b"},
      {"![f](/tmp/x.png)", ""},
      {"![s](a b.png)", "![s](a b.png)"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripInvalidFeishuCardImages(c.in), c.want) << c.in;
}

TEST(Markdown, HeadingsAndBlankLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"# One\n## Two\n###### Six", "#### One\n##### Two\n##### Six"},
      {"#### Four\ntext", "#### Four\ntext"},
      {"### x\n####### seven\n## \n#  two\n#tight", "##### x\n####### seven\n## \n####  two\n#tight"},
      {"a ## not\n\n\n# end", "a ## not\n\n#### end"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"# T\n```\n# code\n\n\n\n```\n", "#### T\n```\n# code\n\n\n\n```\n"},
      {"```\n# open only\n\n\n\nx", "```\n#### open only\n\nx"},
  };
  // Level one becomes four, and levels two, three and six become five, but a text whose only
  // heading is level four is left alone. Three or more line feeds shrink to two, except in a
  // closed code block; in the last case the fence is never closed, so its text is edited like
  // prose.
  for (const auto& c : cases) EXPECT_EQ(optimizeFeishuCardMarkdown(c.in), c.want) << c.in;
}

TEST(Markdown, CodePlaceholdersAreNulDelimited) {
  auto [p, blocks] = protectFencedCodeBlocks("a```x```b```y```");
  EXPECT_EQ(p, "a\0QZ_FEISHU_CODE_BLOCK_0\0b\0QZ_FEISHU_CODE_BLOCK_1\0"s);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], "```y```");
  EXPECT_EQ(restoreFencedCodeBlocks(p, blocks), "a```x```b```y```");
  // A code block is put back as it was, even one that holds a placeholder's
  // text: nothing inside a restored block is replaced again (nested
  // placeholders would otherwise grow the text exponentially).
  const std::string nested = "a```\0QZ_FEISHU_CODE_BLOCK_1\0```b```x```"s;
  auto [q, qb] = protectFencedCodeBlocks(nested);
  EXPECT_EQ(restoreFencedCodeBlocks(q, qb), nested);
  std::string chain;
  // Block k-1 holds the placeholder of block k twice, so restoring inside restored text would
  // double the copies at each step along the chain. The insert at 1 puts the name between two
  // NULs.
  for (int k = 1; k <= 40; ++k)
    chain += "```" + std::string(2, '\0').insert(1, "QZ_FEISHU_CODE_BLOCK_" + std::to_string(k)) +
             std::string(2, '\0').insert(1, "QZ_FEISHU_CODE_BLOCK_" + std::to_string(k)) + "```";
  EXPECT_EQ(optimizeFeishuCardMarkdown(chain), chain);
  // A text that merely looks like a placeholder (no NULs) is left alone.
  EXPECT_EQ(restoreFencedCodeBlocks("QZ_FEISHU_CODE_BLOCK_0", {"```z```"}), "QZ_FEISHU_CODE_BLOCK_0");
}

TEST(Markdown, PlaceholdersWrittenOutsideBlocksStayText) {
  // A text that spells a placeholder outside any block keeps it as written:
  // it neither pulls a block's copy in nor grows the text.
  const std::string ph = "\0QZ_FEISHU_CODE_BLOCK_0\0"s;
  std::string many = "```" + std::string(1000, 'x') + "```";
  for (int i = 0; i < 100; ++i) many += ph;
  const std::string cases[] = {many, ph + "# a\n```y```\n" + ph, "lone \0 nul\n\n\n\0", "\0\0QZ_FEISHU_CODE_BLOCK_0\0\0```z```"s};
  for (const auto& in : cases) EXPECT_EQ(optimizeFeishuCardMarkdown(in), in);
  EXPECT_EQ(protectFencedCodeBlocks(std::string(1000, '\0') + "```y```").second.size(), 2u)
      << "all NULs share one block";
  EXPECT_EQ(optimizeFeishuCardMarkdown(ph + "\n# a\n```y```"), ph + "\n#### a\n```y```");
  // The block has 1,006 characters and the whole text 3,406. Setting the block in for each of the
  // 100 placeholders would give over 100,000, past the bound of 27,248; writing each NUL as a
  // six-character JSON escape stays well below it.
  EXPECT_LT(buildCardJSON(many).size(), 8 * many.size());
}

TEST(Markdown, AtMostThreeTablesPerCard) {
  const std::string content = kTable + "x\n" + kTable + "y\n" + kTable + "z\n" + kTable;
  const std::string footer = "f\n" + kTable;
  // The segments share one budget of three, in order: the content's first three tables use it up,
  // so its fourth and the footer's only table become code blocks.
  auto out = sanitizeCardMarkdownSegmentsForCard({content, footer});
  ASSERT_EQ(out.size(), 2u);
  const std::string fenced = "```\n| a | b |\n|---|:-:|\n| 1 | 2 |\n```";
  EXPECT_EQ(out[0], kTable + "x\n" + kTable + "y\n" + kTable + "z\n" + fenced);
  EXPECT_EQ(out[1], "f\n" + fenced);
  // A table inside a code block neither counts nor changes.
  const std::string in_code = "```\n" + kTable + "```\n" + kTable + "x\n" + kTable + "y\n" + kTable;
  EXPECT_EQ(findMarkdownTablesOutsideCodeBlocks(in_code).size(), 3u);
  EXPECT_EQ(sanitizeCardMarkdownSegmentsForCard({in_code})[0], in_code);
  EXPECT_EQ(findMarkdownTablesOutsideCodeBlocks("| a |\n|---|").size(), 1u);
  const std::string t2 = "| c |\n|-|\n";
  EXPECT_EQ(sanitizeCardMarkdownTables(kTable + "x\n" + t2 + "y\n" + kTable + "z", 1),
            std::make_pair(kTable + "x\n```\n| c |\n|-|\n```y\n" + fenced + "z", 0));
  // A negative budget acts like zero, and the second header and separator count as rows of the
  // first table, so a single fence encloses both.
  EXPECT_EQ(sanitizeCardMarkdownTables(t2 + t2, -2).first, "```\n" + t2 + t2 + "```");
  // Rows that follow a table directly belong to it.
  EXPECT_EQ(findMarkdownTablesOutsideCodeBlocks(kTable + kTable).size(), 1u);
}

TEST(Markdown, SplitByTables) {
  const std::string md = "intro\n" + kTable + "one\n" + kTable + "two\n" + kTable + "end";
  EXPECT_EQ(splitMarkdownByTables(md, 0), std::vector<std::string>{md});
  EXPECT_EQ(splitMarkdownByTables(md, 3), std::vector<std::string>{md});
  // A new part starts at the table that would exceed the limit, so text between two tables stays
  // with the earlier one. The line feeds after "one" and "two" are trimmed and "end" has none,
  // which gives the 2 in the last check.
  auto parts = splitMarkdownByTables(md, 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "intro\n" + kTable + "one");
  EXPECT_EQ(parts[1], kTable + "two");
  EXPECT_EQ(parts[2], kTable + "end");
  std::string joined;
  for (const auto& p : parts) joined += p;
  EXPECT_EQ(joined.size() + 2, md.size()) << "only the trimmed line feeds are gone";
}

TEST(Markdown, IsCardJSON) {
  EXPECT_FALSE(isCardJSON("{\"body\"}"));
  EXPECT_FALSE(isCardJSON(" {\"schema\":1,\"body\":2}"));
  EXPECT_FALSE(isCardJSON("{\"schema\":\"2.0\",\"config\":{}}"));
  EXPECT_TRUE(isCardJSON(buildCardJSON("x")));
}

TEST(Cards, PlainCardAsJq) {
  // One input passes the heading, link and escaping steps together. The exact string also fixes
  // the key order. Read back, the "<" has no zero-width space after it: that takes a separate call
  // to neutralizeCardMarkup.
  const std::string card = buildCardJSON("# T\n<b> & [x](/p)");
  EXPECT_EQ(card,
            R"J({"body":{"elements":[{"content":"#### T\n\u003cb\u003e \u0026 x (/p)","tag":"markdown"}]},"config":{"wide_screen_mode":true},"schema":"2.0"})J");
  EXPECT_EQ(Jq(".body.elements[0].content", card), R"J("#### T\n<b> & x (/p)")J");
  EXPECT_EQ(Jq(".config", card), R"({"wide_screen_mode":true})");
}

TEST(Cards, FooterCard) {
  EXPECT_EQ(buildCardJSONWithStatusFooter("a", "   "), buildCardJSON("a"));
  const std::string content = kTable + "x\n" + kTable + "y\n" + kTable;
  const std::string card = buildCardJSONWithStatusFooter(content, " ⏱ 3s\n" + kTable);
  EXPECT_EQ(Jq("[.body.elements[].tag]", card), R"(["markdown","hr","markdown"])");
  EXPECT_EQ(Jq(".body.elements[2].text_size", card), R"("notation")");
  EXPECT_EQ(Jq(".body.elements[2].content", card), R"(" ⏱ 3s\n```\n| a | b |\n|---|:-:|\n| 1 | 2 |\n```")");
  EXPECT_EQ(Jq(".schema", card), R"("2.0")");
}

TEST(Cards, StatusCardColours) {
  struct Case {
    std::string status, colour;
  } cases[] = {{"done", "green"}, {"error", "red"}, {"working", "blue"}, {"thinking", "blue"}, {"odd", "grey"}};
  // A status without a colour of its own, such as odd, gives grey. The config holds width_mode
  // here, where the plain card has wide_screen_mode.
  for (const auto& c : cases) {
    const std::string card = buildCardJSONWithStatus("**x**", c.status);
    EXPECT_EQ(Jq(".header.template", card), "\"" + c.colour + "\"") << c.status;
    EXPECT_EQ(Jq(".header.title", card), R"({"content":"","tag":"plain_text"})");
    EXPECT_EQ(Jq(".config", card), R"({"width_mode":"default"})");
    EXPECT_EQ(Jq(".body.elements", card), R"([{"content":"**x**","tag":"markdown"}])");
  }
}

}  // namespace
}  // namespace vantri::ostrel::feishu
