#include "products/caldrin/server/pipeline_wiring.h"

#include <gtest/gtest.h>

#include "platform/auth/user_state.h"
#include "platform/ierr/ierr.h"

namespace vantri::caldrin::server {
namespace {

ctx::Context withCaller(std::string id, std::string name, bool admin, std::vector<std::string> roles = {}) {
  auth::Caller caller;
  caller.UserID = std::move(id);
  caller.Username = std::move(name);
  caller.Admin = admin;
  caller.Roles = std::move(roles);
  return ctx::Background()
      .WithValue(std::string(ctx::kUserID), caller.UserID)
      .WithValue("caller", std::shared_ptr<const auth::Caller>(std::make_shared<auth::Caller>(std::move(caller))));
}

TEST(PipelineDataSourceAccess, SystemContextAndAdministratorsByRoleOnly) {
  auto authz = NewDataSourceAccessAuthorizer();
  EXPECT_TRUE(authz->AuthorizeDataSourceAccess(ctx::Background(), 3));
  EXPECT_TRUE(authz->AuthorizeDataSourceAccess(withCaller("u1", "root", true), 3));
  struct Case {
    const char* name;
    ctx::Context c;
  } refused[] = {
      {"named admin without the role", withCaller("u2", "admin", false, {"admin"})},
      {"plain user", withCaller("u3", "bob", false)},
      {"a user id alone is no system context", ctx::Background().WithValue(std::string(ctx::kUserID), std::string("u4"))},
  };
  for (const auto& r : refused) {
    auto st = authz->AuthorizeDataSourceAccess(r.c, 3);
    ASSERT_FALSE(st) << r.name;
    auto q = ierr::AsQuendel(st.error());
    ASSERT_TRUE(q) << r.name;
    EXPECT_EQ(q->Status, 403) << r.name;
    EXPECT_EQ(q->Detail, "数据源 3 访问被拒绝：数据源表无归属字段（无 created_by），仅 admin 可访问");
  }
}

}  // namespace
}  // namespace vantri::caldrin::server
