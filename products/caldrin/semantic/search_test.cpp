/*
 * Tests the search service against in-memory providers whose contents and errors each test can
 * change. SearchEnv builds a small fixed catalogue and a service on top of it, Req builds a
 * request, and Hits turns the answer into one line of text, so that ranking, matched fields and
 * total are compared together. The tests then cover scoring and filters, the JSON form of items
 * with and without an authorizer, the vector bonus, limits and provider failures. The last test
 * calls the text helpers directly.
 */
#include "products/caldrin/semantic/search.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "products/caldrin/semantic/test_util.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

class Objects : public ObjectTypeProvider {
 public:
  // Each entry must have its object_type set, since both methods dereference it without a check.
  std::vector<ObjectTypeDetail> types;
  // Unset by default; once set, the matching method fails on each call.
  Error list_err, detail_err;
  // Ignores the requested status and returns deprecated types too, so leaving them out is up to
  // the service. The counts come from the detail lists and therefore agree with what GetObjectType
  // returns.
  Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context&, const std::string&) override {
    if (list_err) return Fail(list_err);
    std::vector<ontology::ObjectTypeSummary> out;
    for (const auto& d : types)
      out.push_back({*d.object_type, static_cast<int64_t>(d.properties.size()), static_cast<int64_t>(d.links.size()),
                     static_cast<int64_t>(d.actions.size())});
    return out;
  }
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    if (detail_err) return Fail(detail_err);
    for (const auto& d : types)
      if (d.object_type->ID == id) return d;
    // An unknown ID gives an empty detail, not an error.
    return ObjectTypeDetail{};
  }
};

class Metrics : public MetricSearchProvider {
 public:
  std::vector<MetricSearchEntry> entries;
  Result<std::vector<MetricSearchEntry>> GetSearchMetrics(const ctx::Context&) override { return entries; }
};

// Holds an "order" type on data source 3, a deprecated "order_archive", a "shop" type on data
// source 4 and one metric on data source 3.
struct SearchEnv {
  std::shared_ptr<Objects> objects = std::make_shared<Objects>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  // Must be declared after the two providers, because members are initialized in order of
  // declaration. The pointers are shared, so a test can still change the providers after the
  // service is built.
  SemanticSearchService svc{objects, metrics};
  SearchEnv() {
    auto amount = P("amount", "amt");
    amount.DisplayName = "订单金额";
    amount.DataType = "decimal";
    auto cname = P("customer_name", "cname");
    cname.Description = "a computed name";
    cname.Formula = "upper(name)";
    // Two different separators in one text, so a match on the middle synonym depends on both being
    // split.
    cname.Synonyms = "客户，顾客|client";
    auto order = D(1, "order", "orders", {amount, cname});
    order.object_type->Category = "订单";
    order.object_type->DataSourceID = 3;
    ontology::OntologyAction a;
    a.Name = "close";
    // The second action has no name: it counts towards action_count but must not appear among the
    // action names.
    order.actions = {a, ontology::OntologyAction{}};
    auto old = D(2, "order_archive", "orders_old", {P("amount_old")});
    old.object_type->Status = "deprecated";
    auto shop = D(4, "shop", "shops", {P("city")});
    shop.object_type->DataSourceID = 4;
    objects->types = {order, old, shop};
    MetricSearchEntry m;
    m.Name = "order_total";
    m.DisplayName = "订单总额";
    m.Measures = {"amount", "count"};
    m.Dimensions = {"region"};
    m.DataSourceID = 3;
    m.BaseTable = "orders";
    metrics->entries = {m};
  }
};

// "type:name score [fields]" per item.
std::string Hits(const Result<SemanticSearchResponse>& r) {
  if (!r) return "!" + ErrorText(r.error());
  std::string out;
  for (const auto& i : r->Data.Items) {
    out += i.Type + ":" + i.Name + " " + json::Write(Json(i.Score)) + " " + text::Join(i.MatchedFields, ",") + "; ";
  }
  return out + "total " + std::to_string(r->Data.Total);
}

SemanticSearchRequest Req(std::string q, std::vector<std::string> scopes = {}, Json filters = Json::object()) {
  SemanticSearchRequest r;
  r.Query = std::move(q);
  r.Scopes = std::move(scopes);
  r.Filters = std::move(filters);
  return r;
}

