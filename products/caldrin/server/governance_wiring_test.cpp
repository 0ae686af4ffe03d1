// Markings and governance through the wired server: administrators only on
// the marking routes (before any body is read), governance reads open and
// writes refused to a normal user, the applied-by rule, and the one marking
// check seen by object queries, link traversals and the metrics layer.
#include <gtest/gtest.h>

#include <set>

#include "platform/db/crud.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/server/handler_testing.h"
#include "testing/must.h"

namespace vantri::caldrin::server {
namespace {

using vantri::testing::Must;

// Helpers that work through the HTTP API, as the routes' real callers do. They check with EXPECT
// because ASSERT cannot be used in a function that returns a value; a failed call is therefore
// reported, but the test goes on.
class GovernanceWiringTest : public testing::HandlerTest {
 protected:
  // The id of a new marking bound to the property name.
  std::string MarkProperty(const std::string& marking, const std::string& property) {
    auto m = Api("POST", "/markings", Json{{"name", marking}}.dump(), Boss());
    EXPECT_EQ(m.status, 201) << m.body;
    const std::string id = m.json["data"].value("id", std::string());
    // The binding gives the property's bare name and no object type. It also grants the marking to
    // nobody, so from here on the property is hidden from everyone until a test adds a grant.
    auto b = Api("POST", "/markings/" + id + "/bindings",
                 Json{{"target_type", "property"}, {"target_id", property}}.dump(), Boss());
    EXPECT_EQ(b.status, 201) << b.body;
    return id;
  }
  // Cells stand in the order of the requested fields: with customer_id first and credit_score
  // second, the score is rows[0][1].
  Json CustomerRow(const std::string& body, const std::string& who) {
    auto a = Api("POST", "/objects/customer/query", body, who);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"]["rows"];
  }
  // Takes the first column of the first row, so the statement should select a single id.
  uint64_t Id(const std::string& sql) { return Must(db::ToInt(Must(DB().QueryRow(c, sql))[0])); }
};

TEST_F(GovernanceWiringTest, MarkingRoutesAreForAdministratorsOnly) {
  // Ids such as m1 and b1 name nothing that was created: the 403 has to come before any lookup, or
  // some of these routes would answer that the marking does not exist.
  const std::string routes[][2] = {
      {"GET", "/markings"},           {"POST", "/markings"},
      {"GET", "/markings/bindings"},  {"GET", "/markings/user-markings"},
      {"POST", "/markings/user-markings"}, {"DELETE", "/markings/user-markings/g1"},
      {"GET", "/markings/users"},     {"GET", "/markings/m1"},
      {"PUT", "/markings/m1"},        {"DELETE", "/markings/m1"},
      {"GET", "/markings/m1/bindings"}, {"POST", "/markings/m1/bindings"},
      {"DELETE", "/markings/m1/bindings/b1"},
  };
  // The token's "admin" claim is not the stored role; the check comes
  // before the body, which is not JSON.
  for (const auto& [method, path] : routes) {
    auto a = Api(method, path, "{not json", Plain());
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json["error"], "需要 admin 权限") << method << " " << path;
  }
  // The counterpart to the refusals: the same kind of route answers a caller that passes the
  // check, so the 403s above are not a blanket failure.
  EXPECT_EQ(Api("GET", "/markings", "", Service()).status, 200);

