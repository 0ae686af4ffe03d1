// Throughput of the SQL guard and rewrites.
//
//   build/bench/sqlguard/sqlguard_bench --benchmark_filter=ApplySecurityPolicies
//
// ApplySecurityPolicies reads the user's roles, grants and 50 row policies
// from a fresh SQLite file on every statement, as the service does, and
// rewrites the statement; items_per_second is statements per second.
// Rewrite measures the text work alone over the same policies in memory.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "platform/auth/security_service.h"
#include "platform/auth/sql_guard.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/auth/sql_security.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/repository.h"
#include "testing/testdb.h"

namespace vantri {
namespace {

using auth::FromPlatform;

constexpr int kPolicies = 50;
constexpr char kStatement[] = "SELECT id, amount, region FROM orders WHERE amount > 100 ORDER BY id LIMIT 10";

void Check(const Status& st) {
  if (!st) throw std::runtime_error(ErrorText(st.error()));
}

// Half of the policies concern orders, the other half other tables.
model::RowLevelSecurityPolicy Policy(int i) {
  model::RowLevelSecurityPolicy p;
  p.PolicyName = "policy " + std::to_string(i);
  p.TargetTable = i % 2 == 0 ? "orders" : "other_" + std::to_string(i);
  p.PolicyType = "filter";
  p.PolicyRule = i == 0 ? "owner_id = {user_id}" : "region <> 'r" + std::to_string(i) + "'";
  return p;
}

struct Fixture {
  testing::TestDB test_db;
  std::shared_ptr<auth::securityService> svc;
};

Fixture& SQLiteFixture() {
  static Fixture* f = [] {
    auto ctx = ctx::Background();
    auto tdb = testing::TempSQLite();
    if (!tdb) throw std::runtime_error(ErrorText(tdb.error()));
    const db::Database& db = tdb->db();
    const db::MigrateOptions fk{.foreign_keys = true};
    Check(db::Migrate<model::User>(ctx, db, fk));
    Check(db::Migrate<model::Role>(ctx, db, fk));
    Check(db::Migrate<model::UserRole>(ctx, db, fk));
    Check(db::Migrate<model::RolePermission>(ctx, db, fk));
    Check(db::Migrate<model::RowLevelSecurityPolicy>(ctx, db, fk));
    Check(db::Migrate<model::RoleRLSPolicy>(ctx, db, fk));
    model::User user;
    user.ID = "u1";
    user.Username = "bench";
    user.HashedPassword = "x";
    Check(db::Insert(ctx, db, user));
    model::Role role;
    role.RoleName = "analyst";
    Check(db::Insert(ctx, db, role));
    model::UserRole link;
    link.UserID = user.ID;
    link.RoleID = role.ID;
    Check(db::Insert(ctx, db, link));
    for (const char* column : {"orders.id", "orders.amount", "orders.region", "customers.name"}) {
      model::RolePermission p;
      p.RoleID = role.ID;
      p.PermissionType = std::string(model::PermissionTypeColumnAccess);
      p.ResourceName = column;
      Check(db::Insert(ctx, db, p));
    }
    for (int i = 0; i < kPolicies; ++i) {
      auto p = Policy(i);
      Check(db::Insert(ctx, db, p));
      model::RoleRLSPolicy l;
      l.RoleID = role.ID;
      l.RowLevelSecurityPolicyID = p.ID;
      Check(db::Insert(ctx, db, l));
    }
    auto cfg = std::make_shared<config::Config>();
    cfg->Database.Type = "sqlite";
    auto svc = auth::NewSecurityService(
        FromPlatform(repository::NewUserRepository(db)), FromPlatform(repository::NewRoleRepository(db)),
        FromPlatform(repository::NewUserRoleRepository(db)), FromPlatform(repository::NewRolePermissionRepository(db)),
        FromPlatform(repository::NewRowLevelSecurityPolicyRepository(db)),
        FromPlatform(repository::NewRoleRLSPolicyRepository(db)), FromPlatform(repository::NewSettingRepository(db)),
        cfg, log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error));
    return new Fixture{std::move(*tdb), std::move(svc)};
  }();
  return *f;
}

void BM_ApplySecurityPolicies(benchmark::State& state) {
  auto& f = SQLiteFixture();
  auto ctx = ctx::Background();
  const std::string sql = kStatement;
  const std::string user = "u1";
  for (auto _ : state) {
    auto out = auth::applySecurityPolicies(*f.svc, ctx, sql, user);
    if (!out) {
      state.SkipWithError(ErrorText(out.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplySecurityPolicies)->Threads(1)->Threads(4)->UseRealTime();

void BM_Rewrite(benchmark::State& state) {
  std::vector<model::RowLevelSecurityPolicy> policies;
  for (int i = 0; i < kPolicies; ++i) policies.push_back(Policy(i));
  const std::vector<std::string> grants = {"orders.id", "orders.amount", "orders.region", "customers.name"};
  const std::vector<model::Role> roles = {model::Role{.ID = 1, .RoleName = "analyst"}};
  for (auto _ : state) {
    auto guarded = auth::validateAndRebuildSQLQuery(kStatement);
    auto columns = auth::applyColumnLevelSecurityToQuery(*guarded, grants, {}, "sqlite");
    auto rows = auth::applyRowLevelSecurity(*columns, policies, "u1", roles);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rewrite);

void BM_Guard(benchmark::State& state) {
  for (auto _ : state) {
    auto out = auth::validateAndRebuildSQLQuery(kStatement);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Guard);

}  // namespace
}  // namespace vantri

BENCHMARK_MAIN();
