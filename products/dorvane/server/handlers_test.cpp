// The routes of the program over the real server: the middleware chain,
// authentication, guards, the account, key and project handlers and the
// HTTP audit trail.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/db/crud.h"
#include "products/dorvane/server/handler_testing.h"

namespace vantri::dorvane::server {
namespace {

// Sends real requests to the running server and checks statuses, bodies and headers, and then the
// rows the requests left in the audit table. The tests move from the outer layers (request ids,
// redirects, credentials, project scope) to projects, users, roles and keys, and on to the audit
// trail, client addresses, shutdown and the API document. AuditRows flushes the audit queue before
// it reads, which stops the queue's writers, so tests tend to send their requests first and read
// afterwards. A fresh database for each test is what makes fixed totals and ids such as project 1
// valid.
class HandlersTest : public testing::ServerTest {
 protected:
  // Looks the id up by name so that no test depends on the order of seeding. An unknown name is
  // recorded as a failure and gives 0. EXPECT is needed here, since the ASSERT macros work only in
  // functions returning void.
  uint64_t RoleID(const std::string& name) {
    auto r = db::First<model::Role>(c, db_, "role_name = ?", {name});
    EXPECT_TRUE(r && *r) << name;
    return r && *r ? (*r)->ID : 0;
  }
  // A request can be answered before its row is stored, so the queue is flushed first. The values
  // in args fill the "?" marks of where. A failed query is recorded as a failure and gives an
  // empty vector, so callers assert the size before they index.
  std::vector<access::DorvaneAuditLog> AuditRows(const std::string& where, const db::Args& args = {}) {
    FlushAudit();
    // In arrival order: several writers insert, so ids need not follow it.
    auto rows = db::Find<access::DorvaneAuditLog>(c, db_, where, args, {.order_by = "timestamp, id"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<access::DorvaneAuditLog>{};
  }
};

TEST_P(HandlersTest, RequestIDIsEchoedAndCarriedByEveryAnswer) {
  // Taken as received (the HTTP parser drops blanks around a header value).
  auto given = Call("GET", "/me", "", {{"X-Request-ID", "my  id/\u00e9"}, {"Authorization", "Bearer " + AdminToken()}});
  EXPECT_EQ(given.Header("X-Request-ID"), "my  id/\u00e9");
  EXPECT_EQ(given.json["request_id"], "my  id/\u00e9");
  // The envelope in its members' order, compact, as every other answer.
  EXPECT_EQ(given.body, json::Write(Json{{"code", 0},
                                         {"data", given.json["data"]},
                                         {"message", "ok"},
                                         {"request_id", "my  id/\u00e9"}}));

  // Neither an id nor a credential is sent, so the server has to make the id itself, and does so
  // for a refusal too.
  auto made = Call("GET", "/me");
  EXPECT_EQ(made.status, 401);
  const std::string id = made.Header("X-Request-ID");
  // FullMatch covers the whole string, so the id is exactly 21 characters: "req_", 13 digits and 4
  // lower-case hex digits.
  EXPECT_TRUE(re2::RE2::FullMatch(id, "req_[0-9]{13}[0-9a-f]{4}")) << id;
  // The refusal carries the same id as the header.
  EXPECT_EQ(made.json["request_id"], id);
  EXPECT_EQ(made.json["code"], 40101);
  EXPECT_EQ(made.json["message"], "未认证");

  auto missing = Call("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  // An unknown route answers in plain text instead of the JSON envelope, so the header is the one
  // place left to find the request id.
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_FALSE(missing.Header("X-Request-ID").empty());
}

TEST_P(HandlersTest, HealthAndRedirects) {
  auto h = Call("GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"service":"vantri-action-dorvane","status":"ok"})");
  EXPECT_EQ(Call("GET", "/api/health").status, 200);
  // A known path with another method is a 404 here, not a 405.
  EXPECT_EQ(Call("POST", "/health").status, 404);
  // A client that follows redirects would report the status of the final answer and hide the 301
  // or 307.
  http::Client no_follow(http::ClientOptions{.follow_redirects = false});
  // 307 obliges the client to repeat the method and the body, whereas after a 301 many clients
  // turn a POST into a GET and drop its body.
  for (auto [method, status] : {std::pair{"GET", 301}, {"POST", 307}}) {
    http::Request req;
    req.method = method;
    req.url = BaseURL() + "/api/v1/projects/";
    auto res = no_follow.Do(c, req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << method;
    EXPECT_EQ(res->Header("Location"), "/api/v1/projects");
  }
}

TEST_P(HandlersTest, CredentialHeaders) {
  const std::string admin = AdminToken();
  // The key belongs to a plain viewer, has an empty name and is given no expiry.
  auto key = server->accessSvc->CreateAPIKey(c, AddUser("k", {"viewer"}), "", std::nullopt);
  ASSERT_TRUE(key);
  struct Case {
    http::Headers headers;
    int status;
  };
  // An Authorization header that yields no bearer credential, by a wrong scheme or by blanks
  // alone, lets X-API-Key decide. Once a bearer value is there, it decides by itself, even when it
  // is wrong and the key beside it is valid. The last case swaps the first four characters of a
  // valid key, and the rest of it must not be enough.
  const Case cases[] = {
      {{{"Authorization", "bearer " + admin}}, 401},                                  // scheme is case-sensitive
      {{{"Authorization", "bearer " + admin}, {"X-API-Key", " " + *key + " "}}, 200},  // falls back to the key
      {{{"Authorization", "Bearer    "}, {"X-API-Key", *key}}, 200},
      {{{"Authorization", "Bearer " + *key}}, 200},                                   // a key as the bearer
      {{{"X-API-Key", admin}}, 200},                                                  // a token in X-API-Key
      {{{"Authorization", "Bearer wrong"}, {"X-API-Key", *key}}, 401},                // only the bearer is tried
      {{{"Authorization", "Bearer VZQ_" + key->substr(4)}}, 401},
  };
  for (const auto& cs : cases) EXPECT_EQ(Call("GET", "/me", "", cs.headers).status, cs.status) << cs.headers[0].second;
  auto me = Call("GET", "/me", "", {{"X-API-Key", *key}});
  // For this caller the roles member is left out altogether, not sent empty.
  EXPECT_FALSE(me.json["data"].contains("roles"));
  EXPECT_EQ(me.json["data"]["is_super"], false);
}

TEST_P(HandlersTest, ProjectScopeGuardComesBeforeThePermission) {
  // Both users hold the same global role and differ just in the membership added below, so a
  // difference in their answers comes from the project scope.
  const std::string viewer = AddUser("viewer-user", {"viewer"});
  const std::string member = AddUser("member-user", {"viewer"});
  const std::string admin = AdminToken();
  auto created = Call("POST", "/projects", R"({"name":"p7"})", Bearer(admin));
  ASSERT_EQ(created.status, 201);
  const uint64_t pid = created.json["data"]["id"];
  const std::string members = "/projects/" + std::to_string(pid) + "/members";

  auto outsider = Call("GET", members, "", Bearer(Token(viewer, "viewer-user")));
  EXPECT_EQ(outsider.status, 403);
  // Both guards answer 403, so the message is what tells them apart: the scope refuses here, the
  // permission further down.
  EXPECT_EQ(outsider.json["message"], "无权访问项目 " + std::to_string(pid) + " 的资源（非项目成员）");

  auto add = Call("POST", members, Json{{"user_id", member}, {"role_id", RoleID("viewer")}}.dump(), Bearer(admin));
  EXPECT_EQ(add.status, 201);
  // A member without "project:read" passes the scope and meets the permission.
  auto inside = Call("GET", members, "", Bearer(Token(member, "member-user")));
  EXPECT_EQ(inside.status, 403);
  EXPECT_EQ(inside.json["message"], "无权限执行该操作");
  // A super user passes the scope of a project that does not exist.
  EXPECT_EQ(Call("GET", "/projects/999/members", "", Bearer(admin)).status, 200);
  // A malformed id is refused for a super user as well.
  EXPECT_EQ(Call("GET", "/projects/x/members", "", Bearer(admin)).status, 400);
}

TEST_P(HandlersTest, ProjectsAndMembers) {
  const std::string admin = AdminToken();
  struct Case {
    std::string body;
    int status;
  };
  // Blanks alone count as an empty name, yet " alpha " is accepted beside "alpha", so the check
  // for duplicates does not ignore surrounding blanks.
  for (const auto& cs : {Case{R"({"name":"  "})", 400}, Case{R"({"name":"alpha"})", 201},
                         Case{R"({"name":"alpha"})", 409}, Case{R"({"name":" alpha "})", 201},
                         Case{R"({"name":5})", 400}, Case{"", 400}})
    EXPECT_EQ(Call("POST", "/projects", cs.body, Bearer(admin)).status, cs.status) << cs.body;

  const std::string u = AddUser("m");
  const uint64_t viewer = RoleID("viewer"), developer = RoleID("developer");
  const std::string path = "/projects/1/members";
  // All three additions answer 201, but the project has two members in the end, so a repeated
  // addition does not make a new row each time.
  for (uint64_t role : {viewer, viewer, developer})
    EXPECT_EQ(Call("POST", path, Json{{"user_id", u}, {"role_id", role}}.dump(), Bearer(admin)).status, 201);
  EXPECT_EQ(Call("POST", path, Json{{"user_id", ""}, {"role_id", viewer}}.dump(), Bearer(admin)).status, 400);
  // Role ids are unsigned, so -1 has to fail as a bad body and must not wrap round to a huge id.
  EXPECT_EQ(Call("POST", path, Json{{"user_id", u}, {"role_id", -1}}.dump(), Bearer(admin)).status, 400);
  EXPECT_EQ(Call("POST", "/projects/99/members", Json{{"user_id", u}, {"role_id", viewer}}.dump(), Bearer(admin))
                .json["message"],
            "项目不存在");

  auto list = Call("GET", "/projects", "", Bearer(admin));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json["data"][0]["name"], "default");
  EXPECT_EQ(list.json["data"][0]["member_count"], 2);
  auto members = Call("GET", path, "", Bearer(admin));
  ASSERT_EQ(members.json["data"].size(), 2u);
  const uint64_t first = members.json["data"][0]["id"];
  // A member of project 1 is not removed through project 2.
  EXPECT_EQ(Call("DELETE", "/projects/2/members/" + std::to_string(first), "", Bearer(admin)).status, 404);
  EXPECT_EQ(Call("DELETE", path + "/x", "", Bearer(admin)).json["message"], "invalid member id");
  auto removed = Call("DELETE", path + "/" + std::to_string(first), "", Bearer(admin));
  EXPECT_EQ(removed.status, 200);
  // The answer repeats the id as a number, although the path carried it as text.
  EXPECT_EQ(removed.json["data"], Json({{"id", first}, {"deleted", true}}));
}

TEST_P(HandlersTest, UsersAndRoles) {
  const std::string admin = AdminToken();
  auto created = Call("POST", "/users", R"({"username":"  bob  ","password":"   "})", Bearer(admin));
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.json["data"]["username"], "bob");
  const std::string bob = created.json["data"]["id"];
  // Clashes because the first name was stored trimmed: "  bob  " became "bob".
  EXPECT_EQ(Call("POST", "/users", R"({"username":"bob","password":"x"})", Bearer(admin)).status, 409);

  // The page reports what it holds: the list is cut to it.
  AddUser("carol");
  // The users are admin, bob and carol, created in that order. With one user a page, page 2 holds
  // bob whether the list runs from the oldest or from the newest, and total still counts all
  // three.
  auto page = Call("GET", "/users?page=2&page_size=1", "", Bearer(admin));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json["data"]["total"], 3);
  ASSERT_EQ(page.json["data"]["items"].size(), 1u);
  EXPECT_EQ(page.json["data"]["items"][0]["username"], "bob");
  // List items come without roles; the answer for a single user, read further down, has them.
  EXPECT_FALSE(page.json["data"]["items"][0].contains("roles"));

  auto unknown = Call("GET", "/users/nobody", "", Bearer(admin));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["message"], "用户 nobody 不存在");

