// Live updates through the real brennic program with the npm websocket
// client ws: the handshake's token and origin rules, an alert of a pattern
// evaluation reaching every connection, and a task's activity and
// notification reaching the project's members only, each while one client
// has stopped reading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "products/brennic/e2e/brennic_process.h"
#include "testing/command_output.h"

#ifndef WS_CLIENT_RUN
#error "WS_CLIENT_RUN must name ws-client/run.sh"
#endif

namespace vantri::brennic::e2e {
namespace {

using vantri::testing::ShellQuote;

class BrennicWsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = p.Run();
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = p.Login("admin", kAdminPassword).value("token", "");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << p.LogTail() << "\n";
  }
  std::string WsURL(const std::string& query) const {
    return "ws://" + p.BaseURL().substr(7) + "/api/v1/ws" + query;
  }
  // One run of the ws client; exit 77 (no node or packages) skips the test.
  Json WsClient(const std::string& args) {
    std::string out;
    int rc = vantri::testing::RunShell(
        ShellQuote(WS_CLIENT_RUN) + " " + ShellQuote(WS_CLIENT_WORK) + " " + args + " 2>&1", &out);
    if (rc == 77) {
      skipped = out;
      return nullptr;
    }
    EXPECT_EQ(rc, 0) << out;
    auto j = json::Parse(out.substr(out.find('{')));
    EXPECT_TRUE(j) << out;
    return j ? *j : Json();
  }
  // A `listen` run of the ws client: `act` runs once its connections are
  // open and subscribed, then its result comes back. Null when the client
  // never got ready (`skipped` says so when it could not run at all).
  Json ListenWhile(const std::string& args, const std::function<void()>& act) {
    const std::filesystem::path ready = p.WorkDir() / ("ws-ready-" + std::to_string(++listens));
    auto listening = std::async(std::launch::async, [&] {
      return WsClient("listen " + args + " --ready " + ShellQuote(ready.string()));
    });
    for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) {
      if (listening.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    }
    if (!std::filesystem::exists(ready)) {
      Json r = listening.get();
      if (skipped.empty()) ADD_FAILURE() << "the client never got ready: " << r.dump();
      return nullptr;
    }
    act();
    return listening.get();
  }
  // The frames of `type` among `frames`.
  static std::vector<Json> OfType(const Json& frames, const std::string& type) {
    std::vector<Json> out;
    for (const auto& f : frames)
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }

  Brennic p;
  std::string admin;
  std::string skipped;
  int listens = 0;
};

TEST_F(BrennicWsE2E, HandshakeRefusalsAndUpgrades) {
  struct Case {
    const char* name;
    std::string args;
    int want;
  };
  // Tokens another program of the suite signs with the shared key: a user
  // of its own that claims "admin", and this admin's id and name from a
  // program on another database.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string admin_id = p.Call("GET", "/api/v1/auth/me", "", admin).body["data"].value("user_id", "");
  ASSERT_FALSE(admin_id.empty());
  auto foreign = security::SignToken(
      "HS256", Json{{"sub", "caldrin_user"}, {"id", "caldrin-only-id"}, {"roles", {"admin"}}, {"exp", now.count() + 600}},
      kKey);
  auto elsewhere = security::SignToken(
      "HS256", Json{{"sub", "admin"}, {"id", admin_id}, {std::string(security::kInstanceClaim), "another-database"}, {"exp", now.count() + 600}}, kKey);
  ASSERT_TRUE(foreign && elsewhere);
  const std::vector<Case> cases = {
      {"no token", "--url " + ShellQuote(WsURL("")), 401},
      {"another program's user", "--url " + ShellQuote(WsURL("?token=" + *foreign)), 401},
      {"another database's token", "--url " + ShellQuote(WsURL("?token=" + *elsewhere)), 401},
      {"bad token", "--url " + ShellQuote(WsURL("?token=not-a-token")), 401},
      {"lower-case bearer", "--url " + ShellQuote(WsURL("")) + " --header " + ShellQuote("Authorization: bearer " + admin), 401},
      {"foreign origin", "--url " + ShellQuote(WsURL("?token=" + admin)) + " --header 'Origin: http://evil.example'", 403},
      {"no origin", "--url " + ShellQuote(WsURL("?token=" + admin)), 101},
      {"bearer header", "--url " + ShellQuote(WsURL("")) + " --header " + ShellQuote("Authorization: Bearer " + admin), 101},
  };
  for (const auto& tc : cases) {
    Json r = WsClient("handshake " + tc.args);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(r.value("status", -1), tc.want) << tc.name << ": " << r.dump();
    if (tc.want == 401) {
      EXPECT_EQ(r.value("body", ""), R"({"code":"AUTH_ERROR","error":"invalid token"})") << tc.name;
      EXPECT_EQ(r.value("bytes", 0), 45) << tc.name;
    }
  }
}

