// Fixture of the handler tests: the real server (the bootstrap's steps and
// NewServer) over a fresh database, served on 127.0.0.1 with an ephemeral
// port.
//
//   class ProjectsTest : public server::testing::ServerTest {};
//   TEST_P(ProjectsTest, Lists) {
//     EXPECT_EQ(Call("GET", "/projects", "", Bearer(AdminToken())).status, 200);
//   }
//   VT_INSTANTIATE_DIALECTS(ProjectsTest);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/model/identity.h"
#include "platform/security/jwt.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/access/audit.h"
#include "products/dorvane/server/bootstrap.h"
#include "products/dorvane/server/server.h"
#include "testing/testdb.h"

namespace vantri::dorvane::server::testing {

inline constexpr const char* kSigningKey = "dorvane-handler-test-signing-key";
inline constexpr const char* kAdminPassword = "admin-test-password";

// On each dialect: the server's tables are made on a fresh database of
// GetParam() by the bootstrap's steps after the connection.
class ServerTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
    http::Headers headers;
    std::string Header(std::string_view name) const { return std::string(http::HeaderValue(headers, name)); }
  };

  void SetUp() override {
    auto tdb = vantri::testing::OpenTestDB(GetParam());
    if (!tdb && Is(tdb.error(), vantri::testing::ErrServerUnavailable()) && !vantri::testing::InCI())
      GTEST_SKIP() << ErrorText(tdb.error());
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    env_["DEFAULT_ADMIN_PASSWORD"] = kAdminPassword;
    cfg_ = std::make_shared<config::Config>();
    cfg_->Security.SecretKey = kSigningKey;
    cfg_->Security.Algorithm = "HS256";
    cfg_->Security.AccessTokenExpireMinutes = 60;
    auto env = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    db_ = tdb_->db();
    ASSERT_TRUE(AutoMigrate(c, db_));
    ASSERT_TRUE(ensureDefaultAdmin(c, db_, log::Default(), env));
    ASSERT_TRUE(access::SeedRoles(c, db_));
    ASSERT_TRUE(access::SeedDefaultProject(c, db_));
    auto built = NewServer(cfg_, log::Default(), db_);
    ASSERT_TRUE(built) << ErrorText(built.error());
    server = std::move(*built);
    instance_ = server->userStates->Instance();
    http_ = std::make_unique<http::Server>(server->Handler(), http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(http_->Start());
  }

  void TearDown() override {
    if (IsSkipped()) return;
    if (http_) (void)http_->Stop();
    if (server) server->Stop(ctx::Background().WithTimeout(std::chrono::seconds(5)));
  }

  // The instance of the server's database, which user tokens name.
  static inline std::string instance_;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(http_->Port()); }

  static http::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // An access token signed with the server's key, naming the instance of
  // the server's database.
  static std::string Token(const std::string& user_id, const std::string& username,
                           const std::vector<std::string>& roles = {}) {
    Json claims{{"sub", username}, {"id", user_id}, {"roles", roles},
                {"exp", std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                            .count()},
                {"inst", instance_}};
    auto t = vantri::security::SignToken("HS256", claims, kSigningKey);
    return t ? *t : std::string();
  }

  std::string AdminToken() {
    auto admin = db::First<model::User>(c, db_, "username = ?", {"admin"});
    EXPECT_TRUE(admin && *admin);
    return admin && *admin ? Token((*admin)->ID, "admin", {"admin"}) : std::string();
  }

  // A new user bound to the named roles; its id.
  std::string AddUser(const std::string& name, const std::vector<std::string>& roles = {}) {
    auto u = server->accessSvc->CreateUser(c, name, "pw-" + name);
    EXPECT_TRUE(u) << (u ? "" : ErrorText(u.error()));
    if (!u) return {};
    for (const auto& r : roles) {
      auto role = db::First<model::Role>(c, db_, "role_name = ?", {r});
      EXPECT_TRUE(role && *role) << r;
      if (role && *role) {
        EXPECT_TRUE(server->accessSvc->AssignRoleToUser(c, u->ID, (*role)->ID));
      }
    }
    return u->ID;
  }

  // Sends body (none when empty) as JSON to path ("/api/v1" + path unless it
  // begins with "/health" or "/api/").
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              http::Headers headers = {}) {
    http::Request req;
    req.method = method;
    const bool absolute = path.starts_with("/health") || path.starts_with("/api/");
    req.url = "http://127.0.0.1:" + std::to_string(http_->Port()) + (absolute ? "" : "/api/v1") + path;
    req.body = body;
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    for (auto& h : headers) req.headers.push_back(std::move(h));
    auto res = client_.Do(c, req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, res->body, nullptr, res->headers};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

  // Writes the queued audit rows (the writers stop; later rows are written
  // by the request tasks themselves).
  void FlushAudit() { ASSERT_TRUE(server->httpAudit->Stop(ctx::Background().WithTimeout(std::chrono::seconds(10)))); }

  ctx::Context c = ctx::Background();
  std::unique_ptr<Server> server;
  db::Database db_;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<http::Server> http_;
  http::Client client_;
};

}  // namespace vantri::dorvane::server::testing
