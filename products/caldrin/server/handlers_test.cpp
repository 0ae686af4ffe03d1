// The API-key, change-feed, object-query and small ontology routes over the
// real router.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/audit/service.h"
#include "platform/auth/security_service.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/model/identity.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

// Drives the running server over HTTP and compares status codes and JSON answers with exact
// expected values. Each test runs on its own fixture object, so on its own database, freshly
// seeded ontology and server; literal ids and counts rest on that fresh state. Requests go out
// through Api, which puts /api/v1 before the path, or Call, which takes the path from the root,
// and the token from Plain(), Boss() or Service() decides who is calling. Where a route alone
// can't set the scene, a test writes rows through DB(), the database the server was built over, or
// calls a service on `server` directly. Steps inside a test build on each other, so their order
// matters.
class HandlersTest : public testing::HandlerTest {};

// Walks one key through creation, listing, verification, refused changes by another user,
// revocation and deletion. The key's text is taken from the creation answer, because the listing
// is checked not to hold it.
TEST_F(HandlersTest, APIKeyLifecycle) {
  auto created = Api("POST", "/api-keys", R"({"name":"ci","scopes":["read"]})", Plain());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string key = created.json["data"]["api_key"];
  EXPECT_EQ(key.size(), 36u);
  const uint64_t id = created.json["data"]["key"]["id"];

  auto listed = Api("GET", "/api-keys", "", Plain());
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json["data"].size(), 1u);
  EXPECT_FALSE(listed.json["data"][0].contains("key_hash"));
  // Searching the raw body, not one field, catches the key under whatever name it might appear.
  EXPECT_EQ(listed.body.find(key), std::string::npos);
  // Boss holds the admin role and still gets an empty list, so the listing covers the caller's own
  // keys. Comparing with Json::array() also demands [] and not null.
  EXPECT_EQ(Api("GET", "/api-keys", "", Boss()).json["data"], Json::array());

  // Verification by header, body or query.
  const Json valid{{"user_id", "id-plain"}, {"scopes", {"read"}}, {"valid", true}};
  // The whole object is compared, so an additional or missing field fails too. The body and query
  // forms below send no Authorization header: the key alone is enough.
  EXPECT_EQ(Api("POST", "/api-keys/verify", "", "Bearer " + key).json["data"], valid);
  EXPECT_EQ(Api("POST", "/api-keys/verify", Json{{"key", key}}.dump()).json["data"], valid);
  EXPECT_EQ(Api("GET", "/api-keys/verify?key=" + key).json["data"], valid);
  auto none = Api("POST", "/api-keys/verify");
  EXPECT_EQ(none.status, 400);
  // The query carries a good key, yet the bad bearer value decides the answer: a header that fails
  // is not passed over in favour of the query.
  EXPECT_EQ(Api("POST", "/api-keys/verify?key=" + key, "", "Bearer a.b.c").status, 401);

  // Another user can neither revoke nor delete it.
  EXPECT_EQ(Api("POST", "/api-keys/" + std::to_string(id) + "/revoke", "", Boss()).status, 404);
  // The answer is 404 even for an administrator, so ownership counts here and not the role.
  EXPECT_EQ(Api("DELETE", "/api-keys/" + std::to_string(id), "", Boss()).status, 404);
  EXPECT_EQ(Api("DELETE", "/api-keys/abc", "", Plain()).json["error"], "invalid number: abc");
  // The key also works as a bearer credential on an ordinary route, and the refused attempts above
  // left it working. This is the baseline for the same call after the revocation.
  EXPECT_EQ(Api("GET", "/me", "", "Bearer " + key).status, 200);

  // Revocation takes effect on the very next request. An ordinary route and the verify route
  // refuse the key with different texts, and the owner can still delete a key that is already
  // revoked.
  auto revoked = Api("POST", "/api-keys/" + std::to_string(id) + "/revoke", "", Plain());
  EXPECT_EQ(revoked.json["data"], (Json{{"revoked", true}, {"id", id}}));
  EXPECT_EQ(Api("GET", "/me", "", "Bearer " + key).json["error"], "invalid api key");
  EXPECT_EQ(Api("POST", "/api-keys/verify", "", "Bearer " + key).json["error"], "API Key 已被撤销");
  EXPECT_EQ(Api("DELETE", "/api-keys/" + std::to_string(id), "", Plain()).status, 200);
}

