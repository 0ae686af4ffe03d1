/*
 * Pins the text that quoted messages and interactive cards are turned into, by comparing output
 * strings for literal input, with no platform object or network. The card tests share one entry
 * point, extractInteractiveCardText: they check how element kinds are rendered, then wrapped and
 * broken cards, then the limits on depth, table cells and total bytes. The time test depends on
 * the local zone, so it sets one itself.
 */
#include "products/ostrel/feishu/quote.h"

#include <gtest/gtest.h>

#include "testing/local_zone.h"

namespace vantri::ostrel::feishu {
namespace {

// The number of entries picks the form: none gives no text, one gives the short header, two give
// the numbered block. There the sender type "app" reads "assistant"; the short form shows no type.
TEST(FormatReplyChain, OneEntryAndNumberedForms) {
  EXPECT_EQ(formatReplyChain({}), "");
  EXPECT_EQ(formatReplyChain({{"Ann", "user", "hello", {}, ""}}), "[Quoted message from Ann]:\nhello\n\n");
  EXPECT_EQ(formatReplyChain({{"Ann", "user", "q?", {}, ""}, {"Helper", "app", "a.", {}, "m1"}}),
            "--- Reply chain (2 messages) ---\n[1] Ann (user):\nq?\n\n[2] Helper (assistant):\na.\n\n---\n\n");
}

TEST(ReplaceMentions, NamedKeysOnlyAndNoRescanOfReplacements) {
  std::vector<mentionRecord> m = {{"@_user_1", "ou_1", "Ann"}, {"@_user_2", "ou_2", ""}, {"", "ou_3", "Cy"}};
  EXPECT_EQ(replaceMentions("hi @_user_1 and @_user_2, @_user_1", m), "hi @Ann and @_user_2, @Ann");
  // A name that holds another key is not expanded again: the result stays linear.
  std::vector<mentionRecord> nasty = {{"@_a", "", "@_b@_b@_b"}, {"@_b", "", "@_a@_a@_a"}};
  // The "@" is put before a name that itself begins with "@", hence the doubled sign.
  EXPECT_EQ(replaceMentions("@_a", nasty), "@@_b@_b@_b");
}

// The button label comes from property.text, not from the outer text, and its link from the
// open_url behavior. The second table row lacks a "q" cell and keeps an empty one; the list item
// without elements gives no line. Code pieces are joined as they stand, so the closing fence
// follows "bc" directly. The element whose content is the number 5 adds nothing.
TEST(ExtractInteractiveCardText, RawBodyButtonsTablesListsAndCode) {
  std::string card = R"({"schema":"2.0","body":{"elements":[
    {"tag":"markdown","content":"intro text"},
    {"tag":"button","text":{"tag":"plain_text","content":"ignored"},"property":{"text":{"property":{"content":"Open"}},
      "behaviors":[{"type":"callback"},{"type":"open_url","url":"https://x.example/d"}]}},
    {"tag":"table","property":{"columns":[{"displayName":"Name","name":"n"},{"displayName":"Qty","name":"q"}],
      "rows":[{"n":{"data":{"tag":"plain_text","property":{"content":"apple"}}},"q":{"data":{"tag":"text","content":"3"}}},
              {"n":{"data":{"tag":"text","content":"pear"}}}]}},
    {"tag":"hr"},
    {"tag":"list","property":{"items":[{"elements":[{"tag":"text","content":"one"},{"tag":"text","content":"two"}]},{"elements":[]}]}},
    {"tag":"code_span","property":{"content":"x=1"}},
    {"tag":"code_block","property":{"language":"go","contents":[{"contents":[{"content":"a := 1\n"}]},{"contents":[{"content":"b"},{"content":"c"}]}]}},
    {"tag":"code_block","property":{"contents":[{"contents":[{"content":"x"}]},{"contents":[{"content":"y"}]}]}},
    {"tag":"column_set","property":{"elements":[{"tag":"div","property":{"text":{"property":{"content":"nested"}}}}]}},
    {"tag":"markdown","content":5}
  ]}})";
  EXPECT_EQ(extractInteractiveCardText(card),
            "intro text\n[Open](https://x.example/d)\n| Name | Qty |\n| --- | --- |\n| apple | 3 |\n| pear |  |\n---\n"
            "- one two\n`x=1`\n```go\na := 1\nbc```\n```\nxy```\nnested");
}

