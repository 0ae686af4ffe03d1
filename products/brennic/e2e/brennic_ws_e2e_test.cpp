// Live updates through the real brennic program with the npm websocket
// client ws: the handshake's token and origin rules, and an alert of a
// pattern evaluation reaching every connection while one client has stopped
// reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/json/json.h"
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

  Brennic p;
  std::string admin;
  std::string skipped;
};

TEST_F(BrennicWsE2E, HandshakeRefusalsAndUpgrades) {
  struct Case {
    const char* name;
    std::string args;
    int want;
  };
  const std::vector<Case> cases = {
      {"no token", "--url " + ShellQuote(WsURL("")), 401},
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
  const std::filesystem::path ready = p.WorkDir() / "ws-ready";
  auto listening = std::async(std::launch::async, [&] {
    return WsClient("listen --url " + ShellQuote(WsURL("?token=" + admin)) +
                    " --clients 3 --stalled 1 --want alert --timeout 15000 --ready " + ShellQuote(ready.string()));
  });
  for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) {
    if (listening.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  if (!std::filesystem::exists(ready)) {
    Json r = listening.get();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    FAIL() << "the client never got ready: " << r.dump();
  }
  auto hit = p.Call("POST", "/api/v1/patterns/rules/" + rule + "/evaluate", "", admin);
  ASSERT_EQ(hit.status, 200) << hit.text;
  ASSERT_EQ(hit.body["data"]["matched"], true) << hit.text;

  Json r = listening.get();
  ASSERT_EQ(r["frames"].size(), 3u) << r.dump();
  for (const auto& frames : r["frames"]) {
    bool got = false;
    for (const auto& f : frames) {
      if (f.value("type", "") != "alert") continue;
      got = true;
      EXPECT_EQ(f["data"]["alert_id"], hit.body["data"]["hit_id"]) << f.dump();
      EXPECT_EQ(f["data"]["target_entity_id"], "brennic_p_001") << f.dump();
      EXPECT_EQ(f["data"]["level"], "高");
    }
    EXPECT_TRUE(got) << r.dump();
  }
  EXPECT_EQ(r["stalled_open"], 1) << r.dump();
}

}  // namespace
}  // namespace vantri::brennic::e2e
