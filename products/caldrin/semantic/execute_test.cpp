// Execute on a SQLite fixture through the platform-database runner, with
// the edit records of the ontology repository laid over the rows.
#include <gtest/gtest.h>

#include "platform/auth/sql_testing.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/semantic/adapters.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/semantic/test_util.h"
#include "testing/testdb.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

// Each test gets its own SQLite database with the ontology tables and two small object types. The
// service starts with a runner but without an edit reader, so a test can compare results before
// and after it attaches one.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb.emplace(std::move(*t));
    const auto& d = tdb->db();
    // The edit records live in the ontology's own tables, which must exist before Edit writes to
    // them.
    ASSERT_TRUE(ontology::AutoMigrate(ctx, d));
    // The third item has a NULL key, so no edit can be addressed to it. The two pairs share a = 1
    // and differ only in b, which makes the second key part matter.
    for (const char* stmt : {"CREATE TABLE items (id INTEGER, name TEXT, status TEXT, qty INTEGER)",
                             "INSERT INTO items VALUES (42, 'a', 'open', 1), (43, 'b', 'open', 2), (NULL, 'c', 'open', 3)",
                             "CREATE TABLE pairs (a INTEGER, b TEXT, v TEXT)",
                             "INSERT INTO pairs VALUES (1, 'x', 'one'), (1, 'y', 'two')"}) {
      ASSERT_TRUE(d.Exec(ctx, stmt)) << stmt;
    }
    repo = std::make_shared<ontology::OntologyRepository>(d);
    loader->types[1] = D(1, "item", "items", {P("id"), P("name"), P("status"), P("qty")});
    // The property names left and right differ from the columns a and b, while the key is declared
    // by column. The overlay has to map one to the other.
    loader->types[2] = D(2, "pair", "pairs", {P("left", "a"), P("right", "b"), P("v")}, {}, "", R"(["a","b"])");
    svc.WithRunner(std::make_shared<PlatformDBQueryRunner>(d));
  }

  // The value is JSON text, so a string needs its own quotes, and empty text stands for null. A
  // failed assertion in here leaves only this helper; the test itself goes on.
  void Edit(uint64_t type, std::string object, std::string prop, std::string value) {
    ontology::OntologyEdit e;
    e.ObjectTypeID = type;
    e.ObjectID = std::move(object);
    e.PropertyAPIName = std::move(prop);
    e.NewValue = std::move(value);
    ASSERT_TRUE(repo->CreateEditRecord(ctx, e));
  }

  // An error comes back as text starting with "!", so a failing query shows its message in the
  // comparison instead of crashing the test.
  std::string Run(QueryRequest req) {
    auto r = svc.Execute(ctx, std::move(req), 1, Caller::Scheduler());
    if (!r) return "!" + ErrorText(r.error());
    return domain::ToJson(*r).dump();
  }

  // The tests compare whole results as text, so the row order has to be fixed: by name for items
  // and by v for pairs.
  static QueryRequest Q(uint64_t type, std::vector<std::string> fields) {
    QueryRequest q;
    q.ObjectTypeID = type;
    q.Fields = std::move(fields);
    q.OrderBy = type == 1 ? "name" : "v";
    return q;
  }

  ctx::Context ctx = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb;
  std::shared_ptr<ontology::OntologyRepository> repo;
  // Must stay above svc, whose initializer reads it: members are initialized in the order of their
  // declaration.
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  SemanticQueryService svc{loader, nullptr};
};