TEST_F(BrennicWsE2E, AnAlertOfAPatternEvaluationReachesEveryConnection) {
  auto made = p.Call("POST", "/api/v1/patterns/rules",
                     json::Write(Json{{"name", "大额人员"},
                                      {"pattern_type", "anomaly"},
                                      {"target", "entity"},
                                      {"severity", "高"},
                                      {"config",
                                       {{"field", "amount"}, {"operator", "gt"}, {"threshold", 150000}, {"entity_type", "person"}}}}),
                     admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string rule = std::to_string(made.body["data"]["id"].get<uint64_t>());

  // Three reading connections and one that has stopped reading.
  Reply hit;
  Json r = ListenWhile("--url " + ShellQuote(WsURL("?token=" + admin)) +
                           " --clients 3 --stalled 1 --want alert --timeout 15000",
                       [&] { hit = p.Call("POST", "/api/v1/patterns/rules/" + rule + "/evaluate", "", admin); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_FALSE(r.is_null());
  ASSERT_EQ(hit.status, 200) << hit.text;
  ASSERT_EQ(hit.body["data"]["matched"], true) << hit.text;

  ASSERT_EQ(r["frames"].size(), 3u) << r.dump();
  for (const auto& frames : r["frames"]) {
    auto alerts = OfType(frames, "alert");
    ASSERT_EQ(alerts.size(), 1u) << r.dump();
    EXPECT_EQ(alerts[0]["data"]["alert_id"], hit.body["data"]["hit_id"]) << alerts[0].dump();
    EXPECT_EQ(alerts[0]["data"]["target_entity_id"], "brennic_p_001") << alerts[0].dump();
    EXPECT_EQ(alerts[0]["data"]["level"], "高");
  }
  EXPECT_EQ(r["stalled_open"], 1) << r.dump();
}

// ana owns the project, bo (editor) and cy (viewer) are members, dee is
// not. bo and cy subscribe over reading connections, bo also over one that
// stops reading; dee asks for the same project. ana creates a task for bo.
TEST_F(BrennicWsE2E, ATaskReachesTheProjectsMembersOnly) {
  std::map<std::string, std::string> token, id;
  for (const char* name : {"ana", "bo", "cy", "dee"}) {
    const std::string password = std::string(name) + "-pass-1";
    auto reg = p.Call("POST", "/api/v1/auth/register", Json{{"username", name}, {"password", password}}.dump());
    ASSERT_EQ(reg.status, 201) << reg.text;
    token[name] = p.Login(name, password).value("token", "");
    id[name] = p.Call("GET", "/api/v1/auth/me", "", token[name]).body["data"].value("user_id", "");
    ASSERT_FALSE(id[name].empty());
  }
  auto made = p.Call("POST", "/api/v1/collab/projects", Json{{"name", "华辰案"}}.dump(), token["ana"]);
  ASSERT_EQ(made.status, 201) << made.text;
  const uint64_t project = made.body["data"]["id"].get<uint64_t>();
  const std::string members = "/api/v1/collab/projects/" + std::to_string(project) + "/members";
  for (auto [who, role] : {std::pair{"bo", "editor"}, std::pair{"cy", "viewer"}}) {
    auto added = p.Call("POST", members, Json{{"user_id", id[who]}, {"role", role}}.dump(), token["ana"]);
    ASSERT_EQ(added.status, 201) << added.text;
  }

  Reply task;
  auto url = [&](const char* who) { return ShellQuote(WsURL("?token=" + token[who])); };
  Json r = ListenWhile("--url " + url("bo") + " --want activity,notification --url " + url("cy") +
                           " --want activity --quiet " + url("dee") + " --stalled 1 --subscribe " +
                           std::to_string(project) + " --settle 500 --grace 500 --timeout 15000",
                       [&] {
                         task = p.Call("POST", "/api/v1/collab/projects/" + std::to_string(project) + "/tasks",
                                       Json{{"title", "核查账户"}, {"assignee_id", id["bo"]}}.dump(), token["ana"]);
                       });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_FALSE(r.is_null());
  ASSERT_EQ(task.status, 201) << task.text;
  const std::string task_id = std::to_string(task.body["data"]["id"].get<uint64_t>());

  ASSERT_EQ(r["frames"].size(), 2u) << r.dump();
  for (const auto& frames : r["frames"]) {
    auto activities = OfType(frames, "activity");
    ASSERT_EQ(activities.size(), 1u) << r.dump();
    const Json& a = activities[0]["data"];
    EXPECT_EQ(a["project_id"], project) << a.dump();
    EXPECT_EQ(a["action"], "created") << a.dump();
    EXPECT_EQ(a["target_type"], "task") << a.dump();
    EXPECT_EQ(a["target_id"], task_id) << a.dump();
    EXPECT_EQ(a["user_id"], id["ana"]) << a.dump();
  }
  auto notes = OfType(r["frames"][0], "notification");
  ASSERT_EQ(notes.size(), 1u) << r.dump();
  EXPECT_EQ(notes[0]["data"]["user_id"], id["bo"]);
  EXPECT_EQ(notes[0]["data"]["type"], "task_assigned");
  EXPECT_EQ(OfType(r["frames"][1], "notification").size(), 0u) << r.dump();
  EXPECT_EQ(r["quiet"], Json::array({Json::array()})) << r.dump();
  EXPECT_EQ(r["stalled_open"], 1) << r.dump();
}

}  // namespace
}  // namespace vantri::brennic::e2e
