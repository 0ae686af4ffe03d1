#include "products/ostrel/workflow/spec_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace vantri::ostrel::workflow {
namespace {

std::string Doc(const std::string& id) {
  return R"({"nodes":[{"id":")" + id + R"(","type":"trigger","config":{"n":1.50}}],"edges":[]})";
}

// The same text gives the same parse, shared; other texts their own; a
// text that fails fails as ParseDefinition does, every time.
TEST(SpecCacheTest, GivesWhatParseDefinitionGives) {
  SpecCache cache;
  auto a = cache.Parse(Doc("a"));
  ASSERT_TRUE(a);
  auto plain = ParseDefinition(Doc("a"));
  ASSERT_TRUE(plain);
  ASSERT_EQ((*a)->Nodes.size(), 1u);
  EXPECT_EQ((*a)->Nodes[0].ID, plain->Nodes[0].ID);
  EXPECT_EQ(json::Write((*a)->Nodes[0].Config), json::Write(plain->Nodes[0].Config));
  auto again = cache.Parse(Doc("a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());
  auto b = cache.Parse(Doc("b"));
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Nodes[0].ID, "b");
  for (const std::string bad : {"", "{", R"({"nodes":[],"edges":[]})"}) {
    for (int i = 0; i < 2; ++i) {
      auto got = cache.Parse(bad);
      ASSERT_FALSE(got) << bad;
      EXPECT_EQ(ErrorText(got.error()), ErrorText(ParseDefinition(bad).error())) << bad;
    }
  }
}

// Past its bound it starts again: every text still parses as it should.
TEST(SpecCacheTest, KeepsToItsBound) {
  SpecCache cache;
  auto first = cache.Parse(Doc("n0"));
  ASSERT_TRUE(first);
  for (size_t i = 1; i <= SpecCache::kMaxEntries; ++i) {
    auto got = cache.Parse(Doc("n" + std::to_string(i)));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Nodes[0].ID, "n" + std::to_string(i));
  }
  auto later = cache.Parse(Doc("n0"));
  ASSERT_TRUE(later);
  EXPECT_NE(later->get(), first->get());  // parsed again
  EXPECT_EQ((*later)->Nodes[0].ID, "n0");
}

}  // namespace
}  // namespace vantri::ostrel::workflow