// A body that is no JSON: 400 "invalid JSON body: " and the decoder's own
// text, once.
TEST_F(HandlersTest, MalformedBodies) {
  for (const std::string body : {"{", "[1,", "nul", "{\"name\":}"}) {
    auto a = Api("POST", "/api-keys", body, Plain());
    EXPECT_EQ(a.status, 400) << body;
    const std::string error = a.json["error"];
    EXPECT_TRUE(error.starts_with("invalid JSON body: ")) << error;
    // The search starts at position 1 to step over the expected prefix at position 0, so a hit
    // means the prefix was put on twice.
    EXPECT_EQ(error.find("invalid JSON body", 1), std::string::npos) << error;
    EXPECT_EQ(error.find("INVALID_REQUEST"), std::string::npos) << error;
  }
  // An empty body is a case of its own: Call then sends no Content-Type header, and the decoder's
  // text is just "EOF".
  EXPECT_EQ(Api("POST", "/api-keys", "", Plain()).json["error"], "invalid JSON body: EOF");
}

// Events are published through the repository, not by running actions. The expected ids 1 to 5
// hold only while seeding the demo ontology publishes no change event itself.
TEST_F(HandlersTest, ChangeEventsPaging) {
  auto repo = ontology::NewOntologyRepository(DB());
  for (int i = 0; i < 5; ++i) {
    ontology::ObjectChangeEvent e;
    e.ObjectTypeID = 1;
    e.ActionName = "a";
    ASSERT_TRUE(repo->PublishObjectChange(c, e));
  }
  // Returns the event ids in the order the server sent them, so the comparisons below check the
  // ordering as well as the selection.
  auto ids = [&](const std::string& query) {
    auto a = Api("GET", "/ontology/change-events" + query, "", Service());
    EXPECT_EQ(a.status, 200) << query << " " << a.body;
    std::vector<uint64_t> out;
    for (const auto& e : a.json["data"]["events"]) out.push_back(e["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids("?limit=2"), (std::vector<uint64_t>{1, 2}));
  // after_id is exclusive: with ids 1 to 5, limit 2 and after_id 2 give 3 and 4. A reader can
  // therefore pass the last id it saw, and passing 5 gives an empty page, not an error.
  EXPECT_EQ(ids("?limit=2&after_id=2"), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(ids("?after_id=5"), (std::vector<uint64_t>{}));
  // Parameters that are present but empty count as absent, unlike the malformed values below.
  EXPECT_EQ(ids("?after_id=&limit="), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // A limit of 0 is refused, not read as "no limit". Each message repeats the raw text of the
  // parameter, so a change in how it is parsed or echoed shows up here.
  for (const auto& [query, error] : std::vector<std::pair<std::string, std::string>>{
           {"?after_id=-1", "invalid after_id: -1"},
           {"?after_id=x", "invalid after_id: x"},
           {"?limit=0", "invalid limit: 0"},
           {"?limit=-5", "invalid limit: -5"},
           {"?limit=ab", "invalid limit: ab"}}) {
    auto a = Api("GET", "/ontology/change-events" + query, "", Service());
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.json["error"], error) << query;
  }
}

TEST_F(HandlersTest, ObjectQueries) {
  const std::string filter = R"({"fields":["customer_id","region"],"filters":[{"field":"region","op":"eq","value":"华北"}]})";
  // The same type is addressed by name, by its numeric id and by name with the "object-type:"
  // prefix, over both route families. All three must give the same answer, which ties the customer
  // type to id 1 in the seeded ontology.
  for (const std::string path : {"/objects/customer/query", "/ontology/objects/1/query",
                                 "/ontology/objects/object-type:customer/query"}) {
    auto a = Api("POST", path, filter, Boss());
    ASSERT_EQ(a.status, 200) << path << " " << a.body;
    EXPECT_EQ(a.json["data"]["columns"], (Json{"customer_id", "region"})) << path;
    // Cells come back as strings, so customer 2 is "2" and not 2. The cells follow the order of
    // "fields" in the request.
    EXPECT_EQ(a.json["data"]["rows"], Json::array({Json::array({"2", "华北"})})) << path;
  }
  // This route takes its query from the body of a GET request, so the client and the router must
  // both carry a body on GET.
  auto by_name = Call("GET", "/api/v1/ontology/query/order", R"({"filters":[{"field":"status","op":"eq","value":"shipped"}]})",
                      Boss());
  ASSERT_EQ(by_name.status, 200) << by_name.body;
  EXPECT_EQ(by_name.json["data"]["rows"].size(), 3u);

  // Without the permission "ontology:customer:read" a user reads nothing,
  // whatever user the body names.
  auto refused = Api("POST", "/objects/customer/query", R"({"params":{"user_id":"id-boss"}})", Plain());
  // Plain()'s token even signs the role "admin", but the stored user has no role, so neither that
  // claim nor the body's user_id opens the type.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["error"], "无对象读取权限（ontology:customer:read）");

  EXPECT_EQ(Api("POST", "/objects/nobody/query", "{}", Boss()).status, 404);
  EXPECT_EQ(Api("POST", "/objects/999/query", "{}", Boss()).status, 404);
  // %20 decodes to a single space, and a blank name is treated as a missing one, not looked up as
  // an unknown type.
  auto empty_name = Api("GET", "/ontology/query/%20", "{}", Boss());
  EXPECT_EQ(empty_name.json["error"], "missing path parameter name");
  auto bad = Api("POST", "/objects/customer/query", "{", Boss());
  EXPECT_EQ(bad.status, 400);
  // A filter value that tries to break out of its literal stays a value.
  auto injected = Api("POST", "/objects/customer/query",
                      R"({"filters":[{"field":"region","op":"eq","value":"x' OR '1'='1"}]})", Boss());
  ASSERT_EQ(injected.status, 200) << injected.body;
  // Status 200 shows the statement stayed well formed, and the lack of rows shows the text was
  // compared as one value: had the OR taken effect, customers would have come back. No rows may be
  // sent as null or as an empty array, so both pass.
  EXPECT_TRUE(injected.json["data"]["rows"].is_null() || injected.json["data"]["rows"].empty()) << injected.body;
}

// A type without a data source passes the object read check for everyone;
// reached through a link of a readable type, its properties stay hidden
// from users without their read permission, and may not filter or order.
TEST_F(HandlersTest, PropertyPermissionsHideLinkedPropertiesTheReadCheckLetsThrough) {
  // data_source_id 0 is what makes this a type without a data source. It maps the same customers
  // table as the seeded customer type, so the link from order finds real regions to hide.
  auto card = Api("POST", "/ontology/objects",
                  R"({"name":"customer_card","display_name":"Card","data_source_id":0,"base_table":"customers",)"
                  R"("pk_column":"customer_id","properties":[)"
                  R"({"name":"customer_id","display_name":"Id","data_type":"number","mapped_column":"customer_id","is_primary_key":true},)"
                  R"({"name":"region","display_name":"Region","data_type":"text","mapped_column":"region"}]})",
                  Boss());
  ASSERT_EQ(card.status, 201) << card.body;
  const uint64_t card_id = card.json["data"]["id"];
  auto order = Api("GET", "/ontology/objects/order", "", Boss());
  ASSERT_EQ(order.status, 200) << order.body;
  const uint64_t order_id = order.json["data"]["object_type"]["id"];
  auto link = Api("POST", "/ontology/links",
                  Json{{"object_type_id", order_id}, {"name", "card"}, {"target_object_type_id", card_id},
                       {"cardinality", "N:1"}, {"source_property", "customer_id"}, {"target_property", "customer_id"}}
                      .dump(),
                  Boss());
  ASSERT_EQ(link.status, 201) << link.body;
  // Plain may now read order but holds nothing for customer_card, so what happens to card.region
  // depends on the property check alone.
  Grant("id-plain", {"ontology:order:read"});

  // Two ways to the same linked property: a dotted field and a traversal with a selection. Both
  // put region in the second column, which `regions` relies on when it takes row[1]. The fixed
  // order and limit make the answers of two users comparable row by row.
  const std::vector<std::string> reads = {
      R"({"fields":["order_id","card.region"],"order_by":"order_id","limit":3})",
      R"({"fields":["order_id"],"traverse":[{"link":"card","select":["region"]}],"order_by":"order_id","limit":3})"};
  auto regions = [&](const std::string& body, const std::string& who) {
    auto a = Api("POST", "/objects/order/query", body, who);
    EXPECT_EQ(a.status, 200) << body << " " << a.body;
    Json out = Json::array();
    for (const auto& row : a.json["data"]["rows"]) out.push_back(row[1]);
    return out;
  };
  for (const auto& body : reads) {
    SCOPED_TRACE(body);
    const Json seen = regions(body, Boss());
    ASSERT_EQ(seen.size(), 3u);
    // Boss must see real text first; otherwise the nulls expected for Plain could come from a
    // broken link instead of a missing permission.
    for (const auto& v : seen) EXPECT_TRUE(v.is_string() && !v.get<std::string>().empty()) << seen;
    // The three rows remain and only the hidden cell becomes null, so the query still succeeds
    // with 200.
    EXPECT_EQ(regions(body, Plain()), (Json{nullptr, nullptr, nullptr}));
  }
  // Nulling the cell would not be enough here, since which rows match, or the order they come in,
  // would tell the hidden value. The whole query is refused instead; Boss sends the same bodies
  // with success, which shows that they are valid.
  for (const auto& body : {R"({"fields":["order_id"],"filters":[{"field":"card.region","op":"eq","value":"华北"}]})",
                           R"({"fields":["order_id"],"order_by":"card.region"})"}) {
    SCOPED_TRACE(body);
    auto refused = Api("POST", "/objects/order/query", body, Plain());
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json["error"], "字段 \"card.region\" 无读取权限，禁止用于过滤或排序");
    EXPECT_EQ(Api("POST", "/objects/order/query", body, Boss()).status, 200);
  }

  // The property's own read permission shows it.
  Grant("id-plain", {"ontology:customer_card:region:read"});
  // Grant adds a second role beside the first, so the right to read order stays in force. The new
  // permission counts on the next request, without a new server.
  for (const auto& body : reads) EXPECT_EQ(regions(body, Plain()), regions(body, Boss())) << body;
}

// Column policies stored for one of the caller's roles apply to object
// queries.
TEST_F(HandlersTest, ColumnPoliciesApplyToObjectQueries) {
  model::Role analyst;
  analyst.RoleName = "analyst";
  ASSERT_TRUE(repository::NewRoleRepository(DB())->Create(c, analyst));
  // Boss keeps the admin role next to analyst, so the test also shows that being an administrator
  // does not lift a column policy.
  ASSERT_TRUE(repository::NewUserRoleRepository(DB())->AssignRoleToUser(c, "id-boss", analyst.ID));
  model::ColumnLevelSecurityPolicy p;
  p.PolicyName = "no credit scores";
  p.TargetTable = "customers";
  p.ColumnName = "credit_score";
  p.Action = "nullify";
  ASSERT_TRUE(db::Insert(c, DB(), p));
  // The policy does nothing by itself; this row ties it to the role. It has to be inserted after
  // the role and the policy because it stores the ids of both.
  model::RoleCLSPolicy link;
  link.RoleID = analyst.ID;
  link.ColumnLevelSecurityPolicyID = p.ID;
  ASSERT_TRUE(db::Insert(c, DB(), link));

  auto a = Api("POST", "/objects/customer/query",
               R"({"fields":["customer_id","credit_score"],"filters":[{"field":"customer_id","op":"eq","value":2}]})",
               Boss());
  ASSERT_EQ(a.status, 200) << a.body;
  // "nullify" keeps the column in its place and blanks only the cell. The key column next to it is
  // untouched, and the filter's number 2 matches the cell sent as "2".
  EXPECT_EQ(a.json["data"]["rows"], Json::array({Json::array({"2", nullptr})})) << a.body;
}

TEST_F(HandlersTest, DemoOntologyAndSmallRoutes) {
  auto types = Api("GET", "/ontology/objects", "", Plain());
  ASSERT_EQ(types.status, 200);
  // The counts in this test, here 14 types and further down 15 actions and 13 value types, must be
  // updated when the seed or the built-in list changes.
  EXPECT_EQ(types.json["data"].size(), 14u);
  auto links = Api("GET", "/ontology/links?object_type_id=order", "", Plain());
  ASSERT_EQ(links.status, 200) << links.body;
  EXPECT_EQ(links.json["data"]["total"], 2);  // customer_to_order in, order_to_product out
  auto actions = Api("GET", "/ontology/actions?page=2&page_size=10", "", Plain());
  EXPECT_EQ(actions.json["data"]["total"], 15);
  // Page 2 at 10 a page skips the first 10 of 15 actions and leaves 5, while total still counts
  // all 15.
  EXPECT_EQ(actions.json["data"]["items"].size(), 5u);

  auto value_types = Api("GET", "/ontology/value-types", "", Plain());
  ASSERT_EQ(value_types.json["data"].size(), 13u);
  EXPECT_EQ(value_types.json["data"][0]["type"], "text");

  // An id without the "run_" prefix is looked up as an operation name. With the prefix, the rest
  // must be a number: "run_x" fails in parsing, and "run_99" parses but finds no run.
  EXPECT_EQ(Api("GET", "/ontology/actions/runs/7", "", Plain()).json["error"], "operation \"7\" not found");
  EXPECT_EQ(Api("GET", "/ontology/actions/runs/run_x", "", Plain()).json["error"], "invalid number: x");
  EXPECT_EQ(Api("GET", "/ontology/actions/runs/run_99", "", Plain()).status, 404);

  auto rollback = Api("POST", "/ontology/objects/customer/rollback", R"({"target_version":0})", Plain());
  EXPECT_EQ(rollback.json["error"], "target_version is required and must be > 0");
  // The export is not wrapped in the usual JSON answer, so the raw body is searched.
  auto yaml = Call("GET", "/api/v1/ontology/objects/customer/export", "", Plain());
  EXPECT_EQ(yaml.status, 200);
  EXPECT_NE(yaml.body.find("vantri-caldrin/ontology/v1"), std::string::npos);
}

// The SHACL route answers as the single export's "shacl" format; the batch
// and all-types routes answer OWL in Turtle.
TEST_F(HandlersTest, ShaclAndOwlExportRoutes) {
  auto shacl = Call("GET", "/api/v1/ontology/objects/customer/shacl", "", Plain());
  ASSERT_EQ(shacl.status, 200) << shacl.body;
  // The bodies are compared whole, so the export must come out the same on two calls in a row.
  EXPECT_EQ(shacl.body, Call("GET", "/api/v1/ontology/objects/customer/export?format=shacl", "", Plain()).body);
  EXPECT_NE(shacl.body.find("sh:NodeShape"), std::string::npos);

  const uint64_t customer = Api("GET", "/ontology/objects/customer", "", Plain()).json["data"]["object_type"]["id"];
  const uint64_t order = Api("GET", "/ontology/objects/order", "", Plain()).json["data"]["object_type"]["id"];
  // customer is listed twice on purpose: a repeated id must not make the batch fail. How often its
  // section then appears is not checked.
  const std::string ids = Json{{"object_type_ids", {customer, order, customer}}}.dump();
  for (const std::string query : {"", "?format=owl", "?format=ttl"}) {
    auto batch = Call("POST", "/api/v1/ontology/objects/export-batch" + query, ids, Plain());
    ASSERT_EQ(batch.status, 200) << query << " " << batch.body;
    // The newline in the search text ends the name, so a type whose name merely begins with
    // "customer" can't satisfy the check.
    EXPECT_NE(batch.body.find("### 对象类型 customer\n"), std::string::npos) << query;
    EXPECT_NE(batch.body.find("### 对象类型 order\n"), std::string::npos) << query;
    // product is linked from order but not asked for, so a batch must not follow links to further
    // types.
    EXPECT_EQ(batch.body.find("### 对象类型 product\n"), std::string::npos) << query;
  }
  struct Case {
    std::string query, body, error;
    int status;
  };
  // The format is matched case-sensitively, so "OWL" is refused although "owl" works. An id of 0
  // is a bad request, while a well-formed id that finds no type is a 404.
  for (const Case& k : std::vector<Case>{
           {"?format=shacl", ids, "unsupported format shacl（owl|ttl）", 400},
           {"?format=OWL", ids, "unsupported format OWL（owl|ttl）", 400},
           {"", R"({"object_type_ids":[]})", "object_type_ids 不能为空", 400},
           {"", R"({"object_type_ids":[0]})", "object_type_ids 含非法 id 0", 400},
           {"", R"({"object_type_ids":[99999]})", "object type 99999 not found", 404},
       }) {
    auto a = Api("POST", "/ontology/objects/export-batch" + k.query, k.body, Plain());
    EXPECT_EQ(a.status, k.status) << k.query << k.body;
    EXPECT_EQ(a.json["error"], k.error) << k.query << k.body;
  }

  auto all = Call("GET", "/api/v1/ontology/export/owl", "", Plain());
  ASSERT_EQ(all.status, 200) << all.body;
  for (const std::string name : {"customer", "order", "product"})
    EXPECT_NE(all.body.find("### 对象类型 " + name + "\n"), std::string::npos) << name;
}

// Audit archives go into "archives" of app.data_path.
TEST_F(HandlersTest, AuditArchivesLieUnderTheDataPath) {
  // An empty data path falls back to "data". A leading "./" is kept as written, so the results are
  // compared as text and not as normalised paths.
  for (const auto& [data_path, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "data/archives"}, {"./data", "./data/archives"}, {"/srv/caldrin", "/srv/caldrin/archives"}}) {
    config::Config with;
    with.App.DataPath = data_path;
    EXPECT_EQ(auditArchiveDir(with), want) << data_path;
  }
  // The cast gives null if the server holds another implementation; the assertion then ends the
  // test before the pointer is used.
  auto audit = std::dynamic_pointer_cast<audit::auditService>(server->auditService);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->ArchiveDir(), auditArchiveDir(*cfg));
  // The equality above would also hold if both sides were empty, so this is checked separately.
  EXPECT_FALSE(audit->ArchiveDir().empty());
}

// The security service reads and writes attribute-based policies in
// abac_policies.
TEST_F(HandlersTest, SecurityServiceKeepsABACPolicies) {
  model::ABACPolicy p{.PolicyName = "ops only", .Resource = "dataset", .UserAttribute = "dept", .UserValue = "ops",
                      .Effect = "deny", .IsEnabled = true};
  auto created = server->securityService->CreateABACPolicy(c, p);
  ASSERT_TRUE(created) << ErrorText(created.error());
  // Reading the table directly shows that the policy was really stored; asking only the service
  // could not tell a stored row from one kept in memory.
  auto rows = db::Find<model::ABACPolicy>(c, DB(), "", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].PolicyName, "ops only");
  // Zero for both numbers must still list the stored policy, not give an empty page.
  auto listed = server->securityService->ListABACPolicies(c, 0, 0);
  ASSERT_TRUE(listed) << ErrorText(listed.error());
  EXPECT_EQ(listed->size(), 1u);
}

