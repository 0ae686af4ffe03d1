// The program's metric service over the seeded demo warehouse: its answers
// against GROUP BY statements written by hand and run by the sqlite3
// program on the demo file, under the caller's access rules; and the demo
// metric seed run again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/db/crud.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/server/handler_testing.h"
#include "products/caldrin/server/metric_wiring.h"
#include "testing/must.h"

namespace vantri::caldrin::server {
namespace {

using vantri::testing::Must;

// Inside single quotes the shell gives meaning to nothing but the closing quote, so a quote in the
// text closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. The
// statements below hold literals such as 'shipped', which would otherwise lose their quotes.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// A number (or the text of one) to six decimals, another text as it stands, null as "null". The demo
// file keeps times as "2026-10-29 11:37:21.5+00:00", which the connector
// answers in RFC 3339: the sqlite3 side is written so too.
std::string cell(const Json& v, bool from_sqlite3 = false) {
  // The two sides may write one amount differently, so both are brought to the same text before
  // they are compared: the number 12.5 and the text "12.50" both give 12.500000.
  if (auto d = json::NumberAsDouble(v)) return fmt::format("{:.6f}", *d);
  if (!v.is_string()) return json::Write(v);
  std::string t = v.get<std::string>();
  // Connectors answer every value as text.
  if (json::IsNumberText(t)) return fmt::format("{:.6f}", std::strtod(t.c_str(), nullptr));
  // The size check comes first, so reading index 10, the gap between date and time, stays in
  // range. A plain date, or a time with another offset, is left as it is.
  if (from_sqlite3 && t.size() > 19 && t[10] == ' ' && t.ends_with("+00:00")) {
    t[10] = 'T';
    // The last six characters are the offset: "2026-10-29 11:37:21.5+00:00" ends up as
    // "2026-10-29T11:37:21.5Z".
    t.replace(t.size() - 6, 6, "Z");
  }
  return t;
}

// Expected values come from a separate program reading the same file, so a mistake in the SQL the
// service generates cannot slip into them as well.
class MetricServiceTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    auto row = Must(DB().QueryRow(c, "SELECT connection_config FROM data_sources WHERE name = 'caldrin_demo_warehouse'"));
    // The path comes from the stored data source record, so the sqlite3 program opens the file
    // that the record names for the connector.
    demo = Must(json::Parse(Must(db::ToText(row[0]))))["database"].get<std::string>();
  }

  // The rows the sqlite3 program prints for a statement on the demo file,
  // each as its cells joined by "|", in the order printed.
  std::vector<std::string> Sqlite3(const std::string& sql) {
    std::string out;
    // Error output is merged into the answer, so a failing statement yields text that does not
    // parse as JSON and shows up in the failure message. The read-only flag keeps a hand-written
    // statement from changing the demo file.
    const std::string cmd = "sqlite3 -readonly -json " + shellQuote(demo) + " " + shellQuote(sql) + " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n = 0;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    std::vector<std::string> rows;
    // Blank output counts as no rows and must be caught before parsing, as an empty text is not
    // JSON. A popen that fails ends here too, so a test that needs rows has to check that it got
    // some.
    if (out.find_first_not_of(" \n") == std::string::npos) return rows;
    auto j = json::Parse(out);
    EXPECT_TRUE(j && j->is_array()) << out;
    if (!j || !j->is_array()) return rows;
    for (const auto& r : *j) {
      std::vector<std::string> cells;
      // Cells follow the key order of the parsed object and must line up with the service's
      // columns, metric first. In the statements here the aggregate precedes created_at both as
      // selected and by name, "S" sorting before "c". Two columns of one name would collapse into
      // one cell.
      for (const auto& [k, v] : r.items()) cells.push_back(cell(v, true));
      rows.push_back(text::Join(cells, "|"));
    }
    return rows;
  }
  static std::vector<std::string> Rows(const metric::MetricQueryResult& r) {
    std::vector<std::string> out;
    // An answer without rows set and one with an empty list both give an empty result.
    if (!r.Rows) return out;
    for (const auto& row : *r.Rows) {
      std::vector<std::string> cells;
      for (const auto& v : row) cells.push_back(cell(v));
      out.push_back(text::Join(cells, "|"));
    }
    return out;
  }

