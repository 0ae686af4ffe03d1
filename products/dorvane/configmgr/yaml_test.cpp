/*
 * Checks the YAML writer mainly by round trip: text or a document goes through yamlScalar or
 * WriteYAML, hub::YAMLDocumentJson parses the result, and the parsed value must equal the input.
 * Exact expected strings pin the layout and quoting as well, since a round trip alone would accept
 * needless quotes or another key order. The tests share no state and can run in any order.
 */
#include "products/dorvane/configmgr/yaml.h"

#include <gtest/gtest.h>

#include "products/dorvane/hub/declaration.h"

namespace vantri::dorvane::configmgr {
namespace {

TEST(YAMLTest, TextsThatReadAsSomethingElseAreQuoted) {
  struct Case {
    std::string text, written;
  };
  // A colon forces quotes only before a space or at the end, so "a:b" stays plain and "a: b" does
  // not; a '#' forces them anywhere.
  const std::vector<Case> cases = {
      {"plain", "plain"},           {"two words", "two words"},     {"中文值", "中文值"},
      {"a:b", "a:b"},               {"http://x/y?a=1", "http://x/y?a=1"},
      {"yes", "\"yes\""},           {"No", "\"No\""},               {"ON", "\"ON\""},
      {"off", "\"off\""},           {"y", "\"y\""},                 {"N", "\"N\""},
      {"true", "\"true\""},         {"Null", "\"Null\""},           {"~", "\"~\""},
      {"", "\"\""},                 {"007", "\"007\""},             {"1e3", "\"1e3\""},
      {"2024-01-02", "\"2024-01-02\""}, {"-1", "\"-1\""},           {".5", "\".5\""},
      {"a: b", "\"a: b\""},         {"x #y", "\"x #y\""},           {" lead", "\" lead\""},
      {"line\nnext", "\"line\\nnext\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"*ref", "\"*ref\""},
      {"- item", "\"- item\""},     {"{a}", "\"{a}\""},             {"=", "\"=\""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(yamlScalar(tc.text), tc.written) << tc.text;
    // What is written reads back as the same text.
    auto back = hub::YAMLDocumentJson("k: " + yamlScalar(tc.text) + "\n");
    // Must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(back) << tc.text;
    EXPECT_EQ((*back)["k"], tc.text) << tc.text;
  }
}

TEST(YAMLTest, LineSeparatorsAndC1ControlsAreEscaped) {
  // YAML 1.1 readers fold U+0085, U+2028 and U+2029 as line breaks, even
  // inside quotes, and refuse the other C1 controls and U+FFFE/U+FFFF raw.
  const std::vector<std::string> texts = {"a\xC2\x85" "b", "a\xE2\x80\xA8" "b", "a\xE2\x80\xA9" "b", "a\xC2\x80" "b",
                                          "a\xC2\x9F" "b",  "a\xEF\xBF\xBE" "b", "a\xEF\xBB\xBF" "b"};
  for (const auto& text : texts) {
    const std::string written = yamlScalar(text);
    // Dropping the outer "a" and "b" leaves just the raw bytes of the code point, which must not
    // appear in the output.
    EXPECT_EQ(written.find(text.substr(1, text.size() - 2)), std::string::npos) << written;
    auto back = hub::YAMLDocumentJson("k: " + written + "\n");
    ASSERT_TRUE(back) << written;
    EXPECT_EQ((*back)["k"], text) << written;
  }
  // The literal is split because "b" is a hex digit and would otherwise be absorbed into the \x85
  // escape.
  EXPECT_EQ(yamlScalar("a\xC2\x85" "b"), "\"a\\x85" "b\"");
  EXPECT_EQ(yamlScalar("a\xE2\x80\xA8" "b"), "\"a\\u2028" "b\"");
  EXPECT_EQ(yamlScalar("a\xC2\x80" "b"), "\"a\\x80" "b\"");
  // U+00A0 is C2 A0, one past the last escaped C1 control (C2 9F), so it stays raw and unquoted.
  EXPECT_EQ(yamlScalar("中文\xC2\xA0" "值"), "中文\xC2\xA0" "值");
}

// A long key (here of control characters, four bytes each once escaped)
// is written so that the reader takes it back, at every depth.
TEST(YAMLTest, LongKeysReadBack) {
  // The sizes straddle the 1024-byte limit: 255 control characters give 255 * 4 + 2 quotes = 1022
  // bytes, an implicit key, while 256 give 1026, an explicit one. The plain key crosses it only at
  // 1025.
  for (size_t n : {255u, 256u, 300u, 1025u}) {
    const std::string control(n, '\x01'), plain(n, 'k');
    const Json doc = {{control, "v1"}, {plain, {{control, {{"x", "y"}}}, {"b", Json::array({Json{{plain, "v2"}}})}}}};
    const std::string written = WriteYAML(doc);
    auto back = hub::YAMLDocumentJson(written);
    ASSERT_TRUE(back) << n << ": " << ErrorText(back.error());
    EXPECT_EQ(*back, doc) << n;
    EXPECT_EQ(WriteYAML(*back), written) << n;
  }
  EXPECT_EQ(WriteYAML(Json{{std::string(300, '\x01'), "v"}}).substr(0, 11), "? \"\\x01\\x01");
}

TEST(YAMLTest, BlockStyleWithSortedKeys) {
  auto doc = hub::YAMLDocumentJson(
      "z: 1\nitem10: a\nitem9: b\ndb: {port: 5432, host: h}\nlist: [x, {b: 2, a: 1}, [1, 2]]\nempty: {}\nnone: []\n"
      "flag: true\nnothing: null\nratio: 1.50\n");
  ASSERT_TRUE(doc);
  // Collections under a key indent by four, but entries inside a list item by two, to line up
  // after "- ". The ratio keeps its trailing zero because exact numbers are written from their
  // original text.
  EXPECT_EQ(WriteYAML(*doc),
            "db:\n"
            "    host: h\n"
            "    port: 5432\n"
            "empty: {}\n"
            "flag: true\n"
            "item9: b\n"
            "item10: a\n"
            "list:\n"
            "    - x\n"
            "    - a: 1\n"
            "      b: 2\n"
            "    - - 1\n"
            "      - 2\n"
            "none: []\n"
            "nothing: null\n"
            "ratio: 1.50\n"
            "z: 1\n");
  EXPECT_EQ(WriteYAML(Json::object()), "{}\n");
}

TEST(YAMLTest, NaturalKeyOrder) {
  std::vector<std::string> keys = {"a10", "a2", "a1", "b", "a02", "A"};
  std::sort(keys.begin(), keys.end(), [](const std::string& x, const std::string& y) { return naturalLess(x, y); });
  // "a2" precedes "a02" because equal values put the shorter spelling first; both precede "a10" as
  // 2 < 10.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a1", "a2", "a02", "a10", "b"}));
}

}  // namespace
}  // namespace vantri::dorvane::configmgr