// Counted under the route pattern before authentication (a refused call
// too); the scrape itself never.
TEST_F(HandlersTest, MetricsCountRequestsByRoutePattern) {
  // The two calls name different objects but share one route pattern, so they differ only by
  // status: one series for 200 and one for 401, each with the value 1. Another call to this route
  // in the test would change those numbers.
  ASSERT_EQ(Api("GET", "/ontology/objects/customer", "", Plain()).status, 200);
  ASSERT_EQ(Api("GET", "/ontology/objects/order").status, 401);
  // This first scrape is there to be missed: if scrapes were counted, the second one would show
  // it.
  ASSERT_EQ(Call("GET", "/metrics").status, 200);
  auto scrape = Call("GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  std::vector<std::string> counted;
  // Keeps only the samples of the two counters. Other lines, such as the summed durations, vary
  // from run to run and could not be compared exactly. The comparison below also fixes the order
  // of the lines.
  for (const auto& line : text::Split(scrape.body, "\n"))
    if (line.starts_with("http_requests_total{") || line.starts_with("http_request_duration_seconds_count{"))
      counted.push_back(line);
  EXPECT_EQ(counted, (std::vector<std::string>{
                         R"(http_requests_total{method="GET",path="/api/v1/ontology/objects/:id",status="200"} 1)",
                         R"(http_requests_total{method="GET",path="/api/v1/ontology/objects/:id",status="401"} 1)",
                         R"(http_request_duration_seconds_count{method="GET",path="/api/v1/ontology/objects/:id",status="200"} 1)",
                         R"(http_request_duration_seconds_count{method="GET",path="/api/v1/ontology/objects/:id",status="401"} 1)"}))
      << scrape.body;
}

TEST_F(HandlersTest, InterfacesSharedPropertiesAndLinkEdits) {
  auto iface = Api("POST", "/ontology/interfaces", R"({"name":"priced","display_name":"Priced"})", Boss());
  ASSERT_EQ(iface.status, 201) << iface.body;
  const std::string iface_path = "/ontology/interfaces/" + std::to_string(iface.json["data"]["id"].get<uint64_t>());
  EXPECT_EQ(Api("GET", iface_path, "", Plain()).json["data"]["name"], "priced");
  EXPECT_EQ(Api("PUT", iface_path, R"({"name":"priced","display_name":"Has a price"})", Boss()).status, 200);
  EXPECT_EQ(Api("GET", iface_path, "", Plain()).json["data"]["display_name"], "Has a price");
  auto every = Api("GET", "/ontology/interfaces/priced/objects", "", Plain());
  EXPECT_EQ(every.status, 200);
  EXPECT_EQ(every.json["data"].size(), 14u);  // requires nothing: every type
  // Required properties that no type has: the listing is null.
  ASSERT_EQ(Api("POST", "/ontology/interfaces",
                R"({"name":"rare","display_name":"Rare","property_patterns":{"required":["no_such_property"]}})", Boss())
                .status,
            201);
  auto none = Api("GET", "/ontology/interfaces/rare/objects", "", Plain());
  EXPECT_EQ(none.status, 200);
  // Indexing a missing key also gives null, so contains() is needed to tell "data": null from no
  // data at all.
  EXPECT_TRUE(none.json.contains("data") && none.json["data"].is_null()) << none.body;
  EXPECT_EQ(Api("DELETE", iface_path, "", Boss()).json["data"]["deleted"], true);
  auto gone = Api("GET", iface_path, "", Plain());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["error"], "interface not found");

  auto prop = Api("POST", "/ontology/shared-properties", R"({"name":"unit_price","display_name":"Unit price","data_type":"number"})", Boss());
  ASSERT_EQ(prop.status, 201) << prop.body;
  EXPECT_EQ(Api("GET", "/ontology/shared-properties/999", "", Plain()).json["error"], "shared property not found");
  // An id that is no number fails in parsing, with another message than a number that matches
  // nothing.
  EXPECT_EQ(Api("GET", "/ontology/shared-properties/x", "", Plain()).json["error"], "invalid number: x");

  // A link of the demo types: added, changed, removed, each a new version.
  auto added = Api("POST", "/ontology/links",
                   R"({"object_type_id":4,"name":"inventory_to_product","target_object_type_id":3,)"
                   R"("cardinality":"N:1","source_property":"product_id","target_property":"product_id"})",
                   Boss());
  // The body names its types by id: 4 is inventory and 3 is product in the seeded ontology. The
  // listing below asks for "inventory" by name and must find this link.
  ASSERT_EQ(added.status, 201) << added.body;
  auto links = Api("GET", "/ontology/links?object_type_id=inventory", "", Plain());
  ASSERT_EQ(links.json["data"]["total"], 1) << links.body;
  const uint64_t link_id = links.json["data"]["items"][0]["id"];
  const std::string link_path = "/ontology/links/" + std::to_string(link_id);
  auto missing_type = Api("DELETE", link_path, "", Boss());
  // The link id alone is not enough to delete or change a link; the query must also name the type
  // that owns it.
  EXPECT_EQ(missing_type.json["error"], "missing query parameter object_type_id");
  auto changed = Api("PUT", link_path + "?object_type_id=4",
                     R"({"name":"inventory_to_product","target_object_type_id":3,"cardinality":"N:1",)"
                     R"("source_property":"product_id","target_property":"product_id","direction":"directed"})",
                     Boss());
  ASSERT_EQ(changed.status, 200) << changed.body;
  // Adding and changing a link each commit a new version, so the number must grow between the two
  // answers.
  EXPECT_GT(changed.json["data"]["version"].get<int64_t>(), added.json["data"]["version"].get<int64_t>());
  links = Api("GET", "/ontology/links?object_type_id=inventory", "", Plain());
  const uint64_t new_id = links.json["data"]["items"][0]["id"];  // ids change with every commit
  // Deleting by link_id would name the link as it was before the change, so the id is read again
  // first.
  EXPECT_EQ(Api("DELETE", "/ontology/links/" + std::to_string(new_id) + "?object_type_id=4", "", Boss()).status, 200);
  EXPECT_EQ(Api("GET", "/ontology/links?object_type_id=inventory", "", Plain()).json["data"]["total"], 0);
}