  // "users" is the fixed segment, never a marking id.
  auto users = Api("GET", "/markings/users", "", Boss());
  ASSERT_EQ(users.status, 200) << users.body;
  // Only the presence of the two names is checked, so other users in the list or a different order
  // do not matter.
  std::set<std::string> names;
  for (const auto& u : users.json["data"]) names.insert(u.value("username", std::string()));
  EXPECT_TRUE(names.contains("plain") && names.contains("boss")) << users.body;
}

TEST_F(GovernanceWiringTest, GrantsAndBindingsOverHTTP) {
  // Two markings, later granted to two different users, let each filter below be told apart by
  // what it returns.
  const std::string pii = MarkProperty("PII", "credit_score");
  const std::string fin = MarkProperty("finance", "region");
  // Two spaces count as no user id. The marking "x" does not exist either, so the answer also
  // shows that user_id is checked first.
  auto blank = Api("POST", "/markings/user-markings", R"({"user_id":"  ","marking_id":"x"})", Boss());
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.json["error"], "user_id 必填");
  // The trimmed id is granted, the body's text echoed.
  auto grant = Api("POST", "/markings/user-markings", Json{{"user_id", " id-plain "}, {"marking_id", " " + pii + " "}}.dump(),
                   Boss());
  ASSERT_EQ(grant.status, 201) << grant.body;
  // The two ids are echoed differently: user_id comes back without its spaces, marking_id with
  // them.
  EXPECT_EQ(grant.json["data"]["user_id"], "id-plain");
  EXPECT_EQ(grant.json["data"]["marking_id"], " " + pii + " ");
  ASSERT_EQ(Api("POST", "/markings/user-markings", Json{{"user_id", "id-boss"}, {"marking_id", fin}}.dump(), Boss()).status,
            201);
  // user_id wins over marking_id.
  auto mine = Api("GET", "/markings/user-markings?user_id=id-plain&marking_id=" + fin, "", Boss());
  ASSERT_EQ(mine.json["data"].size(), 1u) << mine.body;
  EXPECT_EQ(mine.json["data"][0]["marking_name"], "PII");
  EXPECT_EQ(mine.json["data"][0]["username"], "plain");
  // %20 is a leading space, which has to be trimmed for the id to match. A marking that does not
  // exist is a 404 rather than an empty list, and with no filter both grants come back.
  EXPECT_EQ(Api("GET", "/markings/user-markings?marking_id=%20" + fin, "", Boss()).json["data"].size(), 1u);
  EXPECT_EQ(Api("GET", "/markings/user-markings?marking_id=nope", "", Boss()).status, 404);
  EXPECT_EQ(Api("GET", "/markings/user-markings", "", Boss()).json["data"].size(), 2u);

  // A binding goes whichever marking the path names; query filters of the
  // full list are not read.
  auto all = Api("GET", "/markings/bindings?target_type=dataset", "", Boss());
  // Both bindings target properties, so a target_type=dataset filter that took effect would leave
  // 0 rows, not 2.
  ASSERT_EQ(all.json["data"].size(), 2u) << all.body;
  std::string pii_binding;
  for (const auto& b : all.json["data"])
    if (b["marking_id"] == pii) pii_binding = b["id"];
  // The path names the finance marking although the binding belongs to PII; the binding's own id
  // decides what is deleted.
  auto gone = Api("DELETE", "/markings/" + fin + "/bindings/" + pii_binding, "", Boss());
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json["data"], (Json{{"deleted", true}, {"id", pii_binding}}));
  // Looked up under its real marking, the binding is gone, and the list is an empty array rather
  // than null.
  EXPECT_EQ(Api("GET", "/markings/" + pii + "/bindings", "", Boss()).json["data"], Json::array());
  auto deleted = Api("DELETE", "/markings/" + pii, "", Boss());
  EXPECT_EQ(deleted.json["data"], (Json{{"deleted", true}, {"id", pii}}));
  EXPECT_EQ(Api("GET", "/markings/" + pii, "", Boss()).json["error"], "打标 \"" + pii + "\" 不存在");
}

