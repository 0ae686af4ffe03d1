// The real caldrin program with stream rules: a watcher on the demo
// warehouse's inventory, a row added with sqlite3 and a poll make a
// write-back rule create one purchase request; an event id fired twice
// gives one delivery; a poll run again after a kill -9 gives no second
// request; webhooks to local and malformed targets are refused,
// and a receiver opened by the outbound exception setting sees the two
// attempts, the success and the refused redirect.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/fake_webhook.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

constexpr const char* kKey = "e2e-signing-key-7b2d9e4a1c6f3e8b0d5a2c7f4e1b9d6a";

class CaldrinStreamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hook.Start());
    launch = SQLiteLaunch(kKey);
    // Only the receiver's own loopback address is opened.
    launch.prepare = [host = hook.Host()](const std::filesystem::path& work, int port) -> Status {
      std::ofstream(work / "config.yaml", std::ios::trunc)
          << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey
          << "\"\nhttp:\n  outbound_allow:\n    - \"" << host << "\"\n";
      return {};
    };
    auto st = proc.Start(launch);
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return e2e::Call(client, proc.BaseURL(), method, path, body, admin);
  }
  std::string Rule(const Json& body) {
    auto a = Call("POST", "/stream/rules", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"].value("id", "");
  }
  // The delivery of one test firing of the rule.
  Json Fire(const std::string& rule, const Json& event = Json::object()) {
    auto a = Call("POST", "/stream/rules/" + rule + "/test", event);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"];
  }
  // A watcher on the demo warehouse's inventory, polled by hand; its id.
  std::string InventoryWatcher() {
    const std::string source =
        Sqlite3Lines(Platform(), "SELECT id FROM data_sources WHERE name = 'caldrin_demo_warehouse'");
    auto watcher = Call("POST", "/cdc/watchers",
                        Json{{"name", "inventory"}, {"datasource_id", source}, {"table_name", "inventory"},
                             {"pk_col", "inventory_id"}, {"interval_seconds", 3600}});
    EXPECT_EQ(watcher.status, 200) << watcher.body;
    return watcher.json["data"].value("id", "");
  }
  std::filesystem::path Platform() const { return proc.WorkDir() / "data" / "caldrin_platform.db"; }
  std::filesystem::path Warehouse() const { return proc.WorkDir() / "data" / "caldrin_demo.db"; }

  testing::FakeWebhook hook;
  testing::ProgramLaunch launch;
  testing::ProgramProcess proc{CaldrinProgram()};
  http::Client client;
  std::string admin;
};

