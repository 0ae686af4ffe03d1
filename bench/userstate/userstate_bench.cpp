// The cost the user's current state adds to a request's token check.
//
//   build/bench/userstate/userstate_bench [calls] [rounds]
//
// Ours: ResolveCaller on a cached user (the stored user of the token, its
// roles, its lock), as the authentication middleware runs it after the
// signature check. Anchor: ParseToken, the signature check itself, which
// every authenticated request pays already. Both run on one thread,
// alternated over the rounds; per call times, the ratio ours/anchor (min
// and median) and ours per second on one core are printed. A load that
// misses the cache (one statement) is timed too, for comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/model/migrate.h"
#include "platform/repository/repository.h"
#include "platform/security/jwt.h"
#include "testing/testdb.h"

using namespace vantri;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kKey[] = "bench-signing-key-of-some-length";

void Check(const Status& st) {
  if (!st) {
    std::fprintf(stderr, "%s\n", ErrorText(st.error()).c_str());
    std::exit(1);
  }
}

template <class F>
double NanosPerCall(int calls, F f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = std::clamp(argc > 1 ? std::atoi(argv[1]) : 200000, 1000, 100000000);
  const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 3, 1, 50);
  auto ctx = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  if (!tdb) return 1;
  const db::Database& db = tdb->db();
  Check(model::MigratePlatformTables(ctx, db, {.audit_table = "audit_log"}));
  auto users = repository::NewUserRepository(db);
  auto roles = repository::NewRoleRepository(db);
  auto links = repository::NewUserRoleRepository(db);
  model::Role admin;
  admin.RoleName = "admin";
  Check(roles->Create(ctx, admin));
  model::User u;
  u.ID = "0b6c6a0e-2f6c-4a53-9d0e-6f1f9c1f2a10";
  u.Username = "alice";
  u.HashedPassword = "no-hash";
  Check(users->Create(ctx, u));
  Check(links->AssignRoleToUser(ctx, u.ID, admin.ID));

  auto cfg = std::make_shared<config::Config>();
  cfg->Security.SecretKey = kKey;
  auto security = auth::NewSecurityService(
      auth::FromPlatform(users), auth::FromPlatform(roles), auth::FromPlatform(links),
      auth::FromPlatform(repository::NewRolePermissionRepository(db)),
      auth::FromPlatform(repository::NewRowLevelSecurityPolicyRepository(db)),
      auth::FromPlatform(repository::NewRoleRLSPolicyRepository(db)),
      auth::FromPlatform(repository::NewSettingRepository(db)), cfg,
      log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error));
  const int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count() + 3600;
  auto token = security::SignToken("HS256", Json{{"sub", "alice"}, {"id", u.ID}, {"roles", Json::array()}, {"exp", exp}},
                                   kKey);
  if (!token) return 1;
  auto data = security->ParseToken(ctx, *token);
  if (!data) return 1;
  auto states = auth::NewUserStateCache(users);
  const Time now = text::Now();

  auto ours = [&] {
    auto caller = auth::ResolveCaller(ctx, *states, *data, now);
    if (!caller || !*caller || !(*caller)->Admin) std::exit(2);
  };
  auto anchor = [&] {
    auto parsed = security->ParseToken(ctx, *token);
    if (!parsed) std::exit(3);
  };
  ours();  // warm the cache
  std::vector<double> ours_ns, anchor_ns, ratios;
  for (int r = 0; r < rounds; ++r) {
    const double a = NanosPerCall(calls, anchor);
    const double o = NanosPerCall(calls, ours);
    anchor_ns.push_back(a);
    ours_ns.push_back(o);
    ratios.push_back(o / a);
    std::printf("round %d: ours %.1f ns/call, anchor (ParseToken) %.1f ns/call, ratio %.3f\n", r + 1, o, a, o / a);
  }
  const double miss = NanosPerCall(std::max(1, calls / 100), [&] {
    repository::IdentityChanged();
    ours();
  });
  std::printf("ours/anchor: min %.3f, median %.3f; ours median %.0f calls/s on one core; a miss (one statement) %.0f ns\n",
              *std::min_element(ratios.begin(), ratios.end()), Median(ratios), 1e9 / Median(ours_ns), miss);
  return 0;
}
