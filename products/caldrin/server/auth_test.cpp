// The authentication middleware (access token or API key), the
// administrator rule, sign-in and the administrator shutdown route.
#include <gtest/gtest.h>

#include "platform/repository/role_permission_repository.h"
#include "products/caldrin/apikey/apikey.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class AuthTest : public testing::HandlerTest {
 protected:
  std::string KeyOf(const std::string& user) {
    auto k = apikey::Service(DB()).CreateKey(c, "k", user, std::nullopt, {});
    EXPECT_TRUE(k);
    return k ? k->plain : std::string();
  }
};

TEST_F(AuthTest, HeaderForms) {
  const std::string plain_key = KeyOf("id-plain");
  const std::string token = Token("id-plain", "plain");
  struct Case {
    std::string header;
    int status;
    std::string error;  // of a refusal
  } cases[] = {
      {"", 401, "missing authorization header"},
      {"Bearer " + token, 200, ""},
      {token, 200, ""},
      {"bearer " + token, 401, "invalid token"},
      {"Bearer", 401, "invalid token"},
      {"Bearer " + Token("id-plain", "plain", Json::array(), "another-signing-key-0123456789"), 401, "invalid token"},
      {"Bearer " + Token("id-gone", "gone"), 401, "invalid token"},  // names no stored user
      {"Bearer " + plain_key, 200, ""},
      {plain_key, 200, ""},
      {"Bearer tqx_" + std::string(32, 'a'), 401, "invalid api key"},
  };
  for (const auto& tc : cases) {
    auto a = Api("GET", "/me", "", tc.header);
    EXPECT_EQ(a.status, tc.status) << tc.header << " " << a.body;
    if (tc.status != 200) {
      EXPECT_EQ(a.json["code"], "AUTH_ERROR") << tc.header;
      EXPECT_EQ(a.json["error"], tc.error) << tc.header;
    }
  }
}

TEST_F(AuthTest, APIKeyCallerIsItsOwnerWithoutRoles) {
  auto me = Api("GET", "/me", "", "Bearer " + KeyOf("id-plain"));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["data"], (Json{{"user_id", "id-plain"}, {"username", "apikey"}, {"roles", Json::array()}}));

  // Administrator status comes from the owner's stored role only.
  EXPECT_EQ(Api("GET", "/ontology/change-events", "", "Bearer " + KeyOf("id-plain")).status, 403);
  EXPECT_EQ(Api("GET", "/ontology/change-events", "", "Bearer " + KeyOf("id-boss")).status, 200);
  // A key whose owner is gone opens nothing.
  EXPECT_EQ(Api("GET", "/me", "", "Bearer " + KeyOf("id-nobody")).status, 401);
}

// The request of an API key runs as the key's owner: the name "apikey" it
// carries never reaches the roles of a stored user of that name.
TEST_F(AuthTest, APIKeyCallerNeverGetsTheRolesOfAUserNamedApikey) {
  cfg->Security.UsernameFallback = true;
  model::Role reader;
  reader.RoleName = "customer_reader";
  ASSERT_TRUE(repository::NewRoleRepository(DB())->Create(c, reader));
  model::RolePermission grant;
  grant.RoleID = reader.ID;
  grant.PermissionType = "read";
  grant.ResourceName = "ontology:customer:read";
  ASSERT_TRUE(repository::NewRolePermissionRepository(DB())->Create(c, grant));
  model::User named;
  named.ID = "id-apikey";
  named.Username = "apikey";
  named.HashedPassword = "no-hash";
  ASSERT_TRUE(repository::NewUserRepository(DB())->Create(c, named));
  ASSERT_TRUE(repository::NewUserRoleRepository(DB())->AssignRoleToUser(c, "id-apikey", reader.ID));

  auto query = [&](const std::string& auth) { return Api("POST", "/objects/customer/query", "{}", auth); };
  auto searched = [&](const std::string& auth) {
    auto a = Api("POST", "/ontology/semantic-search", R"({"query":"customer","scopes":["object"]})", auth);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"]["items"].is_array() && !a.json["data"]["items"].empty();
  };
  // The grant works for its own user...
  EXPECT_EQ(query("Bearer " + Token("id-apikey", "apikey")).status, 200);
  EXPECT_TRUE(searched("Bearer " + Token("id-apikey", "apikey")));
  // ...and not for the key of a user without it.
  const std::string key = "Bearer " + KeyOf("id-plain");
  auto refused = query(key);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_FALSE(searched(key));
}