  struct Case {
    std::string body;
    int status;
  };
  // "viewer" is the name of a seeded role and gives 400, while repeating the name of a role made
  // through the API gives 409. Permissions must be an array: a lone string is refused.
  for (const auto& cs : {Case{R"({"name":"viewer"})", 400}, Case{R"({"name":"ops","permissions":["a:*","a:*",""]})", 201},
                         Case{R"({"name":"ops"})", 409}, Case{R"({"name":"x","permissions":"a:read"})", 400}})
    EXPECT_EQ(Call("POST", "/roles", cs.body, Bearer(admin)).status, cs.status) << cs.body;
  const uint64_t ops = RoleID("ops");
  auto role = Call("GET", "/roles/" + std::to_string(ops), "", Bearer(admin));
  // Three entries were sent, "a:*" twice and an empty string, and two are stored.
  ASSERT_EQ(role.json["data"]["permissions"].size(), 2u);
  // An unset condition is an object with Valid false, not null; clients that read this shape would
  // break if it changed.
  EXPECT_EQ(role.json["data"]["permissions"][0]["filter_condition"], Json({{"String", ""}, {"Valid", false}}));
  EXPECT_EQ(Call("GET", "/roles/x", "", Bearer(admin)).json["message"], "invalid role id");
  EXPECT_EQ(Call("GET", "/roles/999", "", Bearer(admin)).json["message"], "角色 999 不存在");

