// Our side of the interoperability checks: issues and reads access tokens,
// makes and checks bcrypt hashes, and makes and checks one-time codes, one
// operation per run, answering on standard output.
//
//   interop_tool issue <key> <username> <role,role> <minutes>
//   interop_tool decode|parse <key> <token>      -> {"ok":...}
//   interop_tool hash <password> | check <password> <hash>
//   interop_tool secret | totp <secret> <unix> | totp-check <secret> <code> <unix>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/auth/mfa_service.h"
#include "platform/auth/security_service.h"
#include "platform/auth/totp.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/repository.h"
#include "platform/security/password.h"
#include "platform/security/token.h"
#include "platform/text/text.h"

namespace vantri {
namespace {

using auth::FromPlatform;

// The message goes to standard error, so standard output stays free of it, and the fixed 2 lets a
// caller end with `return Die(...)`.
int Die(const std::string& what) {
  std::cerr << what << "\n";
  return 2;
}

// Text that is no number, or one too large, makes std::stoll throw; main turns that into exit code
// 2.
Time At(const std::string& unix) { return Time(std::chrono::seconds(std::stoll(unix))); }

// The key and the lifetime reach the service only through this configuration, so each call builds
// a service of its own for the values of one command line.
std::shared_ptr<auth::securityService> Service(const db::Database& db, const std::string& key, int64_t minutes) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Security.SecretKey = key;
  cfg->Security.AccessTokenExpireMinutes = minutes;
  return auth::NewSecurityService(
      FromPlatform(repository::NewUserRepository(db)), FromPlatform(repository::NewRoleRepository(db)),
      FromPlatform(repository::NewUserRoleRepository(db)), FromPlatform(repository::NewRolePermissionRepository(db)),
      FromPlatform(repository::NewRowLevelSecurityPolicyRepository(db)),
      FromPlatform(repository::NewRoleRLSPolicyRepository(db)), FromPlatform(repository::NewSettingRepository(db)),
      cfg, log::Logger());
}

// Holds just the tables the commands below write to: users, roles and their links for `issue`, the
// MFA table for `secret`. The database lives in memory, so each run starts empty and leaves
// nothing behind.
Result<db::Database> MemoryDB(const ctx::Context& ctx) {
  VT_TRY(auto db, db::Database::Open(":memory:"));
  VT_CHECK(db::Migrate<model::User>(ctx, db));
  VT_CHECK(db::Migrate<model::Role>(ctx, db));
  VT_CHECK(db::Migrate<model::UserRole>(ctx, db));
  VT_CHECK(db::Migrate<auth::MFAConfig>(ctx, db));
  return db;
}

// The size tests count the command itself, so `issue` with its four arguments needs 5. A known
// command with a wrong count matches no branch and ends at the usage message.
int Run(const std::vector<std::string>& a) {
  auto ctx = ctx::Background();
  if (a.empty()) return Die("no command");
  const std::string& cmd = a[0];
  if (cmd == "issue" && a.size() == 5) {
    auto db = MemoryDB(ctx);
    if (!db) return Die(ErrorText(db.error()));
    model::User u;
    // The id follows from the name ("ann" gives "u-ann"), so whoever reads the token knows which
    // id to expect.
    u.ID = "u-";
    u.ID += a[2];
    u.Username = a[2];
    u.HashedPassword = "x";
    if (!db::Insert(ctx, *db, u)) return Die("insert user");
    // Empty parts are passed over: "admin,,ops" makes two roles, and an empty argument makes none.
    for (const auto& name : text::Split(a[3], ",")) {
      if (name.empty()) continue;
      model::Role r;
      r.RoleName = name;
      if (!db::Insert(ctx, *db, r)) return Die("insert role");
      // The link takes the role's id after the insert above; nothing here sets that id by hand, so
      // keep this order.
      model::UserRole link;
      link.UserID = u.ID;
      link.RoleID = r.ID;
      if (!db::Insert(ctx, *db, link)) return Die("insert link");
    }
    // Carries only the id and the name. The roles are not handed over here; they exist only as the
    // rows inserted above.
    domain::User who;
    who.ID = u.ID;
    who.Username = u.Username;
    auto t = Service(*db, a[1], std::stoll(a[4]))->CreateAccessToken(ctx, who);
    if (!t) return Die(ErrorText(t.error()));
    std::cout << t->AccessToken;
    return 0;
  }
  if (cmd == "decode" && a.size() == 3) {
    // The token comes before the key here, the reverse of the command line.
    auto c = security::DecodeAccessToken(a[2], a[1], "HS256");
    // A refused token is an answer, not a failure of the tool: it prints "ok": false with the
    // reason and still exits with 0.
    Json out = c ? Json{{"ok", true}, {"sub", c->Username}, {"id", c->UserID}, {"roles", c->Roles}}
                 : Json{{"ok", false}, {"error", ErrorText(c.error())}};
    std::cout << json::Write(out);
    return 0;
  }
  if (cmd == "parse" && a.size() == 3) {
    // Reads the token through the service, where `decode` calls the token function directly; both
    // print the same fields, so their answers can be compared. The database is a default one
    // without tables, and the 0 minutes do not matter because no token is issued.
    auto c = Service(db::Database(), a[1], 0)->ParseToken(ctx, a[2]);
    Json out = c ? Json{{"ok", true}, {"sub", c->Username}, {"id", c->UserID}, {"roles", c->Roles}}
                 : Json{{"ok", false}, {"error", ErrorText(c.error())}};
    std::cout << json::Write(out);
    return 0;
  }
  if (cmd == "hash" && a.size() == 2) {
    auto h = security::HashPassword(a[1]);
    if (!h) return Die(ErrorText(h.error()));
    std::cout << *h;
    return 0;
  }
  if (cmd == "check" && a.size() == 3) {
    std::cout << (security::CheckPasswordHash(a[1], a[2]) ? "true" : "false");
    return 0;
  }
  if (cmd == "secret" && a.size() == 1) {
    auto db = MemoryDB(ctx);
    if (!db) return Die(ErrorText(db.error()));
    auto mfa = auth::NewMFAService(*db, std::nullopt, crypto::DeriveMasterKey("interop"));
    auto s = mfa->SetupMFA(ctx, "u-interop");
    if (!s) return Die(ErrorText(s.error()));
    std::cout << json::Write(ToJson(*s));
    return 0;
  }
  if (cmd == "totp" && a.size() == 3) {
    // Whole division gives the number of the time step: if the period were 30, second 59 would
    // fall in step 1 and second 60 in step 2.
    int64_t step = std::stoll(a[2]) / auth::totpPeriod;
    auto code = auth::hotpAtCounter(a[1], static_cast<uint64_t>(step));
    if (!code) return Die(ErrorText(code.error()));
    std::cout << *code;
    return 0;
  }
  if (cmd == "totp-check" && a.size() == 4) {
    // A code that does not match prints "false" with exit code 0; only an error from the check
    // itself ends with 2.
    auto ok = auth::validateTOTP(a[1], a[2], At(a[3]), auth::totpSkew);
    if (!ok) return Die(ErrorText(ok.error()));
    std::cout << (*ok ? "true" : "false");
    return 0;
  }
  return Die("usage: see the head of interop_tool.cpp");
}

}  // namespace
}  // namespace vantri

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vantri::Run(args);
  } catch (const std::exception& e) {
    return vantri::Die(e.what());
  }
}