// The header title wins over the plain one. Each inner array becomes one line: the "at" element
// and the blank "  " are dropped, while " c " keeps its spaces. A card that yields no text gives
// the placeholder.
TEST(ExtractInteractiveCardText, WrappedSimplifiedAndBrokenCards) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"({"json_card":"{\"body\":{\"tag\":\"body\",\"property\":{\"elements\":[{\"tag\":\"text\",\"content\":\"wrapped\"}]}}}"})",
       "wrapped"},
      {R"({"title":"T","header":{"title":{"content":"Head"}},"elements":[[{"tag":"text","text":"a"},{"tag":"at","text":"b"}],[{"tag":"text","text":"  "},{"tag":"text","text":" c "}]]})",
       "Head\na\n c "},
      {R"({"title":"Only title","elements":[{"tag":"text","text":"flat"}]})", "Only title\nflat"},
      {R"({"body":{"elements":[]}})", "[interactive card]"},
      {"not json", "[interactive card]"},
      {R"(["a"])", "[interactive card]"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractInteractiveCardText(c.content), c.want) << c.content;
}

TEST(ExtractInteractiveCardText, DeepNestingAndHugeTablesStayBounded) {
  std::string deep = R"({"tag":"div","content":"bottom"})";
  // Each pass wraps the element once more, so "bottom" ends up 200 levels down against a limit of
  // 32.
  for (int i = 0; i < 200; ++i) deep = R"({"tag":"div","property":{"elements":[)" + deep + "]}}";
  std::string out = extractInteractiveCardText(R"({"body":{"elements":[)" + deep + "]}}");
  EXPECT_EQ(out, "[interactive card]");  // below the depth limit nothing is rendered
  std::string cols, rows;
  for (int i = 0; i < 2000; ++i) cols += std::string(i ? "," : "") + R"({"displayName":"c","name":"c)" + std::to_string(i) + "\"}";
  for (int i = 0; i < 2000; ++i) rows += std::string(i ? "," : "") + "{}";
  std::string table = R"({"body":{"elements":[{"tag":"table","property":{"columns":[)" + cols + "],\"rows\":[" + rows + "]}}]}}";
  out = extractInteractiveCardText(table);
  size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) + 1;
  // 10000 cells over 2000 columns leave 5 rows, which with the header and separator make 7 lines.
  EXPECT_EQ(lines, 2 + kCardTableMaxCells / 2000);
}

// Columns that share a name show the same cell again; with tables nested
// in such cells the text would grow by that factor at every level.
TEST(ExtractInteractiveCardText, RepeatedColumnNamesDoNotMultiplyTheText) {
  auto table = [](int columns, const std::string& data) {
    std::string cols;
    for (int i = 0; i < columns; ++i) cols += std::string(i ? "," : "") + R"({"displayName":"d","name":"x"})";
    return R"({"tag":"table","property":{"columns":[)" + cols + R"(],"rows":[{"x":{"data":)" + data + "}}]}}";
  };
  std::string nested = R"({"tag":"text","content":"y"})";
  // Unlimited, seven levels of ten columns would repeat "y" 10^7 times, and the wide table below
  // would hold 1000 x 10000 bytes; the limit is 1048576 bytes.
  for (int level = 0; level < 7; ++level) nested = table(10, nested);
  std::string wide = table(1000, R"({"tag":"text","content":")" + std::string(10000, 'w') + R"("})");
  for (const std::string& element : {nested, wide}) {
    std::string out = extractInteractiveCardText(R"({"body":{"elements":[)" + element + "]}}");
    EXPECT_LE(out.size(), kCardTextMaxBytes);
    EXPECT_TRUE(out.starts_with("| d | d |")) << out.substr(0, 40);
  }
}

TEST(FormatForwardTime, LocalTimeOrEmpty) {
  vantri::testing::LocalZone zone("Asia/Shanghai");
  // 1709618829 seconds is 06:07:09 UTC, eight hours behind the zone set above; the 999
  // milliseconds are cut, not rounded up.
  EXPECT_EQ(formatForwardTime("1709618829999"), "2024-03-05 14:07:09");
  EXPECT_EQ(formatForwardTime("abc"), "");
  EXPECT_EQ(formatForwardTime(""), "");
  EXPECT_EQ(formatForwardTime("9223372036854775807"), "");
}

}  // namespace
}  // namespace vantri::ostrel::feishu
