// Aggregate statements rewritten by the platform's access control and run
// on each database: a row policy narrows what a user aggregates.
#include <gtest/gtest.h>

#include "platform/auth/auth_testing.h"
#include "platform/connector/connector_testing.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/semantic/test_util.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

// Fixture with three sales, one user under a row policy and one without. The policy keeps u-east
// to region 'east', so sales 1 and 3, while u-all has no role and reads all three. The sale type
// built in SetUp has no link and no customer_id, so tests that traverse replace it after calling
// AddCustomers.
class OOLSecurity : public auth::testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // about here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE sales (id INTEGER PRIMARY KEY, region VARCHAR(20), amt INTEGER)"));
    RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO sales VALUES (1, 'east', 10), (2, 'west', 20), (3, 'east', 30)"));
    auto role = AddRole("east_sales");
    AddUser("u-east", "ann", "", {role.ID});
    AddUser("u-all", "bob");
    AddRowPolicy(role.ID, "east only", "sales", "region = 'east'");
    loader->types[1] = D(1, "sale", "sales", {P("amount", "amt"), P("region")});
  }

  // "region,metric;" per row, ordered by region.
  std::string Run(const std::string& user, Translation* out = nullptr) {
    SemanticQueryService svc(loader, std::make_shared<PlatformSecurity>(security));
    // An empty user is passed as internal, since checkCaller would otherwise refuse it with
    // AUTH_ERROR.
    auto t = svc.TranslateOOL(ctx, OOLQuery{"sum", "amount", 1, {"region"}, {}, ""}, dialect(), Caller{user, false, user.empty()});
    if (!t) return "!" + ErrorText(t.error());
    if (out) *out = *t;
    auto rows = db.Query(ctx, t->SQL);
    if (!rows) return "!" + ErrorText(rows.error()) + " in " + t->SQL;
    std::vector<std::string> lines;
    // The metric is column 0 and the dimension column 1; they are swapped so that the sort below
    // orders by region.
    for (const auto& row : *rows) lines.push_back(std::string(row.Text(1)) + "," + std::string(row.Text(0)) + ";");
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }

  // A customers table and its object type; the first sale is Ann's.
  void AddCustomers() {
    RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR(20))"));
    RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO customers VALUES (7, 'Ann')"));
    // The new column stays null for sales 2 and 3, which gives the traversal tests rows without a
    // customer.
    RT_ASSERT_OK(db.Exec(ctx, "ALTER TABLE sales ADD COLUMN customer_id INTEGER"));
    RT_ASSERT_OK(db.Exec(ctx, "UPDATE sales SET customer_id = 7 WHERE id = 1"));
    loader->types[2] = D(2, "customer", "customers", {P("id"), P("name")});
  }

  // Sales with the customer's name over `link`, by amount.
  static QueryRequest SalesWithCustomer(std::vector<std::string> fields, std::string link) {
    QueryRequest req;
    req.ObjectTypeID = 1;
    req.Fields = std::move(fields);
    req.Traverse = {TraverseQuery{std::move(link), {}, {"name"}, {}}};
    req.OrderBy = "amount";
    return req;
  }

  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
};

TEST_P(OOLSecurity, RowPolicyNarrowsTheAggregate) {
  Translation t;
  // Sales 1 and 3 are east: 10 + 30 = 40. The west row is gone before the grouping, so no west
  // group appears.
  EXPECT_EQ(Run("u-east", &t), "east,40;");
  EXPECT_TRUE(t.Meta.RLSInjected);
  EXPECT_FALSE(t.Meta.CLSInjected);
  // The user has a row policy but no column permissions: ApplyCLS answers with an error that
  // applySecurity turns into this note instead of a refusal.
  EXPECT_EQ(t.Meta.SecurityNote, "CLS 跳过注入（用户未配置列级权限，无列限制）");
  EXPECT_EQ(Run("u-all"), "east,40;west,20;");
  EXPECT_EQ(Run(""), "east,40;west,20;") << "internal runs are not rewritten";
}

