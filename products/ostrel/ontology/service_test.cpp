/*
 * Exercises the ontology service and its HTTP handler against a temporary SQLite database. Some
 * tests insert object types, properties and links through the service and then compare the context
 * text built for a question, down to line breaks where the layout matters. Keyword matching is
 * checked on its own, without a database. The route test drives the handler through a test server
 * in one long sequence: later requests use the ids of earlier ones, and the final counts depend on
 * which requests were refused, so its steps can't be reordered freely.
 */
#include "products/ostrel/ontology/service.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/ostrel/ontology/route_testing.h"
#include "testing/testdb.h"

namespace vantri::ostrel::ontology {
namespace {

// Gives each test its own freshly migrated database. svc is declared after tdb and is therefore
// destroyed before it.
class OntologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    // A fatal failure in SetUp keeps the test body from running, so a test never sees an empty tdb
    // or svc.
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb.emplace(std::move(*t));
    ASSERT_TRUE((db::Migrate<model::OntologyObjectType>(c, tdb->db())));
    ASSERT_TRUE((db::Migrate<model::OntologyProperty>(c, tdb->db())));
    ASSERT_TRUE((db::Migrate<model::OntologyLinkType>(c, tdb->db())));
    svc = NewService(tdb->db(), {});
  }
  // The default synonyms text is a JSON null, which adds no keywords. Creation fills in the
  // record's ID, and callers need the returned copy to attach properties and links to it.
  model::OntologyObjectType Object(std::string name, std::string display, std::string table,
                                   std::string synonyms = "null", std::optional<std::string> description = {}) {
    model::OntologyObjectType o;
    o.Name = std::move(name);
    o.DisplayName = std::move(display);
    o.BaseTable = std::move(table);
    o.Synonyms = std::move(synonyms);
    o.Description = std::move(description);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(svc->CreateObjectType(c, o));
    return o;
  }
  void Property(uint64_t object, std::string column, std::string display, bool dim, bool measure,
                std::string agg = "none", std::optional<std::string> description = {}) {
    model::OntologyProperty p;
    p.ObjectTypeID = object;
    // Name and ColumnName get the same value, so the expected texts can't show which of the two is
    // printed.
    p.Name = column;
    p.ColumnName = column;
    p.DisplayName = std::move(display);
    p.IsDimension = dim;
    p.IsMeasure = measure;
    p.AggregationType = std::move(agg);
    p.Description = std::move(description);
    EXPECT_TRUE(svc->CreateProperty(c, p));
  }
  void Link(std::string name, uint64_t from, uint64_t to, std::string join) {
    model::OntologyLinkType l;
    l.Name = std::move(name);
    l.SourceObjectTypeID = from;
    l.TargetObjectTypeID = to;
    l.JoinCondition = std::move(join);
    EXPECT_TRUE(svc->CreateLinkType(c, l));
  }

  ctx::Context c = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb;
  std::shared_ptr<Service> svc;
};

TEST_F(OntologyTest, WorkedExample) {
  auto order = Object("order", "订单", "t_order", "null", "销售订单");
  auto customer = Object("customer", "客户", "t_customer");
  Property(order.ID, "amt", "金额", false, true, "sum");
  Property(order.ID, "status", "状态", true, false, "none", "订单状态");
  Link("belongs_to", order.ID, customer.ID, "t_order.cust_id = t_customer.id");
  // The question contains 订单 but not 客户, so one block is built. Its link line still names 客户 by
  // display name, although that object didn't match.
  auto out = svc->BuildOntologyContext(c, "上个月各状态的订单金额");
  EXPECT_TRUE(out.hit);
  // sum is printed in upper case after 度量. status has the aggregation none but is no measure, so
  // it shows just 维度 and its description. The blank line closes the block.
  EXPECT_EQ(out.text,
            "对象: 订单（对应表: t_order）\n"
            "描述: 销售订单\n"
            "属性: amt（金额）: 度量 聚合SUM\n"
            "属性: status（状态）: 维度，订单状态\n"
            "链接: 订单 --belongs_to--> 客户（JOIN: t_order.cust_id = t_customer.id）\n"
            "\n");
  // Both ends matched: the link shows in both blocks.
  out = svc->BuildOntologyContext(c, "订单和客户");
  // 客户 has neither a description nor properties, so its link line follows the header directly.
  EXPECT_NE(out.text.find("客户（对应表: t_customer）\n链接: 订单 --belongs_to--> 客户"), std::string::npos) << out.text;
  EXPECT_TRUE(out.text.ends_with("\n\n"));
}