TEST_F(CaldrinStreamE2E, AWatchedInsertWritesBackOncePerEvent) {
  const std::string source = Sqlite3Lines(Platform(), "SELECT id FROM data_sources WHERE name = 'caldrin_demo_warehouse'");
  const std::string type = Sqlite3Lines(Platform(), "SELECT id FROM ontology_object_types WHERE name = 'purchase_request'");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(type.empty());
  auto watcher = Call("POST", "/cdc/watchers",
                      Json{{"name", "inventory"}, {"datasource_id", source}, {"table_name", "inventory"},
                           {"pk_col", "inventory_id"}, {"interval_seconds", 3600}});
  ASSERT_EQ(watcher.status, 200) << watcher.body;
  const std::string wid = watcher.json["data"]["id"];
  const std::string rule =
      Rule({{"name", "restock"},
            {"watcher_id", wid},
            {"condition", "{{change_type}} == 'insert'"},
            {"action_type", "writeback"},
            {"action_config", {{"action_name", "create_purchase_request"},
                               {"object_type_id", std::stoull(type)},
                               {"params", {{"product_id", 1}, {"quantity", 40}}}}}});
  ASSERT_FALSE(rule.empty());
  const std::string before = Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests");

  // The first poll sets the baseline (a snapshot, which the condition skips).
  ASSERT_EQ(Call("POST", "/cdc/watchers/" + wid + "/poll").status, 200);
  Sqlite3Lines(Warehouse(),
          "INSERT INTO inventory (inventory_id, product_id, warehouse, stock_level, reorder_point) "
          "VALUES (9001, 1, 'east', 2, 10)",
          true);
  auto poll = Call("POST", "/cdc/watchers/" + wid + "/poll");
  ASSERT_EQ(poll.status, 200) << poll.body;

  EXPECT_EQ(Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests"), std::to_string(std::stoi(before) + 1));
  EXPECT_EQ(Sqlite3Lines(Warehouse(), "SELECT quantity FROM purchase_requests ORDER BY purchase_request_id DESC LIMIT 1"),
            "40");
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT status || '|' || error FROM cst_deliveries WHERE rule_id = '" + rule + "'"),
            "success|");
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT fire_count FROM cst_rules WHERE id = '" + rule + "'"), "1");

  // One event id fired twice: one delivery, counted once, one more request.
  auto first = Fire(rule, {{"event_id", "ev-twice"}, {"change_type", "insert"}});
  EXPECT_EQ(first["status"], "success") << first;
  auto again = Fire(rule, {{"event_id", "ev-twice"}, {"change_type", "insert"}});
  EXPECT_EQ(again["skipped"], "该 rule+event 已处理过（幂等重放被跳过）") << again;
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT COUNT(*) FROM cst_deliveries WHERE event_id = 'ev-twice'"), "1");
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT fire_count FROM cst_rules WHERE id = '" + rule + "'"), "2");
  EXPECT_EQ(Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests"), std::to_string(std::stoi(before) + 2));
}

// A kill -9 after a poll's publications and before its baseline write: the
// next process polls the same row again under the same event id, so the
// write-back that had run is not run twice; a row added later is run once.
TEST_F(CaldrinStreamE2E, APollRunAgainAfterAKillWritesBackOnce) {
  const std::string type = Sqlite3Lines(Platform(), "SELECT id FROM ontology_object_types WHERE name = 'purchase_request'");
  const std::string wid = InventoryWatcher();
  ASSERT_FALSE(wid.empty());
  ASSERT_FALSE(Rule({{"name", "restock"},
                     {"watcher_id", wid},
                     {"condition", "{{change_type}} == 'insert'"},
                     {"action_type", "writeback"},
                     {"action_config", {{"action_name", "create_purchase_request"},
                                        {"object_type_id", std::stoull(type)},
                                        {"params", {{"product_id", 1}, {"quantity", 40}}}}}})
                   .empty());
  const int before = std::stoi(Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests"));
  auto requests = [&] { return std::stoi(Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests")) - before; };
  auto add = [&](int id) {
    Sqlite3Lines(Warehouse(),
                 "INSERT INTO inventory (inventory_id, product_id, warehouse, stock_level, reorder_point) VALUES (" +
                     std::to_string(id) + ", 1, 'east', 2, 10)",
                 true);
  };
  auto poll = [&] { return Call("POST", "/cdc/watchers/" + wid + "/poll").status; };
  ASSERT_EQ(poll(), 200);
  add(9001);

  // The baseline as it stood before the poll is what a kill before its
  // write leaves behind.
  const std::string baseline = "SELECT last_count || '|' || poll_generation FROM cdc_watchers WHERE id = '" + wid + "'";
  const std::string kept = Sqlite3Lines(Platform(), baseline);
  ASSERT_EQ(poll(), 200);
  ASSERT_EQ(requests(), 1);
  const auto sep = kept.find('|');
  Sqlite3Lines(Platform(),
               "UPDATE cdc_watchers SET last_count = " + kept.substr(0, sep) + ", poll_generation = " +
                   kept.substr(sep + 1) + " WHERE id = '" + wid + "'",
               true);
  proc.Kill();
  auto st = proc.Start(launch);
  ASSERT_TRUE(st) << ErrorText(st.error());
  admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");

  // Each start writes the demo warehouse anew: the row the killed process
  // saw is put back, and one more is added.
  const int seeded = std::stoi(Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests"));
  add(9001);
  add(9002);
  ASSERT_EQ(poll(), 200);
  EXPECT_EQ(std::stoi(Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests")) - seeded, 1);  // 9002 only
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT COUNT(*) FROM cst_deliveries"), "2");
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT COUNT(DISTINCT id) || '|' || COUNT(*) FROM cdc_events WHERE watcher_id = '" +
                                         wid + "' AND change_type = 'insert'"),
            "2|2");
}

// A kill -9 while a claimed action ran leaves its delivery "pending": the
// next start says so, and neither that event nor one that had finished is
// run again.
TEST_F(CaldrinStreamE2E, AClaimedActionIsNotRunAgainAfterAKill) {
  const std::string type = Sqlite3Lines(Platform(), "SELECT id FROM ontology_object_types WHERE name = 'purchase_request'");
  const std::string rule = Rule({{"name", "restock"},
                                 {"watcher_id", InventoryWatcher()},
                                 {"action_type", "writeback"},
                                 {"action_config", {{"action_name", "create_purchase_request"},
                                                    {"object_type_id", std::stoull(type)},
                                                    {"params", {{"product_id", 1}, {"quantity", 40}}}}}});
  ASSERT_FALSE(rule.empty());
  EXPECT_EQ(Fire(rule, {{"event_id", "ev-done"}})["status"], "success");
  // The claim of an action cut by the kill, as the killed process left it.
  Sqlite3Lines(Platform(),
               "INSERT INTO cst_deliveries (id, rule_id, event_id, status, error, created_at) VALUES ('d-cut', '" + rule +
                   "', 'ev-cut', 'failed', 'pending', '2026-01-01 00:00:00')",
               true);
  proc.Kill();
  auto st = proc.Start(launch);
  ASSERT_TRUE(st) << ErrorText(st.error());
  admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");

  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT error FROM cst_deliveries WHERE id = 'd-cut'"),
            "进程在动作结束前停止：动作是否已执行未知，不会自动重试");
  const std::string requests = Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests");
  for (const char* event : {"ev-cut", "ev-done"}) {
    auto again = Fire(rule, {{"event_id", event}});
    EXPECT_EQ(again["skipped"], "该 rule+event 已处理过（幂等重放被跳过）") << event << " " << again;
  }
  EXPECT_EQ(Sqlite3Lines(Warehouse(), "SELECT COUNT(*) FROM purchase_requests"), requests);
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT COUNT(*) FROM cst_deliveries WHERE rule_id = '" + rule + "'"), "2");
}

TEST_F(CaldrinStreamE2E, WebhookTargetsAreGuarded) {
  struct Case {
    std::string url, method, why;
  } cases[] = {
      {"http://127.0.0.1:1/h", "POST", "禁止访问内网/保留地址 \"127.0.0.1\""},
      {"http://[::1]:1/h", "POST", "禁止访问内网/保留地址 \"::1\""},
      {"http://192.168.1.20/h", "POST", "禁止访问内网/保留地址 \"192.168.1.20\""},
      {"http://169.254.169.254/latest/meta-data", "GET", "禁止访问内网/保留地址 \"169.254.169.254\""},
      {"http://localhost:1/h", "POST", "禁止访问本地主机 \"localhost\""},
      {"http://nas.local/h", "POST", "禁止访问本地主机 \"nas.local\""},
      {"ftp://example.com/h", "POST", "仅允许 http/https scheme，got \"ftp\""},
      {"http://u:p@example.com/h", "POST", "url 不允许携带用户名密码（userinfo）"},
      {hook.URL("/h"), "trace", "method \"TRACE\" 不在白名单（GET/POST/PUT/PATCH/DELETE）"},
  };
  for (const auto& c : cases) {
    const std::string rule =
        Rule({{"name", "hook"}, {"watcher_id", "w"}, {"action_type", "webhook"},
              {"action_config", {{"url", c.url}, {"method", c.method}}}});
    auto d = Fire(rule);
    EXPECT_EQ(d["status"], "failed") << c.url;
    EXPECT_EQ(d["error"], "webhook 目标校验失败（SSRF 防护）: " + c.why) << c.url;
  }
  EXPECT_TRUE(hook.Requests().empty());
}

TEST_F(CaldrinStreamE2E, WebhookReceiverSeesAttemptsAndRedirects) {
  const std::string rule = Rule({{"name", "hook"}, {"watcher_id", "w"}, {"action_type", "webhook"},
                                 {"action_config", {{"url", hook.URL("/in")}, {"headers", {{"x-token", "t0p"}}}}}});
  auto shown = Call("GET", "/stream/rules/" + rule);
  EXPECT_EQ(shown.json["data"]["action_config"], R"({"url":")" + hook.URL("/in") + R"(","headers":{"x-token":"****"}})");
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT instr(action_config, 't0p') FROM cst_rules WHERE id = '" + rule + "'"), "0");

  hook.Push({.status = 500});
  hook.Push({.status = 500});
  auto failed = Fire(rule);
  EXPECT_EQ(failed["error"], "webhook 调用失败: webhook 非 2xx 响应: 500");
  ASSERT_EQ(hook.Requests().size(), 2u);
  EXPECT_EQ(hook.Requests()[1].Header("X-Token"), "t0p");

  auto ok = Fire(rule, {{"event_id", "e-204"}});
  EXPECT_EQ(ok["status"], "success") << ok;
  EXPECT_EQ(hook.Requests().size(), 3u);

  hook.Push({.status = 307, .location = "http://127.0.0.1:1/in"});
  hook.Push({.status = 307, .location = "http://127.0.0.1:1/in"});
  auto redirected = Fire(rule);
  EXPECT_EQ(redirected["status"], "failed");
  EXPECT_TRUE(redirected["error"].get<std::string>().starts_with("webhook 调用失败: ")) << redirected;
  EXPECT_NE(redirected["error"].get<std::string>().find("127.0.0.1"), std::string::npos) << redirected;
  EXPECT_EQ(hook.Requests().size(), 5u);
  EXPECT_EQ(Sqlite3Lines(Platform(), "SELECT COUNT(*) || '|' || SUM(status = 'success') FROM cst_deliveries "
                                "WHERE rule_id = '" + rule + "'"),
            "3|1");
}

}  // namespace
}  // namespace vantri::caldrin::e2e