// Object queries with a traversal and bound arguments, run on the data
// source through its connector and on the platform database: the row policy
// narrows what the east user reads.
TEST_P(OOLSecurity, ObjectQueryWithTraversalRuns) {
  AddCustomers();
  if (HasFatalFailure()) return;
  loader->types[1] = D(1, "sale", "sales", {P("amount", "amt"), P("region"), P("customer_id")},
                       {L("customer", 2, "customer_id", "id")});
  const std::string url = test_db().url();
  const db::Dialect d = dialect();
  SemanticQueryService via_connector(loader, std::make_shared<PlatformSecurity>(security));
  // The provider checks that the data source id given to Execute arrives, then opens a connector.
  // The other service has one fixed runner, and both must meet the same expectations.
  via_connector.WithRunnerProvider([url, d](const ctx::Context&, uint64_t id) -> Result<connector::ConnectorPtr> {
    EXPECT_EQ(id, 5u);
    return connector::CreateConnector(connector::SourceForTestURL(url, d));
  });
  SemanticQueryService via_platform(loader, std::make_shared<PlatformSecurity>(security));
  via_platform.WithRunner(std::make_shared<PlatformDBQueryRunner>(db));
  auto run = [&](const SemanticQueryService& svc, const std::string& user, std::vector<Filter> then) -> std::string {
    QueryRequest req;
    req.ObjectTypeID = 1;
    req.Fields = {"amount"};
    req.Traverse = {TraverseQuery{"customer", std::move(then), {"name"}, {}}};
    req.OrderBy = "amount";
    // Taken as an identity, this would give the u-east runs below the west sale of 20 as well.
    req.Params = {{"user_id", "u-all"}};  // never an identity
    auto r = svc.Execute(ctx, req, 5, Caller{user, false, user.empty()});
    if (!r) return "!" + ErrorText(r.error());
    std::string out;
    for (const auto& row : r->Rows.value_or(std::vector<std::vector<Json>>{})) {
      for (const auto& cell : row) out += (cell.is_string() ? cell.get<std::string>() : cell.is_null() ? "" : cell.dump()) + ",";
      out += ";";
    }
    return out;
  };
  for (const auto* svc : {&via_connector, &via_platform}) {
    // Sales without a customer stay in the result with an empty name. The filter in the next run
    // drops them, because null does not equal Ann.
    EXPECT_EQ(run(*svc, "u-all", {}), "10,Ann,;20,,;30,,;");
    EXPECT_EQ(run(*svc, "u-all", {Filter{"name", "eq", Json("Ann")}}), "10,Ann,;");
    EXPECT_EQ(run(*svc, "u-east", {}), "10,Ann,;30,,;");
    EXPECT_EQ(run(*svc, "u-east", {Filter{"name", "eq", Json("Ann")}}), "10,Ann,;");
  }
}

// Column grants: a column outside them reads as the rewrite makes it, the
// output names kept (double-quoted ones on MySQL too).
TEST_P(OOLSecurity, ColumnGrantsHideTheOtherColumns) {
  AddCustomers();
  if (HasFatalFailure()) return;
  loader->types[1] = D(1, "sale", "sales", {P("amount", "amt"), P("region"), P("customer_id")},
                       {L("customer", 2, "customer_id", "id")});
  auto role = AddRole("amounts_only");
  AddUser("u-cols", "dee", "", {role.ID});
  for (const char* col : {"sales.amt", "sales.id", "sales.customer_id", "customers.id", "customers.name"})
    Grant(role.ID, col, model::PermissionTypeColumnAccess);
  SemanticQueryService svc(loader, std::make_shared<PlatformSecurity>(security));
  svc.WithRunner(std::make_shared<PlatformDBQueryRunner>(db));
  auto r = svc.Execute(ctx, SalesWithCustomer({"amount", "region"}, "customer"), 1, Caller{"u-cols", false});
  ASSERT_TRUE(r) << ErrorText(r.error());
  // Of the columns the query names, only sales.region lacks a grant: it was asked for but is
  // absent from columns and rows alike. The role has no row policy, so all three sales come back.
  EXPECT_EQ(domain::ToJson(*r).dump(), R"({"columns":["amount","customer.name"],"rows":[[10,"Ann"],[20,null],[30,null]]})");
}