// Follows several edits through one query: item 42 ends as closed, item 43 loses its qty, and the
// item with the NULL key keeps all its values.
TEST_F(ExecuteTest, EditsReplaceCellsOfTheirObjects) {
  Edit(1, "42", "status", "\"pending\"");
  Edit(1, "42", "status", "\"closed\"");  // the later edit wins
  Edit(1, "43", "qty", "");                // empty: null
  // The query below does not select name, so this edit must neither add a column nor appear in
  // edited_fields.
  Edit(1, "43", "name", "\"not selected\"");
  // An empty object id must not match the row whose key is NULL; that row's status stays open.
  Edit(1, "", "status", "\"keyless\"");
  // Without an edit reader: no key added, nothing laid over.
  EXPECT_EQ(Run(Q(1, {"status", "qty"})), R"({"columns":["status","qty"],"rows":[["open",1],["open",2],["open",3]]})");
  svc.WithEditReader(std::make_shared<RepositoryEditReader>(repo));
  EXPECT_EQ(Run(Q(1, {"status", "qty"})),
            R"({"columns":["status","qty"],"rows":[["closed",1],["open",null],["open",3]],"edited_fields":["qty","status"]})");
  // The key requested: kept in the result.
  EXPECT_EQ(Run(Q(1, {"id", "status"})),
            R"({"columns":["id","status"],"rows":[[42,"closed"],[43,"open"],[null,"open"]],"edited_fields":["status"]})");
  // An edit that cannot be parsed fails the whole query; the stored value is not returned in its
  // place.
  Edit(1, "43", "status", "{broken");
  auto bad = svc.Execute(ctx, Q(1, {"status"}), 1, Caller::Scheduler());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ierr::AsQuendel(bad.error())->Detail.starts_with("编辑态叠加 NewValue 反序列化失败: "));
}

// A type without edits runs the statement it was asked for: the key
// column the overlay needs is added only once the type has an edit.
TEST_F(ExecuteTest, TypeWithoutEditsReadsNoKeyColumn) {
  // Passes everything on to a real runner and keeps the last statement, so the test can look at
  // the SQL as well as at the rows.
  struct Recording final : QueryRunner {
    explicit Recording(db::Database d) : inner(std::move(d)) {}
    db::Dialect Dialect() const override { return inner.Dialect(); }
    Result<QueryResult> RunQuery(const ctx::Context& c, const std::string& sql, const QueryArgs& args) override {
      last = sql;
      return inner.RunQuery(c, sql, args);
    }
    PlatformDBQueryRunner inner;
    std::string last;
  };
  // The test keeps its own pointer, because it reads last after the service has used the runner.
  auto rec = std::make_shared<Recording>(tdb->db());
  svc.WithRunner(rec).WithEditReader(std::make_shared<RepositoryEditReader>(repo));
  // An edit of type 2 must not make type 1 count as edited.
  Edit(2, "1", "v", "\"other type\"");
  const std::string plain = R"({"columns":["status"],"rows":[["open"],["open"],["open"]]})";
  EXPECT_EQ(Run(Q(1, {"status"})), plain);
  // The key column would appear in the statement as t0.id. It is absent before type 1 has an edit
  // and present after, while the result shows only status both times.
  EXPECT_EQ(rec->last.find("t0.id"), std::string::npos) << rec->last;
  Edit(1, "42", "status", "\"closed\"");
  EXPECT_EQ(Run(Q(1, {"status"})), R"({"columns":["status"],"rows":[["closed"],["open"],["open"]],"edited_fields":["status"]})");
  EXPECT_NE(rec->last.find("t0.id"), std::string::npos) << rec->last;
}