TEST_F(HandlersTest, SemanticSearchShowsWhatTheCallerMayRead) {
  auto ids = [&](const std::string& auth) {
    auto a = Api("POST", "/ontology/semantic-search", R"({"query":"customer","scopes":["object"]})", auth);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["code"], 0);
    EXPECT_TRUE(a.json["meta"]["trace_id"].get<std::string>().starts_with("t_"));
    std::vector<std::string> out;
    // The items may be null when nothing is found, so they are walked only if they are an array.
    if (a.json["data"]["items"].is_array())
      for (const auto& item : a.json["data"]["items"]) out.push_back(item["id"]);
    return out;
  };
  const auto boss = ids(Boss());
  // Only the presence of customer is checked, not its rank, so changes in scoring or further hits
  // don't break the test.
  EXPECT_NE(std::find(boss.begin(), boss.end(), "o_customer"), boss.end());
  EXPECT_TRUE(ids(Plain()).empty());  // no read permission on any object type
  // A query of blanks counts as empty and is refused before any search result could be given.
  auto blank = Api("POST", "/ontology/semantic-search", R"({"query":"  "})", Boss());
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.json["error"], "query 不能为空");
}

// A direct limit reads at most as many objects as a query without one.
TEST_F(HandlersTest, ADirectLimitIsBounded) {
  // 1005 rows in the demo data source's file.
  auto config = DB().QueryRow(c, "SELECT connection_config FROM data_sources WHERE id = 1");
  ASSERT_TRUE(config) << ErrorText(config.error());
  // The path of the demo file is read from the stored connection settings, so the rows are sure to
  // land in the file that data source 1 queries.
  const std::string path = json::Parse(std::string(config->Text(0))).value()["database"];
  auto demo = db::Database::Open("sqlite://" + path);
  ASSERT_TRUE(demo) << ErrorText(demo.error());
  ASSERT_TRUE(demo->Exec(c, "CREATE TABLE bulk_rows (id INTEGER PRIMARY KEY)"));
  // The recursion starts at 1 and adds one while i is below 1005, which gives the ids 1 to 1005:
  // five more than the cap of 1000.
  ASSERT_TRUE(demo->Exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
                           "INSERT INTO bulk_rows SELECT i FROM n"));
  auto made = Api("POST", "/ontology/objects",
                  R"({"name":"bulk","display_name":"Bulk","data_source_id":1,"base_table":"bulk_rows","pk_column":"id",)"
                  R"("properties":[{"name":"id","display_name":"Id","data_type":"integer","mapped_column":"id","is_primary_key":true}]})",
                  Boss());
  ASSERT_EQ(made.status, 201) << made.body;
  // A limit of 1002 lies below the 1005 rows, so getting 1000 shows the cap at work and not the
  // end of the data. Offset 1000 leaves 1005 - 1000 = 5 rows, and page 3 at 500 a page skips the
  // same 1000 and also gives 5, so the cap bounds one answer and not how far a caller can page.
  for (const auto& [body, rows] : std::vector<std::pair<std::string, size_t>>{
           {R"({"limit":5000})", 1000}, {"{}", 1000}, {R"({"limit":1002})", 1000}, {R"({"limit":7})", 7},
           {R"({"limit":5000,"offset":1000})", 5}, {R"({"page":3,"page_size":500})", 5}}) {
    SCOPED_TRACE(body);
    auto a = Api("POST", "/objects/" + std::to_string(made.json["data"]["id"].get<uint64_t>()) + "/query", body, Boss());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["data"]["rows"].size(), rows);
  }
}

}  // namespace
}  // namespace vantri::caldrin::server
