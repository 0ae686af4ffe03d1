// Aggregate statements rewritten by the platform's access control and run
// on each database: a row policy narrows what a user aggregates.
#include <gtest/gtest.h>

#include "platform/auth/auth_testing.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/semantic/test_util.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

class OOLSecurity : public auth::testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE sales (id INTEGER PRIMARY KEY, region VARCHAR(20), amt INTEGER)"));
    RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO sales VALUES (1, 'east', 10), (2, 'west', 20), (3, 'east', 30)"));
    auto role = AddRole("east_sales");
    AddUser("u-east", "ann", "", {role.ID});
    AddUser("u-all", "bob");
    model::RowLevelSecurityPolicy p;
    p.PolicyName = "east only";
    p.TargetTable = "sales";
    p.PolicyType = "filter";
    p.PolicyRule = "region = 'east'";
    RT_ASSERT_OK(db::Insert(ctx, db, p));
    model::RoleRLSPolicy l;
    l.RoleID = role.ID;
    l.RowLevelSecurityPolicyID = p.ID;
    RT_ASSERT_OK(db::Insert(ctx, db, l));
    loader->types[1] = D(1, "sale", "sales", {P("amount", "amt"), P("region")});
  }

  // "region,metric;" per row, ordered by region.
  std::string Run(const std::string& user, Translation* out = nullptr) {
    SemanticQueryService svc(loader, std::make_shared<PlatformSecurity>(security));
    auto t = svc.TranslateOOL(ctx, OOLQuery{"sum", "amount", 1, {"region"}, {}, user}, dialect());
    if (!t) return "!" + ErrorText(t.error());
    if (out) *out = *t;
    auto rows = db.Query(ctx, t->SQL);
    if (!rows) return "!" + ErrorText(rows.error()) + " in " + t->SQL;
    std::vector<std::string> lines;
    for (const auto& row : *rows) lines.push_back(std::string(row.Text(1)) + "," + std::string(row.Text(0)) + ";");
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }

  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
};

TEST_P(OOLSecurity, RowPolicyNarrowsTheAggregate) {
  Translation t;
  EXPECT_EQ(Run("u-east", &t), "east,40;");
  EXPECT_TRUE(t.Meta.RLSInjected);
  EXPECT_FALSE(t.Meta.CLSInjected);
  EXPECT_EQ(t.Meta.SecurityNote, "CLS 跳过注入（用户未配置列级权限，无列限制）");
  EXPECT_EQ(Run("u-all"), "east,40;west,20;");
  EXPECT_EQ(Run(""), "east,40;west,20;") << "internal runs are not rewritten";
}

// Object queries with a traversal, bound arguments and the row policy.
TEST_P(OOLSecurity, ObjectQueryWithTraversalRuns) {
  RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR(20))"));
  RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO customers VALUES (7, 'Ann')"));
  RT_ASSERT_OK(db.Exec(ctx, "ALTER TABLE sales ADD COLUMN customer_id INTEGER"));
  RT_ASSERT_OK(db.Exec(ctx, "UPDATE sales SET customer_id = 7 WHERE id = 1"));
  loader->types[1] = D(1, "sale", "sales", {P("amount", "amt"), P("region"), P("customer_id")},
                       {L("customer", 2, "customer_id", "id")});
  loader->types[2] = D(2, "customer", "customers", {P("id"), P("name")});
  SemanticQueryService svc(loader, std::make_shared<PlatformSecurity>(security));
  auto run = [&](const std::string& user, std::vector<Filter> then) -> std::string {
    QueryRequest req;
    req.ObjectTypeID = 1;
    req.Fields = {"amount"};
    req.Traverse = {TraverseQuery{"customer", std::move(then), {"name"}, {}}};
    req.OrderBy = "amount";
    req.Params = {{"user_id", user}};
    auto t = svc.Translate(ctx, req, dialect());
    if (!t) return "!" + ErrorText(t.error());
    db::Args args;
    for (const auto& a : t->Args) {
      if (a.is_string()) args.emplace_back(a.get<std::string>());
      else args.emplace_back(a.get<int64_t>());
    }
    auto rows = db.Query(ctx, t->SQL, args);
    if (!rows) return "!" + ErrorText(rows.error()) + " in " + t->SQL;
    std::string out;
    for (const auto& row : *rows) out += std::string(row.Text(0)) + "," + std::string(row.Text(1)) + ";";
    return out;
  };
  EXPECT_EQ(run("u-all", {}), "10,Ann;20,;30,;");
  EXPECT_EQ(run("u-all", {Filter{"name", "eq", Json("Ann")}}), "10,Ann;");
  // The row rewrite does not read this statement (its "?" placeholders, on
  // MySQL its double-quoted names): the query is refused, nothing runs.
  EXPECT_TRUE(run("u-east", {}).starts_with("!RLS_APPLICATION_FAILED: RLS 注入失败，已拒绝执行（fail-closed）: "));
}

VT_INSTANTIATE_DIALECTS(OOLSecurity);

}  // namespace
}  // namespace vantri::caldrin::semantic