  // A stored user with a role holding the permissions (and row policies).
  void AddUser(const std::string& id, const std::vector<std::string>& permissions,
               const std::vector<std::pair<std::string, std::string>>& row_policies = {}) {
    model::User u;
    u.ID = id;
    u.Username = id;
    // No test here signs in with a password, so the hash need not be a real one.
    u.HashedPassword = "no-hash";
    ASSERT_TRUE(repository::NewUserRepository(DB())->Create(c, u));
    // Row policies hang on the role, not on the user, so the id of the role just granted is kept
    // for the links below.
    const uint64_t role = Grant(id, permissions);
    for (const auto& [table, rule] : row_policies) {
      model::RowLevelSecurityPolicy policy;
      policy.PolicyName = id + " " + table;
      policy.TargetTable = table;
      policy.PolicyType = "filter";
      policy.PolicyRule = rule;
      // The policy goes in before its link, because the link needs the ID that the insert fills
      // in.
      ASSERT_TRUE(db::Insert(c, DB(), policy));
      model::RoleRLSPolicy link;
      link.RoleID = role;
      link.RowLevelSecurityPolicyID = policy.ID;
      ASSERT_TRUE(db::Insert(c, DB(), link));
    }
  }

  // Goes straight to the service, past the HTTP layer: whoever UserID names is the caller. Over
  // the routes a user_id in the body has no such effect, as a test further down shows.
  Result<metric::MetricQueryResult> Query(metric::QueryMetricRequest r) { return server->metricSvc->QueryMetric(c, r); }

  // Path of the demo warehouse file, set in SetUp.
  std::string demo;
};

TEST_F(MetricServiceTest, DemoMetricsAnswerAsTheHandWrittenGroupBy) {
  // This user holds the read right on orders and nothing else, which shows that the right is
  // enough for totals, ratios and filters without being the administrator.
  AddUser("id-reader", {"ontology:order:read"});
  const std::vector<std::string> by_day{"created_at"};
  struct Case {
    metric::QueryMetricRequest req;
    std::string hand;
  } cases[] = {
      {{.Name = "total_gmv", .UserID = "id-boss", .Dimensions = by_day},
       "SELECT SUM(amount), created_at FROM orders GROUP BY created_at"},
      {{.Name = "total_gmv", .UserID = "id-reader"}, "SELECT SUM(amount) FROM orders"},
      {{.Name = "aov", .UserID = "id-reader", .Dimensions = by_day},
       "SELECT SUM(amount) * 1.0 / COUNT(order_id), created_at FROM orders GROUP BY created_at"},
      {{.Name = "cumulative_gmv", .UserID = "id-boss", .Dimensions = by_day},
       "SELECT SUM(SUM(amount)) OVER (ORDER BY created_at ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), "
       "created_at FROM orders GROUP BY created_at"},
      {{.Name = "total_gmv", .UserID = "id-reader", .Dimensions = by_day,
        .Filters = {{"status", "in", Json::array({"shipped", "pending"})}}, .Limit = 2, .Offset = 1},
       "SELECT SUM(amount), created_at FROM orders WHERE status IN ('shipped', 'pending') GROUP BY created_at "
       "LIMIT 2 OFFSET 1"},
  };
  for (const auto& tc : cases) {
    auto r = Query(tc.req);
    ASSERT_TRUE(r) << tc.req.Name << ": " << ErrorText(r.error());
    const auto want = Sqlite3(tc.hand);
    // Two empty lists would compare equal, so a statement that returned nothing must fail here and
    // not pass as a match.
    ASSERT_FALSE(want.empty()) << tc.hand;
    EXPECT_EQ(Rows(*r), want) << tc.req.Name << " as " << tc.req.UserID;
    // The value column is called "metric" whatever the metric's own name, and comes before the
    // dimensions.
    EXPECT_EQ(r->Columns.front(), "metric");
  }
  // A time range over the primary time dimension: the bounds as the data
  // source compares them.
  // The bounds as stored, so that the text comparison is the database's.
  const auto days = Sqlite3("SELECT DISTINCT replace(created_at, ' ', '_') FROM orders ORDER BY created_at");
  // The range runs from the second time to the last but one, so with five times it covers indexes
  // 1 to 3, and with three just index 1. Fewer than three would leave no such range, and size() -
  // 2 could wrap around.
  ASSERT_GE(days.size(), 3u);
  // Puts back the space that the query turned into an underscore. With a space at index 10, cell()
  // would have rewritten the time with "T" and "Z", and the bound would no longer be the stored
  // text.
  auto stored = [&](size_t i) {
    std::string t = days[i];
    std::replace(t.begin(), t.end(), '_', ' ');
    return t;
  };
  const std::string from = stored(1), to = stored(days.size() - 2);
  auto ranged = Must(Query({.Name = "total_gmv", .UserID = "id-reader", .TimeRange = {.Start = from, .End = to}}));
  // Both bounds belong to the range.
  EXPECT_EQ(Rows(ranged),
            Sqlite3("SELECT SUM(amount) FROM orders WHERE created_at >= '" + from + "' AND created_at <= '" + to + "'"));
  // Shows that the range leaves something out. Were the two sums equal, the check above would also
  // pass with the range ignored.
  EXPECT_NE(Rows(ranged), Sqlite3("SELECT SUM(amount) FROM orders"));
}