  const std::string bind = "/users/" + bob + "/roles";
  // 0 is treated as a missing role_id and gets its own message.
  EXPECT_EQ(Call("POST", bind, R"({"role_id":0})", Bearer(admin)).json["message"], "role_id 不能为空");
  EXPECT_EQ(Call("POST", bind, R"({"role_id":-2})", Bearer(admin)).status, 400);
  // Binding the same role twice succeeds both times and leaves one binding, as the size check
  // below shows.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Call("POST", bind, Json{{"role_id", ops}}.dump(), Bearer(admin)).status, 200);
  auto with_role = Call("GET", "/users/" + bob, "", Bearer(admin));
  ASSERT_EQ(with_role.json["data"]["roles"].size(), 1u);
  // The roles inside a user carry null for permissions; the permissions themselves come from GET
  // /roles/:id.
  EXPECT_TRUE(with_role.json["data"]["roles"][0]["permissions"].is_null());
  EXPECT_EQ(Call("DELETE", bind + "/" + std::to_string(ops), "", Bearer(admin)).status, 200);
  // Unlike binding, unbinding is not repeatable: the second call finds nothing to remove and says
  // so.
  EXPECT_EQ(Call("DELETE", bind + "/" + std::to_string(ops), "", Bearer(admin)).json["message"], "用户角色绑定不存在");
}

// A holder of role:write hands out ordinary roles, never an administrator
// role (a built-in one or one holding "*:*"), to others or to itself.
TEST_P(HandlersTest, AdministratorRolesNeedAnAdministrator) {
  const std::string admin = AdminToken();
  // The keeper may write roles but lacks "*:*", so it can pass the route's permission and still
  // has to meet the check on administrator roles.
  auto grants = server->accessSvc->CreateRole(c, "role-keeper", {"role:write", "role:read"});
  ASSERT_TRUE(grants);
  const std::string keeper = AddUser("keeper");
  ASSERT_TRUE(server->accessSvc->AssignRoleToUser(c, keeper, grants->ID));
  const auto as_keeper = Bearer(Token(keeper, "keeper"));
  const std::string target = AddUser("target");
  // Its name is no built-in one; what makes it an administrator role is the "*:*" among its
  // permissions. It is created through the service, since the keeper could not create it through
  // the route.
  auto super_role = server->accessSvc->CreateRole(c, "all-of-it", {"user:read", "*:*"});
  ASSERT_TRUE(super_role);

  struct Case {
    std::string role;
    int status;
  };
  for (const auto& cs : {Case{"admin", 403}, Case{"platform_admin", 403}, Case{"project_admin", 403},
                         Case{"all-of-it", 403}, Case{"viewer", 200}, Case{"role-keeper", 200}}) {
    const std::string body = Json{{"role_id", RoleID(cs.role)}}.dump();
    // Each role is tried on another user and on the keeper itself, so raising one's own rights is
    // covered as well.
    for (const std::string& who : {target, keeper}) {
      auto r = Call("POST", "/users/" + who + "/roles", body, as_keeper);
      EXPECT_EQ(r.status, cs.status) << cs.role << " " << r.body;
      if (cs.status == 403) {
        EXPECT_EQ(r.json["message"], "创建或绑定管理员角色需要管理员权限") << r.body;
      }
    }
  }
  // Resolved after all the attempts: had a refused binding been stored in spite of its 403, the
  // keeper would now hold every right.
  auto perms = server->accessSvc->ResolvePermissionsForUser(c, keeper);
  ASSERT_TRUE(perms);
  EXPECT_FALSE(access::GrantsEverything(*perms));

  auto made = Call("POST", "/roles", R"({"name":"sneaky","permissions":["user:read","*:*"]})", as_keeper);
  EXPECT_EQ(made.status, 403) << made.body;
  // The keeper holds role:read for this call; without it the refusal would lack the name as well
  // and the check would prove nothing. The administrator's 201 for the same name further down
  // confirms it, since a stored "sneaky" would answer 409.
  EXPECT_EQ(Call("GET", "/roles", "", as_keeper).body.find("sneaky"), std::string::npos);
  EXPECT_EQ(Call("POST", "/roles", R"({"name":"plain","permissions":["user:read"]})", as_keeper).status, 201);
  // The administrator does both.
  EXPECT_EQ(Call("POST", "/roles", R"({"name":"sneaky","permissions":["*:*"]})", Bearer(admin)).status, 201);
  EXPECT_EQ(Call("POST", "/users/" + target + "/roles", Json{{"role_id", RoleID("admin")}}.dump(), Bearer(admin)).status,
            200);
}

TEST_P(HandlersTest, LoginRegisterAndKeys) {
  auto login = Call("POST", "/auth/login", Json{{"username", "admin"}, {"password", testing::kAdminPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json["token_type"], "bearer");
  // The login answer is not wrapped in the usual envelope: token, token_type and user_id stand at
  // the top level.
  EXPECT_FALSE(login.json.contains("code"));
  EXPECT_EQ(Call("POST", "/auth/login", R"({"username":"  ","password":"x"})").json["message"],
            "username/password 不能为空");
  EXPECT_EQ(Call("POST", "/auth/login", R"({"username":"admin","password":"wrong"})").status, 401);

  auto reg = Call("POST", "/auth/register", R"({"username":"dora","password":"pw-dora-1"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.json.size(), 2u);
  // A taken username is a 400 on this route, while POST /users answers 409 for it.
  EXPECT_EQ(Call("POST", "/auth/register", R"({"username":"dora","password":"pw-dora-1"})").status, 400);
  // An e-mail another account holds: 409, and no account.
  ASSERT_EQ(Call("POST", "/auth/register", R"({"username":"dana","password":"pw-dana-1","email":"d@example.com"})").status,
            201);
  auto clash = Call("POST", "/auth/register", R"({"username":"dina","password":"pw-dina-1","email":"d@example.com"})");
  EXPECT_EQ(clash.status, 409) << clash.body;
  EXPECT_EQ(clash.json["code"], 40901) << clash.body;
  EXPECT_EQ(clash.json["message"], "Email already registered") << clash.body;
  EXPECT_EQ(Call("POST", "/auth/login", R"({"username":"dina","password":"pw-dina-1"})").status, 401);

  const std::string admin = login.json["token"];
  auto made = Call("POST", "/api-keys", R"({"name":"ci"})", Bearer(admin));
  ASSERT_EQ(made.status, 201);
  const std::string key = made.json["data"]["key"];
  EXPECT_TRUE(made.json["data"]["expires_at"].is_null());
  // The prefix is the first ten characters of the key, so a listed key can be recognised without
  // being shown whole.
  EXPECT_EQ(made.json["data"]["prefix"], key.substr(0, 10));
  EXPECT_EQ(Call("GET", "/users", "", {{"X-API-Key", key}}).status, 200);  // the owner's rights
  // The admin makes this key for dora. It carries dora's rights and not its maker's, so the same
  // GET /users that worked with the admin's key gives 403.
  auto for_other = Call("POST", "/api-keys", Json{{"user_id", reg.json["user_id"]}}.dump(), Bearer(admin));
  ASSERT_EQ(for_other.status, 201);
  EXPECT_EQ(Call("GET", "/users", "", {{"X-API-Key", for_other.json["data"]["key"]}}).status, 403);
  EXPECT_EQ(Call("POST", "/api-keys", R"({"user_id":"ghost"})", Bearer(admin)).json["message"], "用户不存在");
  // A holder of "apikey:write" without every right makes keys for itself only.
  auto role = server->accessSvc->CreateRole(c, "key-maker", {"apikey:write"});
  ASSERT_TRUE(role);
  const std::string maker = AddUser("maker");
  ASSERT_TRUE(server->accessSvc->AssignRoleToUser(c, maker, role->ID));
  // maker holds the very permission the route asks for, so this 403 comes from naming another
  // user; naming itself succeeds below.
  auto impersonation = Call("POST", "/api-keys", Json{{"user_id", reg.json["user_id"]}}.dump(), Bearer(Token(maker, "maker")));
  EXPECT_EQ(impersonation.status, 403);
  EXPECT_EQ(Call("POST", "/api-keys", Json{{"user_id", maker}}.dump(), Bearer(Token(maker, "maker"))).status, 201);

  auto listed = Call("GET", "/api-keys?user_id=" + login.json["user_id"].get<std::string>(), "", Bearer(admin));
  // Three keys exist by now, one each for the admin, dora and maker, and the filter leaves the
  // admin's.
  ASSERT_EQ(listed.json["data"].size(), 1u);
  // The whole key is in the answer that created it and must not show up again in a list.
  EXPECT_EQ(listed.body.find(key), std::string::npos);
  const uint64_t id = listed.json["data"][0]["id"];
  EXPECT_EQ(Call("DELETE", "/api-keys/abc", "", Bearer(admin)).json["message"], "invalid api key id");
  EXPECT_EQ(Call("DELETE", "/api-keys/999", "", Bearer(admin)).json["message"], "API Key 不存在");
  EXPECT_EQ(Call("DELETE", "/api-keys/" + std::to_string(id), "", Bearer(admin)).status, 200);
  // The same request with the same key was answered 200 above, so the deletion takes effect at
  // once, with no delay from a cached key.
  EXPECT_EQ(Call("GET", "/users", "", {{"X-API-Key", key}}).status, 401);
}

TEST_P(HandlersTest, AuditTrailMasksSecretsAndKnowsTheCaller) {
  // The answers are not looked at here; the rows they leave are. These calls come before the first
  // AuditRows, which stops the queue's writers.
  Call("POST", "/auth/login", R"({"username":"admin","password":"hunter2"})");
  Call("GET", "/me?token=abc&page=2");
  Call("GET", "/health");
  // No route matches this path, yet the request still has to leave an audit row.
  Call("GET", "/api/outside");
  const std::string admin = AdminToken();
  Call("GET", "/projects/1/members", "", Bearer(admin));
  Call("GET", "/me", "", {{"Authorization", "Bearer " + admin}, {"X-Forwarded-For", "203.0.113.9"}});

  // The stored body is the masked document: escaped and nested names, any
  // case; a body that is not JSON keeps only its length.
  Call("POST", "/auth/register", R"({"username":"eve","pass\u0077ord":"s1","profile":{"New_Password":"s2"}})");
  Call("POST", "/users?PassWord=s3", "password: s4\n", {{"Content-Type", "application/yaml"}});

  auto login = AuditRows("path = ?", {"/api/v1/auth/login"});
  ASSERT_EQ(login.size(), 1u);
  // Just the value is replaced; the names and their order stay as sent.
  EXPECT_EQ(login[0].RequestBody, R"({"username":"admin","password":"***"})");
  auto registered = AuditRows("path = ?", {"/api/v1/auth/register"});
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].RequestBody, R"({"username":"eve","password":"***","profile":{"New_Password":"***"}})");
  auto yaml = AuditRows("path = ?", {"/api/v1/users"});
  ASSERT_EQ(yaml.size(), 1u);
  // "password: s4" is 12 bytes and the newline makes 13.
  EXPECT_EQ(yaml[0].RequestBody, "[请求体无法解析，仅记录长度: 13 字节]");
  EXPECT_EQ(yaml[0].QueryParams, "PassWord=***");
  EXPECT_EQ(login[0].Result, "denied");
  EXPECT_EQ(login[0].ErrorMessage, "Authentication failed");
  // The caller is not known by a failed login, even though its body names an existing user.
  EXPECT_TRUE(login[0].UserID.empty());

  auto me = AuditRows("path = ?", {"/api/v1/me"});
  // Rows come in the order of their timestamps: the anonymous call first, the admin's second.
  ASSERT_EQ(me.size(), 2u);
  // The parameters do not keep the order they were sent in: "token=abc&page=2" is stored with page
  // first.
  EXPECT_EQ(me[0].QueryParams, "page=2&token=***");
  EXPECT_EQ(me[0].StatusCode, 401);
  EXPECT_TRUE(me[0].Username.empty());
  EXPECT_EQ(me[1].Username, "admin");
  EXPECT_EQ(me[1].ClientIP, "203.0.113.9");  // the test talks from loopback, a trusted proxy

  EXPECT_TRUE(AuditRows("path = ?", {"/health"}).empty());
  auto outside = AuditRows("path = ?", {"/api/outside"});
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].ResourceType, "other");
  EXPECT_EQ(outside[0].ErrorMessage, "HTTP 404");