// A rewrite that cannot keep the bound values in place refuses: nothing runs.
TEST_P(OOLSecurity, FailedInjectionRefusesToRun) {
  model::RowLevelSecurityPolicy p;
  p.PolicyName = "placeholder";
  p.TargetTable = "sales";
  p.PolicyType = "filter";
  // The rule brings a placeholder of its own. Args are matched to placeholders by position, so
  // beside the one bound value of the region filter below, a second ? would leave two places for
  // one value.
  p.PolicyRule = "region = ?";
  RT_ASSERT_OK(db::Insert(ctx, db, p));
  auto runs = std::make_shared<int>(0);
  // A runner that touches no database and counts the statements reaching it. The count sits behind
  // a shared pointer so that the test can read it while the service holds the runner.
  struct Counting : QueryRunner {
    db::Dialect d;
    std::shared_ptr<int> runs;
    Counting(db::Dialect d, std::shared_ptr<int> runs) : d(d), runs(std::move(runs)) {}
    db::Dialect Dialect() const override { return d; }
    Result<QueryResult> RunQuery(const ctx::Context&, const std::string&, const QueryArgs&) override {
      ++*runs;
      return QueryResult{};
    }
  };
  auto role = AddRole("placeholder_role");
  AddUser("u-ph", "cy", "", {role.ID});
  model::RoleRLSPolicy l;
  l.RoleID = role.ID;
  l.RowLevelSecurityPolicyID = p.ID;
  RT_ASSERT_OK(db::Insert(ctx, db, l));
  SemanticQueryService svc(loader, std::make_shared<PlatformSecurity>(security));
  svc.WithRunner(std::make_shared<Counting>(dialect(), runs));
  QueryRequest req;
  req.ObjectTypeID = 1;
  req.Fields = {"amount"};
  req.Filters = {Filter{"region", "eq", Json("west")}};
  auto r = svc.Execute(ctx, req, 1, Caller{"u-ph", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(ErrorText(r.error()).starts_with("RLS_APPLICATION_FAILED: RLS 注入失败，已拒绝执行（fail-closed）: "))
      << ErrorText(r.error());
  EXPECT_EQ(*runs, 0);
  // The same request for a user without the role does run, which ties the refusal to the policy
  // and shows that the counter works.
  EXPECT_TRUE(svc.Execute(ctx, req, 1, Caller{"u-all", false}));
  EXPECT_EQ(*runs, 1);
}

// Property names reach SQL as quoted output names: one holding a backslash
// or a quote keeps its name on every database, also on the internal path
// that no rewrite reads.
TEST_P(OOLSecurity, OutputNamesWithBackslashesKeepTheirName) {
  AddCustomers();
  if (HasFatalFailure()) return;
  // Read without the C++ escapes, the property is re and one backslash, and the link is c, a
  // backslash and a double quote.
  loader->types[1] = D(1, "sale", "sales", {P("amount", "amt"), P("re\\", "region"), P("customer_id")},
                       {L("c\\\"", 2, "customer_id", "id")});
  SemanticQueryService svc(loader, std::make_shared<PlatformSecurity>(security));
  svc.WithRunner(std::make_shared<PlatformDBQueryRunner>(db));
  // The scheduler has no user, so applySecurity returns before any rewrite and the names come
  // straight from the translation.
  auto r = svc.Execute(ctx, SalesWithCustomer({"amount", "re\\"}, "c\\\""), 1, Caller::Scheduler());
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(domain::ToJson(*r).dump(),
            R"({"columns":["amount","re\\","c\\\".name"],"rows":[[10,"east","Ann"],[20,"west",null],[30,"east",null]]})");
  OOLQuery q{"sum", "amount", 1, {"re\\"}, {}, ""};
  auto grouped = svc.TranslateOOL(ctx, q, dialect(), Caller::Scheduler());
  ASSERT_TRUE(grouped) << ErrorText(grouped.error());
  auto rows = db.Query(ctx, grouped->SQL);
  ASSERT_TRUE(rows) << grouped->SQL << ": " << ErrorText(rows.error());
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"metric", "re\\"})) << grouped->SQL;
}

VT_INSTANTIATE_DIALECTS(OOLSecurity);

}  // namespace
}  // namespace vantri::caldrin::semantic
