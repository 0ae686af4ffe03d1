// The real ostrel program, started in a temp folder and driven over HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/util/uuid.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "products/ostrel/knowledge/service.h"
#include "products/ostrel/knowledge/test_util.h"
#include "testing/testdb.h"
#include "testing/at_once.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the real server process over HTTP and checks its answers, its log and the SQLite files it
// leaves on disk. The fixture starts the process, points an HTTP client at its base URL and signs
// in as administrator; the tests then send requests with that token or with the token of a user
// they create. Process, client and token belong together: after a restart the client must be
// rebuilt from the new base URL, and the token renewed if the password or the signing key changed.
// The start-up tests at the end do without the fixture, because their launches fail on purpose or
// need other settings.
constexpr const char* kAdminPassword = "e2e-Admin-pass-7731";
// Searched for as a substring of the log, so it must match the program's message byte for byte. It
// says that the key is missing or weak and that start-up is refused outside demo mode.
constexpr const char* kRefusal = "SECRET_KEY 未配置或为弱默认值，非演示环境拒绝启动";

// A status left at 0 means that no HTTP answer arrived, so a later comparison with an expected
// status fails too.
struct Reply {
  int status = 0;
  Json body;  // null when the answer is not JSON
  std::string text;
  std::string content_type;
};

// Call takes the complete header value, so the scheme is added here. A test that wants another
// form, such as the bare token, passes its own string instead.
std::string Bearer(const std::string& token) { return "Bearer " + token; }

// Couples a base URL with an HTTP client. Copies share one client through the shared pointer,
// while a newly built object makes its own, so replacing the object after a restart also drops
// what the old client held. Call builds its request and reply locally, which lets the registration
// race use one object from several threads.
class Api {
 public:
  // The empty default lets the fixture hold an object before the program has a port; SetUp
  // replaces it once the base URL is known.
  explicit Api(std::string base = "") : base_(std::move(base)) {}

  // `authorization` is the whole header value; empty: no header. A body of
  // type string is sent as it stands.
  Reply Call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
             const std::string& authorization = "") const {
    http::Request req{.method = method, .url = base_ + path};
    if (body) {
      // This is how malformed input such as "{not json" reaches the server: it is wrapped in a
      // string value and goes out unquoted. A body meant to be a JSON string literal would have to
      // carry its own quotes.
      req.body = body->is_string() ? body->get<std::string>() : json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    Reply out;
    auto res = client_->Do(ctx::Background(), req);
    // A transport error is recorded without a fatal assertion, because those need a function
    // returning void. The caller gets status 0, and the test fails even if the request was one try
    // of a polling loop whose later tries succeed.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    out.content_type = std::string(res->Header("Content-Type"));
    // An answer that does not parse, such as the metrics text, is no failure here: the body stays
    // null and the text is there to read.
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }

  // The token of a successful sign-in; empty (and a failure) otherwise.
  std::string Login(const std::string& username, const std::string& password) const {
    auto r = Call("POST", "/api/v1/auth/login", Json{{"username", username}, {"password", password}});
    // The check is not fatal, so the test goes on with an empty token; callers that need the
    // sign-in assert that the token is not empty.
    EXPECT_EQ(r.status, 200) << "login of " << username << ": " << r.text;
    if (r.status != 200 || !r.body.contains("token")) return "";
    return r.body["token"].get<std::string>();
  }

 private:
  std::string base_;
  // The request limit is far above the connection limit, so a slow answer is waited for while a
  // port that takes no connection is given up after five seconds.
  std::shared_ptr<http::Client> client_ =
      std::make_shared<http::Client>(http::ClientOptions{.timeout = 40s, .connect_timeout = 5s});
};

// JSON text with every object's keys in order, to compare answers whose
// member order carries no meaning.
std::string Canon(const Json& j) { return json::WriteSorted(j); }

// {"code": code, "error": error}, exactly.
void ExpectError(const Reply& r, int status, const std::string& code, const std::string& error) {
  EXPECT_EQ(r.status, status) << r.text;
  // Sorting both sides takes member order out of the comparison, yet an extra or missing member
  // still fails. An answer with a third member beside code and error would not pass.
  EXPECT_EQ(Canon(r.body), Canon(Json{{"code", code}, {"error", error}})) << r.text;
}

// Returns a pointer into the given list, so the reply that owns the list must outlive its use; a
// pointer found in a temporary reply may only be compared with null. With duplicates the first
// match is returned, and a value that is not an array gives null.
const Json* FindBy(const Json& list, const std::string& key, const Json& value) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    // The contains test must come before the lookup, since a const item cannot be given the
    // missing member.
    if (item.is_object() && item.contains(key) && item[key] == value) return &item;
  }
  return nullptr;
}

// Counts duplicates, which FindBy would hide by stopping at the first match. The tests use it to
// show that the demonstration source is listed exactly once. A value that is not an array counts
// as 0.
size_t CountBy(const Json& list, const std::string& key, const Json& value) {
  if (!list.is_array()) return 0;
  return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](const Json& item) {
    return item.is_object() && item.contains(key) && item[key] == value;
  }));
}

// The rows of `sql` as texts (nullopt for NULL), the file opened read-only.
std::vector<std::vector<std::optional<std::string>>> ReadOnlyQuery(const std::filesystem::path& file,
                                                                   const std::string& sql,
                                                                   const std::vector<std::string>& params = {}) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  sqlite3* conn = nullptr;
  // Opened read-only, a missing file is an error and is not created, so a wrong path shows up
  // here. The program usually has the same file open at that moment.
  if (sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << " read-only: " << (conn ? sqlite3_errmsg(conn) : "");
    // SQLite can hand back a connection even when opening failed; it carries the error text and
    // must still be closed. Closing a null connection does nothing.
    sqlite3_close(conn);
    return rows;
  }
  // The running program may hold a lock while it writes. Waiting up to five seconds keeps such a
  // moment from failing the query as busy.
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return rows;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers its parameters from 1, hence i + 1. Values are bound as text, so an id
    // arrives as "7"; comparing it with a numeric column still works because the column's affinity
    // converts it. SQLITE_TRANSIENT makes SQLite keep a copy of the bytes.
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::optional<std::string>> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // SQLite converts numbers to text here, so COUNT(*) of five rows comes back as "5" and
      // callers compare strings. A null pointer stands for SQL NULL, which is kept apart from an
      // empty text.
      const unsigned char* text = sqlite3_column_text(stmt, c);
      if (text) {
        row.emplace_back(reinterpret_cast<const char*>(text));
      } else {
        row.emplace_back(std::nullopt);
      }
    }
    rows.push_back(std::move(row));
  }
  // The loop stops at whatever is not a row. Anything but SQLITE_DONE is an error, and the rows
  // read until then are still returned. The message has to be fetched before the connection is
  // closed.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
  // The statement goes first: sqlite3_close refuses to close a connection that still has an open
  // statement.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return rows;
}

// A version 3 UUID is computed from a namespace and a name, so the same input gives the same id.
// The tests can therefore know the administrator's id without asking, and it stays valid after a
// restart, a password reset or a rename.
std::string AdminID() { return util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, "admin")); }

// One sample of the exposition text: its name and labels.
struct Sample {
  std::string name;
  // Label values are stored unescaped and without their quotes. A sample without labels has an
  // empty map.
  std::map<std::string, std::string> labels;
  // Kept as the text the server wrote, so a counter is compared with "2" and not with a number;
  // "2.0" would not be equal.
  std::string value;
};

