// Fixture of the server tests: the whole Server built by NewServer over a
// fresh SQLite database (tables migrated, default administrator ensured),
// its real router on 127.0.0.1 with an ephemeral port, and access tokens of
// the administrator and of a plain user.
//
//   class PaymentsTest : public server::testing::ServerTest {};
//   TEST_F(PaymentsTest, Lists) { EXPECT_EQ(Call("GET", "/api/v1/payments", {}, user).status, 200); }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/audit/audit_service.h"
#include "platform/auth/security_service.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/domain/user.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/model/model.h"
#include "platform/repository/user_repository.h"
#include "platform/util/uuid.h"
#include "products/pellory/server/bootstrap.h"
#include "products/pellory/server/server.h"
#include "testing/testdb.h"

namespace vantri::pellory::server::testing {

inline constexpr const char* kTestSecretKey = "pellory-server-test-signing-key-01";

class ServerTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
    std::string request_id;
  };

  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, db()));
    ASSERT_TRUE(ensureDefaultAdmin(c, db(), log::Logger(log_sink)));
    auto cfg = std::make_shared<config::Config>();
    cfg->Security.SecretKey = kTestSecretKey;
    cfg->Security.AccessTokenExpireMinutes = 60;
    auto built = NewServer(cfg, log::Logger(log_sink), db());
    ASSERT_TRUE(built) << ErrorText(built.error());
    server = std::move(*built);
    // Events are read back from memory; the built service keeps running
    // for the services that took it at construction.
    server->auditService = audit;
    http_.emplace(server->Handler(), http::ServerOptions{.host = "127.0.0.1", .port = 0});
    auto started = http_->Start();
    ASSERT_TRUE(started) << ErrorText(started.error());

    auto admin_row = db::First<model::User>(c, db(), "username = ?", {"admin"});
    ASSERT_TRUE(admin_row && *admin_row);
    admin = Token((*admin_row)->ID, "admin");
    model::User plain;
    plain.ID = util::NewUUID();
    plain.Username = "clerk";
    plain.HashedPassword = "no-hash";
    ASSERT_TRUE(db::Insert(c, db(), plain));
    user = Token(plain.ID, "clerk");
  }

  void TearDown() override {
    if (http_) (void)http_->Stop();
    if (server) server->Stop();
  }

  const db::Database& db() const { return tdb_->db(); }

  // An access token for the stored user, with the user's roles.
  std::string Token(const std::string& id, const std::string& name) {
    auto t = server->securityService->CreateAccessToken(c, domain::User{.ID = id, .Username = name, .Email = {}, .Name = {}});
    EXPECT_TRUE(t) << (t ? "" : ErrorText(t.error()));
    return t ? t->AccessToken : "";
  }

  // body sent as it stands when a string, else as JSON; none when null.
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& token = "", const std::string& request_id = "") {
    http::Request req;
    req.method = method;
    req.url = BaseURL() + path;
    if (!body.is_null()) {
      req.body = body.is_string() ? body.get<std::string>() : json::Write(body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    if (!request_id.empty()) req.headers.push_back({"X-Request-ID", request_id});
    auto res = client_.Do(c, req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, res->body, nullptr, std::string(res->Header("X-Request-ID"))};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(http_->Port()); }

  // {"code": code, "error": error} with the status.
  static void ExpectError(const Answer& a, int status, const std::string& code, const std::string& error) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.json, (Json{{"code", code}, {"error", error}})) << a.body;
  }

  std::vector<audit::RecordingAuditService::Event> EventsOf(const std::string& type) const {
    std::vector<audit::RecordingAuditService::Event> out;
    for (auto& e : audit->Events())
      if (e.event_type == type) out.push_back(e);
    return out;
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<log::MemorySink> log_sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  std::unique_ptr<Server> server;
  std::string admin;
  std::string user;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
  http::Client client_;
  std::optional<http::Server> http_;
};

}  // namespace vantri::pellory::server::testing
