// The alert chain over the real dorvane program with its real loops: a
// watched service answers 503, a probe records the failure, the 15 s alert
// loop fires one event, opens the incident "告警规则「r」触发", posts once to
// a receiver on loopback (let through on purpose: ALERT_WEBHOOK_STRICT off
// and 127.0.0.1 among the outbound exceptions), queues a "restart" agent
// task and holds a second action for approval; once the service answers
// 200 the loop resolves the event and closes the incident. On SQLite,
// `sqlite3` reads agent_tasks.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "products/dorvane/e2e/e2e_program.h"
#include "testing/fake_target.h"
#include "testing/fake_webhook.h"
#include "testing/poll.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

class AlertE2E : public RepoFolderE2E {};

// The keys of a JSON object text in the order written.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> out;
  auto doc = json::Parse(text);
  if (doc && doc->is_object())
    for (const auto& [k, v] : doc->items()) out.push_back(k);
  return out;
}

TEST_P(AlertE2E, AFailingCheckFiresNotifiesHealsAndRecovers) {
  vantri::testing::FakeTarget target;
  ASSERT_TRUE(target.Start());
  target.SetStatus(503);
  vantri::testing::FakeWebhook receiver{"127.0.0.1"};
  ASSERT_TRUE(receiver.Start());

  auto proc = NewProcess();
  auto started = proc.Start(LaunchOnDB({{"ALERT_WEBHOOK_STRICT", "off"}, {"HTTP_OUTBOUND_ALLOW", "127.0.0.1"}}));
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const std::string admin = api.Login("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const DeveloperProject shop = NewDeveloperProject(api, admin, "shop");
  const auto as_admin = Bearer(admin);
  const auto as_member = Bearer(shop.member);
  auto data = [](const Answer& a) { return a.json["data"]; };

  // An environment of the project with its agent.
  auto env = api.Do("POST", shop.path + "/environments", {{"name", "prod"}, {"type", "kubernetes"}}, as_admin);
  ASSERT_EQ(env.status, 201) << env.body;
  auto agent = api.Do("POST", "/api/v1/environments/" + std::to_string(data(env)["id"].get<uint64_t>()) + "/agents",
                      {{"name", "edge-1"}}, as_admin);
  ASSERT_EQ(agent.status, 201) << agent.body;
  const uint64_t agent_id = data(agent)["agent"]["id"];

  auto check = api.Do("POST", shop.path + "/health-checks",
                      {{"name", "web"},
                       {"check_type", "http"},
                       {"check_config", {{"url", target.URL("/healthz")}, {"expect_status", 200}}}},
                      as_member);
  ASSERT_EQ(check.status, 201) << check.body;
  const uint64_t check_id = data(check)["id"];
  auto channel = api.Do("POST", shop.path + "/notification-channels",
                        {{"name", "ops"}, {"config", {{"url", receiver.URL("/alerts")}}}}, as_member);
  ASSERT_EQ(channel.status, 201) << channel.body;
  auto rule = api.Do("POST", shop.path + "/alert-rules",
                     {{"name", "r"}, {"health_check_id", check_id}, {"severity", "critical"},
                      {"notification_channels", Json::array({"ops"})}},
                     as_member);
  ASSERT_EQ(rule.status, 201) << rule.body;
  const uint64_t rule_id = data(rule)["id"];
  for (const auto& [name, action, approval] :
       {std::tuple{"restart-edge", "restart", false}, std::tuple{"scale-edge", "scale_up", true}}) {
    auto p = api.Do("POST", shop.path + "/healing-policies",
                    {{"name", name}, {"trigger_rule_id", rule_id}, {"action_type", action},
                     {"action_target", "edge-1"}, {"requires_approval", approval}},
                    as_member);
    ASSERT_EQ(p.status, 201) << p.body;
  }
  // Someone outside the project sees none of it.
  EXPECT_EQ(api.Do("GET", "/api/v1/alert-rules/" + std::to_string(rule_id), nullptr, Bearer(shop.outsider)).status,
            403);

  // A probe records the failure; the alert loop does the rest.
  ASSERT_EQ(api.Do("POST", "/api/v1/health-checks/" + std::to_string(check_id) + "/probe", nullptr, as_admin).status,
            200);
  Json events;
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] {
        events = data(api.Do("GET", shop.path + "/alert-events", nullptr, as_member));
        return events.size() == 1;
      },
      40s));
  EXPECT_EQ(events[0]["status"], "firing");
  EXPECT_EQ(events[0]["severity"], "critical");
  // The incident, the post and the healing follow the event in that pass.
  Json incidents, history;
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] {
        history = data(api.Do("GET", shop.path + "/healing-history", nullptr, as_admin));
        return history.size() == 2;
      },
      10s))
      << history.dump();
  incidents = data(api.Do("GET", shop.path + "/incidents", nullptr, as_member));
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["title"], "告警规则「r」触发");
  EXPECT_EQ(incidents[0]["status"], "open");

  ASSERT_EQ(receiver.Received().size(), 1u) << proc.LogTail();
  const auto post = receiver.Received()[0];
  EXPECT_EQ(post.path, "/alerts");
  EXPECT_EQ(post.content_type, "application/json");
  EXPECT_EQ(keysOf(post.body), (std::vector<std::string>{"channel", "event_id", "fired_at", "rule_id", "sent_at",
                                                         "severity", "source", "status"}));
  const Json body = *json::Parse(post.body);
  EXPECT_EQ(body["channel"], "ops");
  EXPECT_EQ(body["rule_id"], rule_id);
  EXPECT_EQ(body["source"]["check_name"], "web");
  EXPECT_EQ(body["source"]["status_code"], 503);

  // The automatic restart is queued; the scale-up waits for a person.
  Json pending, done;
  for (const auto& h : history) (h["status"] == "pending_approval" ? pending : done) = h;
  ASSERT_TRUE(pending.is_object() && done.is_object()) << history.dump();
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["result"]["agent_id"], agent_id);
  if (GetParam() == db::Dialect::SQLite) {
    EXPECT_EQ(SQLite(proc, "SELECT agent_id, task_type, priority, status FROM agent_tasks ORDER BY id"),
              std::to_string(agent_id) + "|restart|5|pending\n");
  }
  auto approved = api.Do("POST", "/api/v1/healing-history/" + std::to_string(pending["id"].get<uint64_t>()) + "/approve",
                         nullptr, as_admin);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(data(approved)["status"], "success");
  EXPECT_EQ(data(approved)["result"]["approved_by"], "admin");
  EXPECT_EQ(api.Do("POST", "/api/v1/healing-history/" + std::to_string(pending["id"].get<uint64_t>()) + "/deny",
                   nullptr, as_admin)
                .status,
            400);
  if (GetParam() == db::Dialect::SQLite) {
    EXPECT_EQ(SQLite(proc, "SELECT task_type, json_extract(payload, '$.target') FROM agent_tasks ORDER BY id"),
              "restart|edge-1\nscale_up|edge-1\n");
  }

  // Recovery: the event resolves and the incident closes by itself.
  target.SetStatus(200);
  ASSERT_EQ(api.Do("POST", "/api/v1/health-checks/" + std::to_string(check_id) + "/probe", nullptr, as_admin).status,
            200);
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] { return data(api.Do("GET", shop.path + "/incidents", nullptr, as_member))[0]["status"] == "resolved"; },
      40s));
  incidents = data(api.Do("GET", shop.path + "/incidents", nullptr, as_member));
  EXPECT_EQ(incidents[0]["resolution_note"], "健康检查恢复，告警自动关闭");
  events = data(api.Do("GET", shop.path + "/alert-events", nullptr, as_member));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "resolved");
  EXPECT_EQ(receiver.Received().size(), 1u);
  auto summary = data(api.Do("GET", shop.path + "/alert-summary", nullptr, as_member));
  EXPECT_EQ(summary["healing_total"], 2);
  EXPECT_EQ(summary["healing_success"], 2);
  EXPECT_EQ(summary["open_incident_count"], 0);

  // The loop stops with the server.
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

INSTANTIATE_TEST_SUITE_P(Dialects, AlertE2E, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::dorvane