TEST_F(MetricServiceTest, TheCallersAccessRulesApply) {
  // The policy names the database table "orders", while the permission names the object type
  // "order".
  AddUser("id-shipped", {"ontology:order:read"}, {{"orders", "status = 'shipped'"}});
  auto r = Must(Query({.Name = "aov", .UserID = "id-shipped", .Dimensions = {"created_at"}}));
  // The rule has to cut rows before grouping, in both halves of the ratio. With one shipped order
  // of 10 and one pending of 30 on the same time, the answer is 10 / 1 = 10; filtering the sum
  // alone would give 10 / 2 = 5.
  const auto want = Sqlite3("SELECT SUM(amount) * 1.0 / COUNT(order_id), created_at FROM orders "
                            "WHERE status = 'shipped' GROUP BY created_at");
  EXPECT_EQ(Rows(r), want);
  // Without a difference between the filtered and the unfiltered result, the check above would
  // prove nothing about the policy.
  EXPECT_NE(want, Sqlite3("SELECT SUM(amount) * 1.0 / COUNT(order_id), created_at FROM orders GROUP BY created_at"));
  // A running total needs the filter inside the grouped query: rows hidden from the caller must
  // not be added into the sums of later times.
  EXPECT_EQ(Rows(Must(Query({.Name = "cumulative_gmv", .UserID = "id-shipped", .Dimensions = {"created_at"}}))),
            Sqlite3("SELECT SUM(SUM(amount)) OVER (ORDER BY created_at ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT "
                    "ROW), created_at FROM orders WHERE status = 'shipped' GROUP BY created_at"));

  // A known user without the read right and a request without a user are refused with different
  // codes, so a client can tell a missing right from a missing sign-in.
  struct Refusal {
    std::string user, want;
  } refusals[] = {
      {"id-plain", "AUTHZ_ERROR: 无对象读取权限（ontology:order:read）"},
      {"", "AUTH_ERROR: metric query needs an authenticated user"},
  };
  for (const auto& tc : refusals) {
    auto got = Query({.Name = "total_gmv", .UserID = tc.user});
    ASSERT_FALSE(got) << tc.user;
    EXPECT_EQ(ErrorText(got.error()), tc.want);
  }
}

