// What the tool execution pipeline costs per call.
//
//   build/bench/toolpipeline/toolpipeline_bench [calls]
//
// Ours: Executor::Execute of a tool that does nothing, for a user who is no
// administrator and holds the tool's permission among 20 others: lookup,
// enabled flag, parameter check, the permission read through the security
// service over SQLite (ostrel's access services), the run under its time
// limit and, in the first line, the TOOL_EXECUTE record handed to ostrel's
// audit service. Anchor: the same tool's Execute called directly. The
// difference of the medians is the pipeline's cost per call.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/lib/compare.h"
#include "platform/audit/service.h"
#include "platform/auth/security_service.h"
#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "platform/model/identity.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/server/server.h"
#include "products/ostrel/tools/pipeline.h"
#include "testing/testdb.h"

using namespace vantri;
namespace tools = vantri::ostrel::tools;

namespace {

void Check(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, ErrorText(st.error()).c_str());
    std::exit(1);
  }
}

class noopTool final : public tools::Tool {
 public:
  std::string Description() const override { return "does nothing"; }
  Result<tools::ToolResult> Execute(const ctx::Context&, const Json&) const override {
    return tools::ToolResult{.Success = true};
  }
  bool IsDangerous() const override { return false; }
  std::string Name() const override { return "noop"; }
  const tools::ParameterSchema* Parameters() const override { return &schema_; }

 private:
  tools::ParameterSchema schema_{.Properties = {{"sql", {.Type = "string"}}, {"max_rows", {.Type = "integer"}}},
                                 .Required = {"sql"}};
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const ctx::Context c = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  if (!tdb) return 1;
  const db::Database& db = tdb->db();
  Check(ostrel::server::AutoMigrate(c, db), "migrate");

  model::User user{.ID = "u-bench", .Username = "bench", .HashedPassword = "x"};
  Check(repository::NewUserRepository(db)->Create(c, user), "user");
  model::Role role{.RoleName = "bench_role"};
  Check(repository::NewRoleRepository(db)->Create(c, role), "role");
  Check(repository::NewUserRoleRepository(db)->AssignRoleToUser(c, user.ID, role.ID), "user role");
  for (int i = 0; i < 20; ++i) {
    model::RolePermission p{.RoleID = role.ID, .PermissionType = "tool", .ResourceName = "other:" + std::to_string(i)};
    Check(db::Insert(c, db, p), "permission");
  }
  model::RolePermission grant{.RoleID = role.ID, .PermissionType = "tool", .ResourceName = "tool:noop:execute"};
  Check(db::Insert(c, db, grant), "permission");

  log::Logger quiet(std::make_shared<log::MemorySink>());
  auto cfg = std::make_shared<config::Config>();
  auto audit = audit::NewAuditServiceForProduct(repository::NewAuditLogRepository(db), quiet, 4, "ostrel", "");
  auto access = ostrel::server::buildAccessServices(db, cfg, quiet, repository::NewSettingRepository(db), audit);

  auto registry = tools::NewToolRegistry();
  auto tool = std::make_shared<noopTool>();
  Check(registry->Register(tool), "register");
  auto audited = tools::NewExecutor(registry, access.security, audit, quiet);
  auto unaudited = tools::NewExecutor(registry, access.security, nullptr, quiet);

  const ctx::Context as_user = tools::WithUserID(c, user.ID);
  const Json params{{"sql", "SELECT 1"}, {"max_rows", 10}};
  auto first = audited->Execute(as_user, "noop", params);
  if (first.Err) {
    std::fprintf(stderr, "pipeline refused: %s\n", ErrorText(first.Err).c_str());
    return 1;
  }
  auto direct = [&] { (void)tool->Execute(as_user, params); };
  bench::Compare("pipeline Execute (permission + audit) vs direct", [&] { (void)audited->Execute(as_user, "noop", params); },
                 direct, calls);
  bench::Compare("pipeline Execute (permission, no audit) vs direct",
                 [&] { (void)unaudited->Execute(as_user, "noop", params); }, direct, calls);
  auto open = tools::NewExecutor(registry, nullptr, nullptr, quiet);
  bench::Compare("pipeline Execute (no permission, no audit) vs direct",
                 [&] { (void)open->Execute(as_user, "noop", params); }, direct, calls);
  (void)audit->Stop(ctx::Background().WithTimeout(std::chrono::seconds(30)));
  return 0;
}
