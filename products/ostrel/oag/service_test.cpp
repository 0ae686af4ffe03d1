/*
 * Checks the context builder through its rendered text and meta, and the payload and identifier
 * helpers directly. The fixture replaces the search with a lambda that returns prepared hits and
 * records the request, so grouping, translation, trimming and budget run for real without a
 * client. One test leaves the default search in place to reach its error path. Expected texts are
 * compared whole, so a change to a label, a separator or the order of lines in the renderer shows
 * up here.
 */
#include "products/ostrel/oag/service.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"

namespace vantri::ostrel::oag {
namespace {

SearchItem Item(std::string type, std::string name, double score, Json payload = Json::object(),
                std::string display = "") {
  SearchItem i;
  i.type = std::move(type);
  i.name = std::move(name);
  i.display_name = std::move(display);
  i.score = score;
  i.payload = std::move(payload);
  return i;
}

// Each Build makes a new service, while seen keeps only the latest request; assertions on seen
// therefore speak of the last call.
class ContextTest : public ::testing::Test {
 protected:
  Result<OAGContext> Build(ServiceConfig cfg, std::vector<SearchItem> items, int64_t total = 0,
                           const std::string& ds = "") {
    // The null client is never used, because setSearch replaces the search before the first call.
    svc = NewService(nullptr, std::move(cfg), {});
    // Holds its own copy of the items and hands out another per call, so the payload edits made
    // during a build don't reach the test's data.
    svc->setSearch([items, total, this](const ctx::Context&, const SearchRequest& r) -> Result<SearchResponse> {
      seen = r;
      SearchResponse res;
      res.data.items = items;
      res.data.total = total;
      return res;
    });
    return svc->BuildOAGContext(ctx::Background(), "question", ds);
  }
  std::shared_ptr<Service> svc;
  SearchRequest seen;
};

// A group with 5 metrics and 8 properties costs 42 + 5*35 + 8*21 = 385.
std::vector<SearchItem> FullGroups(int n) {
  std::vector<SearchItem> items;
  for (int g = 0; g < n; ++g) {
    const std::string obj = "obj" + std::to_string(g);
    // Scores fall by 0.01 per group and stay above the 0.5 of the metrics and properties for the
    // sizes used here, so the groups sort as obj0, obj1 and so on. The 5 metrics and 8 properties
    // equal the default limits, so trimming removes nothing.
    items.push_back(Item("object", obj, 0.9 - g * 0.01, {{"base_table", "t" + std::to_string(g)}}));
    for (int m = 0; m < 5; ++m) items.push_back(Item("metric", obj + "_m" + std::to_string(m), 0.5, {{"entity", obj}}));
    for (int p = 0; p < 8; ++p) items.push_back(Item("property", obj + "_p" + std::to_string(p), 0.5, {{"object", obj}}));
  }
  return items;
}

TEST_F(ContextTest, BudgetCases) {
  // In the first case five groups use 10 + 5*385 = 1935, and a sixth would need 2320 of 2000. With
  // 50 the heading fits but 10 + 42 = 52 does not. With 9 not even the heading fits. With no items
  // nothing is written and nothing counts as truncated.
  struct Case {
    int max_tokens;
    std::vector<SearchItem> items;
    bool hit;
    int objects;
    bool truncated;
    int tokens;
  } cases[] = {
      {2000, FullGroups(6), true, 5, true, 10 + 5 * 385},
      {50, {Item("object", "o", 1)}, true, 0, true, 10},
      {9, {Item("object", "o", 1)}, false, 0, true, 0},
      {2000, {}, false, 0, false, 0},
  };
  for (const auto& tc : cases) {
    auto out = Build({.MaxTokens = tc.max_tokens}, tc.items, 3);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->meta.hit, tc.hit) << tc.max_tokens;
    EXPECT_EQ(out->meta.object_count, tc.objects) << tc.max_tokens;
    EXPECT_EQ(out->meta.truncated, tc.truncated) << tc.max_tokens;
    EXPECT_EQ(out->meta.tokens_used, tc.tokens) << tc.max_tokens;
    // The total is what the search reported, whatever was rendered.
    EXPECT_EQ(out->meta.total, 3);
  }
  EXPECT_EQ(seen.scopes, (std::vector<std::string>{"metric", "object", "property"}));
  EXPECT_EQ(seen.limit, 20);
  EXPECT_TRUE(seen.object_level_visible);
  // No data source was given, so the request carries no filter at all.
  EXPECT_TRUE(seen.filters.empty());
}

// Runs the whole path on one object: data source mapping, column translation, hiding of covered
// properties, property order and actions. The 3 among the actions isn't text and drops out.
TEST_F(ContextTest, RendersTranslatedGroupAndActions) {
  std::vector<SearchItem> items{
      Item("object", "order", 0.8,
           {{"base_table", "t_order"}, {"actions", Json::array({"approve", 3, "cancel"})}, {"object_type_id", "12"}},
           "订单"),
      Item("metric", "gmv", 0.9,
           {{"entity", "order"}, {"formula", "SUM(amount) BY Region, order_region, regional"},
            {"dimensions", Json::array({"Region", "region2"})}, {"measure", "amount"}},
           "成交额"),
      Item("property", "amount", 0.99, {{"object", "order"}, {"mapped_column", "amount"}}),  // the measure: hidden
      Item("property", "plain", 0.95, {{"object", "order"}, {"mapped_column", "region"}, {"data_type", "text"}}),
      Item("property", "calc", 0.1, {{"object", "order"}, {"formula", "a+b"}}),
      Item("property", "hit", 0.05, {{"object", "order"}}),
  };
  // Puts "hit" in the first property class, ahead of "calc" and "plain" despite its lowest score.
  items[5].matched_fields = {"name"};
  auto out = Build({.DataSourceMap = {{"demo", "warehouse"}, {"x", ""}}, .ColumnMap = {{"region", "city"}}}, items, 6,
                   "demo");
  ASSERT_TRUE(out);
  EXPECT_EQ(seen.filters, (Json{{"data_source", "warehouse"}}));
  // The formula's "Region" becomes "city" because formulas match without regard to case, while the
  // dimension "Region" stays, as dimensions need the exact key. The property "amount" is missing
  // because the metric already names it as its measure.
  EXPECT_EQ(out->text,
            "[本体语义 OAG]\n"
            "对象: order（订单） 表: t_order 动作: [approve, cancel]\n"
            "  指标: gmv（成交额） 口径公式(不可修改): SUM(amount) BY city, order_region, regional 维度: [Region, region2]\n"
            "  属性: hit 维度/枚举\n"
            "  属性: calc 度量(可聚合)，公式: a+b\n"
            "  属性: plain 维度/枚举，列: city，类型: text\n"
            "\n");
  // Three properties are charged, not four, since the hidden one is gone before costing: 10 + 42 +
  // 35 + 63 = 150. The type id given as the text "12" comes back as a number.
  EXPECT_EQ(ToJson(out->meta), (Json{{"hit", true},
                                     {"object_count", 1},
                                     {"metric_count", 1},
                                     {"tokens_used", 10 + 42 + 35 + 3 * 21},
                                     {"truncated", false},
                                     {"total", 6},
                                     {"actions", Json::array({{{"object_type_id", 12}, {"object_type_name", "order"},
                                                               {"action_name", "approve"}},
                                                              {{"object_type_id", 12}, {"object_type_name", "order"},
                                                               {"action_name", "cancel"}}})}}));
  // An empty mapping target leaves the caller's name in the filter.
  auto x = Build({.DataSourceMap = {{"x", ""}}}, {}, 0, "x");
  EXPECT_EQ(seen.filters, (Json{{"data_source", "x"}}));
}

// The metric without an entity gets a group under its own name, and the property opens "cust"
// though no object hit exists. Three groups tie at 0.7 and sort by name; "lonely" at 0.2 comes
// last.
TEST_F(ContextTest, GroupsWithoutObjectHitsAndOrder) {
  auto out = Build({}, {Item("metric", "lonely", 0.2, {{"base_table", "t_m"}}), Item("property", "p", 0.7, {{"object", "cust"}}),
                        Item("object", "b", 0.7), Item("object", "a", 0.7)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text,
            "[本体语义 OAG]\n"
            "对象: a\n\n"
            "对象: b\n\n"
            "对象: cust\n  属性: p 维度/枚举\n\n"
            "对象: lonely 表: t_m\n  指标: lonely\n\n");
}

TEST_F(ContextTest, DimensionsTranslateOnExactNames) {
  auto out = Build({.ColumnMap = {{"region", "city"}}},
                   {Item("metric", "m", 1, {{"dimensions", Json::array({"region", "Region"})}})});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "[本体语义 OAG]\n对象: m\n  指标: m 维度: [city, Region]\n\n");
}

// setSearch isn't called, so searchHTTP runs and fails on the null client before any request.
TEST_F(ContextTest, SearchErrorsComeBackUnchanged) {
  svc = NewService(nullptr, {}, {});
  auto out = svc->BuildOAGContext(ctx::Background(), "q", "");
  ASSERT_FALSE(out);
  auto q = ierr::AsQuendel(out.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Detail, "OAG 客户端未配置");
  EXPECT_EQ(q->Status, 502);
}

TEST(Payload, Readers) {
  const Json p{{"s", "12"}, {"n", 12}, {"f", 12.0}, {"neg", -3}, {"frac", 12.5}, {"bad", "abc"},
               {"big", 1000000}, {"small", 0.00001}, {"mid", 2.5}, {"list", Json::array({"a", 1, "b"})}};
  // Text, integer and whole float all read as the same number.
  for (const char* k : {"s", "n", "f"}) EXPECT_EQ(payloadUint(p, k), 12u) << k;
  for (const char* k : {"neg", "frac", "bad", "missing", "list"}) EXPECT_EQ(payloadUint(p, k), 0u) << k;
  // 1000000 is the smallest magnitude from 1 up that gets exponent form.
  EXPECT_EQ(payloadString(p, "big"), "1e+06");
  EXPECT_EQ(payloadString(p, "small"), "1e-05");
  EXPECT_EQ(payloadString(p, "mid"), "2.5");
  EXPECT_EQ(payloadString(p, "n"), "12");
  EXPECT_EQ(payloadString(p, "list"), "");
  EXPECT_EQ(payloadStrings(p, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(payloadStrings(p, "s"), std::vector<std::string>{});
}

TEST(ReplaceIdentifier, WordBoundaries) {
  EXPECT_EQ(replaceIdentifier("SUM(amount) BY Region", "region", "city"), "SUM(amount) BY city");
  // Only the last occurrence stands alone: "_" and "a" are word characters, but the bytes of the
  // Chinese character before it are not.
  EXPECT_EQ(replaceIdentifier("order_region+regional+区region", "region", "city"), "order_region+regional+区city");
  // Just the outer edges of the name are tested for boundaries, so the dot inside doesn't matter.
  EXPECT_EQ(replaceIdentifier("a.x", "a.x", "b"), "b");
  EXPECT_EQ(replaceIdentifier("region", "", "x"), "region");
}

}  // namespace
}  // namespace vantri::ostrel::oag
