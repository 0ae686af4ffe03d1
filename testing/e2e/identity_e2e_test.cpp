// Four programs of the suite under one signing key, each on its own SQLite
// database: a token opens only an account stored in the program that
// admits it. Two processes of one program on one PostgreSQL database see
// each other's locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "testing/environ_probe.h"
#include "testing/at_once.h"
#include "testing/poll.h"
#include "testing/program_process.h"
#include "testing/testdb.h"
#include "testing/tokens.h"

namespace vantri::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "suite-e2e-signing-key-5f0c2b7e9a14d36c8b0e";
constexpr const char* kAdminPassword = "e2e-Admin-pass-7731";
constexpr const char* kCaldrinAdminPassword = "gnomz4";  // its built-in default

struct Answer {
  int status = 0;
  Json json;
  std::string body;
};

// One running program and the calls made to it.
class Program {
 public:
  Program(testing::ProgramInfo info, testing::ProgramLaunch launch)
      : listening_(info.listening_line), proc_(std::move(info)), launch_(std::move(launch)) {}

  Status Start() { return proc_.Start(launch_); }
  // Starts the child without waiting; Listening() tells when it is up. For
  // starts at one moment from one thread (a child ends with the thread that
  // made it).
  Status Spawn() {
    auto launch = launch_;
    launch.ready_limit = std::chrono::milliseconds(0);
    launch.retry_lost_port = false;
    return proc_.Start(launch);
  }
  bool Listening() const { return proc_.Log().find(listening_) != std::string::npos; }
  pid_t Pid() const { return proc_.Pid(); }
  std::string LogTail() const { return proc_.LogTail(4000); }
  std::string Log() const { return proc_.Log(); }
  std::optional<int> Stop() { return proc_.Terminate(); }

