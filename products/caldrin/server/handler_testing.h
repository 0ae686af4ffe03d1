// Fixture of the handler tests: the server as NewServer builds it over a
// fresh SQLite database (every table migrated, the demo warehouse and
// ontology seeded in a temp folder), two stored users ("plain" and the
// administrator "boss"), and a real HTTP server on 127.0.0.1 with an
// ephemeral port.
//
//   class KeysTest : public server::testing::HandlerTest {};
//   TEST_F(KeysTest, Lists) { EXPECT_EQ(Call("GET", "/api-keys", "", Plain()).status, 200); }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/model/identity.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/server.h"
#include "testing/testdb.h"

namespace vantri::caldrin::server::testing {

inline constexpr const char* kSigningKey = "handler-test-signing-key-0123456789";

class HandlerTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
  };

  void SetUp() override {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("caldrin-handlers-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(dir_);
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    const db::Database& db = tdb_->db();
    ASSERT_TRUE(AutoMigrate(c, db));

    cfg = std::make_shared<config::Config>();
    cfg->Security.SecretKey = kSigningKey;
    cfg->Security.AccessTokenExpireMinutes = 60;
    cfg->Database.Type = "SQLite";
    // The MCP route exists only while on.
    cfg->Caldrin.MCP.Enabled = true;
    // The demo file lies in the test's folder, under the allowed SQLite root.
    cfg->App.SQLiteDataSourceDirs = {dir_.string()};
    // Files the program writes (audit archives) stay in the test's folder.
    cfg->App.DataPath = (dir_ / "data").string();
    const std::string demo = (dir_ / "demo.db").string();
    auto env = [demo](std::string_view name) { return name == "CALDRIN_DEMO_DB_PATH" ? demo : std::string(); };
    ASSERT_TRUE(EnsureDemoDataSource(c, db, *cfg, logger, env));
    ASSERT_TRUE(SeedDemoOntology(c, db, logger));

    auto roles = repository::NewRoleRepository(db);
    model::Role admin_role;
    admin_role.RoleName = "admin";
    ASSERT_TRUE(roles->Create(c, admin_role));
    auto users = repository::NewUserRepository(db);
    for (const char* name : {"plain", "boss"}) {
      model::User u;
      u.ID = std::string("id-") + name;
      u.Username = name;
      u.HashedPassword = "no-hash";
      ASSERT_TRUE(users->Create(c, u));
    }
    ASSERT_TRUE(repository::NewUserRoleRepository(db)->AssignRoleToUser(c, "id-boss", admin_role.ID));

    auto built = NewServer(cfg, logger, db);
    ASSERT_TRUE(built) << ErrorText(built.error());
    server = std::move(*built);
    http_.emplace(server->Handler(), http::ServerOptions{.host = "127.0.0.1", .port = 0});
    auto started = http_->Start();
    ASSERT_TRUE(started) << ErrorText(started.error());
  }

  void TearDown() override {
    if (http_) (void)http_->Stop();
    if (server) server->Stop();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // An HS256 token over the fixture's key; its roles claim is what `roles`
  // says (a stored user's roles decide, not this claim).
  std::string Token(const std::string& id, const std::string& name, Json roles = Json::array(),
                    const std::string& key = kSigningKey) const {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>((text::Now() + std::chrono::hours(1)).time_since_epoch())
            .count();
    Json claims{{"sub", name}, {"id", id}, {"roles", roles}, {"exp", exp}};
    // User tokens name the instance of the server's database.
    if (server && server->userStates && id != "service-account") claims["inst"] = server->userStates->Instance();
    auto t = security::SignToken("HS256", claims, key);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  }
  std::string Plain() const { return "Bearer " + Token("id-plain", "plain", Json::array({"admin"})); }
  std::string Boss() const { return "Bearer " + Token("id-boss", "boss"); }
  // The suite's service token: no stored user, the role "admin" signed.
  std::string Service() const { return "Bearer " + Token("service-account", "admin", Json::array({"admin"})); }

  // Sends body (none when empty) to path (below the server root) with the
  // Authorization header `auth` (none when empty).
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& auth = "") {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(http_->Port()) + path;
    req.body = body;
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto res = client_.Do(c, req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, res->body, nullptr};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& auth = "") {
    return Call(method, "/api/v1" + path, body, auth);
  }

  const db::Database& DB() const { return tdb_->db(); }
  // A new role holding the "ontology" permissions, given to the stored user;
  // its id (0 when a step failed, which fails the test).
  uint64_t Grant(const std::string& user_id, const std::vector<std::string>& permissions) {
    model::Role role;
    role.RoleName = "grants-" + std::to_string(++grants_);
    EXPECT_TRUE(repository::NewRoleRepository(DB())->Create(c, role));
    for (const auto& p : permissions) {
      model::RolePermission grant;
      grant.RoleID = role.ID;
      grant.PermissionType = "ontology";
      grant.ResourceName = p;
      EXPECT_TRUE(repository::NewRolePermissionRepository(DB())->Create(c, grant));
    }
    EXPECT_TRUE(repository::NewUserRoleRepository(DB())->AssignRoleToUser(c, user_id, role.ID));
    return role.ID;
  }

  ctx::Context c = ctx::Background();
  log::Logger logger{std::make_shared<log::MemorySink>()};
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<Server> server;

 private:
  std::filesystem::path dir_;
  std::optional<vantri::testing::TestDB> tdb_;
  int grants_ = 0;
  http::Client client_;
  std::optional<http::Server> http_;
};

}  // namespace vantri::caldrin::server::testing