// A property hidden from the caller stays null: its pending edit is not
// laid over it.
TEST_F(ExecuteTest, EditsNeverRevealAHiddenProperty) {
  svc.WithEditReader(std::make_shared<RepositoryEditReader>(repo));
  auto perm = std::make_shared<FakePerm>();
  // Level 0 hides the property: status is null in all three rows, edited or not.
  perm->levels["item.status"] = 0;
  svc.WithPropertyPermission(perm);
  Edit(1, "42", "status", "\"secret\"");
  Edit(1, "42", "qty", "7");
  auto r = svc.Execute(ctx, Q(1, {"status", "qty"}), 1, Caller{"u1"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  // The edited 7 prints as 7.0 while the database's 2 and 3 stay integers. Status is missing from
  // edited_fields, so the answer does not hint at the pending edit either.
  EXPECT_EQ(domain::ToJson(*r).dump(),
            R"({"columns":["status","qty"],"rows":[[null,7.0],[null,2],[null,3]],"edited_fields":["qty"]})");
}

// A column that a column policy nulls or masks keeps what the rewrite made
// of it: no pending edit is laid over it.
TEST_F(ExecuteTest, EditsNeverRevealAColumnThePolicyNullsOrMasks) {
  svc.WithEditReader(std::make_shared<RepositoryEditReader>(repo));
  Edit(1, "42", "status", "\"secret\"");
  Edit(1, "42", "qty", "7");
  // Start 0 and end 2 mask the first two characters, so "open" becomes "**en". Item 42 shows the
  // same masked text as the others, although its edit says something else; the qty edit still
  // applies.
  const std::pair<const char*, const char*> cases[] = {
      {"nullify", R"({"columns":["status","qty"],"rows":[[null,7.0],[null,2],[null,3]],"edited_fields":["qty"]})"},
      {"mask", R"({"columns":["status","qty"],"rows":[["**en",7.0],["**en",2],["**en",3]],"edited_fields":["qty"]})"},
  };
  for (const auto& [action, want] : cases) {
    SCOPED_TRACE(action);
    auth::SqlStores stores;
    stores.Grant("u1", 1, "clerk");
    // The id is allowed although the query does not ask for it, because the overlay adds the key
    // to the statement.
    stores.permissions->allowed = {"items.id", "items.status", "items.qty"};
    stores.AddColumnPolicy(1, 1, "status", action, R"({"start":0,"end":2})");
    // Security is handed over in the constructor, so each case builds its own service instead of
    // using the fixture's svc, which has none.
    SemanticQueryService secured(loader, std::make_shared<PlatformSecurity>(stores.Service(true, "sqlite")));
    secured.WithRunner(std::make_shared<PlatformDBQueryRunner>(tdb->db()))
        .WithEditReader(std::make_shared<RepositoryEditReader>(repo));
    QueryRequest q = Q(1, {"status", "qty"});
    // Q would order by name, which is not among the allowed columns.
    q.OrderBy = "qty";
    auto r = secured.Execute(ctx, q, 1, Caller{"u1"});
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(domain::ToJson(*r).dump(), want);
  }
}

TEST_F(ExecuteTest, CompositeKeysMatchTheirJoinedIdentity) {
  svc.WithEditReader(std::make_shared<RepositoryEditReader>(repo));
  // The identity joins the key parts with a NUL byte. The length 3 is needed, since a plain
  // literal would end at that byte and leave just "1".
  Edit(2, std::string("1\0y", 3), "v", "\"TWO\"");
  // Part of a key matches nothing: the row (1, x) keeps "one".
  Edit(2, "1", "v", "\"first key only\"");
  EXPECT_EQ(Run(Q(2, {"v"})), R"({"columns":["v"],"rows":[["one"],["TWO"]],"edited_fields":["v"]})");
}

TEST_F(ExecuteTest, AggregateOverlayIsExactUpToTheRowLimit) {
  OOLQuery q{"sum", "qty", 1, {"status"}, {}, ""};
  // Without an edit reader there is no answer and no note, which differs from the "approximate"
  // case further down.
  auto none = svc.OverlayAggregateQuery(ctx, q, 1, Caller::Scheduler());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first);
  EXPECT_EQ(none->second, "");
  svc.WithEditReader(std::make_shared<RepositoryEditReader>(repo));
  Edit(1, "42", "status", "\"closed\"");
  auto r = svc.OverlayAggregateQuery(ctx, q, 1, Caller::Scheduler());
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->second, "exact");
  ASSERT_TRUE(r->first);
  // The edit moves item 42 into its own group: closed sums to 1, and open to 2 + 3 = 5.
  EXPECT_EQ(domain::ToJson(*r->first).dump(),
            R"({"columns":["metric","status"],"rows":[[1.0,"closed"],[5.0,"open"]],"edited_fields":["status"]})");

  const auto& d = tdb->db();
  ASSERT_TRUE(d.Exec(ctx, "DELETE FROM items"));
  // Exactly 10000 rows still fit the limit and give an exact answer; the single row inserted
  // afterwards makes 10001 and tips it over.
  ASSERT_TRUE(d.Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                          "INSERT INTO items SELECT i, 'x', 'open', 1 FROM n"));
  auto exact = svc.OverlayAggregateQuery(ctx, q, 1, Caller::Scheduler());
  ASSERT_TRUE(exact) << ErrorText(exact.error());
  EXPECT_EQ(exact->second, "exact");
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO items VALUES (10001, 'x', 'open', 1)"));
  auto approx = svc.OverlayAggregateQuery(ctx, q, 1, Caller::Scheduler());
  ASSERT_TRUE(approx) << ErrorText(approx.error());
  EXPECT_EQ(approx->second, "approximate");
  EXPECT_FALSE(approx->first);
}

