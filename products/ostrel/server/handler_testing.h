// Fixture of the handler tests: a Server record over a fresh SQLite database
// with the identity services filled in, a router whose "/api/v1" group runs
// a stand-in for the authentication middleware, and a real HTTP server on
// 127.0.0.1 with an ephemeral port.
//
//   class UsersTest : public server::testing::HandlerTest {
//     void Mount(http::RouterGroup& api) override {
//       api.GET("/users", [this](http::Context& c) { server.handleListUsers(c); });
//     }
//   };
//   TEST_F(UsersTest, Lists) { EXPECT_EQ(Call("GET", "/users").status, 200); }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/auth_testing.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/model/migrate.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server::testing {

// Headers read by StandInAuth.
inline constexpr const char* kUserHeader = "X-Test-User";
inline constexpr const char* kUsernameHeader = "X-Test-Username";
inline constexpr const char* kRolesHeader = "X-Test-Roles";  // comma-separated

// Puts the caller named by the test headers into the request context, as
// the authentication middleware does after checking a token; with `states`
// the stored user of that id becomes the admitted caller as well.
inline void StandInAuth(http::Context& c, auth::UserStateCache* states = nullptr) {
  if (auto id = c.Header(kUserHeader); !id.empty()) {
    c.Set(std::string(ctx::kUserID), id);
    if (states) {
      // A token names its user's stored name; without the header, that one.
      std::string name = c.Header(kUsernameHeader);
      if (auto stored = states->Get(c, id); name.empty() && stored && *stored) name = (*stored)->User.Username;
      domain::TokenData token{.Username = name, .UserID = id, .Roles = {}};
      if (auto caller = auth::ResolveCaller(c, *states, token); caller && *caller)
        c.Set(std::string(kCallerKey), std::make_shared<const auth::Caller>(std::move(**caller)));
    }
  }
  if (auto name = c.Header(kUsernameHeader); !name.empty()) c.Set(std::string(ctx::kUsername), name);
  if (auto roles = c.Header(kRolesHeader); !roles.empty())
    c.Set(std::string(ctx::kRoles), text::Split(roles, ","));
  c.Next();
}

// One-time codes are enabled for the users in the set; no code is valid.
class FakeMFAStore final : public auth::MFAStore {
 public:
  Result<bool> IsMFAEnabled(const ctx::Context&, const std::string& user_id) override {
    std::lock_guard lock(mu_);
    return enabled_.count(user_id) > 0;
  }
  Result<bool> ValidateCode(const ctx::Context&, const std::string&, const std::string&) override { return false; }
  void Enable(const std::string& user_id) {
    std::lock_guard lock(mu_);
    enabled_.insert(user_id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> enabled_;
};

class HandlerTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
  };

  // Registers the routes under test on the "/api/v1" group.
  virtual void Mount(http::RouterGroup& api) = 0;

  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    const db::Database& db = tdb_->db();
    auto migrated = model::MigratePlatformTables(c, db, {.audit_table = "ostrel_audit_log"});
    ASSERT_TRUE(migrated) << ErrorText(migrated.error());

    users = repository::NewUserRepository(db);
    roles = repository::NewRoleRepository(db);
    links = repository::NewUserRoleRepository(db);
    perms = repository::NewRolePermissionRepository(db);

    auto cfg = std::make_shared<config::Config>();
    cfg->Security.SecretKey = "handler-test-signing-key";
    cfg->Security.AccessTokenExpireMinutes = 60;
    cfg->App.AdminRoleName = "admin";
    cfg->Database.Type = "SQLite";

    server.config = cfg;
    server.logger = log::Logger(log_sink);
    server.db = db;
    auto access = buildAccessServices(db, cfg, server.logger, repository::NewSettingRepository(db), audit);
    server.securityService = access.security;
    server.rbacService = access.rbac;
    server.userStates = access.userStates;
    server.authService = auth::NewAuthService(server.logger, server.securityService, users,
                                              auth::RoleLookupOf(server.rbacService), audit, mfa);

    server.router = std::make_unique<http::Router>();
    Mount(server.router->Group("/api/v1", {[this](http::Context& ctx) { StandInAuth(ctx, server.userStates.get()); }}));
    http_.emplace(*server.router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    auto started = http_->Start();
    ASSERT_TRUE(started) << ErrorText(started.error());
  }

  void TearDown() override {
    if (http_) (void)http_->Stop();
  }

  // Sends body (none when empty) as JSON to "/api/v1" + path, as the caller
  // `as` (the fixture's caller when empty).
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& as = "") {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(http_->Port()) + "/api/v1" + path;
    req.body = body;
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    const std::string& who = as.empty() ? caller : as;
    if (!who.empty()) req.headers.push_back({kUserHeader, who});
    auto res = client_.Do(c, req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, res->body, nullptr};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

  model::Role AddRole(const std::string& name) {
    model::Role r;
    r.RoleName = name;
    auto st = roles->Create(c, r);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return r;
  }

  // A stored user with a new UUID, the bcrypt hash of password (a hash that
  // matches nothing when empty) and the given roles.
  model::User AddUser(const std::string& username, const std::string& password = "",
                      const std::vector<uint64_t>& role_ids = {}) {
    model::User u;
    u.ID = util::NewUUID();
    u.Username = username;
    u.HashedPassword = password.empty() ? "no-hash" : auth::testing::HashOf(password);
    auto st = users->Create(c, u);
    EXPECT_TRUE(st) << ErrorText(st.error());
    for (auto r : role_ids) {
      auto linked = links->AssignRoleToUser(c, u.ID, r);
      EXPECT_TRUE(linked) << ErrorText(linked.error());
    }
    return u;
  }

  std::optional<model::User> StoredUser(const std::string& id) {
    auto u = users->GetByID(c, id);
    EXPECT_TRUE(u) << ErrorText(u.error());
    return u ? *u : std::nullopt;
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<log::MemorySink> log_sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  std::shared_ptr<FakeMFAStore> mfa = std::make_shared<FakeMFAStore>();
  std::shared_ptr<repository::userRepositoryImpl> users;
  std::shared_ptr<repository::roleRepositoryImpl> roles;
  std::shared_ptr<repository::userRoleRepositoryImpl> links;
  std::shared_ptr<repository::rolePermissionRepositoryImpl> perms;
  // The user id the stand-in middleware puts into the context by default.
  std::string caller;

 private:
  std::optional<vantri::testing::TestDB> tdb_;

 protected:
  Server server;

 private:
  http::Client client_;
  std::optional<http::Server> http_;
};

}  // namespace vantri::ostrel::server::testing
