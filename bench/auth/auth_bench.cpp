// Token verification throughput and permission-check latency.
//
//   build/bench/auth/auth_bench --benchmark_filter=ParseToken
//   bench/auth/run.sh        (ParseToken against RawHmac, alternated)
//
// ParseToken runs on one thread: its items_per_second is the number of
// tokens one core verifies per second. Its anchor, RawHmac, is OpenSSL's
// one-shot HMAC-SHA256 over the same signed bytes, nothing else.
// AuthorizeUser runs against a fresh SQLite file holding 10,000 role
// permission rows.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "platform/auth/security_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/repository.h"
#include "platform/security/jwt.h"
#include "platform/security/token.h"
#include "testing/testdb.h"

namespace vantri {
namespace {

using auth::FromPlatform;

constexpr char kKey[] = "bench-signing-key-of-some-length";

// Signing in Token and checking here must use the same key and settings. Log records go to a
// memory sink, so they do not mix with the benchmark's output.
std::shared_ptr<auth::securityService> Service(const db::Database& db) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Security.SecretKey = kKey;
  cfg->Security.AccessTokenExpireMinutes = 300;
  cfg->Security.UsernameFallback = true;
  cfg->App.AdminRoleName = "admin";
  return auth::NewSecurityService(
      FromPlatform(repository::NewUserRepository(db)), FromPlatform(repository::NewRoleRepository(db)),
      FromPlatform(repository::NewUserRoleRepository(db)), FromPlatform(repository::NewRolePermissionRepository(db)),
      FromPlatform(repository::NewRowLevelSecurityPolicyRepository(db)),
      FromPlatform(repository::NewRoleRLSPolicyRepository(db)), FromPlatform(repository::NewSettingRepository(db)),
      cfg, log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error));
}

// Turns a failed set-up step into an exception, so nothing is timed on half-built data.
void Check(const Status& st) {
  if (!st) throw std::runtime_error(ErrorText(st.error()));
}

// The token expires an hour after it is made, and exp is in whole seconds since the epoch. It is
// created once per benchmark function call, outside the timed loop.
std::string Token() {
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count() + 3600;
  Json claims = {{"sub", "alice"}, {"id", "0b6c6a0e-2f6c-4a53-9d0e-6f1f9c1f2a10"}, {"roles", {"admin", "User"}},
                 {"exp", exp}};
  auto t = security::SignToken("HS256", claims, kKey);
  if (!t) throw std::runtime_error("sign");
  return *t;
}

void BM_ParseToken(benchmark::State& state) {
  // The repositories sit on a default-constructed Database: this benchmark opens no file and
  // migrates no tables.
  auto svc = Service(db::Database());
  std::string token = Token();
  auto ctx = ctx::Background();
  for (auto _ : state) {
    auto data = svc->ParseToken(ctx, token);
    // A refusal marks the run as failed, so the speed of an error path is not reported as a
    // verification rate.
    if (!data) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseToken);

void BM_RawHmac(benchmark::State& state) {
  std::string token = Token();
  // A token is header.payload.signature and the signature covers all before the last dot. The view
  // borrows from token, which must outlive the loop.
  std::string_view input(token.data(), token.rfind('.'));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    // The array size includes the terminating zero byte, which is not part of the key, hence the
    // minus one.
    HMAC(EVP_sha256(), kKey, static_cast<int>(sizeof kKey - 1), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawHmac);

// Calls the decoder directly, without a securityService around it, on the same claims as
// BM_ParseToken.
void BM_DecodeAccessToken(benchmark::State& state) {
  std::string token = Token();
  for (auto _ : state) {
    auto claims = security::DecodeAccessToken(token, kKey, "HS256");
    if (!claims) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAccessToken);

// 100 roles of 100 permission rows each; the user holds two roles. Arg 1:
// the permission is granted by the very last row; arg 0: by none.
void BM_AuthorizeUser(benchmark::State& state) {
  auto ctx = ctx::Background();
  auto tdb = testing::TempSQLite();
  if (!tdb) {
    state.SkipWithError("no database");
    return;
  }
  // A reference into tdb, which therefore has to live until the loop is over.
  const db::Database& db = tdb->db();
  Check(db::Migrate<model::User>(ctx, db));
  Check(db::Migrate<model::Role>(ctx, db));
  Check(db::Migrate<model::UserRole>(ctx, db));
  Check(db::Migrate<model::RolePermission>(ctx, db));
  Check(db::Migrate<model::Setting>(ctx, db));
  std::vector<model::Role> roles(100);
  for (size_t i = 0; i < roles.size(); ++i) roles[i].RoleName = "role" + std::to_string(i);
  // Must come before the permission rows and the user's links are built, as both copy the role IDs
  // and nothing else in this function sets them.
  Check(db::InsertMany(ctx, db, roles));
  std::vector<model::RolePermission> rows;
  for (const auto& r : roles) {
    for (int j = 0; j < 100; ++j) {
      model::RolePermission p;
      p.RoleID = r.ID;
      p.PermissionType = "TABLE_ACCESS";
      // For example "ontology:role3:object7:read"; the role name inside keeps all 10,000 names
      // distinct.
      p.ResourceName = "ontology:" + r.RoleName + ":object" + std::to_string(j) + ":read";
      rows.push_back(std::move(p));
    }
  }
  Check(db::InsertMany(ctx, db, rows));
  model::User u;
  u.ID = "u-bench";
  u.Username = "bench";
  u.HashedPassword = "x";
  Check(db::Insert(ctx, db, u));
  // The last role holds the row that arg 1 asks for. Role 3 adds 100 rows that match neither
  // request, so the user has 200 permissions in total.
  for (size_t i : {size_t{3}, roles.size() - 1}) {
    model::UserRole link;
    link.UserID = u.ID;
    link.RoleID = roles[i].ID;
    Check(db::Insert(ctx, db, link));
  }
  auto svc = Service(db);
  // For arg 1 this is "ontology:role99:object99:read".
  std::string wanted = state.range(0) ? rows.back().ResourceName : "ontology:nothing:read";
  for (auto _ : state) {
    auto ok = svc->AuthorizeUser(ctx, u.ID, u.Username, wanted);
    // An error and a wrong answer both fail the run: true is expected for arg 1 and false for arg
    // 0.
    if (!ok || *ok != (state.range(0) == 1)) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthorizeUser)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantri

BENCHMARK_MAIN();
