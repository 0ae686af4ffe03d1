// Workflow triggers of the real ostrel program beside the real caldrin
// program, both under one signing key: an action run in caldrin makes a
// change event that runs ostrel's event workflow once, the cursor row keeps
// the position across a restart, and a published cron workflow is a job of
// the scheduler listing until it is unpublished.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/poll.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantri::testing::Eventually;

// StartOstrel hands this to the program as DEFAULT_ADMIN_PASSWORD and signs in with it right
// after, at the first start and after a restart, so both uses must read the same constant.
constexpr const char* kAdminPassword = "e2e-Trigger-admin-5521";

// A zero status means that no HTTP answer came at all. The body stays null when the answer is not
// JSON, while the text keeps the raw answer for failure messages.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// One request to either program: the base picks the program, and "/api/v1" is added here, so paths
// start after it. A transport failure records a test failure and gives back status 0, which the
// callers' own status checks then refuse too.
Reply Call(const std::string& base, const std::string& method, const std::string& path, const Json& body,
           const std::string& token) {
  static http::Client client(http::ClientOptions{.timeout = 40s, .connect_timeout = 5s});
  http::Request req{.method = method, .url = base + "/api/v1" + path};
  // A null body sends neither content nor a Content-Type header, which is how the GET and publish
  // calls go out. An empty JSON object is not null and would be sent.
  if (!body.is_null()) {
    req.body = json::Write(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto res = client.Do(ctx::Background(), req);
  EXPECT_TRUE(res) << method << " " << path;
  if (!res) return {};
  // The body starts as null and is replaced only when the text parses, so an answer that is not
  // JSON can still be checked by its status and shown as text.
  Reply r{res->status, nullptr, res->body};
  if (auto j = json::Parse(res->body)) r.body = std::move(*j);
  return r;
}

// Signs a token with the key that SetUp writes into caldrin's config.yaml, so caldrin can check it
// without a login. It holds for an hour. If signing fails the empty string comes back, and Call
// then sends no Authorization header.
std::string ServiceToken() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
  auto t = security::SignToken(
      "HS256", Json{{"sub", "admin"}, {"id", "service-account"}, {"roles", {"admin"}}, {"exp", now + 3600}},
      kTestSecretKey);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

// The trigger, then a condition on the event's action: the run records
// what came with the event.
const char* kEventFlow = R"({"nodes":[
  {"id":"t","type":"trigger"},
  {"id":"c","type":"condition","config":{"condition_template":"{{.trigger.event.action_name}} == create_purchase_request","true_branch":"yes","false_branch":"no"}},
  {"id":"yes","type":"trigger"},
  {"id":"no","type":"trigger"}],
  "edges":[{"from":"t","to":"c"},{"from":"c","to":"yes"},{"from":"c","to":"no"}]})";