TEST_F(MetricServiceTest, SeedRunsAgainWithoutDuplicates) {
  // Reads as entities|dimensions|measures|metrics.
  auto counts = [&] {
    return Must(db::ToText(Must(DB().QueryRow(
        c, "SELECT (SELECT COUNT(*) FROM metric_entities) || '|' || (SELECT COUNT(*) FROM metric_dimensions) || '|' "
           "|| (SELECT COUNT(*) FROM metric_measures) || '|' || (SELECT COUNT(*) FROM caldrin_metrics)"))[0]));
  };
  // The fixture has seeded once already: the sales entity, its created_at dimension, the measures
  // gmv, count and aov, and three metrics.
  EXPECT_EQ(counts(), "1|1|3|3");
  auto& svc = *server->metricSvc;
  struct Want {
    std::string name, stored;  // type|version|status|owner|dimensions|granularity|synonyms
  } wants[] = {
      {"total_gmv", R"(simple|1|active|admin|["created_at"]||销售额,GMV)"},
      {"aov", R"(ratio|1|active|admin|["created_at"]||客单价,平均订单金额)"},
      {"cumulative_gmv", R"(cumulative|1|active|admin|["created_at"]|day|累计GMV,累计销售额)"},
  };
  for (const auto& w : wants) {
    auto m = Must(Must(svc.GetMetricByName(c, w.name)));
    EXPECT_EQ(m.MetricType + "|" + std::to_string(m.Version) + "|" + m.Status + "|" + m.Owner + "|" + m.Dimensions +
                  "|" + m.TimeGranularity + "|" + m.Synonyms,
              w.stored);
  }
  // The seed gives no base table; "orders" comes from the object type the entity is built on.
  auto entity = Must(svc.GetEntity(c, Must(Must(svc.GetMetricByName(c, "aov"))).EntityID));
  EXPECT_EQ(entity.Entity.Name + "|" + entity.Entity.BaseTable + "|" + entity.Entity.PrimaryTimeDimension,
            "sales|orders|created_at");

  // A user's own "aov" on another entity stays when the demo one is gone.
  ASSERT_TRUE(svc.HardDeleteMetric(c, Must(Must(svc.GetMetricByName(c, "aov"))).ID));
  // This entity uses the same object type as sales, so what sets the two "aov" metrics apart is
  // the entity they belong to.
  auto other = Must(svc.CreateEntity(c, {.Name = "mine", .ObjectTypeID = entity.Entity.ObjectTypeID,
                                         .PrimaryTimeDimension = "t"}));
  ASSERT_TRUE(svc.CreateDimension(c, other, {.Name = "t", .SourceProperty = "created_at", .IsTimeDimension = true}));
  auto measure = Must(svc.CreateMeasure(c, other, {.Name = "n", .Expression = "COUNT(*)", .AggType = "count"}));
  ASSERT_TRUE(svc.CreateMetric(c, {.Name = "aov", .MeasureID = measure, .EntityID = other}));

  ASSERT_TRUE(SeedDemoOntology(c, DB(), logger));
  // Sales and "mine" make two entities with one dimension apiece, and "n" joins the three seeded
  // measures. Metrics stay at three, since the user's "aov" took the place of the deleted one; a
  // fourth would mean the seed had added its own again.
  EXPECT_EQ(counts(), "2|2|4|3");
  // The seed looks metrics up by name across entities, so it must leave this one where it is.
  EXPECT_EQ(Must(Must(svc.GetMetricByName(c, "aov"))).EntityID, other);
  // Still version 1: a second run skips a metric it finds and does not write it again.
  EXPECT_EQ(Must(Must(svc.GetMetricByName(c, "total_gmv"))).Version, 1);
}

// ---- the "/metrics" routes

class MetricRoutesTest : public MetricServiceTest {
 protected:
  void SetUp() override {
    MetricServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // The read right is needed beside the write right, because this user also runs queries through
    // the routes.
    AddUser("id-writer", {"ontology:order:read", "ontology:order:write"});
    writer = "Bearer " + Token("id-writer", "id-writer");
    // Request bodies name the object type by its id, so it is looked up here once.
    auto types = server->ontologySvc->ResolveObjectTypeID(c, "order");
    ASSERT_TRUE(types);
    order = *types;
  }
  Answer Post(const std::string& path, const Json& body, const std::string& auth) {
    return Api("POST", path, json::Write(body), auth);
  }
  // The demo metric's id.
  uint64_t MetricID(const std::string& name) { return Must(Must(server->metricSvc->GetMetricByName(c, name))).ID; }
  Json Entity(const std::string& name, Json extra = Json::object()) {
    Json e = {{"name", name}, {"object_type_id", order}, {"primary_time_dimension", "created_at"}};
    // Extra fields are written last and so replace a default of the same name.
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
  }

  std::string writer;
  uint64_t order = 0;
};

