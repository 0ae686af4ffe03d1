// Fixture of the server tests: the real Server built by NewServer over a
// fresh SQLite database in a temp folder (graph snapshot and backups there
// too), served on 127.0.0.1 with an ephemeral port, with the default
// administrator and one registered user signed in.
//
//   class GraphTest : public server::testing::ServerTest {};
//   TEST_F(GraphTest, Lists) { EXPECT_EQ(Call("GET", "/graph/nodes", "", user_token).status, 200); }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "platform/model/model.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "products/brennic/server/bootstrap.h"
#include "products/brennic/server/server.h"
#include "testing/testdb.h"

namespace vantri::brennic::server::testing {

inline constexpr const char* kSigningKey = "server-test-signing-key-0123456789";
// The administrator's password when DEFAULT_ADMIN_PASSWORD is unset.
inline constexpr const char* kAdminPassword = "gnomz4";

class ServerTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
    http::Response raw;
  };

  void SetUp() override {
    ::unsetenv("DEFAULT_ADMIN_PASSWORD");
    ::unsetenv("DEFAULT_ADMIN_USERNAME");
    dir_ = std::filesystem::temp_directory_path() /
           ("brennic-server-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, db()));
    ASSERT_TRUE(ensureDefaultAdmin(c, db(), logger));
    cfg = std::make_shared<config::Config>();
    cfg->Security.SecretKey = kSigningKey;
    cfg->Security.AccessTokenExpireMinutes = 60;
    cfg->Brennic.Graph.Path = (dir_ / "graph.json").string();
    cfg->App.BackupDir = (dir_ / "backup").string();
    cfg->App.BrennicPlatformDBPath = (dir_ / "none.db").string();
    Configure(*cfg);
    auto built = NewServer(cfg, logger, db());
    ASSERT_TRUE(built) << ErrorText(built.error());
    server = std::move(*built);
    http_.emplace(server->Handler(), http::ServerOptions{.host = "127.0.0.1", .port = 0});
    auto started = http_->Start();
    ASSERT_TRUE(started) << ErrorText(started.error());
    // Registration gives new users the role "User" when it exists.
    model::Role user_role;
    user_role.RoleName = "User";
    ASSERT_TRUE(db::Insert(c, db(), user_role));
    admin_token = SignIn("admin", kAdminPassword);
    ASSERT_EQ(Call("POST", "/api/v1/auth/register", R"({"username":"ana","password":"ana-pass-1"})").status, 201);
    user_token = SignIn("ana", "ana-pass-1");
  }

  void TearDown() override {
    if (http_) (void)http_->Stop();
    if (server) server->Stop();
    server.reset();
    std::filesystem::remove_all(dir_);
  }

  // Settings of the test before the server is built.
  virtual void Configure(config::Config&) {}

  const db::Database& db() const { return tdb_->db(); }

  // `path` from the server root; `token` as the bearer token when not empty.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "", http::Headers extra = {}) {
    http::Request req;
    req.method = method;
    req.url = BaseURL() + path;
    req.body = body;
    req.headers = std::move(extra);
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    auto res = client_.Do(c, req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, res->body, nullptr, *res};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

  // The access token of a login (the refresh token into *refresh).
  std::string SignIn(const std::string& username, const std::string& password, std::string* refresh = nullptr) {
    auto a = Call("POST", "/api/v1/auth/login", Json{{"username", username}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    if (refresh) *refresh = a.json.value("refresh_token", "");
    return a.json.value("token", "");
  }

  // The access policy that hides what is classified "secret" from callers
  // with the role User.
  void DenySecretToUsers() {
    ASSERT_EQ(Call("POST", "/api/v1/access-policies",
                   R"({"name":"no-secret","effect":"deny","subject_attrs":{"role":"User"},
                       "resource_attrs":{"classification":"secret"},"action":"read"})",
                   admin_token)
                  .status,
              201);
  }

  // A new role holding the role permission `permission`, given to the
  // signed-in user.
  void GrantUser(const std::string& permission) {
    const std::string user_id = Call("GET", "/api/v1/auth/me", "", user_token).json["data"].value("user_id", "");
    model::Role role;
    role.RoleName = "holders of " + permission;
    ASSERT_TRUE(db::Insert(c, db(), role));
    model::RolePermission p;
    p.RoleID = role.ID;
    p.PermissionType = std::string(model::PermissionTypeTableAccess);
    p.ResourceName = permission;
    ASSERT_TRUE(db::Insert(c, db(), p));
    ASSERT_TRUE(db().Exec(c, "INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", {user_id, role.ID}));
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(http_->Port()); }

  ctx::Context c = ctx::Background();
  std::shared_ptr<log::MemorySink> log_sink = std::make_shared<log::MemorySink>();
  log::Logger logger{log_sink};
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<Server> server;
  std::string admin_token;
  std::string user_token;

 private:
  std::filesystem::path dir_;
  std::optional<vantri::testing::TestDB> tdb_;
  http::Client client_;
  std::optional<http::Server> http_;
};

}  // namespace vantri::brennic::server::testing