// Reads the metrics text line by line. From hits{method="GET",status="200"} 2 it makes the name
// hits, two labels and the value "2". The value is whatever follows the last blank, so the parser
// expects samples without a trailing timestamp.
std::vector<Sample> ParseMetrics(const std::string& text) {
  std::vector<Sample> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then lands one past it and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Lines that begin with # carry help and type information, not samples.
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t brace = line.find('{');
    // Searched from the right, because a label value may itself contain blanks and the value comes
    // last.
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    s.value = line.substr(space + 1);
    // A sample such as up 1 has no labels: everything before the last blank is its name.
    if (brace == std::string::npos || brace > space) {
      s.name = line.substr(0, space);
    } else {
      s.name = line.substr(0, brace);
      // Searched from the right too, so that a brace inside a label value, as in a route pattern,
      // does not end the labels early. For hits{a="1"} 2 the braces stand at 4 and 10, and the
      // five characters between them are the labels.
      size_t close = line.rfind('}');
      std::string labels = line.substr(brace + 1, close - brace - 1);
      size_t i = 0;
      while (i < labels.size()) {
        size_t eq = labels.find('=', i);
        // A label must continue with an equals sign and an opening quote. At anything else the
        // loop gives up on the rest of the line and keeps the labels read so far.
        if (eq == std::string::npos || eq + 1 >= labels.size() || labels[eq + 1] != '"') break;
        std::string value;
        size_t j = eq + 2;
        for (; j < labels.size() && labels[j] != '"'; ++j) {
          // Steps over the backslash and takes the next character as it stands. Without this an
          // escaped quote inside a value would be read as the end of that value.
          if (labels[j] == '\\' && j + 1 < labels.size()) ++j;
          value += labels[j];
        }
        s.labels[labels.substr(i, eq - i)] = value;
        // j stands on the closing quote, so the next label begins after it and after a comma if
        // there is one. In a="1",b="2" the first value ends at 4, i becomes 5, and the comma moves
        // it on to 6, where b starts.
        i = j + 1;
        if (i < labels.size() && labels[i] == ',') ++i;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The value of the request counter of one key, or none.
std::optional<std::string> RequestCount(const std::vector<Sample>& samples, const std::string& name,
                                        const std::string& method, const std::string& path,
                                        const std::string& status) {
  for (const auto& s : samples) {
    if (s.name != name) continue;
    // A missing label reads as empty text, since at() would throw on it. Samples without these
    // labels thus fail to match a real method or path, and the search goes on.
    auto get = [&](const char* k) { return s.labels.contains(k) ? s.labels.at(k) : std::string(); };
    if (get("method") == method && get("path") == path && get("status") == status) return s.value;
  }
  return std::nullopt;
}

// Returns a fresh value on each call, so a test may add its own environment entries without
// changing the launches of others. The same administrator password goes into the environment at
// every start, which the restart tests depend on.
LaunchOptions DefaultLaunch() { return {.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}}; }

// A running program signed in as the default administrator.
class OstrelE2E : public ::testing::Test {
 protected:
  // The order matters: the base URL is known once the program has started, and the sign-in needs
  // the client. A fatal failure here makes GoogleTest skip the test body but still run TearDown,
  // so a half-started program is cleaned up and its log printed.
  void SetUp() override {
    auto started = proc.Start(DefaultLaunch());
    ASSERT_TRUE(started) << started.error()->Error();
    api = Api(proc.BaseURL());
    admin = api.Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string log = proc.Log();
      // Keeps the last 20000 bytes, the part nearest to the failure. The log must be small enough
      // to read in the output of the test run.
      if (log.size() > 20000) log = "...\n" + log.substr(log.size() - 20000);
      std::cout << "---- ostrel log ----\n" << log << "---- end of log ----\n";
    }
    // Runs for every test, including those that have already stopped the program themselves.
    proc.Kill();
  }

  // Reads the token member at the time of the call. After a restart with another signing key or
  // password the test must sign in again and store the token before it uses this helper.
  Reply AsAdmin(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return api.Call(method, path, body, Bearer(admin));
  }

  // A new user through the administrator routes; its id.
  std::string CreateUser(const std::string& username, const std::string& password) {
    // The checks are not fatal, and an answer without a user gives an empty id. Callers that build
    // paths from the id assert first that it is not empty, as a path with an empty id would name
    // another route.
    auto r = AsAdmin("POST", "/api/v1/users", Json{{"username", username}, {"password", password}});
    EXPECT_EQ(r.status, 201) << r.text;
    if (!r.body.contains("user")) return "";
    EXPECT_EQ(r.body["user"]["username"], username);
    return r.body["user"]["id"].get<std::string>();
  }

  // Looks the source up by name because the store chooses its id. Returns 0 if it is not listed,
  // with the failure already recorded. The pointer goes into r, so the id is copied out before r
  // ends.
  int64_t DemoSourceID() {
    auto r = AsAdmin("GET", "/api/v1/datasources");
    EXPECT_EQ(r.status, 200) << r.text;
    const Json* demo = FindBy(r.body["data_sources"], "name", "ostrel_demo_warehouse");
    EXPECT_NE(demo, nullptr) << r.text;
    return demo ? (*demo)["id"].get<int64_t>() : 0;
  }

  // Read with ReadOnlyQuery wherever a test needs to see what is stored, since the HTTP answers
  // mask secrets.
  std::filesystem::path PlatformDB() const { return proc.WorkDir() / "data" / "platform.db"; }

  // Can be started again after it was stopped. The restart tests rely on the work folder, and with
  // it the database, staying the same between two starts of one object.
  OstrelProcess proc;
  Api api;
  std::string admin;
};

// Takes the administrator and then a self-registered user through sign-in and the current-user
// route, with the refusals of each step in between.
TEST_F(OstrelE2E, LoginAndCurrentUser) {
  auto login = api.Call("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}});
  ASSERT_EQ(login.status, 200) << login.text;
  EXPECT_EQ(login.body["user_id"], AdminID());
  EXPECT_EQ(login.body["username"], "admin");
  EXPECT_EQ(login.body["token_type"], "bearer");

  struct BadLogin {
    std::string name;
    Json body;
    int status;
    std::string code, error;
  };
  // A body of the wrong shape is answered 400, wrong credentials 401. The last case sends the
  // right password with a blank before the name: it must fail, because the name is compared as
  // sent. It gets the same text as a wrong password, so the answer does not tell which part was
  // wrong.
  const std::vector<BadLogin> bad{
      {"empty password", Json{{"username", "admin"}, {"password", ""}}, 400, "INVALID_REQUEST",
       "invalid request body"},
      {"no password", Json{{"username", "admin"}}, 400, "INVALID_REQUEST", "invalid request body"},
      {"not JSON", Json("{not json"), 400, "INVALID_REQUEST", "invalid request body"},
      {"wrong password", Json{{"username", "admin"}, {"password", "wrong-pass"}}, 401, "AUTH_ERROR",
       "Authentication failed"},
      {"name not trimmed", Json{{"username", " admin"}, {"password", kAdminPassword}}, 401, "AUTH_ERROR",
       "Authentication failed"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ExpectError(api.Call("POST", "/api/v1/auth/login", b.body), b.status, b.code, b.error);
  }

  auto me = AsAdmin("GET", "/api/v1/me");
  ASSERT_EQ(me.status, 200) << me.text;
  EXPECT_EQ(me.body["id"], AdminID());
  EXPECT_EQ(me.body["username"], "admin");
  EXPECT_TRUE(me.body["email"].is_null());
  EXPECT_TRUE(me.body["name"].is_null());
  EXPECT_EQ(me.body["is_admin"], true);
  EXPECT_NE(FindBy(me.body["roles"], "role_name", "admin"), nullptr) << me.text;

  // The token alone, without "Bearer ", is accepted.
  EXPECT_EQ(api.Call("GET", "/api/v1/me", std::nullopt, admin).status, 200);
  ExpectError(api.Call("GET", "/api/v1/me"), 401, "AUTH_ERROR", "missing authorization header");
  ExpectError(api.Call("GET", "/api/v1/me", std::nullopt, "Bearer eyJhbGciOiJIUzI1NiJ9.e30.forged"), 401,
              "AUTH_ERROR", "invalid token");

  auto reg = api.Call("POST", "/api/v1/auth/register", Json{{"username", "e2e_self"}, {"password", "Self-pass-42"}});
  ASSERT_EQ(reg.status, 201) << reg.text;
  EXPECT_EQ(reg.body["username"], "e2e_self");
  ExpectError(api.Call("POST", "/api/v1/auth/register", Json{{"username", "e2e_self"}, {"password", "x1234567"}}),
              400, "INVALID_REQUEST", "Username already registered");
  ExpectError(api.Call("POST", "/api/v1/auth/register", Json{{"username", "e2e_nopass"}}), 400, "INVALID_REQUEST",
              "invalid request body");

  auto self = api.Login("e2e_self", "Self-pass-42");
  auto self_me = api.Call("GET", "/api/v1/me", std::nullopt, Bearer(self));
  ASSERT_EQ(self_me.status, 200) << self_me.text;
  // The id returned by the registration is the one the new token stands for.
  EXPECT_EQ(self_me.body["id"], reg.body["user_id"]);
  EXPECT_TRUE(self_me.body["email"].is_null());
  EXPECT_EQ(self_me.body["is_admin"], false);
  EXPECT_EQ(FindBy(self_me.body["roles"], "role_name", "admin"), nullptr);
}

TEST_F(OstrelE2E, UsersRolesAndAdministratorRoutes) {
  const std::string uid = CreateUser("e2e_analyst", "Analyst-pass-1");
  ASSERT_FALSE(uid.empty());

  // The blanks around the role name are sent on purpose: a role name is trimmed before it is
  // stored, unlike a user name at sign-in.
  auto role = AsAdmin("POST", "/api/v1/roles", Json{{"role_name", "  e2e_reader  "}});
  ASSERT_EQ(role.status, 201) << role.text;
  EXPECT_EQ(role.body["role"]["role_name"], "e2e_reader");
  // Roles have numeric ids while users have UUIDs as text, so the two go into paths and bodies
  // differently.
  const auto rid = role.body["role"]["id"].get<uint64_t>();

  auto assigned = AsAdmin("POST", "/api/v1/users/" + uid + "/roles", Json{{"role_id", rid}});
  ASSERT_EQ(assigned.status, 201) << assigned.text;
  EXPECT_EQ(Canon(assigned.body), Canon(Json{{"assigned", true}, {"role_id", rid}}));
  auto roles = AsAdmin("GET", "/api/v1/users/" + uid + "/roles");
  ASSERT_EQ(roles.status, 200) << roles.text;
  EXPECT_NE(FindBy(roles.body["roles"], "role_name", "e2e_reader"), nullptr) << roles.text;

  const std::string user = api.Login("e2e_analyst", "Analyst-pass-1");
  ASSERT_FALSE(user.empty());
  auto me = api.Call("GET", "/api/v1/me", std::nullopt, Bearer(user));
  ASSERT_EQ(me.status, 200) << me.text;
  EXPECT_EQ(me.body["is_admin"], false);
  EXPECT_NE(FindBy(me.body["roles"], "role_name", "e2e_reader"), nullptr) << me.text;

  // Administrator routes refuse the user; authenticated routes admit it.
  const std::vector<std::pair<std::string, std::string>> admin_routes{
      {"GET", "/api/v1/users"},    {"GET", "/api/v1/users/" + uid}, {"GET", "/api/v1/roles"},
      {"GET", "/api/v1/settings"}, {"GET", "/api/v1/permissions"},  {"PUT", "/api/v1/settings"}};
  // The settings PUT is sent without a body. That it is answered 403 and not 400 shows that the
  // role is checked before the body.
  for (const auto& [method, path] : admin_routes) {
    SCOPED_TRACE(method + " " + path);
    ExpectError(api.Call(method, path, std::nullopt, Bearer(user)), 403, "AUTHZ_ERROR", "admin role required");
  }
  EXPECT_EQ(api.Call("GET", "/api/v1/datasources", std::nullopt, Bearer(user)).status, 200);

  auto removed = AsAdmin("DELETE", "/api/v1/users/" + uid + "/roles/" + std::to_string(rid));
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(Canon(removed.body), Canon(Json{{"removed", true}}));
  roles = AsAdmin("GET", "/api/v1/users/" + uid + "/roles");
  EXPECT_EQ(FindBy(roles.body["roles"], "role_name", "e2e_reader"), nullptr) << roles.text;

  // The stored assignment decides, not the token: the same token gains and
  // loses the administrator routes with the "admin" role.
  auto all_roles = AsAdmin("GET", "/api/v1/roles");
  const Json* admin_role = FindBy(all_roles.body["roles"], "role_name", "admin");
  ASSERT_NE(admin_role, nullptr) << all_roles.text;
  // Copied out of the reply because the role is used several times below. The number is looked up
  // by name, as the store chose it.
  const auto admin_rid = (*admin_role)["id"].get<uint64_t>();
  ASSERT_EQ(AsAdmin("POST", "/api/v1/users/" + uid + "/roles", Json{{"role_id", admin_rid}}).status, 201);
  // The token was issued when the user had no administrator role. It passes now without a new
  // sign-in.
  EXPECT_EQ(api.Call("GET", "/api/v1/users", std::nullopt, Bearer(user)).status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/me", std::nullopt, Bearer(user)).body["is_admin"], true);
  ASSERT_EQ(AsAdmin("DELETE", "/api/v1/users/" + uid + "/roles/" + std::to_string(admin_rid)).status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/users", std::nullopt, Bearer(user)).status, 403);

  struct Refusal {
    std::string method, path;
    std::optional<Json> body;
    int status;
    std::string code, error;
  };
  // The administrator sends all of these, so each refusal is about the input and not about rights.
  // 123 is not a UUID, a role id of 0 is treated as an invalid body, "five5" has five characters
  // where six are needed, and the last case uses the caller's own id.
  const std::vector<Refusal> refusals{
      {"GET", "/api/v1/users/123", std::nullopt, 400, "INVALID_REQUEST", "invalid user id"},
      {"GET", "/api/v1/roles/abc", std::nullopt, 400, "INVALID_REQUEST", "invalid role id"},
      {"GET", "/api/v1/roles/987654", std::nullopt, 404, "NOT_FOUND", "Role not found"},
      {"POST", "/api/v1/roles", Json{{"role_name", "   "}}, 400, "INVALID_REQUEST", "role_name is required"},
      {"POST", "/api/v1/users/" + uid + "/roles", Json{{"role_id", 0}}, 400, "INVALID_REQUEST",
       "invalid request body"},
      {"POST", "/api/v1/users/" + uid + "/password", Json{{"password", "five5"}}, 400, "INVALID_REQUEST",
       "password must be at least 6 characters"},
      {"DELETE", "/api/v1/users/" + AdminID(), std::nullopt, 400, "INVALID_REQUEST", "cannot delete yourself"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.path);
    ExpectError(AsAdmin(r.method, r.path, r.body), r.status, r.code, r.error);
  }

  auto deleted = AsAdmin("DELETE", "/api/v1/users/" + uid);
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(Canon(deleted.body), Canon(Json{{"deleted", true}}));
  // The deleted user's token names no user any more: refused at once.
  for (const std::string path : {"/api/v1/me", "/api/v1/datasources", "/api/v1/users"}) {
    SCOPED_TRACE(path);
    ExpectError(api.Call("GET", path, std::nullopt, Bearer(user)), 401, "AUTH_ERROR", "invalid token");
  }
  // The administrator's own token is unaffected by the deletion of another user.
  EXPECT_EQ(AsAdmin("GET", "/api/v1/me").status, 200);
}

// Checks the demonstration source that a first start creates, then takes a second SQLite source
// from registration to deletion. The data files are read directly to confirm what the answers
// claim.
TEST_F(OstrelE2E, DemoWarehouseAndDataSourceLifecycle) {
  auto list = AsAdmin("GET", "/api/v1/datasources");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(CountBy(list.body["data_sources"], "name", "ostrel_demo_warehouse"), 1u) << list.text;
  const int64_t demo = DemoSourceID();
  const std::string demo_path = "/api/v1/datasources/" + std::to_string(demo);

  auto got = AsAdmin("GET", demo_path);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["name"], "ostrel_demo_warehouse");
  EXPECT_EQ(got.body["type"], "SQLITE");
  // In a URL path a plus sign stands for itself and not for a blank, so the server receives the id
  // with its sign. It must read "+7" as 7.
  EXPECT_EQ(AsAdmin("GET", "/api/v1/datasources/+" + std::to_string(demo)).body["id"], demo);
  ExpectError(AsAdmin("GET", "/api/v1/datasources/abc"), 400, "INVALID_REQUEST", "invalid data source id");

  auto tested = AsAdmin("POST", demo_path + "/test");
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_EQ(tested.body["success"], true) << tested.text;

  auto imported = AsAdmin("POST", demo_path + "/import-metadata");
  ASSERT_EQ(imported.status, 200) << imported.text;
  ASSERT_TRUE(imported.body.contains("task_id")) << imported.text;
  EXPECT_FALSE(imported.body["task_id"].get<std::string>().empty());
  // The import has finished by the time it is answered, although a task id is returned. The table
  // and column rows can therefore be read below without polling.
  EXPECT_EQ(imported.body["status"], "success") << imported.text;

  // The demonstration file and its catalogue, read beside the program.
  const auto demo_file = proc.WorkDir() / "data" / "ostrel_demo_datasource.db";
  auto orders = ReadOnlyQuery(demo_file, "SELECT COUNT(*), SUM(sales_amount) FROM orders");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0][0], "5");
  // The sum comes as text and is converted back. A NULL sum, as an empty table would give, becomes
  // 0 and fails the comparison without throwing.
  EXPECT_DOUBLE_EQ(std::stod(orders[0][1].value_or("0")), 6470.5);
  EXPECT_EQ(ReadOnlyQuery(demo_file, "SELECT COUNT(*) FROM customers")[0][0], "3");
  EXPECT_EQ(ReadOnlyQuery(demo_file, "SELECT COUNT(*) FROM products")[0][0], "3");
  auto tables = ReadOnlyQuery(PlatformDB(),
                              "SELECT table_name FROM table_schemas WHERE data_source_id = ? ORDER BY table_name",
                              {std::to_string(demo)});
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0][0], "customers");
  EXPECT_EQ(tables[1][0], "orders");
  EXPECT_EQ(tables[2][0], "products");
  auto city = ReadOnlyQuery(PlatformDB(),
                            "SELECT c.synonyms FROM column_schemas c JOIN table_schemas t ON c.table_schema_id = t.id "
                            "WHERE t.data_source_id = ? AND t.table_name = 'customers' AND c.column_name = 'city'",
                            {std::to_string(demo)});
  ASSERT_EQ(city.size(), 1u);
  // Synonyms are kept in one column as a single text with blanks between them, so the order of the
  // words counts here.
  EXPECT_EQ(city[0][0], "区域 地区 城市 region");

  // A second SQLite source: register, test, import, delete.
  const auto second_file = proc.WorkDir() / "data" / "e2e_second.db";
  {
    // The inner block closes this connection before the server opens the file. The one table made
    // here is what the import has to find later.
    auto db = db::Database::Open("sqlite://" + second_file.string());
    ASSERT_TRUE(db) << db.error()->Error();
    ASSERT_TRUE(db->Exec(ctx::Background(), "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT)"));
  }
  const std::string ds_password = "Ds-Pass-Secret-91";
  Json create{{"name", "e2e_second"},
              {"type", "sqlite"},
              {"connection_config",
               {{"host", "local"},
                {"port", 0},
                {"user", ""},
                {"password", ds_password},
                {"database", second_file.string()},
                {"description", "e2e"},
                {"active", true}}}};
  auto created = AsAdmin("POST", "/api/v1/datasources", create);
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.body["type"], "sqlite");
  EXPECT_EQ(created.body["connection_config"]["password"], "****");
  const int64_t second = created.body["id"].get<int64_t>();
  const std::string second_path = "/api/v1/datasources/" + std::to_string(second);
  // The answer masks the password whatever was stored, so the database file itself has to be read
  // to see whether the plain text is in it.
  auto stored = ReadOnlyQuery(PlatformDB(), "SELECT connection_config FROM data_sources WHERE id = ?",
                              {std::to_string(second)});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].value_or("").find(ds_password), std::string::npos) << "password stored in the clear";
  EXPECT_EQ(AsAdmin("GET", second_path).body["connection_config"]["password"], "****");

  struct BadCreate {
    std::string name;
    Json body;
    std::string error;
  };
  // Each body has a single reason for refusal. None of the first three has a connection_config, so
  // name and type are seen to be checked without one. The last goes out as raw text through the
  // string form of Call.
  const std::vector<BadCreate> bad{
      {"empty name", Json{{"name", ""}, {"type", "SQLITE"}}, "data source name is required"},
      {"unknown type", Json{{"name", "e2e_x"}, {"type", "MARIADB"}}, "unsupported data source type"},
      {"empty type", Json{{"name", "e2e_x"}, {"type", ""}}, "unsupported data source type"},
      {"not JSON", Json("[oops"), "invalid request body"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ExpectError(AsAdmin("POST", "/api/v1/datasources", b.body), 400, "INVALID_REQUEST", b.error);
  }

  auto second_test = AsAdmin("POST", second_path + "/test");
  ASSERT_EQ(second_test.status, 200) << second_test.text;
  EXPECT_EQ(second_test.body["success"], true) << second_test.text;
  // An override's non-empty settings win: a file below a plain file is no
  // existing file under the data folder.
  auto overridden = AsAdmin(
      "POST", second_path + "/test",
      Json{{"name", ""}, {"type", ""}, {"connection_config", {{"database", (proc.WorkDir() / "config.yaml" / "x.db").string()}}}});
  // The refusal is about the file and not about the empty name or type, which shows that those two
  // were taken from the stored source. The path lies below config.yaml, a plain file, so nothing
  // can exist there.
  ExpectError(overridden, 400, "INVALID_REQUEST",
              "SQLite data source must be an existing file under an allowed folder");

  auto second_import = AsAdmin("POST", second_path + "/import-metadata");
  ASSERT_EQ(second_import.status, 200) << second_import.text;
  EXPECT_FALSE(second_import.body.value("task_id", "").empty()) << second_import.text;
  // Filtered by the new source's id, so the three demonstration tables do not show up in the
  // result.
  auto items = ReadOnlyQuery(PlatformDB(), "SELECT table_name FROM table_schemas WHERE data_source_id = ?",
                             {std::to_string(second)});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0][0], "items");

  auto deleted = AsAdmin("DELETE", second_path);
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(Canon(deleted.body), Canon(Json{{"deleted", true}}));
  auto gone = AsAdmin("GET", second_path);
  EXPECT_EQ(gone.status, 404) << gone.text;
  EXPECT_EQ(gone.body["code"], "NOT_FOUND") << gone.text;
  // The source must be gone from the list as well as from its own path.
  EXPECT_EQ(CountBy(AsAdmin("GET", "/api/v1/datasources").body["data_sources"], "name", "e2e_second"), 0u);
}