// Who may change the metric layer: the type's writers, and the
// administrator alone for foreign tables, data sources and permanent deletes.
TEST_F(MetricRoutesTest, ChangesNeedTheTypesWriteRightOrTheAdministrator) {
  // The cases differ in who asks and where the entity points. Naming the type's own table,
  // "orders", asks no more than leaving it out, while another table or data source takes the
  // administrator even though the writer may change the type.
  struct Case {
    const char* what;
    std::string auth;
    Json entity;
    int status;
    std::string error;
  } cases[] = {
      {"a reader", Plain(), Entity("by_plain"), 403, "无对象写入权限（ontology:order:write）"},
      {"a writer", writer, Entity("by_writer"), 201, ""},
      {"a writer, the type's own table", writer, Entity("own_table", {{"base_table", "orders"}}), 201, ""},
      {"a writer, another table", writer, Entity("other_table", {{"base_table", "users"}}), 403, "需要 admin 权限"},
      {"a writer, another source", writer, Entity("other_source", {{"data_source_id", 999}}), 403, "需要 admin 权限"},
      {"the administrator, another table", Boss(), Entity("boss_table", {{"base_table", "customers"}}), 201, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto a = Post("/metrics/entities", tc.entity, tc.auth);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.json["error"], tc.error);
    }
  }
  // What lies on the administrator's foreign-table entity stays hers.
  const Json entities = Api("GET", "/metrics/entities", "", Plain()).json["data"];
  // The loop above keeps no answers, so the entity is found again by name. Zero marks "not found"
  // and stops the test before it builds a path from it.
  uint64_t foreign = 0;
  for (const auto& e : entities)
    if (e["name"] == "boss_table") foreign = e["id"];
  ASSERT_NE(foreign, 0u) << entities;
  const std::string dims = "/metrics/entities/" + std::to_string(foreign) + "/dimensions";
  const Json dim = {{"name", "created_at"}, {"source_property", "created_at"}, {"is_time_dimension", true}};
  // The entity is over the order type, which the writer may change, yet its foreign table still
  // bars him. The same body then succeeds for the administrator, so the refusal was about the
  // right and not the content.
  EXPECT_EQ(Post(dims, dim, writer).status, 403);
  EXPECT_EQ(Post(dims, dim, Boss()).status, 201);

  const std::string total = "/metrics/" + std::to_string(MetricID("total_gmv"));
  EXPECT_EQ(Api("PUT", total, R"({"owner":"x"})", Plain()).status, 403);
  EXPECT_EQ(Api("PUT", total, R"({"owner":"x"})", writer).status, 200);
  // The writer could change this very metric a line earlier; removing it for good asks for more.
  auto permanent = Api("DELETE", total + "?permanent=true", "", writer);
  EXPECT_EQ(permanent.status, 403) << permanent.body;
  EXPECT_EQ(permanent.json["error"], "需要 admin 权限");
  // The refused delete must have left the record in place.
  EXPECT_EQ(Api("GET", total, "", Plain()).status, 200);
}

// A metric names as numerator or denominator only measures its caller may
// change: naming one of another entity would keep that entity's owner from
// deleting it.
TEST_F(MetricRoutesTest, NumeratorsOfAnotherEntityAreTheAdministrators) {
  auto foreign = Post("/metrics/entities", Entity("boss_table", {{"base_table", "customers"}}), Boss());
  ASSERT_EQ(foreign.status, 201) << foreign.body;
  // Path of the entity itself; "/measures" is added where it is used.
  const std::string measures = "/metrics/entities/" + std::to_string(foreign.json["data"]["id"].get<uint64_t>());
  auto hers = Post(measures + "/measures", {{"name", "rows"}, {"expression", "COUNT(*)"}, {"agg_type", "count"}}, Boss());
  ASSERT_EQ(hers.status, 201) << hers.body;
  const uint64_t other = hers.json["data"]["id"];
  const auto total = Must(Must(server->metricSvc->GetMetricByName(c, "total_gmv")));
  const std::string path = "/metrics/" + std::to_string(total.ID);

  // Both fields are tried on update and on creation, since a check on one of the four ways would
  // not cover the others.
  for (const char* key : {"numerator_measure_id", "denominator_measure_id"}) {
    SCOPED_TRACE(key);
    auto put = Api("PUT", path, json::Write(Json{{key, other}}), writer);
    EXPECT_EQ(put.status, 403) << put.body;
    EXPECT_EQ(put.json["error"], "需要 admin 权限");
    // Everything else in this body lies on the demo entity, where the writer may create metrics,
    // so the foreign measure is what gets it refused.
    auto create = Post("/metrics", {{"name", std::string("mix_") + key}, {"measure_id", total.MeasureID},
                                    {"entity_id", total.EntityID}, {key, other}},
                       writer);
    EXPECT_EQ(create.status, 403) << create.body;
  }
  // Zero means no numerator is set: the refused update stored nothing.
  EXPECT_EQ(Must(Must(server->metricSvc->GetMetricByName(c, "total_gmv"))).NumeratorMeasureID, 0u);
  // Her measure stays hers to delete; the entity's own measures stay open.
  EXPECT_EQ(Api("DELETE", measures + "/measures/" + std::to_string(other), "", Boss()).status, 200);
  // The same field is accepted with a measure of the metric's own entity, so the rule looks at
  // whose measure it is and not at the field.
  EXPECT_EQ(Api("PUT", path, json::Write(Json{{"numerator_measure_id", total.MeasureID}}), writer).status, 200);
}

