/*
 * Exercises sign-in, self-registration and the caller's own account through their routes, with the
 * user store, audit trail and token service at hand to confirm what the answers claim. Tests that
 * register a user go on to request /me as that user, which shows the roles the new account really
 * got. Roles have to be added before registration, because that is when they are assigned. Two
 * tests put a changed configuration into the server first, and the handlers read it on each
 * request.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/auth/security_service.h"
#include "products/ostrel/server/handler_testing.h"

namespace vantri::ostrel::server {
namespace {

class AuthHandlersTest : public testing::HandlerTest {
 protected:
  void Mount(http::RouterGroup& api) override {
    api.POST("/auth/login", [this](http::Context& c) { server.handleLogin(c); });
    api.POST("/auth/register", [this](http::Context& c) { server.handleRegister(c); });
    api.GET("/me", [this](http::Context& c) { server.handleMe(c); });
  }

  // Builds the body with Json, so quotes or blanks in a name or password are escaped properly and
  // arrive as given.
  Answer Login(const std::string& username, const std::string& password) {
    return Call("POST", "/auth/login", Json{{"username", username}, {"password", password}}.dump());
  }
};

// Compared with the raw body, so both the key order and the absence of blanks matter.
constexpr const char* kInvalidBody = R"({"error":"invalid request body","code":"INVALID_REQUEST"})";

TEST_F(AuthHandlersTest, LoginAnswersAVerifiableBearerToken) {
  auto alice = AddUser("alice", "s3cret-pw");
  auto a = Login("alice", "s3cret-pw");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> keys;
  // Collects the keys in the order of the answer. The expected list is not alphabetical, so this
  // checks the order as well as the absence of further keys.
  for (const auto& [k, v] : a.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "username", "token", "token_type"}));
  EXPECT_EQ(a.json["user_id"], alice.ID);
  EXPECT_EQ(a.json["username"], "alice");
  EXPECT_EQ(a.json["token_type"], "bearer");
  // Parsing with the server's own security service shows that the token is accepted there and
  // names the right user, which comparing strings could not.
  auto data = server.securityService->ParseToken(c, a.json["token"].get<std::string>());
  ASSERT_TRUE(data) << ErrorText(data.error());
  EXPECT_EQ(data->UserID, alice.ID);
}

TEST_F(AuthHandlersTest, BadBodiesAreRefusedBeforeTheService) {
  AddUser("alice", "s3cret-pw");
  // Both routes require the same two fields, so one list serves for both. It covers text that is
  // no JSON, JSON that is no object, and fields that are missing, empty or of the wrong type.
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      "null",
      R"({"username":"alice"})",
      R"({"username":"alice","password":""})",
      R"({"username":"","password":"s3cret-pw"})",
      R"({"username":"alice","password":123})",
  };
  for (const char* body : bodies) {
    for (const char* route : {"/auth/login", "/auth/register"}) {
      auto a = Call("POST", route, body);
      EXPECT_EQ(a.status, 400) << route << " " << body;
      EXPECT_EQ(a.body, kInvalidBody) << route << " " << body;
    }
  }
  // Neither a failed login nor a registration reached the service's audit trail.
  EXPECT_TRUE(audit->Events().empty());
  auto stored = users->GetAll(c);
  ASSERT_TRUE(stored);
  // Only alice is stored, so none of the bodies sent to the register route created a user.
  EXPECT_EQ(stored->size(), 1u);
}

TEST_F(AuthHandlersTest, LoginFailuresKeepTheServiceCodesAndTexts) {
  AddUser("alice", "s3cret-pw");
  AddUser(" spaced ", "s3cret-pw");
  auto locked = AddUser("locked", "s3cret-pw");
  // The lock is set straight in the store, so the 403 does not depend on a run of failed logins.
  locked.IsLocked = true;
  ASSERT_TRUE(users->Update(c, locked));
  auto guarded = AddUser("guarded", "s3cret-pw");
  mfa->Enable(guarded.ID);

  // A wrong password and an unknown name get the very same answer, so it does not reveal which
  // names exist. The locked and guarded users send the right password and are still turned away,
  // each with its own code.
  struct Case {
    std::string username, password;
    int status;
    std::string body;
  } cases[] = {
      {"alice", "wrong-pw", 401, R"({"error":"Authentication failed","code":"AUTH_ERROR"})"},
      {"nobody", "s3cret-pw", 401, R"({"error":"Authentication failed","code":"AUTH_ERROR"})"},
      // The name goes to the service as sent, blanks included.
      {" alice ", "s3cret-pw", 401, R"({"error":"Authentication failed","code":"AUTH_ERROR"})"},
      {"spaced", "s3cret-pw", 401, R"({"error":"Authentication failed","code":"AUTH_ERROR"})"},
      {"locked", "s3cret-pw", 403, R"({"error":"Account locked. Please try again later.","code":"AUTHZ_ERROR"})"},
      {"guarded", "s3cret-pw", 401, R"({"error":"MFA verification required","code":"MFA_REQUIRED"})"},
  };
  for (const auto& k : cases) {
    auto a = Login(k.username, k.password);
    EXPECT_EQ(a.status, k.status) << "'" << k.username << "'";
    EXPECT_EQ(a.body, k.body) << "'" << k.username << "'";
  }
  // The same password works once the name is sent with its blanks, so the 401 for spaced was due
  // to the name alone.
  auto spaced = Login(" spaced ", "s3cret-pw");
  EXPECT_EQ(spaced.status, 200) << spaced.body;
  EXPECT_EQ(spaced.json["username"], " spaced ");
}

TEST_F(AuthHandlersTest, RegistrationWithoutDefaultRoleOrEmail) {
  auto a = Call("POST", "/auth/register", R"({"username":"carol","password":"pw"})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.json["user_id"];
  EXPECT_EQ(a.body, R"({"user_id":")" + id + R"(","username":"carol"})");
  EXPECT_TRUE(util::ParseUUID(id));
  auto stored = StoredUser(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(security::CheckPasswordHash("pw", stored->HashedPassword));
  EXPECT_FALSE(stored->Email);

  // Asks as the new user, not as a default caller. No role named User exists in this test, so the
  // list is empty, and the unset email and name appear as null.
  auto me = Call("GET", "/me", "", id);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body, R"({"id":")" + id +
                         R"(","username":"carol","email":null,"name":null,"roles":[],"is_admin":false})");

  // A different password does not matter: the name alone makes it a clash.
  auto again = Call("POST", "/auth/register", R"({"username":"carol","password":"other"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"Username already registered","code":"INVALID_REQUEST"})");
}

TEST_F(AuthHandlersTest, RegistrationGetsTheUserRoleAndKeepsTheEmail) {
  // Has to exist before the registration, which is what links the new account to it.
  auto role = AddRole("User");
  auto a = Call("POST", "/auth/register", R"({"username":"dave","password":"pw","email":"d@example.com"})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.json["user_id"];
  auto me = Call("GET", "/me", "", id);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["email"], "d@example.com");
  EXPECT_EQ(me.json["roles"], Json::parse(R"([{"id":)" + std::to_string(role.ID) +
                                          R"(,"role_name":"User","permissions":[]}])"));
  EXPECT_EQ(me.json["is_admin"], false);
  for (const auto& body : {a.body, me.body}) EXPECT_EQ(body.find("$2"), std::string::npos) << body;
}

// Registration stays open unless switched off; then nothing is stored.
TEST_F(AuthHandlersTest, RegistrationCanBeSwitchedOff) {
  // Changes a copy and then swaps the pointer, so the configuration the server was set up with is
  // left as it was.
  auto cfg = std::make_shared<config::Config>(*server.config);
  cfg->Security.RegistrationEnabled = false;
  server.config = cfg;
  auto a = Call("POST", "/auth/register", R"({"username":"erin","password":"pw"})");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.json["code"], "AUTHZ_ERROR");
  EXPECT_NE(a.json["error"].get<std::string>().find("security.registration_enabled"), std::string::npos) << a.body;
  // An unknown name also gets 401, so this fits with erin never having been stored.
  EXPECT_EQ(Login("erin", "pw").status, 401);
}

// The administrator may name another default role for new accounts; never
// the administrator role.
TEST_F(AuthHandlersTest, RegistrationGetsTheConfiguredDefaultRole) {
  auto clerk = AddRole("clerk");
  // The admin role really exists, so when grace ends up without it below, that is not because the
  // lookup found nothing.
  AddRole("admin");
  auto cfg = std::make_shared<config::Config>(*server.config);
  cfg->Security.DefaultRole = " clerk ";
  server.config = cfg;
  auto a = Call("POST", "/auth/register", R"({"username":"frank","password":"pw"})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto me = Call("GET", "/me", "", a.json["user_id"].get<std::string>());
  EXPECT_EQ(me.json["roles"], Json::parse(R"([{"id":)" + std::to_string(clerk.ID) +
                                          R"(,"role_name":"clerk","permissions":[]}])"));
  // The server shares this object through its pointer, so the change applies to the next request
  // without another swap.
  cfg->Security.DefaultRole = "admin";
  auto b = Call("POST", "/auth/register", R"({"username":"grace","password":"pw"})");
  ASSERT_EQ(b.status, 201) << b.body;
  auto me_b = Call("GET", "/me", "", b.json["user_id"].get<std::string>());
  // The registration itself still succeeds with 201; only the role is withheld.
  EXPECT_EQ(me_b.json["roles"], Json::array());
  EXPECT_EQ(me_b.json["is_admin"], false);
}

TEST_F(AuthHandlersTest, MeFollowsRoleChangesAndDeletion) {
  auto admin = AddRole("admin");
  auto user = AddUser("erin", "", {admin.ID});
  user.Name = "Erin";
  ASSERT_TRUE(users->Update(c, user));

  auto before = Call("GET", "/me", "", user.ID);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json["name"], "Erin");
  EXPECT_EQ(before.json["is_admin"], true);
  EXPECT_EQ(before.json["roles"].size(), 1u);

  // Removes the role links directly in the store, behind the server's back. The next /me must
  // already show the loss, so an outdated cached user would fail the test.
  ASSERT_TRUE(links->DeleteByUserID(c, user.ID));
  auto after = Call("GET", "/me", "", user.ID);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json["is_admin"], false);
  EXPECT_EQ(after.json["roles"], Json::array());

  ASSERT_TRUE(users->Delete(c, user.ID));
  // Still asks with the ID of the deleted user, and the answer is a 404 rather than the account as
  // last seen.
  auto gone = Call("GET", "/me", "", user.ID);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"User not found","code":"NOT_FOUND"})");
}

}  // namespace
}  // namespace vantri::ostrel::server