// caldrin has to be up before ostrel, because its base URL is written into ostrel's configuration.
// The tests then act in caldrin and watch ostrel from two sides: its HTTP answers, and the cursor
// row read straight from its database file.
class TriggerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    caldrin = std::make_unique<testing::ProgramProcess>(
        testing::ProgramInfo{.name = "caldrin", .binary = CALDRIN_BINARY, .listening_line = "Caldrin server listening",
                             .lost_port_line = "Server failed"});
    auto st = caldrin->Start({.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
                              .prepare = [](const fs::path& work, int port) -> Status {
                                // The file is written in the prepare step because the port is
                                // known only there, and truncated so that another attempt leaves
                                // no earlier text. The stream is a temporary, so it is flushed and
                                // closed before the step returns. The secret key is the one
                                // ServiceToken signs with.
                                std::ofstream(work / "config.yaml", std::ios::trunc)
                                    << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kTestSecretKey
                                    << "\"\n";
                                return {};
                              },
                              .retry_lost_port = true});
    // A fatal failure here ends SetUp, and gtest then skips the test body but still calls
    // TearDown, so the logs are printed for a failed start as well.
    ASSERT_TRUE(st) << ErrorText(st.error());
    StartOstrel();
  }
  // Used for the first start and for each restart. The 200 ms poll interval keeps the waits short,
  // and the fixed sleep in the restart test is measured against it.
  void StartOstrel() {
    auto st = ostrel.Start({.extra_config = "caldrin:\n  base_url: \"" + caldrin->BaseURL() +
                                            "\"\n  event_poll_interval_ms: 200\n  oag:\n    enabled: true\n",
                            .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
    ASSERT_TRUE(st) << ErrorText(st.error());
    // Each start signs in again and replaces the stored token that Ostrel sends. ostrel answers
    // the token at the top level of the body, whereas caldrin puts it under "data", as
    // RunCaldrinAction reads it.
    auto login = Call(ostrel.BaseURL(), "POST", "/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}},
                      "");
    ASSERT_EQ(login.status, 200) << login.text;
    admin = login.body["token"].get<std::string>();
  }
  void TearDown() override {
    // The logs are printed only for a failed test, and before the kill below.
    if (HasFailure()) {
      std::cout << "---- ostrel log ----\n" << ostrel.LogTail(12000) << "\n";
      if (caldrin) std::cout << "---- caldrin log ----\n" << caldrin->LogTail(4000) << "\n";
    }
    ostrel.Kill();
  }
  // Reads the admin token at the time of the call, so after a restart it goes on with the token
  // that StartOstrel fetched last.
  Reply Ostrel(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Call(ostrel.BaseURL(), method, path, body, admin);
  }
  // Creates the workflow as a draft and then publishes it, and only the second step makes its
  // trigger count. A failed creation gives the empty string; a failed publication is recorded as a
  // failure but still gives the id. The definition must be valid JSON, as its parse result is used
  // unchecked.
  std::string Publish(const std::string& name, const char* definition, const Json& trigger) {
    auto made = Ostrel("POST", "/workflows",
                       Json{{"name", name}, {"definition", *json::Parse(definition)}, {"trigger_config", trigger}});
    EXPECT_EQ(made.status, 201) << made.text;
    if (made.status != 201) return "";
    const std::string id = made.body["data"]["id"].get<std::string>();
    auto pub = Ostrel("POST", "/workflows/" + id + "/publish");
    EXPECT_EQ(pub.status, 200) << pub.text;
    return id;
  }
  // An answer other than 200 counts as a failure and reads as no runs. Since the check is inside,
  // one bad answer fails the test even when an Eventually around it succeeds on a later try.
  Json Executions(const std::string& id) {
    auto r = Ostrel("GET", "/workflows/" + id + "/executions");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.status == 200 ? r.body["data"]["items"] : Json::array();
  }
  // Joins the name and the schedule of each job with a space, so a test can look for one whole
  // string such as "workflow:<id> 0 0 3 * * *".
  std::vector<std::string> Jobs() {
    auto r = Ostrel("GET", "/scheduler/jobs");
    EXPECT_EQ(r.status, 200) << r.text;
    std::vector<std::string> out;
    if (r.status == 200)
      for (const auto& j : r.body["data"]) out.push_back(j["name"].get<std::string>() + " " + j["spec"].get<std::string>());
    return out;
  }
  // sqlite3's reading of the cursor row: "value|type".
  std::string CursorRow() {
    // The shell's exit code is not looked at: callers compare the text inside Eventually, so a row
    // that is not there yet just differs and is read again. Line ends are stripped to let "17|int"
    // match exactly.
    std::string out;
    const auto db = ostrel.WorkDir() / "data" / "platform.db";
    testing::RunShell("sqlite3 " + db.string() +
                          " \"SELECT setting_value || '|' || setting_type FROM system_settings WHERE setting_key = "
                          "'workflow_event_cursor'\"",
                      &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // The change events of caldrin whose action is `action`.
  Json CaldrinEvents(const std::string& action) {
    // Reads the feed from its start, at most 100 events, so it sees what happened before an ostrel
    // restart too. The filter runs here, on the events that came back.
    auto feed = Call(caldrin->BaseURL(), "GET", "/ontology/change-events?after_id=0&limit=100", nullptr, ServiceToken());
    EXPECT_EQ(feed.status, 200) << feed.text;
    Json out = Json::array();
    for (const auto& e : feed.body["data"]["events"])
      if (e["action_name"] == action) out.push_back(e);
    return out;
  }
  // The output of node `node` of an execution.
  Json NodeOutput(const std::string& execution, const std::string& node) {
    // A node's output is stored as JSON text inside the JSON answer, hence the second parse. A
    // node id that is not in the run records a failure and gives null.
    auto r = Ostrel("GET", "/workflows/executions/" + execution);
    EXPECT_EQ(r.status, 200) << r.text;
    for (const auto& n : r.body["data"]["nodes"])
      if (n["node_id"] == node) return *json::Parse(n["output_json"].get<std::string>());
    ADD_FAILURE() << "no node " << node << ": " << r.text;
    return nullptr;
  }
  // Called while ostrel is stopped, so the running program cannot write its own position over this
  // one. An UPDATE of a missing row changes nothing and still exits with 0, so the cursor must
  // have been written once before.
  void SetCursorRow(int64_t value) {
    std::string out;
    const auto db = ostrel.WorkDir() / "data" / "platform.db";
    // The timeout makes sqlite3 wait up to ten seconds for a locked database instead of failing at
    // once.
    EXPECT_EQ(testing::RunShell("sqlite3 -cmd '.timeout 10000' " + db.string() + " \"UPDATE system_settings SET setting_value = '" +
                                    std::to_string(value) + "' WHERE setting_key = 'workflow_event_cursor'\"",
                                &out),
              0)
        << out;
  }
  // One run of create_purchase_request in caldrin; the change event's id.
  int64_t RunCaldrinAction(const std::string& key) {
    // The action runs as a signed-in caldrin user, while the change feed is read with the service
    // token. The key must differ between runs that are meant to act, because caldrin answers a
    // repeated one as a replay.
    auto login = Call(caldrin->BaseURL(), "POST", "/auth/login", Json{{"username", "admin"}, {"password", "gnomz4"}}, "");
    EXPECT_EQ(login.status, 200) << login.text;
    const std::string token = login.body["data"]["token"].get<std::string>();
    auto type = Call(caldrin->BaseURL(), "GET", "/ontology/objects/purchase_request", nullptr, token);
    EXPECT_EQ(type.status, 200) << type.text;
    // The object type's id is taken from the lookup above rather than written down, so the test
    // does not depend on how caldrin numbers its types.
    auto run = Call(caldrin->BaseURL(), "POST", "/ontology/actions/create_purchase_request/execute",
                    Json{{"action_name", "create_purchase_request"},
                         {"object_type_id", type.body["data"]["object_type"]["id"]},
                         {"mode", "RUN"},
                         {"idempotency_key", key},
                         {"params", {{"product_id", 1}, {"quantity", 2}}}},
                    token);
    EXPECT_EQ(run.status, 200) << run.text;
    auto feed = Call(caldrin->BaseURL(), "GET", "/ontology/change-events?after_id=0&limit=100", nullptr, ServiceToken());
    EXPECT_EQ(feed.status, 200) << feed.text;
    const Json& events = feed.body["data"]["events"];
    EXPECT_FALSE(events.empty()) << feed.text;
    // The last event of the feed is taken as the one this run made, so nothing else may act in
    // caldrin meanwhile. An empty feed gives 0, which the tests refuse by asking for an id above
    // 0.
    return events.empty() ? 0 : events.back()["id"].get<int64_t>();
  }

  std::unique_ptr<testing::ProgramProcess> caldrin;
  OstrelProcess ostrel;
  std::string admin;
};

// Two workflows share one definition and differ in their filters, so a run of the first and none
// of the second shows that the filter decides. The same event is then followed through a restart
// and past an unpublication.
TEST_F(TriggerE2E, ACaldrinActionRunsTheEventWorkflowOnceAndTheCursorHoldsAcrossARestart) {
  const std::string id = Publish("on-purchase", kEventFlow,
                                 Json{{"type", "event"},
                                      {"filters", {{"object_types", {"purchase_request"}},
                                                   {"action_names", {"create_purchase_request"}}}}});
  // Filters by object type alone. The purchase_request event does not match "invoice", so this
  // workflow must stay without runs.
  const std::string other = Publish("on-invoice", kEventFlow,
                                    Json{{"type", "event"}, {"filters", {{"object_types", {"invoice"}}}}});
  ASSERT_FALSE(id.empty() || other.empty());
  const int64_t event_id = RunCaldrinAction("e2e-trigger-1");
  ASSERT_GT(event_id, 0);

  // Waits for exactly one run that has left "running", whatever its end state is. A failed run
  // therefore stops the wait and shows its content in the status check below.
  ASSERT_TRUE(Eventually([&] {
    Json runs = Executions(id);
    return runs.size() == 1 && runs[0]["status"] != "running";
  }, 30s));
  Json run = Executions(id)[0];
  EXPECT_EQ(run["trigger_type"], "event");
  EXPECT_EQ(run["status"], "completed") << run;
  // As the workflow's creator.
  EXPECT_EQ(run["user_id"], Ostrel("GET", "/workflows/" + id).body["data"]["created_by"]);
  // The event reaches the run as JSON text in the execution row. Its params are those
  // RunCaldrinAction sent, which is where the quantity of 2 comes from.
  Json data = *json::Parse(run["trigger_data_json"].get<std::string>());
  EXPECT_EQ(data["event"]["id"], event_id);
  EXPECT_EQ(data["event"]["action_name"], "create_purchase_request");
  EXPECT_EQ(data["event"]["params"]["quantity"], 2);
  EXPECT_TRUE(Executions(other).empty());
  // The row must hold the event's id and keep the type "int": for event 17 the text is "17|int".
  // It is awaited before the restart, which would otherwise start from an older position.
  ASSERT_TRUE(Eventually([&] { return CursorRow() == std::to_string(event_id) + "|int"; }, 10s)) << CursorRow();

  // A restart reads the cursor: the event is not dispatched again.
  EXPECT_EQ(ostrel.Terminate(), 0);
  StartOstrel();
  // That something does not happen cannot be polled for, so this waits a fixed time: 1500 ms is
  // about seven polls at the 200 ms interval set in StartOstrel.
  std::this_thread::sleep_for(1500ms);
  // Executions outlive the restart, so the count includes the run from before it. A second
  // dispatch would make it 2.
  EXPECT_EQ(Executions(id).size(), 1u);
  // An unpublished workflow no longer runs on new events.
  ASSERT_EQ(Ostrel("POST", "/workflows/" + id + "/unpublish").status, 200);
  const int64_t second = RunCaldrinAction("e2e-trigger-2");
  // A larger id proves that the second action made an event of its own, so the cursor check that
  // follows cannot be met by the old position.
  ASSERT_GT(second, event_id);
  // Once the cursor stands on the second event, ostrel has dealt with it. Only then does a count
  // that is still 1 say that the unpublished workflow was passed over.
  ASSERT_TRUE(Eventually([&] { return CursorRow() == std::to_string(second) + "|int"; }, 30s)) << CursorRow();
  EXPECT_EQ(Executions(id).size(), 1u);
}

// The event workflow's action node keys its caldrin action by the event:
// an event dispatched again (a crash between the run and the cursor write)
// runs the workflow again, and caldrin answers "replayed" instead of acting
// twice.
TEST_F(TriggerE2E, AnEventDispatchedAgainAfterACrashActsInCaldrinOnce) {
  auto type = Call(caldrin->BaseURL(), "GET", "/ontology/objects/work_order", nullptr, ServiceToken());
  ASSERT_EQ(type.status, 200) << type.text;
  // The id is written back as JSON, so it keeps its own form, number or string, when it is spliced
  // into the definition text.
  const std::string type_id = json::Write(type.body["data"]["object_type"]["id"]);
  // The idempotency key is built from the event's id, for example "evt_17" for event 17. A second
  // run for the same event therefore renders the same key, which is what lets caldrin recognise
  // it.
  const std::string flow = R"({"nodes":[{"id":"t","type":"trigger"},
    {"id":"act","type":"execute_caldrin_action","config":{"action_name":"create_work_order",
     "object_type_id":)" + type_id + R"(,"idempotency_key":"evt_{{.trigger.event.id}}",
     "params":{"equipment_id":1,"priority":"high","summary":"purchase {{.trigger.event.object_id}}"}}}],
    "edges":[{"from":"t","to":"act"}]})";
  const std::string id = Publish("work-order-on-purchase", flow.c_str(),
                                 Json{{"type", "event"},
                                      {"filters", {{"object_types", {"purchase_request"}},
                                                   {"action_names", {"create_purchase_request"}}}}});
  ASSERT_FALSE(id.empty());
  const int64_t event_id = RunCaldrinAction("e2e-crash-1");
  // Waits until the workflow has n runs in total and the one listed first has ended. The test
  // takes the first entry as the newest run, so after the restart it looks at the second dispatch.
  auto ended = [&](size_t n) {
    return Eventually([&] {
      Json runs = Executions(id);
      return runs.size() == n && runs[0]["status"] != "running";
    }, 60s);
  };
  ASSERT_TRUE(ended(1));
  Json first = Executions(id)[0];
  EXPECT_EQ(first["status"], "completed") << first;
  Json out = NodeOutput(first["id"].get<std::string>(), "act");
  EXPECT_EQ(out["replayed"], false) << out;
  EXPECT_EQ(out["idempotency_key"], "evt_" + std::to_string(event_id)) << out;
  // The work order's own change event matches no filter; the cursor moves
  // past it.
  ASSERT_EQ(CaldrinEvents("create_work_order").size(), 1u);
  // The action node made a change event of its own in caldrin. The cursor text to wait for is that
  // event's id, which lies beyond the purchase event.
  const std::string last = std::to_string(CaldrinEvents("create_work_order")[0]["id"].get<int64_t>()) + "|int";
  ASSERT_TRUE(Eventually([&] { return CursorRow() == last; }, 30s)) << CursorRow();

  // kill -9, and the cursor as a crash before its write leaves it.
  ostrel.Kill();
  // Standing one below the event makes it the next one to be read: with event 5 the cursor becomes
  // 4. The work order's event is read again as well, but it still matches no filter.
  SetCursorRow(event_id - 1);
  StartOstrel();
  // The count includes the run from before the kill, so 2 means exactly one further dispatch.
  ASSERT_TRUE(ended(2));
  Json again = Executions(id)[0];
  EXPECT_EQ(again["status"], "completed") << again;
  Json replay = NodeOutput(again["id"].get<std::string>(), "act");
  EXPECT_EQ(replay["replayed"], true) << replay;
  EXPECT_EQ(replay["status"], "replayed") << replay;
  ASSERT_TRUE(Eventually([&] { return CursorRow() == last; }, 30s)) << CursorRow();
  // caldrin acted once.
  EXPECT_EQ(CaldrinEvents("create_work_order").size(), 1u);
}

TEST_F(TriggerE2E, ACronWorkflowIsAJobOfTheSchedulerWhilePublished) {
  const std::string id = Publish("nightly", kEventFlow, Json{{"type", "cron"}, {"cron", "0 0 3 * * *"}});
  ASSERT_FALSE(id.empty());
  // Compares the whole string, so a job with the right name and another schedule does not count as
  // found.
  auto has = [&](const std::vector<std::string>& jobs) {
    return std::find(jobs.begin(), jobs.end(), "workflow:" + id + " 0 0 3 * * *") != jobs.end();
  };
  EXPECT_TRUE(has(Jobs()));
  // Reloaded at start.
  EXPECT_EQ(ostrel.Terminate(), 0);
  // After this start nothing publishes the workflow again, so a job in the listing can only come
  // from the stored workflow.
  StartOstrel();
  EXPECT_TRUE(has(Jobs()));
  ASSERT_EQ(Ostrel("POST", "/workflows/" + id + "/unpublish").status, 200);
  // Read once, without polling: the job must be gone by the time the unpublish call has answered.
  EXPECT_FALSE(has(Jobs()));
}

}  // namespace
}  // namespace vantri::ostrel::e2e