TEST_F(MetricRoutesTest, DeletesRetireUnlessPermanentIsExactlyTrue) {
  const uint64_t id = MetricID("aov");
  const std::string path = "/metrics/" + std::to_string(id);
  const int64_t version = Api("GET", path, "", Plain()).json["data"]["version"];
  // Near misses such as "TRUE" and "1" must fall back to the milder delete. The writer gets 200
  // for them, where "true" would have been refused.
  for (const char* query : {"", "?permanent=TRUE", "?permanent=1"}) {
    auto a = Api("DELETE", path + query, "", writer);
    ASSERT_EQ(a.status, 200) << a.body;
    // A retiring delete leaves "permanent" out of its answer; the real one below includes it.
    EXPECT_EQ(a.json["data"], (Json{{"deleted", true}, {"id", id}}));
  }
  const Json retired = Api("GET", path, "", Plain()).json["data"];
  EXPECT_EQ(retired["status"], "deprecated");
  // Three deletes raise the version by one, not three: from 1 it goes to 2, because retiring a
  // metric that is already deprecated changes nothing.
  EXPECT_EQ(retired["version"], version + 1);

  auto gone = Api("DELETE", path + "?permanent=true", "", Boss());
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json["data"], (Json{{"deleted", true}, {"id", id}, {"permanent", true}}));
  // A retired metric could still be read above; after the permanent delete it is gone.
  auto missing = Api("GET", path, "", Plain());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "metric not found");
}

TEST_F(MetricRoutesTest, FixedPathsQueriesAndMeasures) {
  // The fixed word must win over the route that takes an id in the same place, or "catalog" would
  // be refused as a bad number, as "abc" is below.
  auto catalog = Api("GET", "/metrics/catalog", "", Plain());
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_EQ(catalog.json["data"]["metrics"].size(), 3u);
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/metrics/abc", "invalid number: abc"}, {"/metrics/entities/-1", "invalid number: -1"}}) {
    auto a = Api("GET", path, "", Plain());
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.json["error"], want);
  }
  // rfind with position 0 tests for a prefix. What follows it is the JSON parser's own wording and
  // is left open.
  EXPECT_EQ(Api("POST", "/metrics", "{", writer).json["error"].get<std::string>().rfind("invalid JSON body: ", 0), 0u);

  // The query runs as the caller, whatever user_id the body names.
  const Json as_boss = {{"name", "total_gmv"}, {"user_id", "id-boss"}};
  // The body names the administrator, but the signed-in user has no read right, so the answer must
  // be the refusal that user would get.
  auto refused = Post("/metrics/query", as_boss, Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["error"], "无对象读取权限（ontology:order:read）");
  auto answered = Post("/metrics/query", as_boss, writer);
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json["data"]["columns"], Json::array({"metric"}));

  // A time dimension over a text property warns; a measure in use stays.
  const uint64_t sales = Must(server->metricSvc->GetMetricByName(c, "total_gmv"))->EntityID;
  const std::string entity = "/metrics/entities/" + std::to_string(sales);
  // "status" is a text property. The dimension is still created, and the doubt comes back as a
  // warning beside the 201.
  auto dim = Post(entity + "/dimensions", {{"name", "state"}, {"source_property", "status"}, {"is_time_dimension", true}},
                  writer);
  ASSERT_EQ(dim.status, 201) << dim.body;
  EXPECT_EQ(dim.json["data"]["warnings"].size(), 1u) << dim.body;
  auto plain_dim = Post(entity + "/dimensions", {{"name", "state2"}, {"source_property", "status"}}, writer);
  ASSERT_EQ(plain_dim.status, 201);
  // Without the time flag the same property raises no warning, and then the key is absent
  // altogether, not an empty list.
  EXPECT_FALSE(plain_dim.json["data"].contains("warnings"));

  const uint64_t gmv = Must(server->metricSvc->GetMetricByName(c, "total_gmv"))->MeasureID;
  // total_gmv and cumulative_gmv are both built on this measure, so deleting it would leave them
  // without a definition.
  auto in_use = Api("DELETE", entity + "/measures/" + std::to_string(gmv), "", writer);
  EXPECT_EQ(in_use.status, 409) << in_use.body;
  // The measure exists, but not on the entity in the path. The path is checked as a whole, so a
  // measure cannot be reached through another entity.
  auto elsewhere = Api("DELETE", "/metrics/entities/999/measures/" + std::to_string(gmv), "", writer);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.json["error"], "measure " + std::to_string(gmv) + " not found on entity 999");
  auto fresh = Post(entity + "/measures", {{"name", "qty"}, {"expression", "COUNT(*)"}, {"agg_type", "count"}}, writer);
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  const std::string id = std::to_string(fresh.json["data"]["id"].get<uint64_t>());
  // The refused attempt comes first, while the measure is still there; the 200 that follows shows
  // it was not removed.
  EXPECT_EQ(Api("DELETE", entity + "/measures/" + id, "", Plain()).status, 403);
  auto deleted = Api("DELETE", entity + "/measures/" + id, "", writer);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json["data"]["id"], fresh.json["data"]["id"]);
}

