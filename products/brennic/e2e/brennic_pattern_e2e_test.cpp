// Pattern detection through the real brennic program: the built-in rules of
// a fresh start and their scheduler, an anomaly rule over the demonstration's
// fused entities with its hit, alert event and lifecycle, and the rules a
// graph node write evaluates before it answers. sqlite3 reads the hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "products/brennic/e2e/brennic_process.h"

namespace vantri::brennic::e2e {
namespace {

class BrennicPatternE2E : public ::testing::Test {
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
  Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return p.Call(method, "/api/v1" + path, body.is_null() ? "" : json::Write(body), admin);
  }
  uint64_t RuleNamed(const std::string& name) {
    const Reply rules = Call("GET", "/patterns/rules");
    for (const auto& r : rules.body["data"])
      if (r["name"] == name) return r["id"].get<uint64_t>();
    return 0;
  }

  Brennic p;
  std::string admin;
};

TEST_F(BrennicPatternE2E, BuiltInRulesHitsAlertsAndGraphWrites) {
  // A fresh start: the six built-in rules, active, and their scheduler.
  auto rules = Call("GET", "/patterns/rules");
  ASSERT_EQ(rules.status, 200) << rules.text;
  int preset = 0, seeded_rules = 0;
  uint64_t last_seeded = 0, first_preset = UINT64_MAX;
  for (const auto& r : rules.body["data"]) {
    const uint64_t id = r["id"].get<uint64_t>();
    if (r["created_by"] != "bootstrap-preset") {
      ++seeded_rules;
      last_seeded = std::max(last_seeded, id);
      continue;
    }
    ++preset;
    first_preset = std::min(first_preset, id);
    EXPECT_EQ(r["status"], "active") << r.dump();
  }
  EXPECT_EQ(preset, 6);
  const std::string log = p.Log();
  const size_t started = log.find("模式识别调度器已启动");
  ASSERT_NE(started, std::string::npos) << log;
  const std::string line = log.substr(started, log.find('\n', started) - started);
  EXPECT_NE(line.find("cron_rules=3"), std::string::npos) << line;
  EXPECT_NE(line.find("event_topics=2"), std::string::npos) << line;
  // The demo seed runs before the built-in rules: its own two rules are
  // stored first (also when the start was tried again on another port).
  EXPECT_NE(log.find("Brennic demo seed completed"), std::string::npos) << log;
  EXPECT_EQ(seeded_rules, 2) << rules.text;
  EXPECT_LT(last_seeded, first_preset) << rules.text;

  // An anomaly rule over the seeded people: one of them holds 200000.
  auto made = Call("POST", "/patterns/rules",
                   Json{{"name", "大额人员"},
                        {"pattern_type", "anomaly"},
                        {"target", "entity"},
                        {"severity", "高"},
                        {"config", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 150000}, {"entity_type", "person"}}}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string rule = std::to_string(made.body["data"]["id"].get<uint64_t>());
  auto first = Call("POST", "/patterns/rules/" + rule + "/evaluate");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["data"]["matched"], true);
  EXPECT_EQ(first.body["data"]["target_entity_id"], "brennic_p_001");
  const uint64_t hit = first.body["data"].value("hit_id", uint64_t{0});
  ASSERT_NE(hit, 0u) << first.text;
  auto again = Call("POST", "/patterns/rules/" + rule + "/evaluate");
  EXPECT_EQ(again.body["data"].value("hit_id", uint64_t{0}), hit);
  EXPECT_EQ(sqlite3Shell(p, "SELECT count(*) || ':' || score || ':' || status FROM pattern_hits WHERE rule_id = " + rule),
            "1:63.0:open");

  auto alerts = Call("GET", "/event-log?topic=alert.created");
  ASSERT_EQ(alerts.status, 200) << alerts.text;
  ASSERT_EQ(alerts.body["data"].size(), 1u) << alerts.text;
  EXPECT_EQ(alerts.body["data"][0]["payload"]["alert_id"], hit);
  EXPECT_EQ(alerts.body["data"][0]["payload"]["score"], 63);

