// The real caldrin program with its demo warehouse: a dashboard shared with
// a role is read by a holder of the role, who may not change it, and is
// hidden from everybody else; its chart's data is read under the reader's
// row policy, whatever user the body names. The users' roles, read grants
// and the row policy are written while the program is stopped (the program
// has no role routes).
#include <gtest/gtest.h>

#include <iostream>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

// Start() passes this key on each start, so the program comes back from the stop in the middle of
// the test with the signing key it had before.
constexpr const char* kKey = "e2e-signing-key-5e1d9b3f7a2c6e0d4b8f1a3c5e7d9b2f";

class CaldrinDashboardE2E : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // The log tail is printed just after a failure, so a passing run stays quiet while a failing one
  // shows what the program logged.
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  // Runs from SetUp and again from the test once the rows are written, and signs the administrator
  // in anew each time. ASSERT_TRUE leaves this function alone, so after a failed start no sign-in
  // is tried.
  void Start() {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn("admin", "gnomz4");
  }
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }
  std::string SignIn(const std::string& user, const std::string& password) {
    return e2e::SignIn(client, proc.BaseURL(), user, password);
  }
  // Returns the new user's id, not a token: it registers, signs in with the password derived from
  // the name and reads /me. Data without a user_id gives an empty string, which the test rejects
  // before it writes any role rows.
  std::string Register(const std::string& name) {
    auto r = Call("POST", "/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}});
    EXPECT_EQ(r.status, 201) << r.body;
    auto me = Call("GET", "/me", nullptr, SignIn(name, name + "-pass-1"));
    return me.json["data"].value("user_id", std::string());
  }
  // Returns the id in the answer, or 0 when data carries none. It uses EXPECT because a fatal
  // gtest assertion cannot stand in a function that returns a value, so the caller goes on after a
  // wrong status.
  uint64_t Created(const std::string& path, const Json& body, const std::string& who) {
    auto a = Call("POST", path, body, who);
    EXPECT_EQ(a.status, 201) << path << " " << a.body;
    return a.json["data"].value("id", uint64_t{0});
  }
  std::filesystem::path Platform() const { return proc.WorkDir() / "data" / "caldrin_platform.db"; }

  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin;
};