TEST(SemanticSearch, ScoresScopesAndOrder) {
  struct Case {
    SemanticSearchRequest req;
    std::string want;
  } cases[] = {
      {Req("订单 金额"),
       "metric:order_total 0.9 metric_display_name; property:amount 0.9 property_display_name; "
       "object:order 0.7 object_category; total 3"},
      {Req("订单", {" Object ", "object", "views"}), "object:order 0.7 object_category; total 1"},
      {Req("CUSTOMER", {"property"}), "property:customer_name 1 property_name; total 1"},
      {Req("show customer_name please", {"property"}), "property:customer_name 1 property_name; total 1"},
      {Req("找顾客", {"property"}), "property:customer_name 0.7 property_synonyms; total 1"},
      {Req("zzz qqq"), "total 0"},
      // a deprecated type is found neither as an object nor through its properties
      {Req("archive"), "total 0"},
      {Req("amount_old", {"property"}), "property:amount 1 property_name; total 1"},
      {Req("order", {"object"}, {{"data_source", 3}}), "object:order 1 object_name; total 1"},
      {Req("order", {"object"}, {{"data_source", " 3 "}}), "object:order 1 object_name; total 1"},
      {Req("order", {"object"}, {{"data_source", "SALES"}}), "object:order 1 object_name; total 1"},
      {Req("order", {"object"}, {{"data_source", true}}), "total 0"},
      {Req("order", {"object"}, {{"data_source", 3.0}}), "total 0"},
      {Req("order", {"object"}, {{"data_source", 4}}), "total 0"},
      {Req("order", {"object"}, {{"data_source", nullptr}}), "object:order 1 object_name; total 1"},
  };
  for (const auto& c : cases) {
    SearchEnv env;
    env.svc.WithDataSourceNameResolver([](const ctx::Context&, uint64_t id) -> Result<std::string> {
      // Only data source 3 has a name. For the shop's source the resolver fails, which must drop
      // that type without failing the search.
      if (id == 3) return std::string("sales");
      return Fail(NewError("unknown"));
    });
    EXPECT_EQ(Hits(env.svc.Search(ctx::Background(), c.req)), c.want) << c.req.Query;
  }
  SearchEnv env;
  // A query of spaces only is empty after trimming and is refused as a validation error.
  auto blank = env.svc.Search(ctx::Background(), Req("  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(ierr::AsQuendel(blank.error())->Detail, "query 不能为空");
  EXPECT_EQ(ierr::AsQuendel(blank.error())->Status, 422);
}

TEST(SemanticSearch, ItemsAndPayloads) {
  SearchEnv env;
  auto req = Req("order customer_name", {"object", "property"});
  // Asks for the visibility marker; it appears in the payloads below because no authorizer is set
  // yet.
  req.ObjectLevelVisible = true;
  auto r = env.svc.Search(ctx::Background(), req);
  ASSERT_TRUE(r) << ErrorText(r.error());
  Json j = ToJson(*r);
  EXPECT_EQ(j["code"], 0);
  EXPECT_TRUE(j["meta"]["trace_id"].get<std::string>().starts_with("t_"));
  // The prefix "t_" plus the 36 characters of a UUID.
  EXPECT_EQ(j["meta"]["trace_id"].get<std::string>().size(), 38u);
  j["meta"] = nullptr;
  // Both items score 1, so the type decides the order and the object comes first. The comparison
  // of the written text also fixes the order of the keys. Without an authorizer base_table stays
  // empty, and action_count is 2 although only one action has a name.
  EXPECT_EQ(json::Write(j["data"]["items"][0]),
            R"({"type":"object","id":"o_order","name":"order","display_name":"","matched_fields":["object_name"],)"
            R"("score":1,"payload":{"category":"订单","data_source_id":3,"base_table":"","object_type_id":1,)"
            R"("property_count":2,"link_count":0,"action_count":2,"actions":["close"],)"
            R"("object_visible":"needs_authorization"}})");
  EXPECT_EQ(json::Write(j["data"]["items"][1]),
            R"({"type":"property","id":"p_order_customer_name","name":"customer_name","display_name":"",)"
            R"x("description":"upper(name)","matched_fields":["property_name"],"score":1,"payload":{"object":"order",)x"
            R"("object_id":1,"data_type":"","mapped_column":"","is_primary_key":false,"is_pii":false,)"
            R"("object_visible":"needs_authorization"}})");
  EXPECT_TRUE(ToJson(*env.svc.Search(ctx::Background(), Req("zzz")))["data"]["items"].is_null());

  // With an authorizer the physical names show; an invisible type and its
  // properties are gone; its error fails the search.
  env.svc.WithObjectAuthorizer([](const ctx::Context& c, uint64_t id) -> Result<bool> {
    // Fails for the shop type, so a search reaches this error only when no data source filter
    // removes that type first.
    if (id == 4) return Fail(NewError("authorizer down"));
    return id == 1 && c.StringValue(searchUserKey) == "u1";
  });
  auto base = ctx::Background().WithValue(std::string(searchUserKey), std::string("u1"));
  // The filter on data source 3 keeps the shop away from the authorizer, so this search succeeds.
  auto seen = env.svc.Search(base, Req("amount", {"property"}, {{"data_source", 3}}));
  ASSERT_TRUE(seen) << ErrorText(seen.error());
  ASSERT_EQ(seen->Data.Items.size(), 1u);
  EXPECT_EQ(seen->Data.Items[0].Payload["mapped_column"], "amt");
  EXPECT_FALSE(seen->Data.Items[0].Payload.contains("object_visible"));
  // The same search without a user in the context: the authorizer says no, and the type's
  // properties disappear without an error.
  EXPECT_EQ(Hits(env.svc.Search(ctx::Background(), Req("amount", {"property"}, {{"data_source", 3}}))), "total 0");
  // Without the filter the shop reaches the authorizer, and its error fails the search even though
  // "order" was allowed.
  EXPECT_EQ(Hits(env.svc.Search(base, Req("amount", {"property"}))), "!authorizer down");
}

TEST(SemanticSearch, VectorBonusLimitsAndFailures) {
  SearchEnv env;
  env.svc.WithVectorSearch([](const ctx::Context&, const std::string&, int64_t limit) -> Result<std::vector<VectorHit>> {
    // The vector search sees the requested 80, not the capped 50.
    EXPECT_EQ(limit, 80);
    // The two hits for "order" check that the better one counts, and "ghost" checks that a name
    // outside the catalogue adds nothing.
    return std::vector<VectorHit>{{"order", 0.8}, {"order", 0.5}, {"shop", 0.5}, {"ghost", 0.9}};
  });
  auto req = Req("订单", {"object"});
  req.Limit = 80;
  // 0.7 for the category plus 0.2 * 0.8 gives 0.86. The shop matches no word and gets 0.2 * 0.5 =
  // 0.1 from its hit alone.
  EXPECT_EQ(Hits(env.svc.Search(ctx::Background(), req)),
            "object:order 0.86 object_category,vector; object:shop 0.1 vector; total 2");

  SearchEnv many;
  // Adds 80 types, thing10 to thing89, more than both the default of 20 and the cap of 50.
  for (uint64_t i = 10; i < 90; ++i) many.objects->types.push_back(D(i, "thing" + std::to_string(i), "t", {}));
  auto all = Req("thing", {"object"});
  EXPECT_EQ(many.svc.Search(ctx::Background(), all)->Data.Items.size(), 20u);
  all.Limit = 80;
  auto capped = many.svc.Search(ctx::Background(), all);
  EXPECT_EQ(capped->Data.Items.size(), 50u);
  EXPECT_EQ(capped->Data.Total, 80);
  // All of them score 1 with the same type, so the name decides which one leads.
  EXPECT_EQ(capped->Data.Items[0].Name, "thing10");

  many.objects->detail_err = NewError("detail down");
  // Properties exist only in the details, so a failing detail read must surface.
  EXPECT_EQ(Hits(many.svc.Search(ctx::Background(), Req("thing", {"property"}))), "!detail down");
  // The matching types have no actions, so the object search never reads a detail and is not
  // touched by the error. The first 17 characters cover the type, name and score of the first hit.
  EXPECT_EQ(Hits(many.svc.Search(ctx::Background(), Req("thing", {"object"}))).substr(0, 17), "object:thing10 1 ");
  many.objects->list_err = NewError("list down");
  // The metric scope does not list object types, so the list error stays unnoticed.
  EXPECT_EQ(Hits(many.svc.Search(ctx::Background(), Req("thing", {"metric"}))), "total 0");
  // Without scopes the object search runs as well, and its list error fails the whole request.
  EXPECT_EQ(Hits(many.svc.Search(ctx::Background(), Req("thing"))), "!list down");
}

TEST(SemanticSearch, TermsAndScopes) {
  EXPECT_EQ(splitTerms("客户，顾客|client"), (std::vector<std::string>{"客户，顾客|client", "客户", "顾客", "client"}));
  // The ASCII semicolon is not a separator, so "a ; b" stays one piece, and the empty pieces
  // around ",," are dropped. The first term keeps its outer spaces.
  EXPECT_EQ(splitTerms(" a ; b、c ,, "), (std::vector<std::string>{" a ; b、c ,, ", "a ; b", "c"}));
  EXPECT_TRUE(splitTerms("").empty());
  EXPECT_EQ(normalizeScopes({"views"}), (std::vector<std::string>{"metric", "object", "property"}));
  // The scope that is named first stays first, and the repeated one is dropped after lowercasing.
  EXPECT_EQ(normalizeScopes({"Property", "metric", "property"}), (std::vector<std::string>{"property", "metric"}));
  EXPECT_FALSE(matchField("", "anything"));
  // An empty field yields no terms; an empty term would otherwise be found in any query.
  EXPECT_FALSE(matchField("x", ""));
}

}  // namespace
}  // namespace vantri::caldrin::semantic