  auto scoped = AuditRows("path = ?", {"/api/v1/projects/1/members"});
  ASSERT_EQ(scoped.size(), 1u);
  // Taken from the path: in "/projects/1/members" the type is "projects", and 1 is both the
  // resource id and the project id.
  EXPECT_EQ(scoped[0].ResourceType, "projects");
  EXPECT_EQ(scoped[0].ResourceID, "1");
  EXPECT_EQ(scoped[0].ProjectID, 1u);

  auto list = Call("GET", "/audit-logs?page_size=2&result=denied", "", Bearer(admin));
  ASSERT_EQ(list.status, 200);
  // The three are the failed login, the anonymous /me and the POST to /users without a credential.
  // total counts all matches although page_size is 2.
  EXPECT_EQ(list.json["data"]["total"], 3);
  auto summary = Call("GET", "/audit-logs/summary", "", Bearer(admin));
  // Just a lower bound, because reading the log is itself done by requests that may add rows.
  EXPECT_GE(summary.json["data"]["total"], 6);

  // A body of any other type is kept as its length, as one that does not
  // parse: a form can carry a password as well.
  Call("POST", "/projects", "password=s5", {{"Content-Type", "application/x-www-form-urlencoded"}});
  auto form = AuditRows("path = ?", {"/api/v1/projects"});
  // The earlier request went to /projects/1/members, which is another path, so this row is the
  // form's. "password=s5" is 8 + 1 + 2 = 11 bytes.
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(form[0].RequestBody, "[请求体无法解析，仅记录长度: 11 字节]");
}

TEST_P(HandlersTest, ForwardedAddressesOnlyFromTrustedProxies) {
  server->router->SetTrustedProxies({"192.0.2.1"});
  // Call sends paths beginning with "/health" without "/api/v1". Of these, "/health" itself is not
  // audited, but a longer path is.
  Call("GET", "/health/none", "", {{"X-Forwarded-For", "203.0.113.9"}});
  auto rows = AuditRows("path = ?", {"/health/none"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ClientIP, "127.0.0.1");
}

// Behind a trusted proxy the client is the first address, from the right,
// that no trusted proxy holds: what lies left of it the client wrote itself.
TEST_P(HandlersTest, ForwardedChainFromATrustedProxy) {
  server->router->SetTrustedProxies({"127.0.0.1", "192.0.2.1"});
  struct Case {
    http::Headers headers;
    std::string want;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "198.51.100.7, 203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "198.51.100.7, 203.0.113.9, 192.0.2.1"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "not-an-address, 203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "192.0.2.1"}}, "192.0.2.1"},
      {{{"X-Forwarded-For", "203.0.113.9, bogus"}, {"X-Real-IP", "203.0.113.5"}}, "203.0.113.5"},
      {{{"X-Real-IP", "203.0.113.5"}}, "203.0.113.5"},
      {{}, "127.0.0.1"},
  };
  // All requests are sent before the first read, since AuditRows stops the queue. A path of its
  // own ties each row to its case.
  for (size_t i = 0; i < std::size(cases); ++i) Call("GET", "/health/xff/" + std::to_string(i), "", cases[i].headers);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto rows = AuditRows("path = ?", {"/health/xff/" + std::to_string(i)});
    ASSERT_EQ(rows.size(), 1u) << i;
    EXPECT_EQ(rows[0].ClientIP, cases[i].want) << i;
  }
}

