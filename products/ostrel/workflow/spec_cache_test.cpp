#include "products/ostrel/workflow/spec_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "products/ostrel/workflow/registry.h"
#include "products/ostrel/workflow/secrets.h"
#include "products/ostrel/workflow/service.h"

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

// A plan holds what a run would work out from the text: Validate's
// verdict, the stored node configurations (header values masked), whether
// headers are opened, and the graph the engine walks.
TEST(SpecCacheTest, APlanIsWhatTheRunWouldWorkOutFromTheText) {
  auto registry = NewRegistry({});
  SpecCache cache;
  const std::string local = Doc("a");
  const std::string api =
      R"({"nodes":[{"id":"t","type":"trigger"},{"id":"c","type":"call_api","config":{"url":"http://x",)"
      R"("headers":{"Authorization":"sealed","X-N":3}}}],"edges":[{"from":"t","to":"c"}]})";
  const std::string unknown = R"({"nodes":[{"id":"q","type":"nope"}],"edges":[]})";
  const std::string cycle =
      R"({"nodes":[{"id":"a","type":"trigger"},{"id":"b","type":"trigger"}],)"
      R"("edges":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})";
  for (const std::string& text : {local, api, unknown, cycle}) {
    auto spec = ParseDefinition(text);
    ASSERT_TRUE(spec) << text;
    for (int i = 0; i < 2; ++i) {
      auto plan = cache.Plan(text, *registry);
      ASSERT_TRUE(plan) << text;
      const RunPlan& p = **plan;
      auto valid = spec->Validate(registry.get());
      EXPECT_EQ(!p.invalid, bool(valid)) << text;
      if (!valid) {
        EXPECT_EQ(ErrorText(p.invalid), ErrorText(valid.error())) << text;
        continue;
      }
      ASSERT_EQ(p.node_configs.size(), spec->Nodes.size());
      for (size_t n = 0; n < spec->Nodes.size(); ++n)
        EXPECT_EQ(p.node_configs[n], mustJSON(MaskNodeConfig(spec->Nodes[n].Type, spec->Nodes[n].Config)));
      EXPECT_EQ(p.opens_headers, text == api);
      EXPECT_EQ(p.local_nodes_only, text == local);
      ASSERT_NE(p.graph, nullptr);
      EXPECT_EQ(p.graph->order, *spec->TopoOrderPositions());
    }
  }
  EXPECT_EQ((*cache.Plan(api, *registry))->node_configs[1], R"({"headers":{"Authorization":"****","X-N":"****"},"url":"http://x"})");
  // A text parsed first still gets its validation.
  SpecCache parsed_first;
  ASSERT_TRUE(parsed_first.Parse(unknown));
  auto plan = parsed_first.Plan(unknown, *registry);
  ASSERT_TRUE(plan);
  EXPECT_TRUE((*plan)->invalid);
}

}  // namespace
}  // namespace vantri::ostrel::workflow