// A key opens nothing, and is not reported valid, once its owner is
// deleted or locked.
TEST_F(AuthTest, KeyOfAGoneOrLockedOwner) {
  const std::string gone = KeyOf("id-nobody");
  const std::string locked = KeyOf("id-plain");
  const std::string live = KeyOf("id-boss");
  ASSERT_TRUE(repository::NewUserRepository(DB())->LockUserAccount(c, "id-plain"));
  for (const auto& key : {gone, locked}) {
    EXPECT_EQ(Api("GET", "/me", "", "Bearer " + key).status, 401);
    auto header = Api("POST", "/api-keys/verify", "", "Bearer " + key);
    EXPECT_EQ(header.status, 401) << header.body;
    EXPECT_EQ(header.json, (Json{{"code", "AUTH_ERROR"}, {"error", "invalid api key"}}));
    EXPECT_EQ(Api("POST", "/api-keys/verify", Json{{"key", key}}.dump()).status, 401);
  }
  EXPECT_EQ(Api("POST", "/api-keys/verify", "", "Bearer " + live).json["data"]["valid"], true);
}

TEST_F(AuthTest, AdministratorIsTheStoredRoleOrTheServiceTokensClaim) {
  struct Case {
    const char* who;
    std::string header;
    int status;
  } cases[] = {
      {"plain user claiming admin in its token", Plain(), 403},
      {"stored administrator", Boss(), 200},
      {"service token", Service(), 200},
      {"a stored id under the name admin", "Bearer " + Token("id-plain", "admin"), 401},
  };
  for (const auto& tc : cases) {
    auto a = Api("GET", "/ontology/change-events", "", tc.header);
    EXPECT_EQ(a.status, tc.status) << tc.who << " " << a.body;
    if (tc.status == 403) {
      EXPECT_EQ(a.json, (Json{{"code", "AUTHZ_ERROR"}, {"error", "需要 admin 权限"}})) << tc.who;
    }
  }
}

TEST_F(AuthTest, SignInAndRegistration) {
  auto blank = Api("POST", "/auth/login", R"({"username":"  ","password":"x"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["error"], "username and password are required");
  auto bad_json = Api("POST", "/auth/login", "{");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_TRUE(bad_json.json["error"].get<std::string>().starts_with("invalid JSON body: ")) << bad_json.body;

  auto reg = Api("POST", "/auth/register", R"({"username":"carol","password":"s3cret-pass"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.json["data"]["username"], "carol");
  auto again = Api("POST", "/auth/register", R"({"username":"carol","password":"other-pass"})");
  EXPECT_EQ(again.status, 400);

  auto login = Api("POST", "/auth/login", R"({"username":"carol","password":"s3cret-pass"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json["data"]["token_type"], "bearer");
  auto me = Api("GET", "/me", "", "Bearer " + login.json["data"]["token"].get<std::string>());
  EXPECT_EQ(me.json["data"]["username"], "carol");
  EXPECT_EQ(Api("POST", "/auth/login", R"({"username":"carol","password":"wrong"})").status, 401);
}

TEST_F(AuthTest, ShutdownRouteAnswersAdministratorsOnly) {
  struct Case {
    const char* who;
    std::string header;
  } refused[] = {
      {"no header", ""},
      {"plain user", Plain()},
      {"API key of the administrator", "Bearer " + KeyOf("id-boss")},
      {"token of another key", "Bearer " + Token("service-account", "admin", Json::array({"admin"}),
                                                 "another-signing-key-0123456789")},
  };
  for (const auto& tc : refused) {
    auto a = Api("POST", "/admin/shutdown", "", tc.header);
    EXPECT_EQ(a.status, 403) << tc.who;
    EXPECT_EQ(a.json, (Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}})) << tc.who;
  }
  EXPECT_FALSE(server->ShutdownRequested().Ready());
  // The AI product stops the suite with its service token.
  auto ok = Api("POST", "/admin/shutdown", "", Service());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json, (Json{{"code", 0}, {"message", "shutdown accepted"}}));
  EXPECT_TRUE(server->ShutdownRequested().Ready());
  EXPECT_EQ(Api("POST", "/admin/shutdown", "", Boss()).status, 200);  // again: nothing more happens
}

// A request admitted by an API key cannot mint keys that would outlive its
// revocation, nor list, revoke or delete keys.
TEST_F(AuthTest, KeysAreManagedUnderATokenSignIn) {
  auto created = Api("POST", "/api-keys", R"({"name":"ci"})", Plain());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string key = "Bearer " + created.json["data"]["api_key"].get<std::string>();
  const std::string id = std::to_string(created.json["data"]["key"]["id"].get<uint64_t>());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api-keys"}, {"GET", "/api-keys"}, {"POST", "/api-keys/" + id + "/revoke"},
           {"DELETE", "/api-keys/" + id}}) {
    SCOPED_TRACE(method + " " + path);
    auto a = Api(method, path, method == "POST" ? R"({"name":"child"})" : "", key);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR");
  }
  auto listed = Api("GET", "/api-keys", "", Plain());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json["data"].size(), 1u);
  EXPECT_EQ(Api("GET", "/me", "", key).status, 200);
}

}  // namespace
}  // namespace vantri::caldrin::server