TEST_F(GovernanceWiringTest, EveryObjectQueryHidesMarkedProperties) {
  const std::string q = R"({"fields":["customer_id","credit_score"],"filters":[{"field":"customer_id","op":"eq","value":2}]})";
  // The baseline: the score must be readable before the marking exists, or the nulls checked later
  // would prove nothing.
  const Json before = CustomerRow(q, Boss());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_FALSE(before[0][1].is_null());
  const std::string pii = MarkProperty("PII", "credit_score");
  // No one is exempt, the administrator included.
  EXPECT_EQ(CustomerRow(q, Boss()), Json::array({Json::array({"2", nullptr})}));
  // A filter on a hidden property is refused, not merely blanked in the output: with credit_score
  // > 0, the presence or absence of a row would itself tell something about the hidden value.
  auto filtered = Api("POST", "/objects/customer/query", R"({"filters":[{"field":"credit_score","op":"gt","value":0}]})",
                      Boss());
  EXPECT_EQ(filtered.status, 422) << filtered.body;
  // However the field is named.
  EXPECT_EQ(CustomerRow(R"({"fields":["customer_id"," credit_score "],"filters":[{"field":"customer_id","op":"eq","value":2}]})",
                        Boss()),
            Json::array({Json::array({"2", nullptr})}));
  // Along a link, for a reader holding no marking.
  Grant("id-plain", {"ontology:customer:read", "ontology:order:read"});
  // Read rights on both types are in place and the amount is visible at first, so its null after
  // the binding below can only come from the marking.
  auto traversed = Api("POST", "/objects/customer/query",
                       R"({"fields":["customer_id"],"limit":1,"traverse":[{"link":"customer_to_order","select":["amount"]}]})",
                       Plain());
  ASSERT_EQ(traversed.status, 200) << traversed.body;
  EXPECT_FALSE(traversed.json["data"]["rows"][0][1].is_null()) << traversed.body;
  MarkProperty("money", "amount");
  traversed = Api("POST", "/objects/customer/query",
                  R"({"fields":["customer_id"],"limit":1,"traverse":[{"link":"customer_to_order","select":["amount"]}]})",
                  Plain());
  ASSERT_EQ(traversed.status, 200) << traversed.body;
  EXPECT_TRUE(traversed.json["data"]["rows"][0][1].is_null()) << traversed.body;
  // The same linked amount, asked for by a dotted path instead of a traverse block; both forms
  // have to give null.
  auto linked = Api("POST", "/objects/customer/query", R"({"fields":["customer_id","order.amount"],"limit":1})", Plain());
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_TRUE(linked.json["data"]["rows"][0][1].is_null()) << linked.body;
  // Sorting is refused like filtering, because the order of the rows would reveal how the hidden
  // amounts compare.
  auto ordered = Api("POST", "/objects/customer/query", R"({"fields":["customer_id"],"order_by":"order.amount"})", Plain());
  EXPECT_EQ(ordered.status, 422) << ordered.body;

  // The metrics layer runs on the same service: a marked measure is not
  // aggregated for a user who lacks the marking.
  auto refused = server->metricSvc->QueryMetric(c, {.Name = "total_gmv", .UserID = "id-boss"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorText(refused.error()), "VALIDATION_ERROR: 字段 \"amount\" 无读取权限，禁止聚合");

  // Granted, the administrator sees the score again.
  ASSERT_EQ(Api("POST", "/markings/user-markings", Json{{"user_id", "id-boss"}, {"marking_id", pii}}.dump(), Boss()).status,
            201);
  // Compared with the whole baseline row, so the grant has to bring back the very same value and
  // not just something that is not null.
  EXPECT_EQ(CustomerRow(q, Boss()), before);
}

// A marking follows the column it was bound over. A type writer without
// the marking cannot open a draft that drops the marked property and maps
// a copy onto its column; with it, her own approval does not merge such a
// draft (the approver is the signed-in caller, never the body's name), an
// administrator's does; and the values stay hidden under the new names
// from whoever lacks the marking, in object queries and ontology SQL.
TEST_F(GovernanceWiringTest, AMarkingFollowsItsColumnThroughDrafts) {
  // The writer holds both rights on the type, so the 403 further down is owed to the marking and
  // not to a missing permission.
  Grant("id-plain", {"ontology:customer:read", "ontology:customer:write"});
  const std::string pii = MarkProperty("PII", "credit_score");
  Json props = Api("GET", "/ontology/objects/customer", "", Boss()).json["data"]["properties"];
  ASSERT_TRUE(props.is_array()) << props.dump();
  Json moved = Json::array();
  // The marked property goes; a copy reads its column.
  for (Json p : props) {
    if (p["name"] == "credit_score") {
      // An empty mapped_column is taken to mean the column of the property's own name, so the
      // column must be written out before the rename. A property credit_score with no mapping
      // becomes score_copy over credit_score; without this step the copy would point at a column
      // called score_copy.
      p["mapped_column"] = p.value("mapped_column", "").empty() ? "credit_score" : p.value("mapped_column", "");
      p["name"] = "score_copy";
    }
    moved.push_back(p);
  }
  const std::string change = Json{{"properties", moved}}.dump();
  // Opening the draft is allowed, since it changes nothing yet. The refusal comes when the edited
  // property list is put into it.
  auto draft = Api("POST", "/ontology/objects/customer/drafts", "", Plain());
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string vid = std::to_string(draft.json["data"]["version_id"].get<uint64_t>());
  auto refused = Api("PUT", "/ontology/drafts/" + vid, change, Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR") << refused.body;

  // The marking's holder edits it, but approves it alone in vain.
  ASSERT_EQ(Api("POST", "/markings/user-markings", Json{{"user_id", "id-plain"}, {"marking_id", pii}}.dump(), Boss()).status,
            201);
  // The same body goes to the same draft as in the refused call. Only the grant is new, so the
  // grant alone makes the difference, and the earlier refusal left the draft usable.
  ASSERT_EQ(Api("PUT", "/ontology/drafts/" + vid, change, Plain()).status, 200);
  ASSERT_EQ(Api("POST", "/ontology/drafts/" + vid + "/review", "", Plain()).status, 200);
  // The body claims the administrator's name. If that text were stored, the writer could supply
  // the missing second approval herself.
  auto own = Api("POST", "/ontology/objects/customer/versions/" + vid + "/approve", R"({"approver_name":"boss"})", Plain());
  ASSERT_EQ(own.status, 200) << own.body;
  // Read straight from the table, because the 200 answer does not show whose name was recorded.
  EXPECT_EQ(Must(db::ToText(Must(DB().QueryRow(c, "SELECT approver_name FROM ontology_approvals WHERE version_id = ?",
                                                 {static_cast<int64_t>(std::stoull(vid))}))[0])),
            "plain");
  // The answer is 409 and not 403: she may merge, but the draft still lacks a sufficient approval.
  // The identical call succeeds once the administrator has approved.
  auto alone = Api("POST", "/ontology/drafts/" + vid + "/merge", "", Plain());
  EXPECT_EQ(alone.status, 409) << alone.body;
  EXPECT_EQ(alone.json["code"], "APPROVAL_REQUIRED") << alone.body;
  // The administrator holds no PII grant in this test, and the approval counts all the same.
  ASSERT_EQ(Api("POST", "/ontology/objects/customer/versions/" + vid + "/approve", "{}", Boss()).status, 200);
  auto merged = Api("POST", "/ontology/drafts/" + vid + "/merge", "", Plain());
  ASSERT_EQ(merged.status, 200) << merged.body;

  const std::string q = R"({"fields":["customer_id","score_copy"],"filters":[{"field":"customer_id","op":"eq","value":2}]})";
  // The sides are now swapped: the writer holds the marking and sees the score, the administrator
  // does not and gets null. The binding still says credit_score while the query says score_copy,
  // so matching on property names alone would have let the value through.
  const Json seen = CustomerRow(q, Plain());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0][1].is_null()) << seen;
  EXPECT_EQ(CustomerRow(q, Boss()), Json::array({Json::array({"2", nullptr})}));
  // A bare name, an aliased name and an aggregate. SQL refuses the whole statement with 403, where
  // the object query above returns the row with an empty cell.
  for (const std::string sql : {"SELECT score_copy FROM customer", "SELECT c.score_copy FROM customer c",
                                "SELECT AVG(score_copy) AS s FROM customer"}) {
    auto a = Api("POST", "/ontology/sql/execute", Json{{"sql", sql}}.dump(), Boss());
    EXPECT_EQ(a.status, 403) << sql << " " << a.body;
  }
}