TEST_P(HandlersTest, ShutdownRoute) {
  const std::string plain = Token(AddUser("p"), "p");
  struct Case {
    http::Headers headers;
    int status;
  };
  // No credential, an empty one, a valid token without the admin role, and an admin token whose
  // signature the added "x" breaks.
  const Case cases[] = {
      {{}, 403},
      {{{"Authorization", "Bearer "}}, 403},
      {{{"Authorization", "Bearer " + plain}}, 403},
      {{{"Authorization", "Bearer " + AdminToken() + "x"}}, 403},
  };
  for (const auto& cs : cases) {
    auto a = Call("POST", "/admin/shutdown", "", cs.headers);
    EXPECT_EQ(a.status, cs.status);
    // All four refusals must read the same. This route has its own format, with a text as code,
    // not the usual envelope.
    EXPECT_EQ(a.body, R"({"code":"AUTHZ_ERROR","error":"admin role required"})");
  }
  // Checked before the accepted call, because afterwards it could no longer show that a refused
  // one had triggered the shutdown.
  EXPECT_FALSE(server->ShutdownRequested().Ready());
  // The token stands here without the "Bearer " scheme, and this route accepts it so.
  auto bare = Call("POST", "/admin/shutdown", "", {{"Authorization", AdminToken()}});
  EXPECT_EQ(bare.body, R"({"code":0,"message":"shutdown accepted"})");
  EXPECT_TRUE(server->ShutdownRequested().Ready());
}

TEST_P(HandlersTest, APIDocument) {
  auto docs = Call("GET", "/docs");
  ASSERT_EQ(docs.status, 200);
  const Json& d = docs.json["data"];
  EXPECT_EQ(d["service"], "meravoy");
  // Compares the count with the guarded routes, so one added without its row in the document fails
  // here; the loop below checks that the rows name real routes.
  EXPECT_EQ(d["protected"].size(), server->guardedRoutes().size());
  for (const auto& row : d["public"]) EXPECT_FALSE(row.contains("perm"));
  // Every documented protected row is a registered route.
  for (const auto& row : d["protected"]) {
    bool found = false;
    // Both method and pattern must match the same route, with the pattern compared as text,
    // parameters such as ":id" included.
    for (const auto& r : server->Handler().Routes()) found = found || (r.method == row["method"] && r.pattern == row["path"]);
    EXPECT_TRUE(found) << row;
  }
}

VT_INSTANTIATE_DIALECTS(HandlersTest);

}  // namespace
}  // namespace vantri::dorvane::server