// The interface query runs for the user the authentication put into the
// context, and for nobody without one.
TEST_F(ExecuteTest, InterfaceQueriesRunForTheRequestsUser) {
  // The runner holds the service weakly, so the test needs a shared pointer that it can later
  // drop.
  auto shared = std::make_shared<SemanticQueryService>(loader, nullptr);
  shared->WithRunner(std::make_shared<PlatformDBQueryRunner>(tdb->db()));
  InterfaceQueryRunner runner(shared);
  // The background context carries no user id, so the query service refuses the call.
  auto anonymous = runner.Run(ctx, 1, 1, {"name"});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(ierr::AsQuendel(anonymous.error())->Status, 401);
  auto as_user = ctx.WithValue(std::string(ctx::kUserID), std::string("u1"))
                     .WithValue(std::string(ctx::kRoles), std::vector<std::string>{"admin"});
  EXPECT_TRUE(CallerFromContext(as_user).IsAdmin);
  auto r = runner.Run(as_user, 1, 1, {"name"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->columns, std::vector<std::string>{"name"});
  EXPECT_EQ(r->rows.size(), 3u);

  // Without the query service the runner fails as unconfigured.
  shared.reset();
  // The runner still exists, but its weak pointer has expired with the last owner.
  auto gone = runner.Run(as_user, 1, 1, {"name"});
  ASSERT_FALSE(gone);
  auto q = ierr::AsQuendel(gone.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(q->Detail, "语义查询服务未配置");
}

TEST_F(ExecuteTest, EditCheckAndRunnerChoice) {
  const db::Database& d = tdb->db();
  // An empty field list asks for any edit of the type, while a filled one counts only edits of the
  // named properties: the status edit is found for {qty, status} but not for {qty}. A null
  // database answers false.
  EXPECT_FALSE(*HasRelevantEdits(ctx, &d, 1, {}));
  Edit(1, "42", "status", "\"closed\"");
  EXPECT_TRUE(*HasRelevantEdits(ctx, &d, 1, {}));
  EXPECT_TRUE(*HasRelevantEdits(ctx, &d, 1, {"qty", "status"}));
  EXPECT_FALSE(*HasRelevantEdits(ctx, &d, 1, {"qty"}));
  EXPECT_FALSE(*HasRelevantEdits(ctx, nullptr, 1, {}));

  // Has neither a runner nor a provider, so Execute fails when it looks for a runner.
  SemanticQueryService bare(loader, nullptr);
  auto r = bare.Execute(ctx, Q(1, {"name"}), 1, Caller::Scheduler());
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, "semantic query service has no runner or provider configured");
  bare.WithRunnerProvider([](const ctx::Context&, uint64_t id) -> Result<connector::ConnectorPtr> {
    return Fail(NewError("no data source " + std::to_string(id)));
  });
  // The data source id 9 reaches the provider, and the provider's own error comes back unchanged.
  auto p = bare.Execute(ctx, Q(1, {"name"}), 9, Caller::Scheduler());
  ASSERT_FALSE(p);
  EXPECT_EQ(ErrorText(p.error()), "no data source 9");
}

}  // namespace
}  // namespace vantri::caldrin::semantic