// A rollback to a version that maps a marked column again changes what the
// marking hides, as a draft does: the type's writer without the marking is
// refused, the administrator rolls back.
TEST_F(GovernanceWiringTest, ARollbackThatMapsAMarkedColumnNeedsAHolder) {
  Grant("id-plain", {"ontology:customer:read", "ontology:customer:write"});
  MarkProperty("PII", "credit_score");
  // A change to the description alone yields a version number whose properties still include
  // credit_score; that version is the rollback target below.
  auto header = Api("PUT", "/ontology/objects/customer", R"({"description":"with the score"})", Boss());
  ASSERT_EQ(header.status, 200) << header.body;
  const int64_t with_score = header.json["data"]["version"].get<int64_t>();
  const Json props = Api("GET", "/ontology/objects/customer", "", Boss()).json["data"]["properties"];
  Json kept = Json::array();
  for (const Json& p : props)
    if (p.value("name", "") != "credit_score") kept.push_back(p);
  auto draft = Api("POST", "/ontology/objects/customer/drafts", "", Boss());
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string vid = std::to_string(draft.json["data"]["version_id"].get<uint64_t>());
  // This edit drops the marked property, which the administrator may do without holding the
  // marking.
  auto edited = Api("PUT", "/ontology/drafts/" + vid, Json{{"properties", kept}}.dump(), Boss());
  ASSERT_EQ(edited.status, 200) << edited.body;
  ASSERT_EQ(Api("POST", "/ontology/drafts/" + vid + "/review", "", Boss()).status, 200);
  // No approve call stands between review and merge: the administrator's merge goes through
  // without one, unlike the writer's in the draft test above.
  auto merged = Api("POST", "/ontology/drafts/" + vid + "/merge", "", Boss());
  ASSERT_EQ(merged.status, 200) << merged.body;
  // Asks the API again at every call, so each check sees the type as it stands at that moment.
  auto names = [&] {
    std::set<std::string> out;
    const Json now = Api("GET", "/ontology/objects/customer", "", Boss()).json["data"]["properties"];
    for (const Json& p : now) out.insert(p.value("name", ""));
    return out;
  };
  // Has to hold before the rollback is tried: if the property were still there, going back would
  // map nothing again and the refusal would not be tested.
  ASSERT_FALSE(names().contains("credit_score"));

  const std::string back = Json{{"target_version", with_score}}.dump();
  // She may write the type, so the 403 comes from what the rollback would map again. The names are
  // then read once more to show that a refused rollback changed nothing.
  auto refused = Api("POST", "/ontology/objects/customer/rollback", back, Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR") << refused.body;
  EXPECT_FALSE(names().contains("credit_score"));
  auto allowed = Api("POST", "/ontology/objects/customer/rollback", back, Boss());
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_TRUE(names().contains("credit_score"));
}

// A type writer without the marking links the type over the marked column
// to a type whose key she reads: the link is not followed for her, so the
// linked key never tells the hidden values.
TEST_F(GovernanceWiringTest, ALinkOverAMarkedColumnIsNotFollowed) {
  // With read rights on both types, the 422s below cannot be explained by a missing permission on
  // either end of the link.
  Grant("id-plain", {"ontology:customer:read", "ontology:customer:write", "ontology:order:read"});
  MarkProperty("PII", "credit_score");
  const uint64_t customer = Api("GET", "/ontology/objects/customer", "", Boss()).json["data"]["object_type"]["id"];
  const uint64_t order = Api("GET", "/ontology/objects/order", "", Boss()).json["data"]["object_type"]["id"];
  // Creating the link is accepted; the protection acts when a query follows it. Suppose a
  // customer's score were 700 and an order had the id 700: the link would return order_id 700,
  // which is the hidden score under another name.
  auto link = Api("POST", "/ontology/links",
                  Json{{"object_type_id", customer}, {"name", "by_score"}, {"target_object_type_id", order},
                       {"cardinality", "1:N"}, {"source_property", "credit_score"}, {"target_property", "order_id"}}
                      .dump(),
                  Plain());
  ASSERT_EQ(link.status, 201) << link.body;
  // Both ways of following a link are tried, the dotted field and the traverse block, since
  // closing only one would leave the other open.
  for (const std::string body : {R"({"fields":["customer_id","by_score.order_id"]})",
                                 R"({"fields":["customer_id"],"traverse":[{"link":"by_score","select":["order_id"]}]})"}) {
    auto a = Api("POST", "/objects/customer/query", body, Plain());
    EXPECT_EQ(a.status, 422) << body << " " << a.body;
    // The answer has to name the link, which shows that the link was the reason and not some other
    // fault in the request.
    EXPECT_NE(a.body.find("by_score"), std::string::npos) << a.body;
  }
}

// Ontology SQL, and the notebook SQL cells that run through it, refuse a
// statement that reads a property a marking hides from the caller.
TEST_F(GovernanceWiringTest, OntologySQLAndNotebookCellsHideMarkedProperties) {
  Grant("id-plain", {"ontology:customer:read"});
  auto sql = [&](const std::string& text) {
    return Api("POST", "/ontology/sql/execute", Json{{"sql", text}}.dump(), Plain());
  };
  const std::string score = "SELECT customer_id, credit_score FROM customer WHERE customer_id = 2";
  // The statement must work and return a score before the binding, so that the 403s after it are
  // due to the marking.
  auto open = sql(score);
  ASSERT_EQ(open.status, 200) << open.body;
  ASSERT_FALSE(open.json["data"]["rows"][0][1].is_null()) << open.body;
  MarkProperty("PII", "credit_score");
  // The property is reached in different ways: by name, through an alias, only in a WHERE clause,
  // quoted inside an aggregate, and through a star. The WHERE case outputs just customer_id, yet
  // the rows returned would tell who scores above 700. The stars never spell the name, so they
  // have to be expanded to find it.
  for (const std::string& text : {score, std::string("SELECT c.credit_score FROM customer c"),
                                 std::string("SELECT customer_id FROM customer WHERE credit_score > 700"),
                                 std::string("SELECT AVG(\"credit_score\") FROM customer"),
                                 std::string("SELECT * FROM customer"), std::string("SELECT c.* FROM customer c")}) {
    auto a = sql(text);
    EXPECT_EQ(a.status, 403) << text << " " << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR") << text;
  }
  // The star in COUNT(*) reads no property. A check that took every star for "all properties"
  // would wrongly refuse this statement.
  auto counted = sql("SELECT region, COUNT(*) FROM customer GROUP BY region");
  EXPECT_EQ(counted.status, 200) << counted.body;

  auto nb = Api("POST", "/notebooks", R"({"name":"scores"})", Plain());
  ASSERT_EQ(nb.status, 200) << nb.body;
  const std::string N = "/notebooks/" + nb.json["data"].value("id", std::string());
  auto cell = Api("POST", N + "/cells", Json{{"cell_type", "sql"}, {"content", score}}.dump(), Plain());
  ASSERT_EQ(cell.status, 200) << cell.body;
  // Running the cell answers 200 even though its SQL is refused. The refusal is found in the
  // cell's own status and error, so the HTTP status alone would not reveal it.
  auto ran = Api("POST", N + "/cells/" + cell.json["data"].value("id", std::string()) + "/run", "", Plain());
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(ran.json["data"]["status"], "error") << ran.body;
  EXPECT_NE(ran.json["data"].value("error", "").find("被数据打标隐藏"), std::string::npos) << ran.body;
  EXPECT_FALSE(ran.json["data"].contains("rows")) << ran.body;
}

// Chart data has an object query service of its own: it hides marked
// properties too, in its answers and in the chart and aggregate blocks of
// a report.
TEST_F(GovernanceWiringTest, ChartsAndReportBlocksHideMarkedProperties) {
  using rawjson::JSON;
  const uint64_t customer = Id("SELECT id FROM ontology_object_types WHERE name = 'customer'");
  // One chart lists rows and the next averages them, because a marking treats the two differently:
  // a cell can be blanked, an average can only be refused. The filter on customer 2 keeps the
  // first chart to one row, with the x property in column 0 and the y property in column 1.
  const uint64_t rows = Must(server->dashboardSvc->CreateChart(
      c, {.Name = "scores", .ChartType = "table", .ObjectTypeID = customer,
          .Filters = JSON::Raw(R"([{"field":"customer_id","op":"eq","value":2}])"),
          .XAxis = JSON::Raw(R"({"property":"customer_id"})"), .YAxis = JSON::Raw(R"({"property":"credit_score"})")},
      "id-boss"));
  const uint64_t grouped = Must(server->dashboardSvc->CreateChart(
      c, {.Name = "avg score", .ChartType = "bar", .ObjectTypeID = customer,
          .XAxis = JSON::Raw(R"({"property":"region"})"),
          .YAxis = JSON::Raw(R"({"property":"credit_score","aggregation":"avg"})")},
      "id-boss"));
  // The third block carries its own object query and refers to no chart, so it takes a different
  // way to the data. The checks below go by position: 0 for the rows, 1 for the grouped chart, 2
  // for the inline aggregate.
  const Json blocks = {{{"type", "chart"}, {"ref_chart_id", rows}},
                       {{"type", "chart"}, {"ref_chart_id", grouped}},
                       {{"type", "table"},
                        {"object_query",
                         {{"aggregate", "avg"}, {"metric_field", "credit_score"}, {"object_type_id", customer}}}}};
  auto made = Api("POST", "/reports", Json{{"name", "scores"}, {"blocks", blocks}}.dump(), Boss());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string report = made.json["data"]["id"];
  // Starts a new run each time and returns the blocks of its snapshot, so the results before and
  // after the binding come from separate runs.
  auto run = [&] {
    auto a = Api("POST", "/reports/" + report + "/run", "", Boss());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"]["run"]["snapshot"]["blocks"];
  };

  // Read under the caller's own rights: none without the read permission.
  auto unread = server->dashboardSvc->GetChartData(c, rows, {.UserID = "id-plain"});
  ASSERT_FALSE(unread);
  EXPECT_EQ(ErrorText(unread.error()), "AUTHZ_ERROR: 无对象读取权限（ontology:customer:read）");
  auto data = Must(server->dashboardSvc->GetChartData(c, rows, {.UserID = "id-boss"}));
  ASSERT_EQ(data.Rows.size(), 1u);
  ASSERT_FALSE(data.Rows[0][1].is_null());
  ASSERT_TRUE(server->dashboardSvc->GetChartData(c, grouped, {.UserID = "id-boss"}));
  // All three blocks must deliver data before the marking, or their later nulls and notes could
  // have another cause.
  Json before = run();
  ASSERT_FALSE(before[0]["rows"][0][1].is_null()) << before;
  ASSERT_FALSE(before[1]["rows"].empty()) << before;
  ASSERT_FALSE(before[2]["rows"].empty()) << before;

  MarkProperty("PII", "credit_score");
  data = Must(server->dashboardSvc->GetChartData(c, rows, {.UserID = "id-boss"}));
  // The row stays and only the score is emptied, just as in a direct object query.
  EXPECT_EQ(Json(data.Rows), Json::array({Json::array({"2", nullptr})}));
  auto refused = server->dashboardSvc->GetChartData(c, grouped, {.UserID = "id-boss"});
  ASSERT_FALSE(refused);
  const std::string no_aggregate = "VALIDATION_ERROR: 字段 \"credit_score\" 无读取权限，禁止聚合";
  EXPECT_EQ(ErrorText(refused.error()), no_aggregate);
  // The run itself still succeeds, as the lambda checks. A block that may not be aggregated
  // carries a note with the reason, so one hidden property does not cost the reader the rest of
  // the report.
  const Json after = run();
  EXPECT_EQ(after[0]["rows"], Json::array({Json::array({"2", nullptr})})) << after;
  EXPECT_EQ(after[1]["note"], "取数失败: " + no_aggregate) << after;
  EXPECT_FALSE(after[1].contains("rows")) << after;
  EXPECT_EQ(after[2]["note"], "取数失败: " + no_aggregate) << after;
}

TEST_F(GovernanceWiringTest, GovernanceReadsAreOpenAndWritesForAdministrators) {
  auto made = Api("POST", "/governance/classifications", R"({"name":"机密","level":2})", Boss());
  ASSERT_EQ(made.status, 201) << made.body;
  const uint64_t label = made.json["data"]["id"];
  const uint64_t customer = Id("SELECT id FROM ontology_object_types WHERE name = 'customer'");
  // Narrows the property lookups to one type, since a property name alone need not be unique
  // across types.
  const std::string of_customer = " AND object_type_id = " + std::to_string(customer);
  const uint64_t score = Id("SELECT id FROM ontology_properties WHERE name = 'credit_score'" + of_customer);
  const uint64_t region = Id("SELECT id FROM ontology_properties WHERE name = 'region'" + of_customer);
  const std::string prop = "/governance/properties/" + std::to_string(customer) + "/";

  // Ids such as 1 need not exist, and some bodies are empty objects: the administrator check has
  // to answer before either is looked at.
  const std::string writes[][3] = {
      {"POST", "/governance/glossary", R"({"name":"t"})"},
      {"PUT", "/governance/glossary/1", R"({"name":"t"})"},
      {"DELETE", "/governance/glossary/1", ""},
      {"POST", "/governance/glossary/1/link", "{}"},
      {"DELETE", "/governance/glossary-links/1", ""},
      {"POST", "/governance/classifications", R"({"name":"x"})"},
      {"PUT", "/governance/classifications/1", R"({"name":"x"})"},
      {"DELETE", "/governance/classifications/1", ""},
      {"POST", prop + std::to_string(score) + "/classify", "{}"},
      {"DELETE", "/governance/property-classifications/1", ""},
      {"POST", "/governance/retention-policies", "{}"},
      {"PUT", "/governance/retention-policies/1", "{}"},
      {"DELETE", "/governance/retention-policies/1", ""},
  };
  for (const auto& [method, path, body] : writes) {
    auto a = Api(method, path, body, Plain());
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
  }
  // The reads answer 200 although this test grants the caller no right on the customer type.
  for (const std::string& path : std::vector<std::string>{"/governance/glossary", "/governance/classifications",
                                 "/governance/classifications/" + std::to_string(label),
                                 "/governance/retention-policies", prop + std::to_string(score),
                                 prop + std::to_string(score) + "/classifications"}) {
    EXPECT_EQ(Api("GET", path, "", Plain()).status, 200) << path;
  }
  // Letters fail while the path is parsed and give 400. Zero is a valid number, so it passes that
  // step and is then reported as a term that does not exist.
  auto letters = Api("GET", "/governance/glossary/abc", "", Plain());
  EXPECT_EQ(letters.status, 400);
  EXPECT_EQ(letters.json["error"], "invalid number: abc");
  EXPECT_EQ(Api("GET", "/governance/glossary/0", "", Plain()).json["error"], "术语 0 不存在");
  // The path is read before the body.
  auto path_first = Api("POST", "/governance/properties/x/1/classify", "{not json", Boss());
  EXPECT_EQ(path_first.json["error"], "invalid number: x");

  // Applied-by: the body's text, else the caller's stored name (an API
  // key's owner, never "apikey").
  auto key = Api("POST", "/api-keys", R"({"name":"ci"})", Boss());
  ASSERT_EQ(key.status, 201) << key.body;
  const std::string by_key = "Bearer " + key.json["data"]["api_key"].get<std::string>();
  const Json cls{{"classification_id", label}};
  // No applied_by is sent here or in the keyed call. The two calls classify different properties,
  // so each fallback name can be read from its own list.
  auto by_token = Api("POST", prop + std::to_string(score) + "/classify", cls.dump(), Boss());
  ASSERT_EQ(by_token.status, 201) << by_token.body;
  // The id is compared with itself because its value is not known beforehand; what the line proves
  // is that the answer has exactly these three members.
  EXPECT_EQ(by_token.json["data"],
            (Json{{"id", by_token.json["data"]["id"]}, {"object_type_id", customer}, {"property_id", score}}));
  auto keyed = Api("POST", prop + std::to_string(region) + "/classify", cls.dump(), by_key);
  ASSERT_EQ(keyed.status, 201) << keyed.body;
  // A second label on the same property, this time with applied_by given, puts the fallback name
  // and the supplied name side by side in one list, the earlier one first.
  auto named = Api("POST", "/governance/classifications", R"({"name":"公开"})", Boss());
  const Json with_name{{"classification_id", named.json["data"]["id"]}, {"applied_by", "auditor"}};
  ASSERT_EQ(Api("POST", prop + std::to_string(score) + "/classify", with_name.dump(), Boss()).status, 201);
  auto on_score = Api("GET", prop + std::to_string(score) + "/classifications", "", Plain());
  ASSERT_EQ(on_score.json["data"].size(), 2u) << on_score.body;
  EXPECT_EQ(on_score.json["data"][0]["applied_by"], "boss");
  EXPECT_EQ(on_score.json["data"][1]["applied_by"], "auditor");
  EXPECT_EQ(Api("GET", prop + std::to_string(region) + "/classifications", "", Plain()).json["data"][0]["applied_by"],
            "boss");

  // A glossary link answers with its ids as numbers.
  auto term = Api("POST", "/governance/glossary", R"({"name":"信用分"})", Boss());
  const uint64_t term_id = term.json["data"]["id"];
  auto link = Api("POST", "/governance/glossary/" + std::to_string(term_id) + "/link",
                  Json{{"object_type_id", customer}, {"property_id", score}}.dump(), Boss());
  ASSERT_EQ(link.status, 201) << link.body;
  EXPECT_EQ(link.json["data"]["term_id"], term_id);
  // The number 3 sent as a string is refused with 400, not converted.
  auto bad_type = Api("POST", "/governance/glossary/" + std::to_string(term_id) + "/link",
                      R"({"object_type_id":"3","property_id":1})", Boss());
  EXPECT_EQ(bad_type.status, 400) << bad_type.body;
  // The link shows up in the property's governance view, which proves that it was stored and not
  // merely acknowledged.
  auto view = Api("GET", prop + std::to_string(score), "", Plain());
  EXPECT_EQ(view.json["data"]["terms"][0]["name"], "信用分") << view.body;
  // Deletion goes by the link's own id, taken from the answer above, and not by the term or the
  // property.
  auto unlinked = Api("DELETE", "/governance/glossary-links/" + std::to_string(link.json["data"]["link_id"].get<uint64_t>()),
                      "", Boss());
  EXPECT_EQ(unlinked.json["data"], (Json{{"deleted", true}, {"link_id", link.json["data"]["link_id"]}}));
}

}  // namespace
}  // namespace vantri::caldrin::server
