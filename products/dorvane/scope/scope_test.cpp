/*
 * Tests the path parser on a table of literal paths, and the guards over HTTP, so that status,
 * code and message are checked as a client sees them. The fixture makes the tables, one project
 * and one membership, then serves small routes that run parseIDParam and, on two of them, a guard.
 * The tests call these as a member, a stranger, a super principal or nobody. The guard tests run
 * for the database dialects that the instantiation at the end supplies.
 */
#include "products/dorvane/scope/scope.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/dorvane/access/records.h"
#include "products/dorvane/envelope/envelope.h"
#include "products/dorvane/scope/scope_testing.h"
#include "testing/testdb.h"

namespace vantri::dorvane::scope {
namespace {

// The bounds matter most: 18446744073709551615 is the largest 64-bit unsigned value and is
// accepted, while one more overflows and gives none. Leading zeros change nothing (007 is 7), but
// a sign, a zero or an empty segment is refused.
TEST(ParseProjectScopeIDTest, ReadsOnlyPositiveDecimalIds) {
  struct Case {
    std::string path;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"/api/v1/projects/12/git-repos", 12},
      {"/api/v1/projects/12", 12},
      {"/api/v1/projects/007/artifacts", 7},
      {"/api/v1/projects/18446744073709551615/x", UINT64_MAX},
      {"/api/v1/projects/18446744073709551616/x", std::nullopt},
      {"/api/v1/projects/0/git-repos", std::nullopt},
      {"/api/v1/projects/x/git-repos", std::nullopt},
      {"/api/v1/projects/+1/git-repos", std::nullopt},
      {"/api/v1/projects/-1", std::nullopt},
      {"/api/v1/projects//artifacts", std::nullopt},
      {"/api/v1/projects", std::nullopt},
      {"/api/v1/artifacts/12", std::nullopt},
      {"/api/v2/projects/12", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseProjectScopeID(tc.path), tc.want) << tc.path;
}

// Guards answered through the envelope, on a served router: members of
// project 3 are "u1"; no project 4 exists.
class GuardsTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one must stop by
    // itself before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<access::Project>(ctx, db));
    ASSERT_TRUE(db::Migrate<access::ProjectMember>(ctx, db));
    access::Project p{.Name = "p3"};
    ASSERT_TRUE(db::Insert(ctx, db, p));
    // Insert fills in the generated id, from which the tests build their paths instead of assuming
    // a number.
    project_ = p.ID;
    access::ProjectMember m{.ProjectID = p.ID, .UserID = "u1", .RoleID = 1};
    ASSERT_TRUE(db::Insert(ctx, db, m));
    srv_ = std::make_unique<testing::PrincipalServer>([this](http::RouterGroup& g) {
      g.GET("/access/:pid", [this](http::Context& c) {
        auto id = parseIDParam(c, "pid");
        if (!id) return envelope::fail(c, id.error());
        if (auto st = checkProjectAccessible(c, db, *id); !st) return envelope::fail(c, st.error());
        envelope::ok(c, Json{{"id", *id}});
      });
      g.GET("/exists/:pid", [this](http::Context& c) {
        auto id = parseIDParam(c, "pid");
        if (!id) return envelope::fail(c, id.error());
        if (auto st = checkProjectExists(c, db, *id); !st) return envelope::fail(c, st.error());
        envelope::ok(c, Json{{"id", *id}});
      });
      // The route declares pid but the handler asks for other, which is how the missing-parameter
      // answer is reached.
      g.GET("/unnamed/:pid", [](http::Context& c) {
        auto id = parseIDParam(c, "other");
        if (!id) return envelope::fail(c, id.error());
        envelope::ok(c, Json{{"id", *id}});
      });
    });
    ASSERT_TRUE(srv_->Started());
  }

  uint64_t project_ = 0;
  // The routes use the fixture's db through this; as a member of the derived class, the server is
  // destroyed before the members of the base.
  std::unique_ptr<testing::PrincipalServer> srv_;
};

TEST_P(GuardsTest, Answers) {
  const std::string p = std::to_string(project_);
  // SetUp inserts a single project, so the id after it has no row.
  const std::string other = std::to_string(project_ + 1);
  struct Case {
    std::string path, user;
    int status;
    Json code;
    std::string message;  // empty: a success
  };
  const Case cases[] = {
      {"/access/" + p, "u1", 200, 0, ""},
      {"/access/" + other, "u1", 403, 40301, "无权访问项目 " + other + " 的资源（非项目成员）"},
      {"/access/" + p, "u2", 403, 40301, "无权访问项目 " + p + " 的资源（非项目成员）"},
      // A super principal passes for a project that does not exist.
      {"/access/" + other, "super", 200, 0, ""},
      {"/access/" + p, "", 401, 40101, "未认证"},
      {"/access/00" + p, "u1", 200, 0, ""},
      {"/access/0", "super", 400, 40001, "invalid pid: 0"},
      {"/access/x", "super", 400, 40001, "invalid pid: x"},
      {"/access/-1", "super", 400, 40001, "invalid pid: -1"},
      {"/access/+1", "super", 400, 40001, "invalid pid: +1"},
      {"/access/18446744073709551616", "super", 400, 40001, "invalid pid: 18446744073709551616"},
      {"/unnamed/1", "super", 400, 40001, "缺少路径参数 other"},
      {"/exists/" + p, "u2", 200, 0, ""},
      {"/exists/" + other, "super", 404, 40401, "项目 " + other + " 不存在"},
  };
  for (const auto& tc : cases) {
    auto a = srv_->Call("GET", tc.path, "", tc.user);
    EXPECT_EQ(a.status, tc.status) << tc.path << " as " << tc.user << ": " << a.body;
    EXPECT_EQ(a.json["code"], tc.code) << tc.path << " as " << tc.user;
    if (!tc.message.empty()) {
      EXPECT_EQ(a.json["message"], tc.message) << tc.path << " as " << tc.user;
    }
  }
}

TEST_P(GuardsTest, FailedMembershipReadIsInternal) {
  // Dropping the table after SetUp makes the count itself fail, which must answer 500 and not be
  // taken for zero memberships, a 403.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE project_members"));
  auto a = srv_->Call("GET", "/access/" + std::to_string(project_), "", "u1");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.json["code"], 50001);
  EXPECT_EQ(a.json["message"], "查询项目成员失败");
  // A super principal reads nothing.
  EXPECT_EQ(srv_->Call("GET", "/access/" + std::to_string(project_), "", "super").status, 200);
}

VT_INSTANTIATE_DIALECTS(GuardsTest);

}  // namespace
}  // namespace vantri::dorvane::scope