TEST_F(CaldrinDashboardE2E, ARoleShareReadsUnderTheReadersRowPolicy) {
  const std::string paula = Register("paula"), rita = Register("rita");
  ASSERT_FALSE(paula.empty() || rita.empty());
  // The program must have exited with status 0 before its database file is opened below, so the
  // rows are written with no running program on the file.
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  {
    auto platform = db::Database::Open("sqlite://" + Platform().string());
    ASSERT_TRUE(platform);
    const ctx::Context bg = ctx::Background();
    // paula: the shared role, reading orders under "shipped only"; rita
    // reads orders but holds no shared role.
    for (const auto& [role, user] : std::vector<std::pair<std::string, std::string>>{
             {"e2e_analysts", paula}, {"e2e_shipped", paula}, {"e2e_readers", rita}}) {
      // Each role name occurs once in the list, so a plain insert is enough, and the next
      // statement finds the new role's id by that name.
      ASSERT_TRUE(platform->Exec(bg, "INSERT INTO roles (role_name) VALUES (?)", {role}));
      ASSERT_TRUE(platform->Exec(bg, "INSERT INTO user_roles (user_id, role_id) SELECT ?, id FROM roles WHERE role_name = ?",
                                 {user, role}));
      // e2e_analysts gets no read grant, as it just carries the share. paula's right to read
      // orders comes from e2e_shipped, so the share and the grant are tested as two separate
      // conditions.
      if (role == "e2e_analysts") continue;
      ASSERT_TRUE(platform->Exec(bg,
                                 "INSERT INTO role_permissions (role_id, permission_type, resource_name, created_at, "
                                 "updated_at) SELECT id, 'TABLE_ACCESS', 'ontology:order:read', CURRENT_TIMESTAMP, "
                                 "CURRENT_TIMESTAMP FROM roles WHERE role_name = ?",
                                 {role}));
    }
    // The doubled quotes are SQL's escape inside a string literal: the stored rule reads status =
    // 'shipped'.
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO row_level_security_policies (policy_name, target_table, policy_type, "
                                   "policy_rule, created_at, updated_at) VALUES ('e2e_shipped_only', 'orders', 'filter', "
                                   "'status = ''shipped''', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
    // The two tables are joined without a key and narrowed by name to one role and one policy,
    // which links the policy to e2e_shipped, a role that rita does not hold.
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO role_rls_policies (role_id, row_level_security_policy_id) SELECT r.id, "
                                   "p.id FROM roles r, row_level_security_policies p WHERE r.role_name = 'e2e_shipped' "
                                   "AND p.policy_name = 'e2e_shipped_only'"));
  }
  Start();
  // Register handed back ids, so both users need tokens now, taken from the restarted program.
  const std::string paula_token = SignIn("paula", "paula-pass-1");
  const std::string rita_token = SignIn("rita", "rita-pass-1");

  auto types = Call("GET", "/ontology/objects", nullptr, admin);
  // Zero marks "not found": it stays when no listed type is called order, and the assertion after
  // the loop then prints the whole list.
  uint64_t order = 0;
  for (const auto& t : types.json["data"])
    if (t["object_type"]["name"] == "order") order = t["object_type"]["id"];
  ASSERT_NE(order, 0u) << types.body;
  const uint64_t chart = Created("/charts",
                                 Json{{"name", "orders"},
                                      {"chart_type", "table"},
                                      {"object_type_id", order},
                                      {"x_axis", {{"property", "order_id"}}},
                                      {"y_axis", {{"property", "status"}}}},
                                 admin);
  const uint64_t board = Created("/dashboards", Json{{"name", "sales"}}, admin);
  const std::string B = "/dashboards/" + std::to_string(board);
  Created(B + "/charts", Json{{"chart_id", chart}, {"width", 12}}, admin);
  // The share is made on the dashboard and none on the chart itself, so paula's later read of the
  // chart's data depends on the chart lying on a shared board.
  Created(B + "/share", Json{{"share_type", "role"}, {"role", "e2e_analysts"}}, admin);

  auto read = Call("GET", B, nullptr, paula_token);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["data"]["charts"][0]["chart_id"], chart);
  EXPECT_EQ(read.json["data"]["charts"][0]["width"], 12);
  auto listed = Call("GET", "/dashboards", nullptr, paula_token);
  ASSERT_EQ(listed.json["data"].size(), 1u) << listed.body;
  auto change = Call("PUT", B, Json{{"name", "mine now"}}, paula_token);
  // The read above answered 200, yet the change is answered as if the dashboard did not exist: 404
  // with the not-found text, not 403.
  EXPECT_EQ(change.status, 404) << change.body;
  EXPECT_EQ(change.json["error"], "dashboard " + std::to_string(board) + " not found");

  // The row policy narrows the reader's data; the body's user is ignored.
  const std::string D = "/charts/" + std::to_string(chart) + "/data";
  auto all = Call("POST", D, Json::object(), admin);
  ASSERT_EQ(all.status, 200) << all.body;
  // The administrator's five rows are the baseline. paula's three below show that the policy drops
  // two, rather than that the table holds just three.
  EXPECT_EQ(all.json["data"]["rows"].size(), 5u);
  // The second body puts the administrator's authorization string into user_id; the same three
  // rows must come back as for the empty body.
  for (const Json& body : {Json::object(), Json{{"user_id", admin}}}) {
    auto shipped = Call("POST", D, body, paula_token);
    ASSERT_EQ(shipped.status, 200) << shipped.body;
    EXPECT_EQ(shipped.json["data"]["columns"], Json::array({"order_id", "status"}));
    ASSERT_EQ(shipped.json["data"]["rows"].size(), 3u) << shipped.body;
    // Rows are arrays in the order of columns, so index 1 is the status.
    for (const auto& row : shipped.json["data"]["rows"]) EXPECT_EQ(row[1], "shipped");
  }
  // A reader of orders who was not shared the dashboard sees neither.
  auto hidden = Call("POST", D, Json::object(), rita_token);
  // rita may read orders, so this 404 stems from the share she lacks and not from a missing table
  // grant.
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  EXPECT_EQ(hidden.json["error"], "chart " + std::to_string(chart) + " not found");
  EXPECT_EQ(Call("GET", B, nullptr, rita_token).status, 404);
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

}  // namespace
}  // namespace vantri::caldrin::e2e