  const std::string ack = "/patterns/hits/" + std::to_string(hit) + "/acknowledge";
  EXPECT_EQ(Call("POST", ack).status, 200);
  auto twice = Call("POST", ack);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body["code"], "BRENNIC_PATTERN_HIT_INVALID_TRANSITION");

  // Money in and out of one account, then a node write: the unscheduled
  // association rule has its hit by the time the write answers.
  for (const char* type : {"transfer_in", "transfer_out"}) {
    auto ev = Call("POST", "/timeline/events",
                   Json{{"title", type}, {"event_time", "2024-05-01T10:00:00Z"}, {"event_type", type},
                        {"entity_id", "acct-e2e"}});
    ASSERT_EQ(ev.status, 201) << ev.text;
  }
  const uint64_t fast_money = RuleNamed("反欺诈-资金快进快出");
  ASSERT_NE(fast_money, 0u);
  const std::string hits_of = "/patterns/hits?rule_id=" + std::to_string(fast_money);
  EXPECT_EQ(Call("GET", hits_of).body["data"].size(), 0u);
  auto node = Call("POST", "/graph/nodes", Json{{"id", "graph:person:e2e"}, {"type", "person"}, {"label", "E2E"}});
  ASSERT_EQ(node.status, 201) << node.text;
  auto found = Call("GET", hits_of);
  ASSERT_EQ(found.body["data"].size(), 1u) << found.text;
  EXPECT_EQ(found.body["data"][0]["target_entity_id"], "acct-e2e");
  EXPECT_EQ(Call("GET", "/event-log?topic=node.created").body["data"].size(), 1u);
  EXPECT_EQ(p.Terminate(), 0);
}

// An evaluation whose target the caller may not read shows nothing of it:
// neither its id nor the value that matched, nor the ids of its events, nor
// that it matched.
TEST_F(BrennicPatternE2E, AnEvaluationShowsNothingOfAHiddenTarget) {
  // Registration gives the role "User" when the program has it.
  std::string out;
  ASSERT_EQ(vantri::testing::RunShell("sqlite3 -cmd '.timeout 10000' '" + (p.WorkDir() / "data" / "brennic_platform.db").string() +
                                          "' \"INSERT INTO roles (role_name) VALUES ('User')\"",
                                      &out),
            0)
      << out;
  ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"reader","password":"reader-pass-1"})").status, 201);
  const std::string user = p.Login("reader", "reader-pass-1").value("token", "");
  ASSERT_EQ(Call("POST", "/graph/nodes",
                 Json{{"id", "e2e:rich"}, {"type", "person"}, {"label", "R"}, {"properties", {{"classification", "secret"}}}})
                .status,
            201);
  ASSERT_EQ(Call("POST", "/access-policies",
                 Json{{"name", "users-no-secret"}, {"effect", "deny"}, {"subject_attrs", {{"role", "User"}}},
                      {"resource_attrs", {{"classification", "secret"}}}, {"action", "read"}})
                .status,
            201);
  auto event = Call("POST", "/timeline/events",
                    Json{{"title", "t"}, {"event_time", "2024-05-01T10:00:00Z"}, {"event_type", "wire-e2e"},
                         {"entity_id", "e2e:rich"}, {"properties", {{"amount", 987654321}}}});
  ASSERT_EQ(event.status, 201) << event.text;
  const Json rules[] = {
      Json{{"name", "e2e-amount"}, {"pattern_type", "anomaly"}, {"target", "timeline"},
            {"config", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 900000000}}}},
      Json{{"name", "e2e-often"}, {"pattern_type", "frequency"}, {"target", "timeline"},
            {"config", {{"event_type", "wire-e2e"}, {"entity_id", "e2e:rich"}, {"window_days", 100000}, {"min_count", 1}}}},
  };
  for (const auto& rule : rules) {
    auto made = Call("POST", "/patterns/rules", rule);
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string path = "/api/v1/patterns/rules/" + std::to_string(made.body["data"]["id"].get<uint64_t>());
    for (const char* run : {"/test", "/evaluate"}) {
      auto mine = p.Call("POST", path + run, "", admin);
      ASSERT_EQ(mine.status, 200) << mine.text;
      ASSERT_EQ(mine.body["data"]["target_entity_id"], "e2e:rich") << mine.text;
      auto theirs = p.Call("POST", path + run, "", user);
      ASSERT_EQ(theirs.status, 200) << theirs.text;
      EXPECT_EQ(theirs.text.find("e2e:rich"), std::string::npos) << theirs.text;
      EXPECT_EQ(theirs.text.find("987654321"), std::string::npos) << theirs.text;
      const Json& evidence = theirs.body["data"]["evidence"];
      EXPECT_TRUE(evidence.is_null() || evidence.value("event_ids", Json::array()) == Json::array()) << theirs.text;
      // Nor that anything matched: the rule reads what the caller may read.
      EXPECT_EQ(theirs.body["data"]["matched"], false) << theirs.text;
      EXPECT_EQ(theirs.body["data"]["count"], 0) << theirs.text;
    }
  }
}

}  // namespace
}  // namespace vantri::brennic::e2e
