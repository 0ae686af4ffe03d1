/*
 * Drives the user, role and permission endpoints over HTTP routes and checks what comes back and
 * what was stored. A request made with Call reaches the Server member that Mount tied to the path.
 * Its status, and often its exact JSON text, is then compared, with reads of the user store or
 * audit trail where the answer alone proves too little. SetUp seeds one admin role and the user
 * root, who is the default caller, so the list and count checks must allow for both. Several tests
 * also fix the order of checks, since one request can be wrong in two ways but gets a single
 * refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/security/password.h"
#include "products/ostrel/server/handler_testing.h"
#include "testing/must.h"

namespace vantri::ostrel::server {
namespace {

class AdminHandlersTest : public testing::HandlerTest {
 protected:
  void Mount(http::RouterGroup& api) override {
    // Turns a member pointer into a route callback. The fixture is captured by pointer, so the
    // handler runs on the server as it stands when the request arrives, not on a copy made at
    // mount time.
    auto route = [this](void (Server::*h)(http::Context&)) {
      return [this, h](http::Context& c) { (server.*h)(c); };
    };
    api.GET("/users", route(&Server::handleListUsers));
    api.POST("/users", route(&Server::handleCreateUser));
    api.GET("/users/:id", route(&Server::handleGetUser));
    api.PUT("/users/:id", route(&Server::handleUpdateUser));
    api.DELETE("/users/:id", route(&Server::handleDeleteUser));
    api.GET("/users/:id/roles", route(&Server::handleGetUserRoles));
    api.POST("/users/:id/roles", route(&Server::handleAssignUserRole));
    api.DELETE("/users/:id/roles/:roleId", route(&Server::handleRemoveUserRole));
    api.POST("/users/:id/password", route(&Server::handleResetPassword));
    api.PUT("/users/:id/lock", route(&Server::handleSetUserLock));
    api.GET("/roles", route(&Server::handleListRoles));
    api.POST("/roles", route(&Server::handleCreateRole));
    api.GET("/roles/:id", route(&Server::handleGetRole));
    api.PUT("/roles/:id", route(&Server::handleUpdateRole));
    api.DELETE("/roles/:id", route(&Server::handleDeleteRole));
    api.GET("/roles/:id/permissions", route(&Server::handleGetRolePermissions));
    api.PUT("/roles/:id/permissions", route(&Server::handleUpdateRolePermissions));
    api.GET("/permissions", route(&Server::handleListPermissions));
  }

  // A failed ASSERT in the base SetUp returns from that function only, so it must be checked here
  // before anything is seeded. The role comes before the user because root needs its ID.
  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    admin_role = AddRole("admin");
    root = AddUser("root", "", {admin_role.ID});
    // Calls that name no caller are made as root. A test acts as someone else by passing that
    // user's ID as the last argument of Call.
    caller = root.ID;
  }

  // Gives the exact text of a refusal. Tests compare it with the raw body, so key order counts:
  // error first, then code.
  static std::string Refusal(const std::string& code, const std::string& text) {
    return Json{{"error", text}, {"code", code}}.dump();
  }
  static std::string Invalid(const std::string& text) { return Refusal("INVALID_REQUEST", text); }

  model::Role admin_role;
  model::User root;
};

// Well formed, but belongs to no user, so a 404 for it shows that the id passed the format check
// and the lookup failed.
const std::string kUnknownID = "0b7e5c52-51a4-4f43-9d0e-2f5d0c1d9a11";

// The status tells how far a request got: 400 means that the id did not parse, 404 that it parsed
// and no user was found.
TEST_F(AdminHandlersTest, UserIDMustReadAsAUUIDAndIsPassedAsSent) {
  auto bob = AddUser("bob");
  // The near misses each break one thing: a g among the hex digits, a plus for a hyphen, an
  // opening brace with no closing one, and 31 digits instead of 32. The accepted forms are plain,
  // upper case, braced, prefixed with urn:uuid: in either case, and 32 digits without hyphens.
  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"123", 400, Invalid("invalid user id")},
      {"not-a-uuid", 400, Invalid("invalid user id")},
      {"0b7e5c52-51a4-4f43-9d0e-2f5d0c1d9a1g", 400, Invalid("invalid user id")},
      {"0b7e5c52+51a4-4f43-9d0e-2f5d0c1d9a11", 400, Invalid("invalid user id")},
      {"{0b7e5c52-51a4-4f43-9d0e-2f5d0c1d9a11", 400, Invalid("invalid user id")},
      {"0b7e5c5251a44f439d0e2f5d0c1d9a1", 400, Invalid("invalid user id")},
      // Every accepted form reaches the service, which knows no such user.
      {kUnknownID, 404, Refusal("NOT_FOUND", "User not found")},
      {"0B7E5C52-51A4-4F43-9D0E-2F5D0C1D9A11", 404, Refusal("NOT_FOUND", "User not found")},
      {"{" + kUnknownID + "}", 404, Refusal("NOT_FOUND", "User not found")},
      {"URN:uuid:" + kUnknownID, 404, Refusal("NOT_FOUND", "User not found")},
      {"0b7e5c5251a44f439d0e2f5d0c1d9a11", 404, Refusal("NOT_FOUND", "User not found")},
  };
  for (const auto& k : cases) {
    auto a = Call("GET", "/users/" + k.id);
    EXPECT_EQ(a.status, k.status) << k.id;
    EXPECT_EQ(a.body, k.body) << k.id;
  }
  // A stored id on the same route answers 200, so the 404s above come from the lookup and not from
  // the routing. A user without roles gets an empty array, not null.
  auto found = Call("GET", "/users/" + bob.ID);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json["user"]["id"], bob.ID);
  EXPECT_EQ(found.json["user"]["roles"], Json::array());
}

// Every path here carries the bad id 123. With a broken body the refusal names the body, and with
// a good one it names the id, which pins the order of the two checks.
TEST_F(AdminHandlersTest, BodyIsCheckedBeforeTheUserID) {
  struct Case {
    // good_body must pass the field checks of its own route, or the second call would stop at the
    // body again and never reach the id.
    std::string method, path, good_body;
  } cases[] = {
      {"PUT", "/users/123", R"({"email":"x@example.com"})"},
      {"POST", "/users/123/roles", R"({"role_id":1})"},
      {"POST", "/users/123/password", R"({"password":"abcdef"})"},
      {"PUT", "/users/123/lock", R"({"locked":true})"},
  };
  for (const auto& k : cases) {
    auto bad = Call(k.method, k.path, "{not json");
    EXPECT_EQ(bad.status, 400) << k.path;
    EXPECT_EQ(bad.body, Invalid("invalid request body")) << k.path;
    auto good = Call(k.method, k.path, k.good_body);
    EXPECT_EQ(good.body, Invalid("invalid user id")) << k.path;
  }
}

// The order is the reverse of the user routes: the two PUT cases send a broken body along with a
// bad role id, and the refusal names the id.
TEST_F(AdminHandlersTest, RoleIDMustBeAnUnsignedDecimalAndIsCheckedBeforeTheBody) {
  // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer can hold,
  // so it is refused instead of wrapping round to 0. A leading plus is refused as well, though
  // many number parsers take it.
  struct Case {
    std::string method, path, body;
  } refused[] = {
      {"GET", "/roles/-1", ""},
      {"GET", "/roles/abc", ""},
      {"GET", "/roles/+1", ""},
      {"GET", "/roles/1.5", ""},
      {"GET", "/roles/18446744073709551616", ""},
      {"DELETE", "/roles/abc", ""},
      {"GET", "/roles/abc/permissions", ""},
      {"PUT", "/roles/abc", "{not json"},
      {"PUT", "/roles/abc/permissions", "{not json"},
      {"DELETE", "/users/" + kUnknownID + "/roles/abc", ""},
  };
  for (const auto& k : refused) {
    auto a = Call(k.method, k.path, k.body);
    EXPECT_EQ(a.status, 400) << k.method << " " << k.path;
    EXPECT_EQ(a.body, Invalid("invalid role id")) << k.method << " " << k.path;
  }
  // A user id that is no UUID is reported before the role id.
  EXPECT_EQ(Call("DELETE", "/users/123/roles/abc").body, Invalid("invalid user id"));
  // 0 and the largest value pass the parse and reach the service.
  for (const char* id : {"0", "18446744073709551615"}) {
    auto a = Call("DELETE", std::string("/roles/") + id);
    EXPECT_EQ(a.status, 404) << id;
    EXPECT_EQ(a.body, Refusal("NOT_FOUND", "Role not found")) << id;
  }
}

TEST_F(AdminHandlersTest, NobodyDeletesTheirOwnAccount) {
  // Root cannot delete itself, so a second user with the admin role is needed to show that the
  // same account can be deleted by someone else.
  auto other_admin = AddUser("other", "", {admin_role.ID});
  auto self = Call("DELETE", "/users/" + root.ID);
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, Invalid("cannot delete yourself"));
  EXPECT_TRUE(StoredUser(root.ID));

  auto by_other = Call("DELETE", "/users/" + root.ID, "", other_admin.ID);
  EXPECT_EQ(by_other.status, 200) << by_other.body;
  EXPECT_EQ(by_other.body, R"({"deleted":true})");
  EXPECT_FALSE(StoredUser(root.ID));
  auto events = audit->Events();
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // recorded. The event must carry the ID of the user who deleted, not of the one deleted.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().user_id, other_admin.ID);

  // Deleting the same account twice is not answered as a success: the second call finds no user.
  auto again = Call("DELETE", "/users/" + root.ID, "", other_admin.ID);
  EXPECT_EQ(again.status, 404);
}

TEST_F(AdminHandlersTest, UsersAreListedCreatedAndChanged) {
  auto created = Call("POST", "/users", R"({"username":"frank","password":"x","email":"f@example.com"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Refers into created.json, so it is only valid while created lives and is not changed.
  const Json& user = created.json["user"];
  EXPECT_EQ(user["username"], "frank");
  EXPECT_EQ(user["email"], "f@example.com");
  std::string id = user["id"];
  auto stored = StoredUser(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(security::CheckPasswordHash("x", stored->HashedPassword));  // no length rule here
  EXPECT_EQ(audit->Events().back().user_id, root.ID);

  // A missing password, a missing username, an empty body and a username of the wrong type all get
  // the same refusal, which does not say which field was at fault.
  for (const char* body : {R"({"username":"gina"})", R"({"password":"secret"})", "", R"({"username":1})"}) {
    auto a = Call("POST", "/users", body);
    EXPECT_EQ(a.body, Invalid("invalid request body")) << body;
  }
  // The name clash is a 409 with DUPLICATE_ENTRY here, while self-registration answers 400 with
  // INVALID_REQUEST and the same text.
  auto dup = Call("POST", "/users", R"({"username":"frank","password":"secret"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, Refusal("DUPLICATE_ENTRY", "Username already registered"));

  // Only name is sent, and the email given at creation must survive: fields left out of the body
  // are kept, not cleared.
  auto changed = Call("PUT", "/users/" + id, R"({"name":"Frank F"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json["user"]["name"], "Frank F");
  EXPECT_EQ(changed.json["user"]["email"], "f@example.com");
  // An empty object is a valid update, so this request gets past the body check and fails on the
  // lookup.
  EXPECT_EQ(Call("PUT", "/users/" + kUnknownID, "{}").status, 404);

  auto list = Call("GET", "/users");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  for (const auto& u : list.json["users"]) names.push_back(u["username"]);
  // Sorted so that the test does not depend on the order in which users are listed. The result
  // also shows that none of the refused requests above left a user behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frank", "root"}));
  // Searches the raw text, so a leak under any key is caught. For the same reason no test value
  // that is echoed back may contain the word password.
  for (const auto& body : {created.body, changed.body, list.body}) {
    EXPECT_EQ(body.find("$2"), std::string::npos) << body;
    EXPECT_EQ(body.find("password"), std::string::npos) << body;
  }
}

TEST_F(AdminHandlersTest, RolesAreAssignedListedAndRemoved) {
  auto analyst = AddRole("analyst");
  auto bob = AddUser("bob");
  // Zero is refused just like a missing role_id, and negative numbers, strings and fractions are
  // not converted.
  for (const char* body : {R"({"role_id":0})", "{}", R"({"role_id":-1})", R"({"role_id":"1"})", R"({"role_id":1.5})"}) {
    auto a = Call("POST", "/users/" + bob.ID + "/roles", body);
    EXPECT_EQ(a.body, Invalid("invalid request body")) << body;
  }
  auto assigned = Call("POST", "/users/" + bob.ID + "/roles", Json{{"role_id", analyst.ID}}.dump());
  EXPECT_EQ(assigned.status, 201) << assigned.body;
  EXPECT_EQ(assigned.body, R"({"assigned":true,"role_id":)" + std::to_string(analyst.ID) + "}");

  auto roles = Call("GET", "/users/" + bob.ID + "/roles");
  ASSERT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(roles.body,
            R"({"roles":[{"id":)" + std::to_string(analyst.ID) + R"(,"role_name":"analyst","permissions":[]}]})");
  // An unknown user is a 404, whereas a known user without roles gets 200 and an empty list, as
  // bob does after the removal below.
  auto unknown = Call("GET", "/users/" + kUnknownID + "/roles");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, Refusal("NOT_FOUND", "User not found"));

  auto removed = Call("DELETE", "/users/" + bob.ID + "/roles/" + std::to_string(analyst.ID));
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"removed":true})");
  EXPECT_EQ(Call("GET", "/users/" + bob.ID + "/roles").body, R"({"roles":[]})");

  // The caller is root, so this is an admin dropping its own admin role. The same caller could
  // take a role from bob just above.
  auto own_admin = Call("DELETE", "/users/" + root.ID + "/roles/" + std::to_string(admin_role.ID));
  EXPECT_EQ(own_admin.status, 403);
  EXPECT_EQ(own_admin.body, Refusal("AUTHZ_ERROR", "Admins cannot remove the admin role from themselves"));
}

TEST_F(AdminHandlersTest, PasswordResetCountsBytes) {
  auto bob = AddUser("bob");
  // The limit is six bytes: abcde has five and fails, two three-byte characters make six and pass,
  // and one of them plus a letter makes four and fails. The last literal is split in two because a
  // hex escape takes in every hex digit that follows, and the letter a is one.
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {
      {"abcde", false},
      {"abcdef", true},
      {"\xe5\xaf\x86\xe7\xa0\x81", true},  // two characters of three bytes each
      {"\xe5\xaf\x86" "a", false},
  };
  for (const auto& k : cases) {
    auto a = Call("POST", "/users/" + bob.ID + "/password", Json{{"password", k.password}}.dump());
    if (k.accepted) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, R"({"reset":true})");
      // Read back after each accepted reset, so the hash checked is the one this request wrote and
      // not that of an earlier case.
      auto stored = StoredUser(bob.ID);
      ASSERT_TRUE(stored);
      EXPECT_TRUE(security::CheckPasswordHash(k.password, stored->HashedPassword));
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, Invalid("password must be at least 6 characters")) << k.password;
    }
  }
  // An empty password is refused as an invalid body, not as too short, so the required check comes
  // before the length check.
  EXPECT_EQ(Call("POST", "/users/" + bob.ID + "/password", R"({"password":""})").body,
            Invalid("invalid request body"));
  EXPECT_EQ(Call("POST", "/users/" + kUnknownID + "/password", R"({"password":"abcdef"})").status, 404);
}

TEST_F(AdminHandlersTest, LockStateIsRequiredAndApplied) {
  auto bob = AddUser("bob");
  // A counter above zero has to be stored first, otherwise the zero expected after unlocking would
  // prove nothing.
  bob.FailedLoginAttempts = 3;
  ASSERT_TRUE(users->Update(c, bob));
  // An absent field, a null field and a null body all count as no lock state given. The next loop
  // covers an empty body and values of the wrong type, which get the other refusal.
  for (const char* body : {"{}", R"({"locked":null})", "null"}) {
    auto a = Call("PUT", "/users/" + bob.ID + "/lock", body);
    EXPECT_EQ(a.body, Invalid("locked is required")) << body;
  }
  for (const char* body : {"", R"({"locked":"yes"})", R"({"locked":1})"}) {
    auto a = Call("PUT", "/users/" + bob.ID + "/lock", body);
    EXPECT_EQ(a.body, Invalid("invalid request body")) << body;
  }
  auto locked = Call("PUT", "/users/" + bob.ID + "/lock", R"({"locked":true})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.json["user"]["is_locked"], true);
  EXPECT_TRUE(vantri::testing::Must(StoredUser(bob.ID)).IsLocked);

  auto unlocked = Call("PUT", "/users/" + bob.ID + "/lock", R"({"locked":false})");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_EQ(unlocked.json["user"]["is_locked"], false);
  // Unlocking also clears the failed login count, here from 3 to 0.
  EXPECT_EQ(unlocked.json["user"]["failed_login_attempts"], 0);
  EXPECT_FALSE(vantri::testing::Must(StoredUser(bob.ID)).IsLocked);
}

TEST_F(AdminHandlersTest, RoleNamesAreTrimmedOnCreateButNotOnRename) {
  for (const char* body : {"{}", R"({"role_name":"   "})", R"({"role_name":"\u3000\u00a0"})", "null"}) {
    auto a = Call("POST", "/roles", body);
    EXPECT_EQ(a.body, Invalid("role_name is required")) << body;
  }
  EXPECT_EQ(Call("POST", "/roles", "").body, Invalid("invalid request body"));

  auto created = Call("POST", "/roles", R"({"role_name":"\u3000 analyst \t\u00a0"})");
  ASSERT_EQ(created.status, 201) << created.body;
  uint64_t id = created.json["role"]["id"];
  EXPECT_EQ(created.body, R"({"role":{"id":)" + std::to_string(id) + R"(,"role_name":"analyst","permissions":[]}})");
  // The name was sent with blanks around it, so this clash shows that the trimmed form is what was
  // stored.
  auto dup = Call("POST", "/roles", R"({"role_name":"analyst"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, Refusal("DUPLICATE_ENTRY", "Role with name 'analyst' already exists."));

  const std::string path = "/roles/" + std::to_string(id);
  // Blank, missing and null names are refused on rename too. Trimming serves only for this check;
  // the name itself is kept as sent, as the next request shows.
  for (const char* body : {"{}", R"({"role_name":" \t "})", R"({"role_name":"\u3000"})", R"({"role_name":null})"}) {
    auto a = Call("PUT", path, body);
    EXPECT_EQ(a.body, Invalid("role_name cannot be empty")) << body;
  }
  auto renamed = Call("PUT", path, R"({"role_name":"  analyst \t"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The request held a JSON escape for the tab, while this literal holds a real tab: they match
  // once the body is parsed.
  EXPECT_EQ(renamed.json["role"]["role_name"], "  analyst \t");
  auto read = Call("GET", path);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["role"]["role_name"], "  analyst \t");
  EXPECT_EQ(Call("PUT", "/roles/999", R"({"role_name":"x"})").status, 404);

  auto list = Call("GET", "/roles");
  ASSERT_EQ(list.status, 200) << list.body;
  // The two roles are admin from SetUp and the renamed one.
  ASSERT_EQ(list.json["roles"].size(), 2u);
  for (const auto& r : list.json["roles"]) EXPECT_EQ(r["permissions"], Json::array()) << r.dump();

  auto deleted = Call("DELETE", path);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  auto gone = Call("GET", path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, Refusal("NOT_FOUND", "Role not found"));
}

TEST_F(AdminHandlersTest, RolePermissionsAreReplacedAndRead) {
  auto analyst = AddRole("analyst");
  const std::string path = "/roles/" + std::to_string(analyst.ID) + "/permissions";
  EXPECT_EQ(Call("PUT", path, R"({"table":"orders"})").body, Invalid("invalid request body"));

  // One grant of each kind gives three records: table access to orders, column access to orders.id
  // and a row filter on orders.
  auto set = Call("PUT", path, R"({"table":["orders"],"column":{"orders":["id"]},"row":{"orders":"region = 'north'"}})");
  ASSERT_EQ(set.status, 200) << set.body;
  std::vector<std::string> granted;
  for (const auto& p : set.json["permissions"]) {
    EXPECT_EQ(p["role_id"], analyst.ID);
    granted.push_back(p["permission_type"].get<std::string>() + " " + p["resource_name"].get<std::string>());
  }
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(granted, (std::vector<std::string>{"COLUMN_ACCESS orders.id", "ROW_LEVEL_FILTER orders",
                                                "TABLE_ACCESS orders"}));

  auto read = Call("GET", path);
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_EQ(read.json["permissions"].size(), 3u);
  for (const auto& p : read.json["permissions"]) EXPECT_EQ(p["is_assigned"], true) << p.dump();

  auto all = Call("GET", "/permissions");
  ASSERT_EQ(all.status, 200) << all.body;
  // Sorts a copy by id, so two answers can be compared in full whatever order they list the
  // records in.
  auto by_id = [](Json list) {
    std::vector<Json> v(list.begin(), list.end());
    std::sort(v.begin(), v.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    return v;
  };
  // The list of all permissions equals that of this role because no other role here was given any.
  EXPECT_EQ(by_id(all.json["permissions"]), by_id(set.json["permissions"]));

  // An empty object clears all three records: this PUT replaces the whole set, unlike the user
  // update, which keeps what is left out.
  auto cleared = Call("PUT", path, "{}");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, R"({"permissions":[]})");
  EXPECT_EQ(Call("GET", "/roles/999/permissions").body, Refusal("NOT_FOUND", "Role not found"));
}

}  // namespace
}  // namespace vantri::ostrel::server