  // `auth`: a bearer token; `api_key`: an X-API-Key value.
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& token = "", const std::string& api_key = "") {
    http::Request req;
    req.method = method;
    req.url = proc_.BaseURL() + "/api/v1" + path;
    if (!body.is_null()) {
      req.body = json::Write(body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    if (!api_key.empty()) req.headers.push_back({"X-API-Key", api_key});
    auto res = client_.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return {};
    Answer a{res->status, nullptr, res->body};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

  // The sign-in answer (its "data" where the program wraps it).
  Json SignIn(const std::string& user, const std::string& password) {
    auto a = Call("POST", "/auth/login", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.json.is_object() && a.json.contains("data") && a.json["data"].is_object()) return a.json["data"];
    return a.json;
  }
  std::string Token(const std::string& user, const std::string& password) {
    Json j = SignIn(user, password);
    return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : std::string();
  }
  void Register(const std::string& user, const std::string& password) {
    auto a = Call("POST", "/auth/register", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(a.status, 201) << a.body;
  }
  // Wrong passwords until the account is locked (403).
  void LockByFailures(const std::string& user) {
    for (int i = 0; i < 12; ++i) {
      auto a = Call("POST", "/auth/login", Json{{"username", user}, {"password", "wrong-password"}});
      if (a.status == 403) return;
    }
    ADD_FAILURE() << user << " was never locked";
  }

 private:
  std::string listening_;
  testing::ProgramProcess proc_;
  testing::ProgramLaunch launch_;
  http::Client client_;
};

// config.yaml with the port and the suite's key.
std::function<Status(const fs::path&, int)> ConfigFile(std::string extra = "") {
  return [extra](const fs::path& work, int port) -> Status {
    std::ofstream(work / "config.yaml", std::ios::trunc)
        << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey << "\"\n"
        << extra;
    return {};
  };
}

std::string DatabaseSection(const std::string& database_url) {
  return database_url.empty() ? "" : "database:\n  database_url: \"" + database_url + "\"\n";
}

// Nothing listens on port 1: the programs that try a PostgreSQL server
// first keep to their SQLite files (without `database_url`).
std::unique_ptr<Program> Caldrin(const std::string& database_url = "") {
  return std::make_unique<Program>(
      testing::ProgramInfo{.name = "caldrin", .binary = CALDRIN_BINARY, .listening_line = "Caldrin server listening",
                           .lost_port_line = "Server failed"},
      testing::ProgramLaunch{.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
                             .prepare = ConfigFile(DatabaseSection(database_url)),
                             .retry_lost_port = true});
}

// `database_url`: empty for its SQLite file.
std::unique_ptr<Program> Dorvane(const std::string& database_url = "") {
  return std::make_unique<Program>(
      testing::ProgramInfo{.name = "dorvane", .binary = DORVANE_BINARY, .listening_line = "Dorvane server listening",
                           .ready_path = "/health", .lost_port_line = "Server failed"},
      testing::ProgramLaunch{.env = {{"SECURITY_SECRET_KEY", kKey}, {"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
                             .port_env = "SERVER_PORT",
                             .prepare = [database_url](const fs::path& work, int) -> Status {
                               std::ofstream(work / "config.yaml", std::ios::trunc)
                                   << "server:\n  port:\nsecurity:\n  secret_key:\n" << DatabaseSection(database_url);
                               return {};
                             },
                             .retry_lost_port = true});
}

// ostrel on the PostgreSQL database of `database_url` (its switch on), its
// local tool endpoint on a port of its own choosing.
std::unique_ptr<Program> Ostrel(const std::string& database_url) {
  return std::make_unique<Program>(
      testing::ProgramInfo{.name = "ostrel", .binary = OSTREL_BINARY, .listening_line = "OSTREL server listening",
                           .lost_port_line = "Server failed"},
      testing::ProgramLaunch{
          .env = {{"OSTREL_ENABLE_PG", "1"}, {"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
          .prepare = ConfigFile(DatabaseSection(database_url) +
                                "tandrel:\n  local_listen: \"127.0.0.1:0\"\n"
                                "vector_store:\n  backend: disk\n  disk_path: temp/vector_store.json\n"),
          .retry_lost_port = true});
}

std::unique_ptr<Program> Pellory() {
  return std::make_unique<Program>(
      testing::ProgramInfo{.name = "pellory", .binary = PELLORY_BINARY, .listening_line = "Pellory server listening",
                           .ready_path = "/health", .lost_port_line = "Server failed"},
      testing::ProgramLaunch{.env = {{"SECRET_KEY", kKey},
                                     {"DEFAULT_ADMIN_PASSWORD", kAdminPassword},
                                     {"DB_HOST", "127.0.0.1"},
                                     {"DB_PORT", "1"}},
                             .port_env = "PELLORY_PORT",
                             .retry_lost_port = true});
}

// `database_url`: empty for its SQLite file; `extra`: more of its
// config.yaml.
std::unique_ptr<Program> Brennic(const std::string& database_url = "", const std::string& extra = "") {
  return std::make_unique<Program>(
      testing::ProgramInfo{.name = "brennic", .binary = BRENNIC_BINARY, .listening_line = "Brennic server listening",
                           .ready_path = "/health", .lost_port_line = "Server failed"},
      testing::ProgramLaunch{
          .args = {"run"},
          .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
          .prepare = ConfigFile(DatabaseSection(database_url) + extra),
          .retry_lost_port = true});
}

std::string ServiceToken() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
  auto t = security::SignToken(
      "HS256", Json{{"sub", "admin"}, {"id", "service-account"}, {"roles", {"admin"}}, {"exp", now + 3600}}, kKey);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

class SuiteE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the programs' own dumpable flag keeps their environment from a
    // process of the same user.
    if (!testing::KeepChildrenWithoutCapabilities()) {
      failed = "cannot drop capabilities";
      return;
    }
    caldrin = Caldrin().release();
    dorvane = Dorvane().release();
    pellory = Pellory().release();
    brennic = Brennic().release();
    for (Program* p : {caldrin, dorvane, pellory, brennic}) {
      auto st = p->Start();
      if (!st) {
        failed = ErrorText(st.error());
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    for (Program* p : {caldrin, dorvane, pellory, brennic}) delete p;
  }
  void SetUp() override { ASSERT_TRUE(failed.empty()) << failed; }

  static inline Program* caldrin = nullptr;
  static inline Program* dorvane = nullptr;
  static inline Program* pellory = nullptr;
  static inline Program* brennic = nullptr;
  static inline std::string failed;
};

TEST_F(SuiteE2E, AUserOfOneProgramIsNobodyInTheOthers) {
  caldrin->Register("alice", "alice-pass-1");
  const std::string alice = caldrin->Token("alice", "alice-pass-1");
  ASSERT_FALSE(alice.empty());
  // Each program has an "alice" of its own, under another id.
  dorvane->Register("alice", "alice-pass-2");
  pellory->Register("alice", "alice-pass-3");
  brennic->Register("alice", "alice-pass-4");

  struct Case {
    Program* program;
    const char* method;
    const char* path;
    int want;  // for caldrin's alice
  } cases[] = {
      {dorvane, "GET", "/me", 401},
      {dorvane, "GET", "/users", 401},
      {dorvane, "GET", "/audit-logs", 401},
      {dorvane, "POST", "/admin/shutdown", 403},
      {pellory, "GET", "/auth/me", 401},
      {pellory, "GET", "/payments", 401},
      {pellory, "GET", "/admin/accounts", 401},
      {pellory, "POST", "/admin/shutdown", 403},
      {brennic, "GET", "/auth/me", 401},
      {brennic, "GET", "/tasks", 401},
      {brennic, "GET", "/graph/nodes", 401},
      {brennic, "POST", "/admin/shutdown", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Json body = c.method == std::string("POST") ? Json::object() : Json();
    EXPECT_EQ(c.program->Call(c.method, c.path, body, alice).status, c.want);
  }
  // A second account that reads as the first is refused.
  for (const char* twin : {"ALICE", "\uFF41lice", "\u0430lice"}) {
    auto a = pellory->Call("POST", "/auth/register", Json{{"username", twin}, {"password", "twin-pass-1"}});
    EXPECT_EQ(a.status, 400) << twin << " " << a.body;
  }
  // The program's own "alice" is admitted, and her own token works there.
  EXPECT_EQ(pellory->Call("GET", "/auth/me", nullptr, pellory->Token("alice", "alice-pass-3")).status, 200);
  EXPECT_EQ(brennic->Call("GET", "/auth/me", nullptr, brennic->Token("alice", "alice-pass-4")).status, 200);
}

TEST_F(SuiteE2E, RolesAndAdministratorsComeFromTheProgramsOwnStore) {
  // A dorvane administrator made there (the built-in administrator has one
  // id and name in every program, so it is each program's own).
  const std::string dorvane_root = dorvane->Token("admin", kAdminPassword);
  auto ops = dorvane->Call("POST", "/users", Json{{"username", "ops"}, {"password", "ops-pass-12345"}}, dorvane_root);
  ASSERT_EQ(ops.status, 201) << ops.body;
  auto roles = dorvane->Call("GET", "/roles", nullptr, dorvane_root);
  uint64_t admin_role = 0;
  for (const auto& r : roles.json["data"])
    if (r.value("role_name", r.value("name", "")) == "admin") admin_role = r.value("id", uint64_t{0});
  ASSERT_NE(admin_role, 0u) << roles.body;
  const std::string ops_id = ops.json["data"].value("id", ops.json["data"].value("user_id", ""));
  auto bound = dorvane->Call("POST", "/users/" + ops_id + "/roles", Json{{"role_id", admin_role}}, dorvane_root);
  ASSERT_LT(bound.status, 300) << bound.body;
  const std::string dorvane_admin = dorvane->Token("ops", "ops-pass-12345");
  ASSERT_EQ(dorvane->Call("GET", "/audit-logs", nullptr, dorvane_admin).status, 200);
  const std::string pellory_admin = pellory->Token("admin", kAdminPassword);
  ASSERT_FALSE(pellory_admin.empty());
  // dorvane's administrator is not pellory's, nor brennic's.
  EXPECT_EQ(pellory->Call("GET", "/admin/accounts", nullptr, dorvane_admin).status, 401);
  EXPECT_EQ(pellory->Call("POST", "/admin/shutdown", Json::object(), dorvane_admin).status, 403);
  EXPECT_EQ(brennic->Call("GET", "/analysis/graph/stats", nullptr, dorvane_admin).status, 401);
  EXPECT_EQ(pellory->Call("GET", "/admin/accounts", nullptr, pellory_admin).status, 200);

  // A stored user whose token claims the role "admin" stays what the store says.
  pellory->Register("mallory", "mallory-pass-1");
  Json me = pellory->SignIn("mallory", "mallory-pass-1");
  const std::string id = me.value("user_id", "");
  ASSERT_FALSE(id.empty());
  Json claims = testing::TokenClaims(me.value("token", ""));
  claims["roles"] = {"admin"};
  const std::string mallory_as_admin = testing::Resigned(claims, kKey);
  EXPECT_EQ(pellory->Call("GET", "/admin/accounts", nullptr, mallory_as_admin).status, 403);
  EXPECT_EQ(pellory->Call("POST", "/admin/shutdown", Json::object(), mallory_as_admin).status, 403);
  // The administrator's id under another name is no one.
  const std::string admin_id = pellory->SignIn("admin", kAdminPassword).value("user_id", "");
  claims["id"] = admin_id;
  EXPECT_EQ(pellory->Call("GET", "/admin/accounts", nullptr, testing::Resigned(claims, kKey)).status, 401);

  // The suite's service token keeps its claims.
  EXPECT_EQ(brennic->Call("GET", "/tasks", nullptr, ServiceToken()).status, 200);
  EXPECT_EQ(pellory->Call("GET", "/admin/accounts", nullptr, ServiceToken()).status, 200);
  EXPECT_EQ(dorvane->Call("GET", "/users", nullptr, ServiceToken()).status, 200);
}

// The built-in administrator has one id and name in every program; each
// program's has its own password, and its token opens that program only.
TEST_F(SuiteE2E, EachProgramsBuiltInAdministratorIsItsOwn) {
  struct Admin {
    Program* program;
    const char* name;
    const char* password;
    std::vector<std::string> routes;  // administrators' GET routes
    std::string token{};
  } admins[] = {
      {caldrin, "caldrin", kCaldrinAdminPassword, {"/ontology/change-events"}},
      {dorvane, "dorvane", kAdminPassword, {"/users", "/audit-logs"}},
      {pellory, "pellory", kAdminPassword, {"/admin/accounts"}},
      {brennic, "brennic", kAdminPassword, {"/analysis/graph/stats"}},
  };
  for (auto& a : admins) {
    SCOPED_TRACE(a.name);
    a.token = a.program->Token("admin", a.password);
    ASSERT_FALSE(a.token.empty());
    for (const auto& route : a.routes) EXPECT_EQ(a.program->Call("GET", route, nullptr, a.token).status, 200) << route;
  }
  for (const auto& from : admins)
    for (const auto& to : admins) {
      if (&from == &to) continue;
      SCOPED_TRACE(std::string(from.name) + "'s administrator at " + to.name);
      for (const auto& route : to.routes) EXPECT_EQ(to.program->Call("GET", route, nullptr, from.token).status, 401) << route;
      EXPECT_EQ(to.program->Call("POST", "/admin/shutdown", Json::object(), from.token).status, 403);
    }
  // A refresh token is a session of the program that issued it only.
  const std::string brennic_refresh = brennic->SignIn("admin", kAdminPassword).value("refresh_token", "");
  const std::string pellory_refresh = pellory->SignIn("admin", kAdminPassword).value("refresh_token", "");
  ASSERT_FALSE(brennic_refresh.empty());
  ASSERT_FALSE(pellory_refresh.empty());
  EXPECT_EQ(pellory->Call("POST", "/auth/refresh", Json{{"refresh_token", brennic_refresh}}).status, 401);
  EXPECT_EQ(brennic->Call("POST", "/auth/refresh", Json{{"refresh_token", pellory_refresh}}).status, 401);
  auto renewed = brennic->Call("POST", "/auth/refresh", Json{{"refresh_token", brennic_refresh}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  Json data = renewed.json.contains("data") ? renewed.json["data"] : renewed.json;
  const std::string refreshed_token = data.value("token", "");
  EXPECT_EQ(brennic->Call("GET", "/analysis/graph/stats", nullptr, refreshed_token).status, 200);
  EXPECT_EQ(pellory->Call("GET", "/admin/accounts", nullptr, refreshed_token).status, 401)
      << "a refreshed token names its instance too";

  // The suite's service token still passes between them.
  for (const auto& to : admins) {
    SCOPED_TRACE(std::string("service token at ") + to.name);
    EXPECT_EQ(to.program->Call("GET", to.routes.front(), nullptr, ServiceToken()).status, 200);
  }
}

// A token signed with the suite's key for the built-in administrator (one
// id and name everywhere) without the instance of the program's database
// is no one there; the service identity keeps its claim-only tokens. No
// program's environment is readable by another process of the same user.
TEST_F(SuiteE2E, AUserTokenWithoutTheInstanceIsNobodyAndNoProgramIsDumpable) {
  struct Case {
    Program* program;
    const char* name;
    const char* password;
    std::string route;
  } cases[] = {
      {caldrin, "caldrin", kCaldrinAdminPassword, "/ontology/change-events"},
      {dorvane, "dorvane", kAdminPassword, "/users"},
      {pellory, "pellory", kAdminPassword, "/admin/accounts"},
      {brennic, "brennic", kAdminPassword, "/analysis/graph/stats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.program->Token("admin", c.password);
    Json claims = testing::TokenClaims(token);
    ASSERT_TRUE(claims.is_object() && claims.contains("inst")) << claims.dump();
    EXPECT_EQ(c.program->Call("GET", c.route, nullptr, testing::Resigned(claims, kKey)).status, 200);
    claims.erase("inst");
    EXPECT_EQ(c.program->Call("GET", c.route, nullptr, testing::Resigned(claims, kKey)).status, 401);
    EXPECT_EQ(c.program->Call("GET", c.route, nullptr, ServiceToken()).status, 200);
    EXPECT_FALSE(testing::EnvironReadableBySameUser(c.program->Pid()));
  }
  // The probe does read a process that did not protect itself.
  const pid_t plain = ::fork();
  if (plain == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(testing::EnvironReadableBySameUser(plain));
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);
}

TEST_F(SuiteE2E, ALockedUsersTokenAndRefreshTokenEndAtTheNextRequest) {
  for (Program* p : {pellory, brennic}) {
    SCOPED_TRACE(p == pellory ? "pellory" : "brennic");
    p->Register("carol", "carol-pass-1");
    Json signed_in = p->SignIn("carol", "carol-pass-1");
    const std::string token = signed_in.value("token", "");
    const std::string refresh = signed_in.value("refresh_token", "");
    ASSERT_FALSE(refresh.empty());
    ASSERT_EQ(p->Call("GET", "/auth/me", nullptr, token).status, 200);
    p->LockByFailures("carol");
    EXPECT_EQ(p->Call("GET", "/auth/me", nullptr, token).status, 401);
    auto refreshed = p->Call("POST", "/auth/refresh", Json{{"refresh_token", refresh}});
    EXPECT_EQ(refreshed.status, 403) << refreshed.body;
    EXPECT_EQ(refreshed.json.value("error", ""), "Account locked. Please try again later.");
  }
}

TEST_F(SuiteE2E, DorvaneKeysAreManagedOnlyAfterATokenSignIn) {
  const std::string admin = dorvane->Token("admin", kAdminPassword);
  auto made = dorvane->Call("POST", "/api-keys", Json{{"name", "ci"}}, admin);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string key = made.json["data"].value("key", "");
  ASSERT_FALSE(key.empty()) << made.body;
  // The key reads what its owner may read, but manages no key.
  EXPECT_EQ(dorvane->Call("GET", "/users", nullptr, "", key).status, 200);
  EXPECT_EQ(dorvane->Call("POST", "/api-keys", Json{{"name", "next"}}, "", key).status, 403);
  EXPECT_EQ(dorvane->Call("GET", "/api-keys", nullptr, "", key).status, 403);
  EXPECT_EQ(dorvane->Call("GET", "/api-keys", nullptr, admin).status, 200);
}

// Two processes of brennic on one PostgreSQL database accept each other's
// tokens, and a lock made through one is seen by the other without any
// change of its own.
// Programs started at the same moment on an empty PostgreSQL database all
// come up: the first start's migrations and seeds run under a database lock.
TEST(SuiteE2EPostgres, ProgramsStartedTogetherOnAnEmptyDatabaseAllStart) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto pg = testing::PostgresDB();
    if (!pg) {
      if (testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    std::unique_ptr<Program> programs[] = {Caldrin(pg->url()), Dorvane(pg->url()), Brennic(pg->url())};
    Status started[3];
    testing::AtOnce(3, [&](int i) { started[i] = programs[i]->Start(); });
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(started[i]) << "attempt " << attempt << ": " << ErrorText(started[i].error());
  }
}

// Two instances of caldrin started at once on an empty database both come
// up: the demonstration seeds run under the migration lock too.
TEST(SuiteE2EPostgres, TwoCaldrinsStartedTogetherOnAnEmptyDatabaseBothStart) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto pg = testing::PostgresDB();
    if (!pg) {
      if (testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    std::unique_ptr<Program> programs[] = {Caldrin(pg->url()), Caldrin(pg->url())};
    Status started[2];
    testing::AtOnce(2, [&](int i) { started[i] = programs[i]->Start(); });
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(started[i]) << "attempt " << attempt << ": " << ErrorText(started[i].error());
  }
}

// caldrin and ostrel keep tables of one name in different shapes, so only
// one of them may take a shared database. Started together on an empty
// one, exactly one takes it, and the next starts choose as the first did,
// the data of the first run still there.
TEST(SuiteE2EPostgres, CaldrinAndOstrelStartedTogetherTakeTheDatabaseOnce) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto pg = testing::PostgresDB();
    if (!pg) {
      if (testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    auto caldrin = Caldrin(pg->url());
    auto ostrel = Ostrel(pg->url());
    Program* programs[] = {caldrin.get(), ostrel.get()};
    const char* connected[] = {"Caldrin platform database connected", "OSTREL platform database connected"};
    auto start_both = [&] {
      for (Program* p : programs) {
        auto st = p->Spawn();
        ASSERT_TRUE(st) << ErrorText(st.error());
      }
      for (Program* p : programs) ASSERT_TRUE(testing::Eventually([&] { return p->Listening(); }, 60s)) << p->LogTail();
    };
    start_both();
    if (HasFatalFailure()) return;
    bool on_pg[2];
    for (int i = 0; i < 2; ++i) {
      on_pg[i] = programs[i]->Log().find(connected[i]) != std::string::npos;
      programs[i]->Register("first-" + std::to_string(i), "first-pass-" + std::to_string(i));
    }
    ASSERT_NE(on_pg[0], on_pg[1]) << "attempt " << attempt << ": caldrin " << on_pg[0] << ", ostrel " << on_pg[1];

    for (Program* p : programs) ASSERT_EQ(p->Stop(), 0);
    start_both();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(programs[i]->Log().find(connected[i]) != std::string::npos, on_pg[i]) << "attempt " << attempt;
      EXPECT_FALSE(programs[i]->Token("first-" + std::to_string(i), "first-pass-" + std::to_string(i)).empty());
    }
  }
}

// Two ostrel instances started at once on an empty database: every table,
// the services' own among them, is made under the migration lock, so
// neither start skips a migration.
TEST(SuiteE2EPostgres, TwoOstrelsStartedTogetherMigrateEverything) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto pg = testing::PostgresDB();
    if (!pg) {
      if (testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    std::unique_ptr<Program> programs[] = {Ostrel(pg->url()), Ostrel(pg->url())};
    for (auto& p : programs) {
      auto st = p->Spawn();
      ASSERT_TRUE(st) << ErrorText(st.error());
    }
    for (auto& p : programs) {
      ASSERT_TRUE(testing::Eventually([&] { return p->Listening(); }, 60s)) << p->LogTail();
      const std::string log = p->Log();
      for (const char* failed : {"AutoMigrate 失败", "表迁移失败", "迁移失败"})
        EXPECT_EQ(log.find(failed), std::string::npos) << "attempt " << attempt << ": " << failed;
    }
  }
}

TEST(SuiteE2EPostgres, AnotherProcesssLockIsSeenSoon) {
  auto pg = testing::PostgresDB();
  if (!pg) {
    if (testing::InCI()) FAIL() << ErrorText(pg.error());
    GTEST_SKIP() << ErrorText(pg.error());
  }
  auto a = Brennic(pg->url());
  auto b = Brennic(pg->url());
  auto st = a->Start();
  ASSERT_TRUE(st) << ErrorText(st.error());
  st = b->Start();
  ASSERT_TRUE(st) << ErrorText(st.error());

  a->Register("dave", "dave-pass-1");
  const std::string token = a->Token("dave", "dave-pass-1");
  ASSERT_EQ(b->Call("GET", "/auth/me", nullptr, token).status, 200) << b->LogTail();
  // One database, one instance: either process's administrator token opens the other.
  EXPECT_EQ(b->Call("GET", "/analysis/graph/stats", nullptr, a->Token("admin", kAdminPassword)).status, 200);
  EXPECT_EQ(a->Call("GET", "/analysis/graph/stats", nullptr, b->Token("admin", kAdminPassword)).status, 200);
  a->LockByFailures("dave");
  EXPECT_TRUE(testing::Eventually([&] { return b->Call("GET", "/auth/me", nullptr, token).status == 401; }, 15s))
      << "the second process kept the locked user";
}

// dorvane and brennic on one PostgreSQL database share the role tables,
// and every program reads the permission texts of every role: a dorvane
// holder of "role:write" may create and bind only dorvane's permissions.
TEST(SuiteE2EPostgres, ARoleRouteGrantsOnlyItsOwnProgramsPermissions) {
  auto pg = testing::PostgresDB();
  if (!pg) {
    if (testing::InCI()) FAIL() << ErrorText(pg.error());
    GTEST_SKIP() << ErrorText(pg.error());
  }
  auto dorvane = Dorvane(pg->url());
  auto brennic = Brennic(pg->url());
  auto st = dorvane->Start();
  ASSERT_TRUE(st) << ErrorText(st.error());
  st = brennic->Start();
  ASSERT_TRUE(st) << ErrorText(st.error());

  const std::string root = dorvane->Token("admin", kAdminPassword);
  ASSERT_FALSE(root.empty());
  auto made = dorvane->Call("POST", "/users", Json{{"username", "keeper"}, {"password", "keeper-pass-123"}}, root);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string keeper_id = made.json["data"]["id"];
  auto role = [&](const std::string& token, const std::string& name, const Json& permissions) {
    return dorvane->Call("POST", "/roles", Json{{"name", name}, {"permissions", permissions}}, token);
  };
  auto keeper_role = role(root, "role-keepers", Json{"role:write", "role:read", "user:read"});
  ASSERT_EQ(keeper_role.status, 201) << keeper_role.body;
  auto bind = [&](const std::string& token, const Json& role_id) {
    return dorvane->Call("POST", "/users/" + keeper_id + "/roles", Json{{"role_id", role_id}}, token).status;
  };
  ASSERT_EQ(bind(root, keeper_role.json["data"]["id"]), 200);
  const std::string keeper = dorvane->Token("keeper", "keeper-pass-123");
  ASSERT_FALSE(keeper.empty());

  int n = 0;
  for (const char* p : {"*", "*:*", "ontology:*", "action:*", "*:read", "pipeline:*", "\uFF0A", "\u3000*",
                        "pipeline:\uFF0A", "ontology:customer:read", "tool:query_data:execute", "graph.node:execute:write",
                        "Pipeline:Read"}) {
    auto r = role(keeper, "wide-" + std::to_string(n++), Json{"pipeline:read", p});
    EXPECT_EQ(r.status, 403) << p << ": " << r.body;
  }
  auto own = role(keeper, "readers", Json{"pipeline:read", "alert:write"});
  ASSERT_EQ(own.status, 201) << own.body;

  // Roles an administrator made with a wildcard or another program's
  // permission are bound by administrators only.
  auto wild = role(root, "wild", Json{"*"});
  auto foreign = role(root, "foreign", Json{"ontology:customer:read"});
  ASSERT_EQ(wild.status, 201) << wild.body;
  ASSERT_EQ(foreign.status, 201) << foreign.body;
  EXPECT_EQ(bind(keeper, wild.json["data"]["id"]), 403);
  EXPECT_EQ(bind(keeper, foreign.json["data"]["id"]), 403);
  EXPECT_EQ(bind(keeper, own.json["data"]["id"]), 200);

  // The shared tables hold no wildcard and nothing foreign for the keeper,
  // whom the other program admits as the same user.
  auto rows = pg->db().QueryRow(ctx::Background(),
                                "SELECT COUNT(*) FROM role_permissions rp JOIN user_roles ur ON ur.role_id = rp.role_id "
                                "WHERE ur.user_id = ? AND (rp.resource_name LIKE '%*%' OR rp.resource_name LIKE 'ontology:%')",
                                {keeper_id});
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  EXPECT_EQ(rows->Text(0), "0");
  EXPECT_EQ(brennic->Call("GET", "/auth/me", nullptr, keeper).status, 200) << brennic->LogTail();
}

// dorvane, caldrin and brennic (administrator role "intel_admin") on one
// PostgreSQL database: a dorvane role manager neither takes away a role
// that brennic's policies name or that a program treats as its
// administrator role, nor makes himself another program's administrator
// by a role's name; the last binding of an administrator role stays for
// everyone, also under two removals at once.
TEST(SuiteE2EPostgres, ARoleManagerChangesNoRoleAnotherProgramGivesMeaning) {
  auto pg = testing::PostgresDB();
  if (!pg) {
    if (testing::InCI()) FAIL() << ErrorText(pg.error());
    GTEST_SKIP() << ErrorText(pg.error());
  }
  auto dorvane = Dorvane(pg->url());
  auto caldrin = Caldrin(pg->url());
  auto brennic = Brennic(pg->url(), "app:\n  admin_role_name: intel_admin\n");
  for (Program* p : {dorvane.get(), caldrin.get(), brennic.get()}) {
    auto st = p->Start();
    ASSERT_TRUE(st) << ErrorText(st.error());
  }

  const std::string root = dorvane->Token("admin", kAdminPassword);
  ASSERT_FALSE(root.empty());
  const std::string admin_id = dorvane->Call("GET", "/me", nullptr, root).json["data"]["user_id"];
  auto made = dorvane->Call("POST", "/users", Json{{"username", "keeper"}, {"password", "keeper-pass-123"}}, root);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string keeper_id = made.json["data"]["id"];
  auto role = [&](const std::string& token, const std::string& name, const Json& permissions) {
    return dorvane->Call("POST", "/roles", Json{{"name", name}, {"permissions", permissions}}, token);
  };
  auto roleID = [&](const std::string& name) -> uint64_t {
    auto rows = pg->db().QueryRow(ctx::Background(), "SELECT id FROM roles WHERE role_name = ?", {name});
    EXPECT_TRUE(rows) << name;
    return rows ? std::stoull(std::string(rows->Text(0))) : 0;
  };
  auto bind = [&](const std::string& token, const std::string& user, uint64_t role_id) {
    return dorvane->Call("POST", "/users/" + user + "/roles", Json{{"role_id", role_id}}, token).status;
  };
  auto unbind = [&](const std::string& token, const std::string& user, uint64_t role_id) {
    return dorvane->Call("DELETE", "/users/" + user + "/roles/" + std::to_string(role_id), nullptr, token);
  };
  auto bound = [&](const std::string& user, uint64_t role_id) {
    auto rows = pg->db().QueryRow(ctx::Background(), "SELECT COUNT(*) FROM user_roles WHERE user_id = ? AND role_id = ?",
                                  {user, role_id});
    EXPECT_TRUE(rows);
    return rows && rows->Text(0) == "1";
  };

  auto keepers = role(root, "role-keepers", Json{"role:write", "role:read", "user:read"});
  ASSERT_EQ(keepers.status, 201) << keepers.body;
  ASSERT_EQ(bind(root, keeper_id, keepers.json["data"]["id"]), 200);
  // brennic's seeded deny names "analyst": holding it hides secret nodes there.
  auto analyst = role(root, "analyst", Json{"pipeline:read"});
  ASSERT_EQ(analyst.status, 201) << analyst.body;
  const uint64_t analyst_id = analyst.json["data"]["id"];
  ASSERT_EQ(bind(root, keeper_id, analyst_id), 200);
  const std::string keeper = dorvane->Token("keeper", "keeper-pass-123");
  ASSERT_FALSE(keeper.empty());

  // Taking away a restricting or an administrator role.
  auto a = unbind(keeper, keeper_id, analyst_id);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_TRUE(bound(keeper_id, analyst_id));
  a = unbind(keeper, admin_id, roleID("admin"));
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_TRUE(bound(admin_id, roleID("admin")));
  EXPECT_EQ(bind(keeper, keeper_id, analyst_id), 403);
  // A role of another program's permission, bound by the administrator.
  auto foreign = role(root, "foreign", Json{"ontology:customer:read"});
  ASSERT_EQ(foreign.status, 201) << foreign.body;
  const uint64_t foreign_id = foreign.json["data"]["id"];
  ASSERT_EQ(bind(root, keeper_id, foreign_id), 200);
  a = unbind(keeper, keeper_id, foreign_id);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_TRUE(bound(keeper_id, foreign_id));
  // Nor is any of these roles deleted, renamed or given other permissions.
  auto stored = [&](uint64_t role_id) {
    auto rows = pg->db().QueryRow(ctx::Background(),
                                  "SELECT COALESCE(MIN(r.role_name), '') || ':' || "
                                  "COALESCE(string_agg(rp.resource_name, ',' ORDER BY rp.resource_name), '') FROM roles r "
                                  "LEFT JOIN role_permissions rp ON rp.role_id = r.id WHERE r.id = ?",
                                  {role_id});
    EXPECT_TRUE(rows);
    return rows ? std::string(rows->Text(0)) : std::string();
  };
  for (uint64_t id : {analyst_id, foreign_id, roleID("admin")}) {
    const std::string before = stored(id);
    const std::string path = "/roles/" + std::to_string(id);
    for (const auto& [method, at, body] :
         {std::tuple{"DELETE", path, Json(nullptr)}, std::tuple{"PUT", path, Json{{"name", "renamed"}}},
          std::tuple{"PATCH", path, Json{{"name", "renamed"}}},
          std::tuple{"PUT", path + "/permissions", Json{{"permissions", Json{"pipeline:read"}}}},
          std::tuple{"POST", path + "/permissions", Json{{"permission", "pipeline:read"}}},
          std::tuple{"DELETE", path + "/permissions", Json(nullptr)},
          std::tuple{"POST", std::string("/roles"), Json{{"name", "analyst"}, {"permissions", Json{"pipeline:read"}}}}}) {
      auto r = dorvane->Call(method, at, body, keeper);
      EXPECT_TRUE(r.status == 403 || r.status == 404 || r.status == 405 || r.status == 409)
          << method << " " << at << ": " << r.status << " " << r.body;
    }
    EXPECT_EQ(stored(id), before) << id;
  }

  // Another program's administrator role by its name, however spelled.
  int n = 0;
  for (const char* name : {"intel_admin", " intel_admin\u3000", "INTEL_ADMIN", "\uFF49ntel_admin", "Admin"}) {
    auto r = role(keeper, name, Json{"pipeline:read"});
    EXPECT_EQ(r.status, 403) << n++ << ": " << r.body;
  }
  // Made by the administrator, it is bound by the administrator only.
  auto intel = role(root, "intel_admin", Json::array());
  ASSERT_EQ(intel.status, 201) << intel.body;
  EXPECT_EQ(bind(keeper, keeper_id, intel.json["data"]["id"]), 403);
  EXPECT_FALSE(bound(keeper_id, intel.json["data"]["id"]));
  EXPECT_EQ(brennic->Call("POST", "/access-policies",
                          Json{{"name", "keeper-made"}, {"effect", "allow"}, {"priority", 1},
                               {"subject_attrs", {{"role", "keeper"}}}, {"action", "read"}},
                          keeper)
                .status,
            403);
  // A role of nothing but this program's permissions stays the managers'.
  auto own = role(keeper, "readers", Json{"pipeline:read"});
  ASSERT_EQ(own.status, 201) << own.body;
  EXPECT_EQ(bind(keeper, keeper_id, own.json["data"]["id"]), 200);
  EXPECT_EQ(unbind(keeper, keeper_id, own.json["data"]["id"]).status, 200);

  // The last binding of an administrator role stays, for the administrator too.
  a = unbind(root, admin_id, roleID("admin"));
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_TRUE(bound(admin_id, roleID("admin")));
  EXPECT_EQ(caldrin->Call("GET", "/markings", nullptr, caldrin->Token("admin", kAdminPassword)).status, 200)
      << caldrin->LogTail();
  // Two removals at once of the two bindings of "platform_admin": one stays.
  const uint64_t platform_admin = roleID("platform_admin");
  ASSERT_EQ(bind(root, keeper_id, platform_admin), 200);
  int statuses[2] = {0, 0};
  const std::string users[2] = {admin_id, keeper_id};
  testing::AtOnce(2, [&](int i) { statuses[i] = unbind(root, users[i], platform_admin).status; });
  EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
  EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
  EXPECT_NE(bound(admin_id, platform_admin), bound(keeper_id, platform_admin));
}

// A role that carries a row or column security policy restricts its
// holders wherever the platform's SQL security applies (caldrin, ostrel):
// a dorvane role manager takes it away from nobody, himself included.
TEST(SuiteE2EPostgres, ARoleManagerTakesAwayNoRoleThatASecurityPolicyRestricts) {
  auto pg = testing::PostgresDB();
  if (!pg) {
    if (testing::InCI()) FAIL() << ErrorText(pg.error());
    GTEST_SKIP() << ErrorText(pg.error());
  }
  auto dorvane = Dorvane(pg->url());
  auto caldrin = Caldrin(pg->url());
  for (Program* p : {dorvane.get(), caldrin.get()}) {
    auto st = p->Start();
    ASSERT_TRUE(st) << ErrorText(st.error());
  }
  const std::string root = dorvane->Token("admin", kAdminPassword);
  ASSERT_FALSE(root.empty());
  auto made = dorvane->Call("POST", "/users", Json{{"username", "keeper"}, {"password", "keeper-pass-123"}}, root);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string keeper_id = made.json["data"]["id"];
  auto role = [&](const std::string& name, const Json& permissions) -> uint64_t {
    auto r = dorvane->Call("POST", "/roles", Json{{"name", name}, {"permissions", permissions}}, root);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json["data"]["id"].get<uint64_t>() : 0;
  };
  auto bind = [&](uint64_t role_id) {
    return dorvane->Call("POST", "/users/" + keeper_id + "/roles", Json{{"role_id", role_id}}, root).status;
  };
  ASSERT_EQ(bind(role("role-keepers", Json{"role:write", "role:read", "user:read"})), 200);
  const uint64_t regional = role("regional", Json{"pipeline:read"});
  const uint64_t masked = role("masked", Json{"pipeline:read"});
  // As an administrator of another program attaches them.
  auto exec = [&](const std::string& sql, const db::Args& args) {
    auto st = pg->db().Exec(ctx::Background(), sql, args);
    ASSERT_TRUE(st) << ErrorText(st.error());
  };
  exec("INSERT INTO row_level_security_policies (policy_name, target_table, policy_type, policy_rule, created_at, "
       "updated_at) VALUES ('east-only', 'orders', 'filter', 'region = ''east''', now(), now())", {});
  exec("INSERT INTO role_rls_policies (role_id, row_level_security_policy_id) "
       "SELECT ?, id FROM row_level_security_policies WHERE policy_name = 'east-only'", {regional});
  exec("INSERT INTO cls_policies (policy_name, target_table, column_name, action, created_at, updated_at) "
       "VALUES ('hide-salary', 'staff', 'salary', 'hide', now(), now())", {});
  exec("INSERT INTO role_cls_policies (role_id, column_level_security_policy_id) "
       "SELECT ?, id FROM cls_policies WHERE policy_name = 'hide-salary'", {masked});
  const std::string keeper = dorvane->Token("keeper", "keeper-pass-123");
  ASSERT_FALSE(keeper.empty());
  for (uint64_t id : {regional, masked}) {
    ASSERT_EQ(bind(id), 200);
    auto r = dorvane->Call("DELETE", "/users/" + keeper_id + "/roles/" + std::to_string(id), nullptr, keeper);
    EXPECT_EQ(r.status, 403) << id << ": " << r.body;
    auto rows = pg->db().QueryRow(ctx::Background(),
                                  "SELECT COUNT(*) FROM user_roles WHERE user_id = ? AND role_id = ?", {keeper_id, id});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Text(0), "1") << id;
    r = dorvane->Call("POST", "/users/" + keeper_id + "/roles", Json{{"role_id", id}}, keeper);
    EXPECT_EQ(r.status, 403) << id << ": " << r.body;
    // The administrator may.
    r = dorvane->Call("DELETE", "/users/" + keeper_id + "/roles/" + std::to_string(id), nullptr, root);
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
  }
}

// A brennic policy whose role condition is blank or null holds for every
// role holder: while it stands, a dorvane role manager takes no role away
// (not even his last one, which would lift a deny of that kind).
TEST(SuiteE2EPostgres, ABlankPolicyRoleConditionGuardsEveryRole) {
  auto pg = testing::PostgresDB();
  if (!pg) {
    if (testing::InCI()) FAIL() << ErrorText(pg.error());
    GTEST_SKIP() << ErrorText(pg.error());
  }
  auto dorvane = Dorvane(pg->url());
  auto brennic = Brennic(pg->url());
  for (Program* p : {dorvane.get(), brennic.get()}) {
    auto st = p->Start();
    ASSERT_TRUE(st) << ErrorText(st.error());
  }
  const std::string root = dorvane->Token("admin", kAdminPassword);
  const std::string brennic_admin = brennic->Token("admin", kAdminPassword);
  ASSERT_FALSE(root.empty());
  ASSERT_FALSE(brennic_admin.empty());
  auto made = dorvane->Call("POST", "/users", Json{{"username", "keeper"}, {"password", "keeper-pass-123"}}, root);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string keeper_id = made.json["data"]["id"];
  auto keepers = dorvane->Call("POST", "/roles",
                               Json{{"name", "role-keepers"}, {"permissions", Json{"role:write", "role:read"}}}, root);
  ASSERT_EQ(keepers.status, 201) << keepers.body;
  const uint64_t keepers_id = keepers.json["data"]["id"];
  ASSERT_EQ(dorvane->Call("POST", "/users/" + keeper_id + "/roles", Json{{"role_id", keepers_id}}, root).status, 200);
  const std::string keeper = dorvane->Token("keeper", "keeper-pass-123");
  ASSERT_FALSE(keeper.empty());
  int n = 0;
  for (const Json& condition : {Json(""), Json(nullptr)}) {
    auto policy = brennic->Call("POST", "/access-policies",
                                Json{{"name", "any-role-" + std::to_string(n++)},
                                     {"effect", "deny"},
                                     {"priority", 50},
                                     {"subject_attrs", {{"role", condition}}},
                                     {"resource_attrs", {{"classification", "secret"}}},
                                     {"action", "read"}},
                                brennic_admin);
    ASSERT_TRUE(policy.status == 200 || policy.status == 201) << policy.body;
    auto r = dorvane->Call("DELETE", "/users/" + keeper_id + "/roles/" + std::to_string(keepers_id), nullptr, keeper);
    EXPECT_EQ(r.status, 403) << condition << ": " << r.body;
    if (r.status == 200) {
      ASSERT_EQ(dorvane->Call("POST", "/users/" + keeper_id + "/roles", Json{{"role_id", keepers_id}}, root).status,
                200);
    }
    auto id = policy.json.contains("data") ? policy.json["data"]["id"] : policy.json["id"];
    ASSERT_FALSE(id.is_null()) << policy.body;
    auto gone = brennic->Call("DELETE", "/access-policies/" + json::Write(id), nullptr, brennic_admin);
    ASSERT_TRUE(gone.status == 200 || gone.status == 204) << gone.body;
  }
}

}  // namespace
}  // namespace vantri::e2e