TEST_F(OstrelE2E, SemanticContextRoutes) {
  // The returned id is not needed; if the creation failed, the sign-in on the next line fails too.
  CreateUser("analyst", "Analyst-Pass-1");
  const std::string user = api.Login("analyst", "Analyst-Pass-1");
  ASSERT_FALSE(user.empty());
  auto as_user = [&](const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return api.Call(method, path, body, Bearer(user));
  };

  // Sensitive columns and guardrails: administrators change, users read.
  auto col = AsAdmin("POST", "/api/v1/security/sensitive-columns",
                     Json{{"table_name", "customers"}, {"column_name", "email"}, {"masking_method", "partial_mask"}});
  ASSERT_EQ(col.status, 200) << col.text;
  // These routes wrap their result in an object with code 0 and a data member, unlike the user and
  // role routes, whose members stand at the top level.
  EXPECT_EQ(col.body["code"], 0);
  EXPECT_EQ(as_user("GET", "/api/v1/security/sensitive-columns").body["data"]["sensitive_columns"].size(), 1u);
  EXPECT_EQ(as_user("PUT", "/api/v1/security/guardrails", Json{{"enabled", false}}).status, 403);
  auto guard = AsAdmin("PUT", "/api/v1/security/guardrails", Json{{"max_input_len", 100}});
  ASSERT_EQ(guard.status, 200) << guard.text;
  // The administrator sent nothing but the length limit, so enabled keeps its former value. It
  // also shows that the user's refused attempt to switch the guardrails off had no effect.
  EXPECT_EQ(guard.body["data"]["enabled"], true);
  auto overview = as_user("GET", "/api/v1/security/overview");
  ASSERT_EQ(overview.status, 200) << overview.text;
  EXPECT_EQ(overview.body["data"]["sensitive_columns"], 1);

  // The product's own ontology.
  auto obj = AsAdmin("POST", "/api/v1/ontology/objects", Json{{"name", "order"}, {"base_table", "orders"}});
  ASSERT_EQ(obj.status, 200) << obj.text;
  EXPECT_EQ(as_user("POST", "/api/v1/ontology/objects", Json{{"name", "x"}, {"base_table", "y"}}).status, 403);
  // Exactly one object: the refused creation just above stored nothing.
  EXPECT_EQ(as_user("GET", "/api/v1/ontology/graph").body["data"]["objects"].size(), 1u);

  // Schema inference on the demonstration warehouse: runs are for administrators, the model's
  // answers are unusable here, so the rules decide.
  const std::string ds = "/api/v1/datasources/" + std::to_string(DemoSourceID());
  EXPECT_EQ(as_user("POST", ds + "/infer-relationships").status, 403);
  auto sub = AsAdmin("POST", ds + "/infer-relationships");
  ASSERT_EQ(sub.status, 200) << sub.text;
  // The inference runs as a task after this answer, so its id is needed to ask for the outcome.
  const std::string task = sub.body["data"]["task_id"];
  Json state;
  // Asks up to 200 times with 20 ms between tries, about four seconds plus the time of the
  // requests. Both final states end the loop; the assertion after it tells success from failure
  // and prints the last state seen.
  for (int i = 0; i < 200; ++i) {
    state = AsAdmin("GET", "/api/v1/tasks/" + task).body["data"];
    if (state.value("status", "") == "failed" || state.value("status", "") == "success") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(state["status"], "success") << state.dump();
  EXPECT_EQ(state["result"]["tables"], 3);
  EXPECT_EQ(state["result"]["relationships"], 2);
  auto rels = as_user("GET", ds + "/relationships");
  ASSERT_EQ(rels.status, 200) << rels.text;
  ASSERT_EQ(rels.body["data"]["total"], 2);
  const std::string rel = rels.body["data"]["relationships"][0]["id"];
  auto confirmed = as_user("POST", "/api/v1/schemaai/relationships/" + rel + "/confirm");
  // Deciding on a suggestion is open to a plain user, although starting the run took an
  // administrator.
  EXPECT_EQ(confirmed.body["data"]["status"], "confirmed") << confirmed.text;

  // Without caldrin.oag the action proxy is switched off.
  auto run = as_user("GET", "/api/v1/oag/actions/runs/42");
  EXPECT_EQ(run.status, 404);
  EXPECT_EQ(run.body["code"], "NOT_FOUND");
}

// Follows secrets through the three places where they could show: the HTTP answers, the database
// file and the log.
TEST_F(OstrelE2E, SecretSettingsAreMaskedAndEncryptedAtRest) {
  const std::string api_key = "sk-e2e-plain-5f2a9c";
  auto put = AsAdmin("PUT", "/api/v1/settings",
                     Json{{"key", "DEEPSEEK_API_KEY"}, {"value", api_key}, {"type", "string"}, {"description", "e2e"}});
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["setting"]["key"], "DEEPSEEK_API_KEY");
  EXPECT_EQ(put.body["setting"]["value"], "****");

  auto got = AsAdmin("GET", "/api/v1/settings/DEEPSEEK_API_KEY");
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(Canon(got.body["setting"]),
            Canon(Json{{"key", "DEEPSEEK_API_KEY"}, {"value", "****"}, {"type", "string"}, {"description", "e2e"}}));
  auto list = AsAdmin("GET", "/api/v1/settings");
  ASSERT_EQ(list.status, 200) << list.text;
  const Json* listed = FindBy(list.body["settings"], "key", "DEEPSEEK_API_KEY");
  ASSERT_NE(listed, nullptr) << list.text;
  EXPECT_EQ((*listed)["value"], "****");
  EXPECT_EQ(list.text.find(api_key), std::string::npos);

  // Expects one row per key, so a second PUT of the same key must update the row and not add
  // another. On failure it returns an empty text, which expect_sealed reports again.
  auto stored_value = [&](const std::string& key) {
    auto rows = ReadOnlyQuery(PlatformDB(), "SELECT setting_value FROM system_settings WHERE setting_key = ?", {key});
    EXPECT_EQ(rows.size(), 1u) << key;
    return rows.empty() ? std::string() : rows[0][0].value_or("");
  };
  // Rules out three outcomes: nothing stored, the mask stored in place of the secret, and the
  // plain text found anywhere in the stored value. The encrypted form itself is not checked.
  auto expect_sealed = [&](const std::string& key, const std::string& plain) {
    const std::string stored = stored_value(key);
    EXPECT_FALSE(stored.empty()) << key;
    EXPECT_NE(stored, "****") << key;
    EXPECT_EQ(stored.find(plain), std::string::npos) << key << " stored in the clear: " << stored;
  };
  expect_sealed("DEEPSEEK_API_KEY", api_key);

  // "****" sent back keeps the stored secret and changes only the rest.
  auto keep = AsAdmin("PUT", "/api/v1/settings",
                      Json{{"key", "DEEPSEEK_API_KEY"}, {"value", "****"}, {"description", "changed"}});
  ASSERT_EQ(keep.status, 200) << keep.text;
  EXPECT_EQ(AsAdmin("GET", "/api/v1/settings/DEEPSEEK_API_KEY").body["setting"]["description"], "changed");
  // If the mask sent back had been taken as a new value, it would not be caught by the answers,
  // which show the mask either way. The stored value is therefore looked at again.
  expect_sealed("DEEPSEEK_API_KEY", api_key);

  // Any key of type encrypted_string is a secret too; other settings are plain.
  ASSERT_EQ(AsAdmin("PUT", "/api/v1/settings",
                    Json{{"key", "E2E_TOKEN"}, {"value", "tok-e2e-5521"}, {"type", "encrypted_string"}})
                .status,
            200);
  EXPECT_EQ(AsAdmin("GET", "/api/v1/settings/E2E_TOKEN").body["setting"]["value"], "****");
  expect_sealed("E2E_TOKEN", "tok-e2e-5521");
  // Sent without a type or description, so both come back as empty texts and the value is shown as
  // it is.
  ASSERT_EQ(AsAdmin("PUT", "/api/v1/settings", Json{{"key", "E2E_PLAIN"}, {"value", "visible"}}).status, 200);
  EXPECT_EQ(Canon(AsAdmin("GET", "/api/v1/settings/E2E_PLAIN").body["setting"]),
            Canon(Json{{"key", "E2E_PLAIN"}, {"value", "visible"}, {"type", ""}, {"description", ""}}));

  ExpectError(AsAdmin("PUT", "/api/v1/settings", Json{{"value", "x"}}), 400, "INVALID_REQUEST",
              "invalid request body");
  EXPECT_EQ(AsAdmin("DELETE", "/api/v1/settings/E2E_PLAIN").body, (Json{{"deleted", true}}));
  ExpectError(AsAdmin("GET", "/api/v1/settings/E2E_PLAIN"), 404, "NOT_FOUND", "setting not found");
  // Deleting a setting that is already gone gives the same answer as the first time, although
  // reading it gives 404.
  EXPECT_EQ(AsAdmin("DELETE", "/api/v1/settings/E2E_PLAIN").body, (Json{{"deleted", true}}));

  // No secret reaches the log.
  const std::string log = proc.Log();
  for (const std::string& secret : std::vector<std::string>{api_key, "tok-e2e-5521", kAdminPassword, kTestSecretKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
  }
}

TEST_F(OstrelE2E, HealthMetricsAndAPIDocument) {
  auto live = api.Call("GET", "/health/live");
  ASSERT_EQ(live.status, 200) << live.text;
  EXPECT_EQ(live.body["status"], "alive");
  EXPECT_TRUE(live.body["timestamp"].is_string()) << live.text;

  for (const std::string& path : std::vector<std::string>{"/health", "/api/health"}) {
    SCOPED_TRACE(path);
    auto health = api.Call("GET", path);
    ASSERT_EQ(health.status, 200) << health.text;
    // Rules out a single word, so another overall state may be reported as long as the database
    // check is ok.
    EXPECT_NE(health.body["status"], "unhealthy") << health.text;
    EXPECT_EQ(health.body["checks"]["database"]["status"], "ok") << health.text;
  }
  auto ready = api.Call("GET", "/health/ready");
  ASSERT_EQ(ready.status, 200) << ready.text;
  EXPECT_EQ(ready.body["status"], "ready");
  EXPECT_EQ(ready.body["checks"]["database"]["status"], "ok") << ready.text;
  EXPECT_EQ(ready.body["checks"]["vector"]["status"], "ok") << ready.text;

  auto docs = api.Call("GET", "/api/docs");
  ASSERT_EQ(docs.status, 200) << docs.text;
  EXPECT_EQ(docs.body["openapi"], "3.0.3");
  EXPECT_TRUE(docs.body["paths"].contains("/auth/login")) << docs.text;
  EXPECT_EQ(docs.body["servers"][0]["url"], "/api/v1");
  EXPECT_EQ(api.Call("GET", "/api/docs/ui").status, 200);

  // Requests are counted under their route patterns, never raw paths.
  const std::string demo = std::to_string(DemoSourceID());
  // Two requests on one route give the count of 2 expected below. DemoSourceID uses the list
  // route, which has a pattern of its own and does not add to this one.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(AsAdmin("GET", "/api/v1/datasources/" + demo).status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/me").status, 401);
  EXPECT_EQ(api.Call("GET", "/no/such/route").status, 404);
  // A first scrape before the one that is examined: if scrapes were counted, the second would show
  // the first under its path.
  ASSERT_EQ(api.Call("GET", "/metrics").status, 200);

  auto metrics = api.Call("GET", "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.text;
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const auto samples = ParseMetrics(metrics.text);
  EXPECT_EQ(RequestCount(samples, "http_requests_total", "GET", "/api/v1/datasources/:id", "200"), "2")
      << metrics.text;
  EXPECT_EQ(RequestCount(samples, "http_request_duration_ms_count", "GET", "/api/v1/datasources/:id", "200"), "2");
  // The one sign-in counted here is the fixture's own in SetUp. Another sign-in added to this test
  // before the scrape would change the number.
  EXPECT_EQ(RequestCount(samples, "http_requests_total", "POST", "/api/v1/auth/login", "200"), "1");
  EXPECT_EQ(RequestCount(samples, "http_requests_total", "GET", "/api/v1/me", "401"), "1");
  EXPECT_EQ(RequestCount(samples, "http_requests_total", "GET", "/health/ready", "200"), "1");
  // Collected while walking the samples, so that a single pass checks both the presence of the
  // uptime and the paths of the request counter.
  bool uptime = false;
  for (const auto& s : samples) {
    uptime = uptime || s.name == "vantri_action_uptime_seconds";
    if (s.name != "http_requests_total") continue;
    const std::string path = s.labels.contains("path") ? s.labels.at("path") : "";
    // Neither scrapes nor requests for unknown routes are counted. If raw paths became labels,
    // each new id or mistyped path would add another series.
    EXPECT_NE(path, "/metrics");
    EXPECT_NE(path, "/no/such/route");
    EXPECT_NE(path, "");
    EXPECT_NE(path, "/api/v1/datasources/" + demo);
  }
  EXPECT_TRUE(uptime) << metrics.text;
}

TEST_F(OstrelE2E, AdministratorShutdownEndsTheProcess) {
  auto reg = api.Call("POST", "/api/v1/auth/register", Json{{"username", "e2e_plain"}, {"password", "Plain-pass-3"}});
  ASSERT_EQ(reg.status, 201) << reg.text;
  const std::string user = api.Login("e2e_plain", "Plain-pass-3");

  // No token, an invalid token and a plain user's token all get the same 403. Other routes answer
  // the first two with 401.
  for (const std::string& auth :
       std::vector<std::string>{"", Bearer("eyJhbGciOiJIUzI1NiJ9.e30.forged"), Bearer(user)}) {
    SCOPED_TRACE(auth);
    ExpectError(api.Call("POST", "/api/v1/admin/shutdown", std::nullopt, auth), 403, "AUTHZ_ERROR",
                "admin role required");
  }
  // The refused requests must have left the program running.
  EXPECT_EQ(api.Call("GET", "/health/live").status, 200);

  auto accepted = AsAdmin("POST", "/api/v1/admin/shutdown");
  ASSERT_EQ(accepted.status, 200) << accepted.text;
  EXPECT_EQ(Canon(accepted.body), Canon(Json{{"code", 0}, {"message", "shutdown accepted"}}));
  // The answer is sent before the program ends, so the exit has to be waited for. Code 0 marks an
  // orderly end.
  EXPECT_EQ(proc.WaitExit(30s), 0);

  const std::string log = proc.Log();
  const size_t asked = log.find("收到 HTTP 关闭指令，正在触发 OSTREL 优雅退出...");
  const size_t stopping = log.find("Shutting down OSTREL server...");
  const size_t exited = log.find("OSTREL server exited");
  // These must be fatal: npos is the largest size_t, so a missing line would distort the order
  // checks below.
  ASSERT_NE(asked, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(asked, stopping);
  EXPECT_LT(stopping, exited);
}

// The database survives a restart; the demonstration source is not doubled
// and the administrator's changed password is kept unless a reset is asked.
TEST_F(OstrelE2E, RestartKeepsDataAndResetRestoresTheAdministratorPassword) {
  // Remembered to compare after the restart, where a second creation of the source would give it
  // another id.
  const int64_t demo = DemoSourceID();
  ASSERT_EQ(AsAdmin("POST", "/api/v1/users/" + AdminID() + "/password", Json{{"password", "Changed-pass-88"}}).body,
            (Json{{"reset", true}}));
  // The program must have ended before the next start, as both use the same work folder. Code 0
  // also means that it closed in order.
  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();

  auto started = proc.Start(DefaultLaunch());
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  // The environment names the first password again at this start, yet it is refused: the variable
  // does not overwrite the password of an existing administrator.
  EXPECT_EQ(api.Call("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}}).status,
            401);
  admin = api.Login("admin", "Changed-pass-88");
  ASSERT_FALSE(admin.empty());
  auto list = AsAdmin("GET", "/api/v1/datasources");
  EXPECT_EQ(CountBy(list.body["data_sources"], "name", "ostrel_demo_warehouse"), 1u) << list.text;
  EXPECT_EQ(DemoSourceID(), demo);
  // Three rows and not six: the restart did not add the demonstration catalogue a second time.
  EXPECT_EQ(ReadOnlyQuery(PlatformDB(),
                          "SELECT COUNT(*) FROM table_schemas t JOIN data_sources d ON t.data_source_id = d.id "
                          "WHERE d.name = 'ostrel_demo_warehouse'")[0][0],
            "3");
  // An interrupt stops it as a terminate signal does.
  ASSERT_EQ(proc.Terminate(20s, SIGINT), 0) << proc.Log();
  EXPECT_NE(proc.Log().find("OSTREL server exited"), std::string::npos);

  auto reset = DefaultLaunch();
  // Only this launch has the switch. With it the password from the environment replaces the
  // changed one, while the check of the id below shows that the account itself is kept.
  reset.env["DEFAULT_ADMIN_RESET"] = "1";
  started = proc.Start(reset);
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  admin = api.Login("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(AsAdmin("GET", "/api/v1/me").body["id"], AdminID());
  EXPECT_EQ(proc.Terminate(), 0) << proc.Log();
}

// A SECRET_KEY row is stored sealed and applied at the next start, but a
// weak one is never taken as the signing key.
TEST_F(OstrelE2E, StoredSigningKeyAppliesAtRestartOnlyWhenStrong) {
  // Signed with the key the program was launched with. Whether it is accepted after a restart
  // tells which key is in force, without the key being read.
  const std::string before = admin;
  // The weak value is accepted and stored with 200; the refusal to use it comes at the next start.
  ASSERT_EQ(AsAdmin("PUT", "/api/v1/settings", Json{{"key", "SECRET_KEY"}, {"value", "hollow_mint_stamp"}}).status,
            200);
  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();
  auto started = proc.Start(DefaultLaunch());
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  EXPECT_EQ(api.Call("GET", "/api/v1/me", std::nullopt, Bearer(before)).status, 200)
      << "the weak stored key replaced the configured one";

  const std::string stored_key = "db-stored-signing-key-8d41c07e95b2a6f3";
  // The fixture's token is still the first one and works here because the signing key has not
  // changed yet.
  ASSERT_EQ(AsAdmin("PUT", "/api/v1/settings", Json{{"key", "SECRET_KEY"}, {"value", stored_key}}).status, 200);
  auto rows = ReadOnlyQuery(PlatformDB(), "SELECT setting_value FROM system_settings WHERE setting_key = 'SECRET_KEY'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].value_or("").find(stored_key), std::string::npos) << "SECRET_KEY stored in the clear";
  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();
  started = proc.Start(DefaultLaunch());
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  // The same token is now refused, so the stored strong key has taken over. Requests as
  // administrator would fail as well until the sign-in below replaces the token.
  ExpectError(api.Call("GET", "/api/v1/me", std::nullopt, Bearer(before)), 401, "AUTH_ERROR", "invalid token");
  admin = api.Login("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(AsAdmin("GET", "/api/v1/me").status, 200);
  EXPECT_EQ(AsAdmin("GET", "/api/v1/settings/SECRET_KEY").body["setting"]["value"], "****");
  EXPECT_EQ(proc.Log().find(stored_key), std::string::npos) << "the log holds the stored key";
  EXPECT_EQ(proc.Terminate(), 0) << proc.Log();
}

// ---- access control

// A demoted, locked or deleted user's token changes with the user at once,
// and every administrator decision (routes, shutdown, tasks, audit
// archiving) reads the stored roles, never the token's claims.
TEST_F(OstrelE2E, TokensFollowTheUsersCurrentState) {
  const std::string uid = CreateUser("e2e_deputy", "Deputy-pass-1");
  ASSERT_FALSE(uid.empty());
  auto all_roles = AsAdmin("GET", "/api/v1/roles");
  const Json* admin_role = FindBy(all_roles.body["roles"], "role_name", "admin");
  ASSERT_NE(admin_role, nullptr) << all_roles.text;
  // Kept as text for the DELETE paths, while the POST bodies take the number straight from the
  // role entry.
  const std::string admin_rid = std::to_string((*admin_role)["id"].get<uint64_t>());
  // The role is given before the sign-in, so the deputy's token is issued while the user is an
  // administrator. The rest of the test keeps to that one token.
  ASSERT_EQ(AsAdmin("POST", "/api/v1/users/" + uid + "/roles", Json{{"role_id", (*admin_role)["id"]}}).status, 201);
  const std::string deputy = api.Login("e2e_deputy", "Deputy-pass-1");
  ASSERT_FALSE(deputy.empty());
  auto as_deputy = [&](const std::string& method, const std::string& path,
                       const std::optional<Json>& body = std::nullopt) {
    return api.Call(method, path, body, Bearer(deputy));
  };

  // A task of the administrator, listed to the deputy while it is one.
  auto imported = AsAdmin("POST", "/api/v1/datasources/" + std::to_string(DemoSourceID()) + "/import-metadata");
  ASSERT_EQ(imported.status, 200) << imported.text;
  const std::string task_id = imported.body["task_id"].get<std::string>();
  // The task belongs to the administrator and is listed to the deputy because of the role. The
  // same id is looked for again after the demotion.
  EXPECT_NE(FindBy(as_deputy("GET", "/api/v1/tasks").body["data"], "id", task_id), nullptr);
  EXPECT_EQ(as_deputy("GET", "/api/v1/users").status, 200);

  // Demoted: the token still says "admin", the store does not.
  ASSERT_EQ(AsAdmin("DELETE", "/api/v1/users/" + uid + "/roles/" + admin_rid).status, 200);
  ExpectError(as_deputy("GET", "/api/v1/users"), 403, "AUTHZ_ERROR", "admin role required");
  EXPECT_EQ(as_deputy("GET", "/api/v1/me").body["is_admin"], false);
  auto tasks = as_deputy("GET", "/api/v1/tasks");
  ASSERT_EQ(tasks.status, 200) << tasks.text;
  // The list is still answered with 200, but without the tasks of others.
  EXPECT_EQ(FindBy(tasks.body["data"], "id", task_id), nullptr) << "another user's task listed: " << tasks.text;
  EXPECT_EQ(as_deputy("PUT", "/api/v1/audit/archive-config", Json{{"enabled", false}}).status, 403);
  ExpectError(as_deputy("POST", "/api/v1/admin/shutdown"), 403, "AUTHZ_ERROR", "admin role required");

  // Promoted again, then locked: nothing passes, the shutdown neither.
  ASSERT_EQ(AsAdmin("POST", "/api/v1/users/" + uid + "/roles", Json{{"role_id", (*admin_role)["id"]}}).status, 201);
  EXPECT_EQ(as_deputy("GET", "/api/v1/users").status, 200);
  ASSERT_EQ(AsAdmin("PUT", "/api/v1/users/" + uid + "/lock", Json{{"locked", true}}).status, 200);
  for (const std::string path : {"/api/v1/me", "/api/v1/users", "/api/v1/tasks", "/api/v1/datasources"}) {
    SCOPED_TRACE(path);
    ExpectError(as_deputy("GET", path), 401, "AUTH_ERROR", "invalid token");
  }
  // For a locked user this route answers 403 where the routes above answer 401, as it did for
  // callers without a valid token in the shutdown test.
  ExpectError(as_deputy("POST", "/api/v1/admin/shutdown"), 403, "AUTHZ_ERROR", "admin role required");
  ASSERT_EQ(AsAdmin("PUT", "/api/v1/users/" + uid + "/lock", Json{{"locked", false}}).status, 200);
  EXPECT_EQ(as_deputy("GET", "/api/v1/users").status, 200) << "unlocked: the same token works again";
  // None of the shutdown attempts may have stopped the program.
  EXPECT_EQ(api.Call("GET", "/health/live").status, 200);
  auto archive = AsAdmin("GET", "/api/v1/audit/archive-config");
  EXPECT_EQ(archive.status, 200) << archive.text;
}

// Only administrators register, change, remove, test and import data
// sources or watch tables; the platform database is never a data source, and SQLite
// sources are existing files under data/ that keep their journal mode.
TEST_F(OstrelE2E, DataSourcesAndChangeCaptureAreForAdministrators) {
  ASSERT_EQ(api.Call("POST", "/api/v1/auth/register", Json{{"username", "e2e_mallory"}, {"password", "Mal-pass-9"}})
                .status,
            201);
  const std::string user = api.Login("e2e_mallory", "Mal-pass-9");
  const std::string demo = "/api/v1/datasources/" + std::to_string(DemoSourceID());
  // Names the platform database as the source. The plain user's requests with it must fail over
  // the role, the administrator's later ones over the file.
  const Json platform_source{{"name", "e2e_platform"},
                             {"type", "sqlite"},
                             {"connection_config", {{"database", PlatformDB().string()}}}};
  struct Refused {
    std::string method, path;
    std::optional<Json> body;
  };
  // There is no watcher x, and yet the answer is 403 and not 404: the role is decided before the
  // watcher is looked up or the body read. The last entry shows that even reading the events takes
  // an administrator.
  const std::vector<Refused> refused{
      {"POST", "/api/v1/datasources", platform_source},
      {"PUT", demo, platform_source},
      {"DELETE", demo, std::nullopt},
      {"POST", demo + "/test", std::nullopt},
      {"POST", demo + "/import-metadata", std::nullopt},
      {"POST", "/api/v1/cdc/watchers",
       Json{{"name", "w"}, {"datasource_id", "1"}, {"table_name", "users"}, {"pk_col", "hashed_password"}}},
      {"PUT", "/api/v1/cdc/watchers/x", Json::object()},
      {"DELETE", "/api/v1/cdc/watchers/x", std::nullopt},
      {"POST", "/api/v1/cdc/watchers/x/poll", std::nullopt},
      {"GET", "/api/v1/cdc/events", std::nullopt},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method + " " + r.path);
    ExpectError(api.Call(r.method, r.path, r.body, Bearer(user)), 403, "AUTHZ_ERROR", "admin role required");
  }
  EXPECT_EQ(api.Call("GET", "/api/v1/datasources", std::nullopt, Bearer(user)).status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/cdc/watchers", std::nullopt, Bearer(user)).status, 200);

  const auto data = proc.WorkDir() / "data";
  // Gives the platform database a second name inside the permitted folder, so comparing path texts
  // would not be enough to recognise it.
  std::filesystem::create_symlink(PlatformDB(), data / "e2e_link.db");
  {
    // Opening creates the file. It has to exist, or the refusal would say no more than the case of
    // the missing file does.
    auto outside = db::Database::Open("sqlite://" + (proc.WorkDir() / "e2e_outside.db").string());
    ASSERT_TRUE(outside);
  }
  // A file of someone else's in rollback-journal mode.
  const auto legacy = data / "e2e_legacy.db";
  {
    // Plain SQLite calls leave a new file with the default rollback journal, which is the state to
    // be preserved. The connection is closed before the program opens the file.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(legacy.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE items (id INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
  }
  const std::string platform = "the platform database cannot be a data source";
  const std::string folder = "SQLite data source must be an existing file under an allowed folder";
  auto source = [](const std::string& name, const std::filesystem::path& file) {
    return Json{{"name", name}, {"type", "sqlite"}, {"connection_config", {{"database", file.string()}}}};
  };
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string refusal;
  };
  // The first three are one file reached by its full path, by a link and by a path relative to the
  // work folder. The last two share a message, so the answer does not tell a file outside the
  // folder from a missing one.
  const std::vector<Case> cases{
      {"the platform database", PlatformDB(), platform},
      {"a link to it", data / "e2e_link.db", platform},
      {"a relative path to it", "data/platform.db", platform},
      {"a file outside data/", proc.WorkDir() / "e2e_outside.db", folder},
      {"a missing file", data / "e2e_missing.db", folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file is tried by all three ways in: creating a source, changing one and testing one
    // with overriding settings. A check left out of any of them fails here.
    ExpectError(AsAdmin("POST", "/api/v1/datasources", source("e2e_bad", c.file)), 400, "INVALID_REQUEST", c.refusal);
    ExpectError(AsAdmin("PUT", demo, source("ostrel_demo_warehouse", c.file)), 400, "INVALID_REQUEST", c.refusal);
    ExpectError(AsAdmin("POST", demo + "/test", source("", c.file)), 400, "INVALID_REQUEST", c.refusal);
  }
  // SQLite creates a missing file when it opens one for writing by default, so the check has to
  // come before the opening.
  EXPECT_FALSE(std::filesystem::exists(data / "e2e_missing.db")) << "a test created the file";
  // Tests the source with its stored settings. Had one of the refused PUTs been saved, they would
  // point to another file.
  EXPECT_EQ(AsAdmin("POST", demo + "/test").body["success"], true) << "the demonstration source was changed";

  auto created = AsAdmin("POST", "/api/v1/datasources", source("e2e_legacy", legacy));
  ASSERT_EQ(created.status, 201) << created.text;
  auto tested = AsAdmin("POST", "/api/v1/datasources/" + std::to_string(created.body["id"].get<int64_t>()) + "/test");
  EXPECT_EQ(tested.body["success"], true) << tested.text;
  // Byte 18 of the header: 1 for a rollback journal, 2 for WAL.
  std::ifstream header(legacy, std::ios::binary);
  // Twenty bytes are enough to reach offset 18. The array starts as zeros, so a read that falls
  // short leaves 0 there, which fails the comparison with 1.
  char bytes[20] = {};
  header.read(bytes, sizeof bytes);
  EXPECT_EQ(bytes[18], 1) << "the file was switched to WAL";
  EXPECT_FALSE(std::filesystem::exists(legacy.string() + "-wal"));
}

// A user who registers the administrator's name after the administrator
// was renamed is not made administrator by the next start.
TEST_F(OstrelE2E, TheAdministratorsFreedNameGivesNoAdministration) {
  // The account keeps its id when renamed, which leaves the name admin free for the registration
  // that follows.
  ASSERT_EQ(AsAdmin("PUT", "/api/v1/users/" + AdminID(), Json{{"username", "e2e_chief"}}).status, 200);
  ASSERT_EQ(api.Call("POST", "/api/v1/auth/register", Json{{"username", "admin"}, {"password", "Squat-pass-1"}}).status,
            201);
  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();
  // The usual launch carries an administrator password, and at this start the name admin belongs
  // to a plain user. That user must keep both the own password and the plain rights.
  auto started = proc.Start(DefaultLaunch());
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  const std::string squatter = api.Login("admin", "Squat-pass-1");
  ASSERT_FALSE(squatter.empty());
  EXPECT_EQ(api.Call("GET", "/api/v1/me", std::nullopt, Bearer(squatter)).body["is_admin"], false);
  ExpectError(api.Call("GET", "/api/v1/users", std::nullopt, Bearer(squatter)), 403, "AUTHZ_ERROR",
              "admin role required");
  // The renamed administrator still has the first password and the role, so the start did not move
  // either to the new holder of the name.
  const std::string chief = api.Login("e2e_chief", kAdminPassword);
  ASSERT_FALSE(chief.empty());
  EXPECT_EQ(api.Call("GET", "/api/v1/users", std::nullopt, Bearer(chief)).status, 200);
}

// server.max_connections caps the open connections: idle clients that hold
// every place leave the next request answered 503, and closing one frees it.
TEST_F(OstrelE2E, OpenConnectionsAreCappedBySetting) {
  // The limit is read from the environment at a start, so the fixture's program is stopped and
  // launched again with it.
  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();
  auto launch = DefaultLaunch();
  launch.env["SERVER_MAX_CONNECTIONS"] = "3";
  auto started = proc.Start(launch);
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  // Opens a connection and sends nothing, so it holds a place for as long as the descriptor stays
  // open. The caller must close what is returned.
  auto connect_idle = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(proc.Port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_idle());
  // The server counts a connection once it has accepted it.
  int status = 0;
  // The first probes may be answered 200 while the server has not yet accepted all three. Up to
  // 100 tries with 20 ms between them allow about two seconds for that.
  for (int i = 0; i < 100 && status != 503; ++i) {
    status = api.Call("GET", "/health/live").status;
    if (status != 503) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 503);
  for (int fd : idle) ::close(fd);
  status = 0;
  // The server notices closed connections a little later as well, so the freed place is polled for
  // in the same way.
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = api.Call("GET", "/health/live").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// Ten failed logins lock the administrator for the lockout period only;
// the reset switch lifts the lock and clears the count.
TEST_F(OstrelE2E, LockoutPeriodAndTheResetSwitch) {
  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();
  auto launch = DefaultLaunch();
  launch.env["SECURITY_LOCKOUT_MINUTES"] = "2";
  auto started = proc.Start(launch);
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  // Nine wrong passwords get the ordinary 401. The tenth, sent after the loop, sets the lock and
  // is itself answered 403 with a message of its own.
  for (int i = 1; i <= 9; ++i) {
    ExpectError(api.Call("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", "wrong-pass"}}), 401,
                "AUTH_ERROR", "Authentication failed");
  }
  ExpectError(api.Call("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", "wrong-pass"}}), 403,
              "AUTHZ_ERROR", "Too many failed login attempts. Your account has been locked.");
  // The right password does not help while the lock lasts, and the message differs from the one
  // that announced the lock.
  ExpectError(api.Call("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}}), 403,
              "AUTHZ_ERROR", "Account locked. Please try again later.");
  // julianday gives days, and 1440 minutes make a day, so the second column is the number of
  // minutes left. SQLite's now is in UTC, so the stored end must be readable as UTC too.
  auto lock = ReadOnlyQuery(PlatformDB(),
                            "SELECT is_locked, (julianday(locked_until) - julianday('now')) * 1440 FROM users "
                            "WHERE username = 'admin'");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0][0], "1");
  // A NULL end would mean a lock without a limit. The check must be fatal because the value is
  // dereferenced next.
  ASSERT_TRUE(lock[0][1]) << "the lock has no end";
  const double minutes = std::stod(*lock[0][1]);
  // The lock was set for two minutes and a little of that has passed, so the rest must lie just
  // below 2. The extra 0.01, about 0.6 seconds, allows for rounding, and the lower bound leaves a
  // slow run almost a minute.
  EXPECT_GT(minutes, 1.0);
  EXPECT_LE(minutes, 2.01);

  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();
  auto reset = DefaultLaunch();
  reset.env["DEFAULT_ADMIN_RESET"] = "1";
  started = proc.Start(reset);
  ASSERT_TRUE(started) << started.error()->Error();
  api = Api(proc.BaseURL());
  EXPECT_FALSE(api.Login("admin", kAdminPassword).empty());
  auto after = ReadOnlyQuery(PlatformDB(),
                             "SELECT is_locked, failed_login_attempts, locked_until FROM users WHERE username = 'admin'");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][0], "0");
  EXPECT_EQ(after[0][1], "0");
  // An empty optional stands for NULL: the end of the lock is removed, not merely set in the past.
  EXPECT_FALSE(after[0][2]);
}

TEST_F(OstrelE2E, RegistrationRefusesNamesAndPasswordsOfNoUse) {
  struct Case {
    std::string name;
    Json body;
    std::string error;
  };
  // The lengths lie one past their limits: 65 characters against 64 and 73 bytes against 72. The
  // long name has 1047552 bytes, 1024 less than a mebibyte, which leaves room for the rest of the
  // JSON, so the name is refused and not the size of the body.
  const std::vector<Case> cases{
      {"blanks only", Json{{"username", "   "}, {"password", "Pass-1234"}}, "username must not be blank"},
      {"surrounding blanks", Json{{"username", " e2e_padded "}, {"password", "Pass-1234"}},
       "username must not begin or end with white space"},
      {"control character", Json{{"username", "e2e\u0007bell"}, {"password", "Pass-1234"}},
       "username must not contain control, invisible or invalid characters"},
      {"zero-width space", Json{{"username", "e2e\u200bzw"}, {"password", "Pass-1234"}},
       "username must not contain control, invisible or invalid characters"},
      {"65 characters", Json{{"username", std::string(65, 'x')}, {"password", "Pass-1234"}},
       "username must be at most 64 characters"},
      {"nearly a megabyte", Json{{"username", std::string((1 << 20) - 1024, 'm')}, {"password", "Pass-1234"}},
       "username must be at most 64 characters"},
      {"73-byte password", Json{{"username", "e2e_long_pass"}, {"password", std::string(73, 'p')}},
       "password must be at most 72 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(api.Call("POST", "/api/v1/auth/register", c.body), 400, "INVALID_REQUEST", c.error);
  }
  // Checks that the refused registrations left no row behind. In LIKE an underscore matches any
  // one character, which includes the underscore of the name itself.
  EXPECT_EQ(ReadOnlyQuery(PlatformDB(), "SELECT COUNT(*) FROM users WHERE length(username) > 64 OR "
                                        "username LIKE 'e2e_long_pass'")[0][0],
            "0");

  // Many registrations, and administrator creations, of one name at once:
  // one is stored, every other is told the name is taken.
  auto race = [&](const std::string& path, const std::string& username, const std::string& auth) {
    // Sized before the threads start, so each one writes to its own element and no lock is needed.
    std::vector<Reply> replies(24);
    vantri::testing::AtOnce(static_cast<int>(replies.size()), [&](int i) {
      replies[static_cast<size_t>(i)] =
          api.Call("POST", path, Json{{"username", username}, {"password", "Race-pass-7"}}, auth);
    });
    return replies;
  };
  size_t stored = 0;
  // Exactly one of the 24 may get 201. Two would mean that the name was checked and then stored
  // without the database keeping it unique; none would mean that the requests blocked one another.
  for (const auto& r : race("/api/v1/auth/register", "e2e_racer", "")) {
    if (r.status == 201) {
      ++stored;
    } else {
      ExpectError(r, 400, "INVALID_REQUEST", "Username already registered");
    }
  }
  EXPECT_EQ(stored, 1u);
  stored = 0;
  for (const auto& r : race("/api/v1/users", "e2e_admin_racer", Bearer(admin))) {
    if (r.status == 201) {
      ++stored;
    } else {
      // The administrator route reports a taken name as 409 with a code of its own, while
      // self-registration answers 400 with the same text.
      ExpectError(r, 409, "DUPLICATE_ENTRY", "Username already registered");
    }
  }
  EXPECT_EQ(stored, 1u);
}

// A sign-in with a huge user name is refused before any lookup, and the
// audit trail keeps no more of the name than a stored one could have.
TEST_F(OstrelE2E, OverlongUserNamesAreRefusedAtLoginBeforeAnyLookup) {
  // Nearly the largest body accepted (1 MiB).
  const std::string huge((1 << 20) - 1024, 'q');
  // Answered like any wrong password, whereas registration names the length limit for such a name.
  ExpectError(api.Call("POST", "/api/v1/auth/login", Json{{"username", huge}, {"password", "whatever-1"}}), 401,
              "AUTH_ERROR", "Authentication failed");
  // The failure's audit row shows a cut name.
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The audit row may be written after the answer was sent, so it is waited for, up to about ten
  // seconds. The pattern looks for a run of the letter that makes up the name, which still matches
  // when the name is cut.
  for (int i = 0; i < 100 && rows.empty(); ++i) {
    rows = ReadOnlyQuery(PlatformDB(),
                         "SELECT length(action_details) FROM ostrel_audit_log WHERE event_type = 'USER_LOGIN' AND "
                         "action_details LIKE '%qqqqqqqq%'");
    if (rows.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(rows.size(), 1u);
  // The limit covers the whole details text, name included. Uncut, the name alone would bring it
  // to over a million characters.
  EXPECT_LT(std::stoll(rows[0][0].value_or("0")), 1024);
}

// The knowledge base over the program: a signed-in user uploads a
// document and finds it by its words; the administrator's new version
// replaces what search finds; a normal user may not change it.
TEST_F(OstrelE2E, KnowledgeDocumentsAreFoundAndNewVersionsReplaceThem) {
  CreateUser("reader", "reader-pass-1");
  const std::string user = api.Login("reader", "reader-pass-1");
  ASSERT_FALSE(user.empty());
  auto created = api.Call("POST", "/api/v1/knowledge/documents",
                          Json{{"title", "Travel policy"},
                               {"format", "markdown"},
                               {"content", "# Hotels\nRooms are booked through the travel desk.\n"}},
                          Bearer(user));
  ASSERT_EQ(created.status, 201) << created.text;
  const auto id = created.body["data"]["document"]["id"].get<int64_t>();
  const std::string path = "/api/v1/knowledge/documents/" + std::to_string(id);

  auto found = api.Call("POST", "/api/v1/knowledge/search", Json{{"query", "travel desk"}}, Bearer(user));
  ASSERT_EQ(found.status, 200) << found.text;
  ASSERT_FALSE(found.body["data"]["results"].empty());
  // The hit holds the text below the heading, without the heading line.
  EXPECT_EQ(found.body["data"]["results"][0]["content"], "Rooms are booked through the travel desk.");

  // The user uploaded this document and still may not change it: updating takes the administrator
  // role, not ownership.
  ExpectError(api.Call("PUT", path, Json{{"content", "x"}}, Bearer(user)), 403, "AUTHZ_ERROR", "admin role required");
  auto updated = AsAdmin("PUT", path, Json{{"content", "# Hotels\nRooms are booked by each traveller.\n"}});
  ASSERT_EQ(updated.status, 200) << updated.text;
  // The upload was version 1, so the first update makes version 2.
  EXPECT_EQ(updated.body["data"]["version"], 2);

  auto again = api.Call("POST", "/api/v1/knowledge/search", Json{{"query", "travel desk"}}, Bearer(user));
  ASSERT_EQ(again.status, 200);
  // The search may find nothing or the new text, since its words overlap with the query. What must
  // not come back is the replaced sentence, so each hit is checked and an empty list passes.
  for (const auto& hit : again.body["data"]["results"]) {
    EXPECT_NE(hit["content"], "Rooms are booked through the travel desk.") << again.text;
  }
  auto now = api.Call("POST", "/api/v1/knowledge/search", Json{{"query", "each traveller"}}, Bearer(user));
  ASSERT_FALSE(now.body["data"]["results"].empty()) << now.text;
  EXPECT_EQ(now.body["data"]["results"][0]["content"], "Rooms are booked by each traveller.");
  EXPECT_EQ(now.body["data"]["results"][0]["version"], 2);
  EXPECT_EQ(api.Call("GET", "/api/v1/knowledge/documents", std::nullopt, "").status, 401);
}

// A few kilobytes of one-line headings: a tree past the node bound is
// refused with the bound named; a large tree within it is read a page of
// nodes at a time and its outline is capped.
TEST_F(OstrelE2E, DocumentTreesAreBoundedAndReadInPages) {
  CreateUser("many", "Many-pass-1");
  const std::string user = api.Login("many", "Many-pass-1");
  ASSERT_FALSE(user.empty());
  // Makes n top-level headings with no text below them; for 2 the result is the lines "# h1" and
  // "# h2". Each becomes one node directly below the root.
  auto headings = [](size_t n) {
    std::string md;
    for (size_t i = 1; i <= n; ++i) md += "# h" + std::to_string(i) + "\n";
    return md;
  };
  auto upload = [&](size_t n) {
    return api.Call("POST", "/api/v1/knowledge/documents",
                    Json{{"title", "Headings"}, {"format", "md"}, {"content", headings(n)}}, Bearer(user));
  };
  // As many headings as the bound allows nodes is already one too many, because the root of the
  // tree counts as a node as well.
  auto over = upload(knowledge::kMaxDocumentNodes);
  EXPECT_EQ(over.status, 413) << over.text;
  // This refusal has the members error_code and message in place of code and error, so ExpectError
  // does not fit.
  EXPECT_EQ(over.body["error_code"], "DOCUMENT_TOO_LARGE");
  EXPECT_NE(over.body["message"].get<std::string>().find(std::to_string(knowledge::kMaxDocumentNodes)), std::string::npos);

  // Must be more than the outline may hold, to see it cut, and few enough for the upload to pass.
  // It must also fill two pages of nodes, since the second page is expected to be full.
  const size_t sections = static_cast<size_t>(knowledge::kMaxOutlineNodes) + 50;
  auto made = upload(sections);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string path = "/api/v1/knowledge/documents/" + std::to_string(made.body["data"]["document"]["id"].get<int64_t>());
  auto page = api.Call("GET", path + "?node_page=2&node_page_size=100000", std::nullopt, Bearer(user));
  ASSERT_EQ(page.status, 200) << page.text.substr(0, 300);
  // One more than the number of headings, for the root.
  EXPECT_EQ(page.body["data"]["node_total"], sections + 1);
  // The request asked for 100000 nodes per page. The answer names the size really used, which is
  // the upper limit.
  EXPECT_EQ(page.body["data"]["node_page_size"], knowledge::kMaxNodePageSize);
  ASSERT_EQ(page.body["data"]["nodes"].size(), static_cast<size_t>(knowledge::kMaxNodePageSize));
  // Nodes are numbered from 1 across the document, so the second page begins one after a full
  // first page. With a page size of 10 it would begin at 11.
  EXPECT_EQ(page.body["data"]["nodes"][0]["ord"], knowledge::kMaxNodePageSize + 1);
  auto outline = api.Call("GET", path + "/outline", std::nullopt, Bearer(user));
  ASSERT_EQ(outline.status, 200);
  EXPECT_EQ(outline.body["data"]["truncated"], true);
  EXPECT_EQ(outline.body["data"]["node_total"], sections + 1);
  // The root takes one place of the outline's limit, so it has one child less than the limit. The
  // total above still counts the nodes left out.
  EXPECT_EQ(outline.body["data"]["outline"][0]["children"].size(), static_cast<size_t>(knowledge::kMaxOutlineNodes) - 1);
}

// What one user writes reaches only that user's retrieval; PDF files are
// read by the child reader beside the program; model descriptions of an
// import are for administrators.
TEST_F(OstrelE2E, UploadsOfOneUserStayWithThatUser) {
  CreateUser("writer", "Writer-pass-1");
  CreateUser("other", "Other-pass-1");
  const std::string writer = api.Login("writer", "Writer-pass-1");
  const std::string other = api.Login("other", "Other-pass-1");
  ASSERT_FALSE(writer.empty() || other.empty());
  auto own = api.Call("POST", "/api/v1/knowledge/documents",
                      Json{{"title", "Note"}, {"format", "text"}, {"content", "quarterly refund figures go to finance"}},
                      Bearer(writer));
  ASSERT_EQ(own.status, 201) << own.text;
  auto shared = AsAdmin("POST", "/api/v1/knowledge/documents",
                        Json{{"title", "Policy"}, {"format", "text"}, {"content", "refund requests need a receipt"}});
  ASSERT_EQ(shared.status, 201) << shared.text;
  // Collects titles in a set, so several hits in one document count once and the order of the
  // results does not matter.
  auto titles = [&](const std::string& token) {
    auto r = api.Call("POST", "/api/v1/knowledge/search", Json{{"query", "refund"}}, Bearer(token));
    EXPECT_EQ(r.status, 200) << r.text;
    std::set<std::string> out;
    for (const auto& h : r.body["data"]["results"]) out.insert(h["title"].get<std::string>());
    return out;
  };
  // Both documents contain the query word. The writer finds the own note and the administrator's
  // policy, the other user just the policy.
  EXPECT_EQ(titles(writer), (std::set<std::string>{"Note", "Policy"}));
  EXPECT_EQ(titles(other), (std::set<std::string>{"Policy"}));

  auto pdf = api.Call("POST", "/api/v1/knowledge/documents",
                      Json{{"title", "Scan"},
                           {"format", "pdf"},
                           {"content", crypto::EncodeBase64(knowledge::testing::MakeManyPagePDF(2, "Kept line"))}},
                      Bearer(writer));
  ASSERT_EQ(pdf.status, 201) << pdf.text;
  EXPECT_EQ(pdf.body["data"]["parser"], "pdf") << pdf.text;

  const std::string import = "/api/v1/datasources/" + std::to_string(DemoSourceID()) + "/import-metadata";
  ExpectError(api.Call("POST", import + "?ai_generate_descriptions=true", std::nullopt, Bearer(writer)), 403,
              "AUTHZ_ERROR", "admin role required");
  // The token is still good, so the refusal above was about the role.
  EXPECT_EQ(api.Call("GET", "/api/v1/me", std::nullopt, Bearer(writer)).status, 200);
}

// ---- start-up policy

void DumpOnFailure(const OstrelProcess& proc) {
  // Stands in for the fixture's TearDown in the tests below. It must be called while the process
  // object is alive, and a fatal assertion that leaves the test earlier skips it. HasFailure
  // covers the whole test, so in a loop the cases after a failed one print their logs too.
  if (::testing::Test::HasFailure()) std::cout << "---- ostrel log ----\n" << proc.Log() << "---- end of log ----\n";
}

TEST(OstrelStartup, WeakSecretKeyOutsideDemoModeIsRefused) {
  struct Case {
    std::string name;
    std::string config;  // config.yaml; empty: none
    std::map<std::string, std::string> env;
  };
  // Each case must count as no usable key. The demo cases show that the switch has to be exactly
  // 1: the word true and a 1 with a blank before it do not turn it on. The padded cases show that
  // blanks around a key do not make it any stronger.
  const std::vector<Case> cases{
      {"no config and no key", "", {}},
      {"demo switch is the word true", "", {{"OSTREL_DEMO", "true"}}},
      {"demo switch has blanks", "", {{"OSTREL_DEMO", " 1"}}},
      {"built-in key from the environment", "", {{"SECRET_KEY", "hollow_mint_stamp"}}},
      {"config without a key", "server:\n  port: 1\n", {}},
      {"config with the built-in key", "security:\n  secret_key: hollow_mint_stamp\n", {}},
      {"short key from the environment", "", {{"SECRET_KEY", "fifteen-bytes-k"}}},
      {"blank-padded built-in key", "", {{"SECRET_KEY", "  hollow_mint_stamp  "}}},
      {"blanks only", "", {{"SECRET_KEY", std::string(20, ' ')}}},
      {"config with a short key", "security:\n  secret_key: fifteen-bytes-k\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case gives it a work folder of its own, so the check for the data
    // folder is not disturbed by an earlier case.
    OstrelProcess proc;
    auto env = c.env;
    env["DEFAULT_ADMIN_PASSWORD"] = kAdminPassword;
    // The program is expected to end without becoming ready, so a ready limit of zero makes Start
    // return without waiting for that. The config file is written only for the cases that have a
    // text for it.
    ASSERT_TRUE(proc.Start({.write_config = !c.config.empty(),
                            .config_text = c.config,
                            .port = 1,
                            .env = env,
                            .ready_limit = 0ms}));
    EXPECT_EQ(proc.WaitExit(30s), 1);
    // The key is judged before anything is stored, so a refused start leaves no data folder.
    EXPECT_FALSE(std::filesystem::exists(proc.WorkDir() / "data")) << "the database was touched";
    const std::string log = proc.Log();
    EXPECT_NE(log.find(kRefusal), std::string::npos) << log;
    if (!c.config.empty()) {
      // A config file with a weak or missing key is rejected as a whole, and this line tells the
      // operator that the file was not used.
      EXPECT_NE(log.find("Failed to load config file, using defaults"), std::string::npos) << log;
    }
    DumpOnFailure(proc);
  }
}

TEST(OstrelStartup, TheBuiltInAdministratorPasswordIsWarnedAboutWhileInForce) {
  const std::string warning = "管理员仍在使用内置默认密码";
  OstrelProcess proc;
  // No administrator password is given in the environment, so the built-in one is in force and the
  // warning is due.
  ASSERT_TRUE(proc.Start({}));
  EXPECT_NE(proc.Log().find(warning), std::string::npos) << proc.Log();
  EXPECT_EQ(proc.Log().find("gnomz4"), std::string::npos) << "the password was logged";
  Api api(proc.BaseURL());
  const std::string admin = api.Login("admin", "gnomz4");
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(api.Call("POST", "/api/v1/users/" + AdminID() + "/password", Json{{"password", "Own-pass-2718"}},
                     Bearer(admin))
                .status,
            200);
  ASSERT_EQ(proc.Terminate(), 0);
  // The second start uses the same database, in which the password has been changed.
  ASSERT_TRUE(proc.Start({}));
  // The first start did write the warning, so this check depends on the log covering the latest
  // start alone.
  EXPECT_EQ(proc.Log().find(warning), std::string::npos) << proc.Log();
  EXPECT_EQ(proc.Terminate(), 0);
  DumpOnFailure(proc);
}

TEST(OstrelStartup, DemoModeStartsWithTheBuiltInKey) {
  // With the built-in key no configuration loads: the program runs on the
  // environment alone, on the port SERVER_PORT names (picked free here, so
  // that a running installation on 18080 is never touched).
  OstrelProcess proc;
  // Without a config file and a key of its own, the demo switch is what lets this start succeed;
  // the refusal test shows the same launch failing without it.
  auto started = proc.Start({.write_config = false,
                             .env = {{"OSTREL_DEMO", "1"}, {"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
  ASSERT_TRUE(started) << ErrorText(started.error());
  const std::string log = proc.Log();
  EXPECT_NE(log.find("Failed to load config file, using defaults"), std::string::npos) << log;
  // Demo mode does not hide the weak key: the log has to say that it is in use.
  EXPECT_NE(log.find("演示模式（OSTREL_DEMO=1）使用内置弱密钥"), std::string::npos) << log;
  EXPECT_FALSE(Api(proc.BaseURL()).Login("admin", kAdminPassword).empty());
  EXPECT_EQ(proc.Terminate(), 0);
  DumpOnFailure(proc);
}

TEST(OstrelStartup, TakenPortEndsWithCodeOne) {
  // A listening socket of ours holds the port the program is told to use.
  auto port = FreePort();
  ASSERT_TRUE(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Listening on all addresses makes the program's own attempt collide whichever address it binds
  // to.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    // Between FreePort and the bind another process may take the port. That says nothing about the
    // program, so the test is skipped and not failed.
    GTEST_SKIP() << "the picked port was taken meanwhile";
  }
  OstrelProcess proc;
  auto launch = DefaultLaunch();
  launch.port = *port;
  // The server cannot come up on a taken port, so Start must not wait for it to be ready.
  launch.ready_limit = 0ms;
  ASSERT_TRUE(proc.Start(launch));
  EXPECT_EQ(proc.WaitExit(60s), 1);
  ::close(fd);
  const std::string log = proc.Log();
  EXPECT_NE(log.find("Server failed"), std::string::npos) << log;
  // A failed listen ends the program by another way than a requested shutdown, so the shutdown
  // message must be missing.
  EXPECT_EQ(log.find("Shutting down OSTREL server..."), std::string::npos) << log;
  DumpOnFailure(proc);
}

TEST(OstrelStartup, SignalWhileStartingEndsTheProcess) {
  // A "database" that takes the connection and never answers holds the
  // start-up in the bootstrap.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the zeroed address is 0, which lets the system choose a free one; getsockname
  // below reads back which it was.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket must be listening before the program starts, or its connection would be refused at
  // once and start-up would not hang.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string password = "e2e-silent-pg-password";
  OstrelProcess proc;
  auto launch = DefaultLaunch();
  launch.ready_limit = 0ms;
  launch.env["OSTREL_ENABLE_PG"] = "1";
  launch.env["DB_HOST"] = "127.0.0.1";
  launch.env["DB_PORT"] = std::to_string(ntohs(addr.sin_port));
  launch.env["DB_USER"] = "u";
  launch.env["DB_PASSWORD"] = password;
  ASSERT_TRUE(proc.Start(launch));
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // Waits up to 30 seconds for the program to connect. Only then is it known to be inside the
  // start-up step; a signal sent earlier might arrive before that.
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << proc.Log();
  // The connection is accepted and kept open without an answer until the program has ended.
  // Closing it sooner would end the program's wait with an error.
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // A signal during start-up ends the program with 128 plus the signal number, 143 for SIGTERM,
  // whereas a running server that is stopped the same way exits with 0. The ten seconds show that
  // it does not sit out the silent database.
  EXPECT_EQ(proc.Terminate(10s, SIGTERM), 128 + SIGTERM);
  ::close(conn);
  ::close(fd);
  const std::string log = proc.Log();
  // The program must not have gone on to serve requests after the signal.
  EXPECT_EQ(log.find("OSTREL server listening"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  DumpOnFailure(proc);
}

}  // namespace
}  // namespace vantri::ostrel::e2e
