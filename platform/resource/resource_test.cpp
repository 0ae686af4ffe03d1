/*
 * Pins the exact text that Generate returns, the exact error text and cause when it refuses, and
 * the fixed list of kinds. The two Generate tests run tables of Case rows, where want holds the
 * identifier in one and the message in the other.
 */
#include "platform/resource/resource.h"

#include <gtest/gtest.h>

namespace vantri::resource {
namespace {

using Pairs = std::map<std::string, std::string>;

// Arguments of Generate and the text (or error text) expected.
struct Case {
  std::string_view kind;
  const char* product;
  const char* id;
  Pairs extra;
  const char* want;
};

TEST(Resource, Generate) {
  // The rows fix details that are easy to change by accident: "versions" moves into the path and
  // leaves the query, "/" and "?" inside an id stay unescaped, and "Z" (0x5A) sorts before "z"
  // (0x7A).
  const Case cases[] = {
      {"doc", "ostrel", "42", {}, "doc://ostrel/42"},
      {"dataset", "caldrin", "sales", {{"versions", "7"}, {"b", "x y"}, {"a", "1/2"}},
       "dataset://caldrin/sales/versions/7?a=1%2F2&b=x+y"},
      {"dataset_version", "caldrin", "sales", {{"versions", "007"}}, "dataset_version://caldrin/sales/versions/007"},
      {"doc", "ostrel", "a/b", {}, "doc://ostrel/a/b"},
      {"doc", "ostrel", "a?b", {}, "doc://ostrel/a?b"},
      {"doc_chunk", "ostrel", "d1", {{"chunk", "中"}}, "doc_chunk://ostrel/d1?chunk=%E4%B8%AD"},
      {"metric", "caldrin", "m", {{"k~-_.", "a&b=c+d"}}, "metric://caldrin/m?k~-_.=a%26b%3Dc%2Bd"},
      {"marketplace_item", "p", "i", {{"z", "1"}, {"Z", "2"}}, "marketplace_item://p/i?Z=2&z=1"},
  };
  for (const auto& c : cases) {
    auto got = Generate(c.kind, c.product, c.id, c.extra);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error()->Error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Resource, GenerateRefusesBadArguments) {
  // An empty "versions" value is caught by the general empty check before the digit check, so its
  // message is the one about key and value.
  const Case cases[] = {
      {"Doc", "ostrel", "1", {}, "resource: Generate 非法 kind \"Doc\""},
      {"", "ostrel", "1", {}, "resource: Generate 非法 kind \"\""},
      {"doc", "", "1", {}, "resource: Generate product 不能为空"},
      {"doc", "ostrel", "", {}, "resource: Generate id 不能为空"},
      {"doc", "ostrel", "1", {{"versions", "1.0"}}, "resource: Generate versions 子段须为非空数字，得到 \"1.0\""},
      {"doc", "ostrel", "1", {{"versions", ""}}, "resource: Generate sub 键值不能为空 (k=\"versions\")"},
      {"doc", "ostrel", "1", {{"", "v"}}, "resource: Generate sub 键值不能为空 (k=\"\")"},
      {"doc", "ostrel", "1", {{"a", "1"}, {"b", ""}}, "resource: Generate sub 键值不能为空 (k=\"b\")"},
  };
  for (const auto& c : cases) {
    auto got = Generate(c.kind, c.product, c.id, c.extra);
    ASSERT_FALSE(got.has_value()) << c.want << " got " << got.value_or("");
    EXPECT_EQ(got.error()->Error(), c.want);
    // The wanted texts do not mention the cause, so it is tested separately.
    EXPECT_TRUE(Is(got.error(), ErrInvalidArgument));
  }
}

TEST(Resource, Kinds) {
  EXPECT_EQ(Kinds.size(), 14u);
  for (auto k : Kinds) EXPECT_TRUE(IsValidKind(k)) << k;
  // Near misses: other case, a plural, nothing at all, and a trailing blank that is not trimmed.
  for (const char* k : {"DOC", "docs", "", "doc "}) EXPECT_FALSE(IsValidKind(k)) << k;
  EXPECT_EQ(Kinds.front(), "doc");
  EXPECT_EQ(Kinds.back(), "marketplace_item");
}

}  // namespace
}  // namespace vantri::resource
