// The chat bot's tables and the administrators' binding routes over the
// real ostrel program; the sqlite3 shell reads what it stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "products/ostrel/e2e/ostrel_process.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "e2e-Fsh-admin-5127";

// What the sqlite3 shell prints for a statement on a database file.
std::string SQLiteShell(const std::filesystem::path& file, const std::string& sql) {
  const std::string cmd = "sqlite3 -readonly -cmd '.timeout 5000' '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class OstrelFeishuE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
    admin = Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    proc.Kill();
  }

  struct Reply {
    int status = 0;
    Json body;
  };
  Reply Api(const std::string& method, const std::string& path, const std::string& token,
            const std::optional<Json>& body = std::nullopt) {
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      req.body = json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto res = client.Do(ctx::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return {};
    }
    Reply out{res->status, Json()};
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Api("POST", "/api/v1/auth/login", "", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }
  std::string Platform(const std::string& sql) { return SQLiteShell(proc.WorkDir() / "data" / "platform.db", sql); }

  OstrelProcess proc;
  http::Client client{http::ClientOptions{.timeout = 30s, .connect_timeout = 5s}};
  std::string admin;
};

TEST_F(OstrelFeishuE2E, TablesExistAndAdministratorsKeepTheBindings) {
  // The start-up migration made the bot's tables with their columns.
  EXPECT_EQ(Platform("SELECT group_concat(name, ',') FROM pragma_table_info('feishu_channel_sessions')"),
            "session_key,automation_session_id,channel,title,updated_at");
  EXPECT_EQ(Platform("SELECT group_concat(name, ',') FROM pragma_table_info('feishu_contacts')"),
            "open_id,chat_id,user_name,updated_at");
  EXPECT_EQ(Platform("SELECT group_concat(name, ',') FROM pragma_table_info('feishu_user_bindings')"),
            "open_id,user_id,created_by,created_at");

  ASSERT_EQ(Api("POST", "/api/v1/auth/register", "", Json{{"username", "e2e_fsh_user"}, {"password", "Fsh-pass-8823"}})
                .status,
            201);
  const std::string user = Login("e2e_fsh_user", "Fsh-pass-8823");
  ASSERT_FALSE(user.empty());
  const std::string user_id = Api("GET", "/api/v1/me", user).body.value("id", "");
  const std::string admin_id = Api("GET", "/api/v1/me", admin).body.value("id", "");
  ASSERT_FALSE(user_id.empty());

  // A normal user may do none of it, not even bind themself.
  struct Call {
    const char* method;
    const char* path;
    std::optional<Json> body;
  } calls[] = {
      {"GET", "/api/v1/feishu/bindings", std::nullopt},
      {"PUT", "/api/v1/feishu/bindings/ou_e2e1", Json{{"username", "e2e_fsh_user"}}},
      {"DELETE", "/api/v1/feishu/bindings/ou_e2e1", std::nullopt},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(Api(c.method, c.path, user, c.body).status, 403) << c.method << " " << c.path;
    EXPECT_EQ(Api(c.method, c.path, "", c.body).status, 401) << c.method << " " << c.path;
  }
  // Tokens under the suite's shared signing key that claim "admin": one of
  // another program's user, one of this user. Neither binds anyone.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto foreign = security::SignToken(
      "HS256", Json{{"sub", "caldrin_user"}, {"id", "caldrin-only-id"}, {"roles", {"admin"}}, {"exp", now.count() + 600}},
      kTestSecretKey);
  auto claims_admin = security::SignToken(
      "HS256", Json{{"sub", "e2e_fsh_user"}, {"id", user_id}, {"roles", {"admin"}}, {"exp", now.count() + 600}},
      kTestSecretKey);
  ASSERT_TRUE(foreign && claims_admin);
  for (const auto& c : calls) {
    EXPECT_EQ(Api(c.method, c.path, *foreign, c.body).status, 401) << c.method << " " << c.path;
    EXPECT_EQ(Api(c.method, c.path, *claims_admin, c.body).status, 403) << c.method << " " << c.path;
  }
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM feishu_user_bindings"), "0");

  auto put = Api("PUT", "/api/v1/feishu/bindings/ou_e2e1", admin,
                 Json{{"username", "e2e_fsh_user"}, {"created_by", "someone"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body["code"], 0);
  EXPECT_EQ(put.body["message"], "ok");
  EXPECT_EQ(put.body["data"]["user_id"], user_id);
  EXPECT_EQ(Platform("SELECT open_id || '|' || user_id || '|' || created_by FROM feishu_user_bindings"),
            "ou_e2e1|" + user_id + "|" + admin_id);

  auto unknown = Api("PUT", "/api/v1/feishu/bindings/ou_e2e2", admin, Json{{"username", "nobody_here"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["message"], "用户不存在: nobody_here");

  auto list = Api("GET", "/api/v1/feishu/bindings", admin);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["open_id"], "ou_e2e1");

  EXPECT_EQ(Api("DELETE", "/api/v1/feishu/bindings/ou_e2e1", admin).status, 200);
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM feishu_user_bindings"), "0");
  EXPECT_EQ(proc.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::ostrel::e2e