TEST_F(OntologyTest, KindsOfProperties) {
  auto o = Object("x", "X", "t");
  // a is both dimension and measure, joined by a comma; c is neither, so nothing follows its colon
  // and space.
  Property(o.ID, "a", "A", true, true, "avg");
  Property(o.ID, "b", "B", false, true, "NONE");
  Property(o.ID, "c", "C", false, false);
  auto out = svc->BuildOntologyContext(c, "x");
  EXPECT_EQ(out.text, "对象: X（对应表: t）\n属性: a（A）: 维度, 度量 聚合AVG\n属性: b（B）: 度量 聚合NONE\n属性: c（C）: \n\n");
}

// Matching is by substring, not by word: "paid orders" contains "id". It runs one way, so the
// longer keyword 订单明细 doesn't match the question 订单. Ä must be lower-cased too, not just ASCII
// letters. The empty keyword has to be skipped, since any string contains the empty one and "abc"
// would match.
TEST(KeywordMatch, Cases) {
  struct Case {
    std::string question;
    std::vector<std::string> keywords;
    bool want;
  } cases[] = {
      {"Top Customers", {"customer"}, true},
      {"本月订单量", {" 订单 "}, true},
      {"paid orders", {"id"}, true},
      {"订单", {"订单明细"}, false},
      {"\u3000 ", {"a"}, false},
      {"ÄRGER", {"ärger"}, true},
      {"abc", {"", "x"}, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(keywordMatch(tc.question, tc.keywords), tc.want) << tc.question;
}

TEST_F(OntologyTest, SynonymsAndEmptyTables) {
  // "anything" contains the letter a, the name of the object added next, so this check has to come
  // before that insert.
  EXPECT_FALSE(svc->BuildOntologyContext(c, "anything").hit);
  Object("a", "甲", "ta", R"(["销量"])");
  // Creation accepts a synonyms text that isn't JSON. It then counts as no synonyms, so even a
  // question with the very same words finds nothing.
  Object("b", "乙", "tb", "not json");
  EXPECT_TRUE(svc->BuildOntologyContext(c, "本月销量").hit);
  EXPECT_FALSE(svc->BuildOntologyContext(c, "not json").hit);
  EXPECT_FALSE(svc->BuildOntologyContext(c, "   ").hit);
}

TEST_F(OntologyTest, Routes) {
  Handler h(svc);
  ostrel::testing::RouteServer srv([&](http::RouterGroup& a, http::RouterGroup& b) { h.RegisterRoutes(a, b); });
  // The name is trimmed, the missing display_name falls back to it, and an empty synonyms list is
  // left out of the response.
  auto created = srv.Call("POST", "/ontology/objects", R"({"name":"  order ","base_table":"t_order","synonyms":[]})");
  ASSERT_EQ(created.status, 200) << created.json.dump();
  const Json& o = created.json["data"];
  EXPECT_EQ(o["name"], "order");
  EXPECT_EQ(o["display_name"], "order");
  EXPECT_FALSE(o.contains("synonyms"));
  const auto id = o["id"].get<uint64_t>();
  const std::string ids = std::to_string(id);

  // Refused requests, none of which may leave a row behind, because the counts further down rely
  // on it. "order " is trimmed before the duplicate check and so collides with the first object;
  // "1:n" fails because cardinality is case-sensitive.
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/ontology/objects", R"({"name":"order ","base_table":"x"})", 409, "对象类型 name 已存在: order"},
      {"POST", "/ontology/objects", R"({"name":"","base_table":"x"})", 400, "对象类型 name 与 base_table 必填"},
      {"GET", "/ontology/objects/abc", "", 400, "对象类型 id 不合法"},
      {"GET", "/ontology/objects/999", "", 404, "对象类型不存在"},
      {"POST", "/ontology/links", R"({"name":"l","source_object_type_id":)" + ids +
                                      R"(,"target_object_type_id":)" + ids + R"(,"cardinality":"1:n"})",
       400, "cardinality 仅支持 1:N / N:M / N:1"},
      {"POST", "/ontology/links", R"({"name":"l","source_object_type_id":)" + ids + R"(,"target_object_type_id":999})",
       404, "对象类型不存在"},
      {"POST", "/ontology/properties", R"({"object_type_id":)" + ids + R"(,"name":"p"})", 400,
       "属性 object_type_id/name/column_name 必填"},
  };
  for (const auto& tc : cases) {
    auto a = srv.Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.path << a.json.dump();
    EXPECT_EQ(a.json["message"], tc.message) << tc.path;
  }

  // With no data_type or aggregation_type in the body, a measure gets number and none.
  auto measure = srv.Call("POST", "/ontology/properties",
                          R"({"object_type_id":)" + ids + R"(,"name":"amt","column_name":"amt","is_measure":true,"description":"d"})");
  ASSERT_EQ(measure.status, 200);
  EXPECT_EQ(measure.json["data"]["data_type"], "number");
  EXPECT_EQ(measure.json["data"]["aggregation_type"], "none");
  const std::string pid = std::to_string(measure.json["data"]["id"].get<uint64_t>());
  // An empty update body isn't a no-op: is_measure falls back to false and the description is
  // cleared, while column_name keeps its value.
  auto cleared = srv.Call("PUT", "/ontology/properties/" + pid, "{}");
  EXPECT_EQ(cleared.json["data"]["is_measure"], false);
  EXPECT_FALSE(cleared.json["data"].contains("description"));
  EXPECT_EQ(cleared.json["data"]["column_name"], "amt");

  auto link = srv.Call("POST", "/ontology/links",
                       R"({"name":"self","source_object_type_id":)" + ids + R"(,"target_object_type_id":)" + ids + "}");
  ASSERT_EQ(link.status, 200);
  EXPECT_EQ(link.json["data"]["cardinality"], "1:N");
  auto moved = srv.Call("PUT", "/ontology/links/" + std::to_string(link.json["data"]["id"].get<uint64_t>()),
                        R"({"target_object_type_id":999})");
  EXPECT_EQ(moved.status, 200);

  auto ds = srv.Call("PUT", "/ontology/objects/" + ids, R"({"data_source_id":7,"description":"x"})");
  EXPECT_EQ(ds.json["data"]["data_source_id"], 7);
  EXPECT_EQ(ds.json["data"]["description"], "x");
  // A data_source_id of 0 clears the 7 set before. The description goes as well because the body
  // doesn't mention it, but base_table stays.
  auto kept = srv.Call("PUT", "/ontology/objects/" + ids, R"({"data_source_id":0})");
  EXPECT_FALSE(kept.json["data"].contains("data_source_id"));
  EXPECT_FALSE(kept.json["data"].contains("description"));
  EXPECT_EQ(kept.json["data"]["base_table"], "t_order");

  auto graph = srv.Call("GET", "/ontology/graph");
  ASSERT_EQ(graph.status, 200);
  EXPECT_EQ(graph.json["data"]["objects"][0]["property_count"], 1);
  // The graph shows a missing description as an object with Valid false, where the property
  // response leaves the key out.
  EXPECT_EQ(graph.json["data"]["objects"][0]["properties"][0]["description"], (Json{{"String", ""}, {"Valid", false}}));
  // Unlike the id abc in a path, which gives 400, an unreadable filter is no error and the one
  // property is still listed.
  EXPECT_EQ(srv.Call("GET", "/ontology/properties?object_type_id=abc").json["data"]["properties"].size(), 1u);

  // Deleting the object also removes its property and the link that starts at it. The emptied
  // lists must then be [] rather than null.
  auto del = srv.Call("DELETE", "/ontology/objects/" + ids);
  EXPECT_EQ(del.json["data"], (Json{{"deleted", true}, {"id", id}}));
  EXPECT_EQ(srv.Call("GET", "/ontology/properties").json["data"]["properties"], Json::array());
  EXPECT_EQ(srv.Call("GET", "/ontology/links").json["data"]["links"], Json::array());
  EXPECT_EQ(srv.Call("GET", "/ontology/graph").json["data"], (Json{{"objects", Json::array()}, {"links", Json::array()}}));
}

}  // namespace
}  // namespace vantri::ostrel::ontology
