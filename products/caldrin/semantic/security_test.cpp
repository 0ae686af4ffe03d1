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

VT_INSTANTIATE_DIALECTS(OOLSecurity);

}  // namespace
}  // namespace vantri::caldrin::semantic
