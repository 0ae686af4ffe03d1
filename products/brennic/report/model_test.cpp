/*
 * Checks the block rules from both ends: validation of client blocks with its message texts, and
 * the builders and decoders used for stored content. The cases work on in-memory JSON and need no
 * database. Message texts are compared literally, so rewording an error in the model means
 * changing the cases here as well.
 */
#include <gtest/gtest.h>

#include "products/brennic/report/model.h"
#include "testing/must.h"

namespace vantri::brennic::report {
namespace {

using vantri::testing::Must;

// Prefers the detail of a structured error and falls back to the plain text for other errors, so a
// failed expectation can print either kind.
std::string Detail(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Detail : ErrorText(e); }

// Each row breaks one rule while passing the steps before it, which pins the order of checks:
// {"text": null} gets past the missing-field step and fails on kind, and {"headers": [1]} passes
// the kind test and fails in the full decode.
TEST(ValidateBlocksTest, StepsInOrderWithTheirTexts) {
  struct Case {
    const char* type;
    const char* data;  // nullptr: absent
    const char* want;  // empty: valid
  } cases[] = {
      {"heading", nullptr, "内容块 \"heading\" 缺少 data"},
      {"chart", R"({})", "未知内容块类型 \"chart\"（合法值：heading/paragraph/table/list/kv/embedded_object/image）"},
      {"paragraph", R"([1])", "内容块 \"paragraph\" data 须为 JSON 对象"},
      {"paragraph", "null", "内容块 \"paragraph\" 缺少必填字段 data.text（string）"},
      {"paragraph", R"({"text": null})", "内容块 \"paragraph\" 字段 data.text 须为字符串"},
      {"table", R"({"headers": "a"})", "内容块 \"table\" 字段 data.headers 须为数组"},
      {"table", R"({"headers": [1]})", "内容块 \"table\" data 结构非法"},
      {"table", R"({"headers": [], "rows": [["a", "b", "c"]]})", ""},
      {"embedded_object", R"({"object_id": "1"})", "内容块 \"embedded_object\" 字段 data.object_id 须为数字"},
      {"embedded_object", R"({"object_id": 1.5})", "内容块 \"embedded_object\" data 结构非法"},
      {"embedded_object", R"({"object_id": -1})", "内容块 \"embedded_object\" data 结构非法"},
      {"embedded_object", R"({"object_id": 7})", ""},
      {"heading", R"({"text": "x", "level": 9})", ""},
      {"heading", R"({"text": "x", "level": 1.5})", "内容块 \"heading\" data 结构非法"},
      {"kv", R"({"pairs": [["only"]]})", ""},
      {"image", R"({"base64": "  "})", ""},
      {"image", R"({"base64": "iVBORw0KGgo="})", ""},
      {"image", R"({"base64": "data:image/png;base64,iVBORw0KGgo="})", ""},
      {"image", R"({"base64": "data:image/svg+xml;base64,PHN2Zz4="})", "的 data.base64 仅允许"},
      {"image", R"({"base64": "https://example.test/a.png"})", "的 data.base64 仅允许"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.type) + " " + (tc.data ? tc.data : "<absent>"));
    JSON data = tc.data ? JSON(tc.data) : JSON();
    auto st = validateOneBlock(tc.type, data);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(st) << ErrorText(st.error());
    } else {
      ASSERT_FALSE(st);
      // A substring match, because some messages continue with the parser's or decoder's own text.
      EXPECT_NE(ErrorText(st.error()).find(tc.want), std::string::npos) << ErrorText(st.error());
    }
  }
}

TEST(ValidateBlocksTest, ListNamesTheFirstFailingIndex) {
  EXPECT_TRUE(validateBlocks({}));
  // Two blocks are bad, at positions 1 and 2. Only the first may be reported, which shows that
  // checking stops there.
  auto st = validateBlocks({ParagraphBlock("a"), Block{"video", JSON("{}")}, Block{"heading", JSON()}});
  ASSERT_FALSE(st);
  auto q = ierr::AsQuendel(st.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "INVALID_REQUEST");
  EXPECT_EQ(q->Status, 400);
  EXPECT_TRUE(Detail(st.error()).starts_with("blocks[1]: 未知内容块类型 \"video\"")) << Detail(st.error());
}

TEST(BuildersTest, HeadingLevelsAndTableRows) {
  // Covers both sides of the range: 0 and 4 both become 1, while 2 and 3 are kept.
  for (auto [in, want] : {std::pair{0, 1}, {4, 1}, {3, 3}, {2, 2}}) {
    HeadingData d;
    ASSERT_TRUE(decodeBlockData(HeadingBlock("t", in), d));
    EXPECT_EQ(d.Level, want) << in;
  }
  // Compares exact text, so key order and the null written for missing rows are both part of the
  // expected result.
  EXPECT_EQ(TableBlock({"a"}, std::nullopt).Data.String(), R"({"headers":["a"],"rows":null})");
  EXPECT_EQ(KVBlock({{"k", "v"}}).Data.String(), R"({"pairs":[["k","v"]]})");
  EXPECT_EQ(json::Write(ToJson(Block{"paragraph", JSON()})), R"({"type":"paragraph","data":null})");
}

TEST(DecodeBlocksTest, EmptyAndMalformedContent) {
  EXPECT_TRUE(Must(decodeBlocks(JSON())).empty());
  // A single block object in place of a list is valid JSON, so this reaches the shape check and
  // not the parse error.
  auto bad = decodeBlocks(JSON(R"({"type":"heading"})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ErrorText(bad.error()).starts_with("解析报告 content 失败: ")) << ErrorText(bad.error());
  // One block has a null data and the other none at all. Both survive decodeBlocks; the difference
  // shows only when their data is decoded.
  auto blocks = Must(decodeBlocks(JSON(R"([{"type":"heading","data":null},{"type":"heading"}])")));
  ASSERT_EQ(blocks.size(), 2u);
  HeadingData h;
  EXPECT_TRUE(decodeBlockData(blocks[0], h));  // null data: an empty record
  auto st = decodeBlockData(blocks[1], h);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()), "内容块 \"heading\" 缺少 data");
}

}  // namespace
}  // namespace vantri::brennic::report