// The creator of what the routes make is the caller, whatever the body
// says; the demo seed's records stay the system's.
TEST_F(MetricRoutesTest, CreatesRecordTheCallerAsCreator) {
  // Merged into the body of all four creations below, so that each route is offered a false
  // creator.
  const Json other = {{"created_by", "someone-else"}};
  auto entity = Post("/metrics/entities", Entity("mine", other), writer);
  ASSERT_EQ(entity.status, 201) << entity.body;
  const uint64_t id = entity.json["data"]["id"];
  const std::string path = "/metrics/entities/" + std::to_string(id);
  Json dim = {{"name", "created_at"}, {"source_property", "created_at"}, {"is_time_dimension", true}};
  Json measure = {{"name", "rows"}, {"expression", "COUNT(*)"}, {"agg_type", "count"}};
  dim.update(other);
  measure.update(other);
  ASSERT_EQ(Post(path + "/dimensions", dim, writer).status, 201);
  auto m = Post(path + "/measures", measure, writer);
  ASSERT_EQ(m.status, 201) << m.body;
  Json def = {{"name", "my_rows"}, {"measure_id", m.json["data"]["id"]}, {"entity_id", id}};
  def.update(other);
  auto made = Post("/metrics", def, writer);
  ASSERT_EQ(made.status, 201) << made.body;

  // Each record's creator: the entity, its dimensions, its measures, then
  // the metrics.
  auto creators = [&](uint64_t entity_id, const std::vector<uint64_t>& metrics) {
    std::vector<std::string> out;
    const Json d = Api("GET", "/metrics/entities/" + std::to_string(entity_id), "", Plain()).json["data"];
    // A missing created_by reads as empty text, so it fails the comparison below and does not
    // throw.
    out.push_back(d["entity"].value("created_by", ""));
    for (const char* list : {"dimensions", "measures"})
      for (const auto& r : d[list]) out.push_back(r.value("created_by", ""));
    for (uint64_t metric : metrics)
      out.push_back(Api("GET", "/metrics/" + std::to_string(metric), "", Plain()).json["data"].value("created_by", ""));
    return out;
  };
  // Four records: the entity, its one dimension, its one measure and the metric.
  EXPECT_EQ(creators(id, {made.json["data"]["id"].get<uint64_t>()}), std::vector<std::string>(4, "id-writer"));
  const auto gmv = Must(Must(server->metricSvc->GetMetricByName(c, "total_gmv")));
  // Eight records: one entity, one dimension, three measures and three metrics. They were made by
  // the seed, without a signed-in caller.
  EXPECT_EQ(creators(gmv.EntityID, {gmv.ID, MetricID("aov"), MetricID("cumulative_gmv")}),
            std::vector<std::string>(8, "system"));
}

}  // namespace
}  // namespace vantri::caldrin::server
