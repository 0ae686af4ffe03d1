// The real caldrin program in a temp folder, driven over HTTP: start-up
// refusals, sign-in, object types and queries on the demo warehouse, an
// action run once and replayed, a workflow approved and finished, the
// change-event feed with the AI product's service token, API keys, a normal
// user refused on administrator routes, the metrics exposition, and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <optional>
#include <set>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/db/crud.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/model.h"
#include "testing/at_once.h"
#include "testing/poll.h"
#include "testing/program_process.h"
#include "testing/testdb.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

// launch() writes this key into config.yaml and ServiceToken() signs with it. The two have to
// match, or the program would not accept the service token.
constexpr const char* kKey = "e2e-signing-key-8d3f1b6a9c2e4075d1a8b3c6e9f2a4d7";

// Shared by the fixture and by the tests that start a second process of their own, so all of them
// recognise the program by the same log lines.
testing::ProgramInfo caldrinInfo() {
  return {.name = "caldrin",
          .binary = CALDRIN_BINARY,
          .listening_line = "Caldrin server listening",
          .lost_port_line = "Server failed"};
}

// Nothing listens on port 1: the start takes the SQLite path.
std::map<std::string, std::string> baseEnv() { return {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}}; }

// `yaml`: more of config.yaml.
testing::ProgramLaunch launch(std::map<std::string, std::string> env = {}, std::string yaml = "") {
  auto all = baseEnv();
  // insert keeps entries that are already there, so env can add a variable such as
  // PROCESS_LEASE_SECONDS but cannot replace DB_HOST or DB_PORT from baseEnv().
  all.insert(env.begin(), env.end());
  // The lambda holds its own copy of yaml, because it is called after launch() has returned.
  return {.env = all,
          .prepare = [yaml](const std::filesystem::path& work, int port) -> Status {
            // Truncating lets a restart in the same folder write its new port. The extra yaml
            // follows the security block at column 0, so it has to begin with a top-level key, as
            // "database:" does.
            std::ofstream(work / "config.yaml", std::ios::trunc)
                << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey << "\"\n" << yaml;
            return {};
          },
          .retry_lost_port = true};
}

// A status of 0 means that no answer came, and a null json that the answer was not JSON.
struct Answer {
  int status = 0;
  Json json;
  std::string body;
};

// Each test gets a program and a work folder of its own, so tests may count rows, tasks and keys
// from a known beginning. No administrator is signed in here; a test that needs one does it
// itself.
class CaldrinE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = proc.Start(launch());
    ASSERT_TRUE(st) << ErrorText(st.error());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }

  // Paths are given without /api/v1. A null body sends no body and no Content-Type, and an empty
  // auth no Authorization header. A failed connection records a failure and returns status 0
  // instead of stopping the test.
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    http::Request req;
    req.method = method;
    req.url = proc.BaseURL() + "/api/v1" + path;
    if (!body.is_null()) {
      req.body = json::Write(body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    // auth is sent as it stands, so callers decide about the "Bearer " prefix; the API key test
    // uses a key both with and without it.
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, nullptr, res->body};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

  // The result already begins with "Bearer ". After a refused sign-in it is empty, and later calls
  // would then go out without authorization.
  std::string SignIn(const std::string& user, const std::string& password) {
    auto a = Call("POST", "/auth/login", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? "Bearer " + a.json["data"]["token"].get<std::string>() : std::string();
  }

  // The AI product's service token, signed with the suite's key.
  static std::string ServiceToken() {
    // iat and exp are whole seconds since the epoch, and the token is valid for 3600 of them, far
    // longer than a test takes. It is made without asking the program, so it works even where
    // nobody has signed in.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
    auto t = security::SignToken("HS256",
                                 Json{{"sub", "admin"}, {"id", "service-account"}, {"roles", {"admin"}},
                                      {"scope", "service"}, {"iat", now}, {"exp", now + 3600}},
                                 kKey);
    EXPECT_TRUE(t);
    return "Bearer " + (t ? *t : std::string());
  }

  // The id of the demo object type of that name.
  uint64_t TypeID(const std::string& name, const std::string& auth) {
    // Looks the id up by name in the listed types, because the program assigns it. A missing type
    // records a failure and gives 0.
    auto types = Call("GET", "/ontology/objects", nullptr, auth);
    EXPECT_EQ(types.status, 200) << types.body;
    for (const auto& t : types.json["data"])
      if (t["object_type"]["name"] == name) return t["object_type"]["id"];
    ADD_FAILURE() << "no object type " << name;
    return 0;
  }

  // The demo warehouse's purchase requests.
  size_t PurchaseRequests(const std::string& auth) {
    // Asks for a single field, as just the number of rows matters. Tests take the count before and
    // after a step to see whether an action really wrote to the warehouse.
    auto a = Call("POST", "/objects/purchase_request/query", Json{{"fields", {"purchase_request_id"}}}, auth);
    EXPECT_EQ(a.status, 200) << a.body;
    // Rows that are not an array count as 0, so an empty table does not break the comparison.
    return a.json["data"]["rows"].is_array() ? a.json["data"]["rows"].size() : 0;
  }

  // The id of the demo warehouse's data source; 0 when it is not listed.
  uint64_t DemoSourceID(const std::string& auth) {
    // Found by name like the object types; besides giving the id, it tells a test that the source
    // is still listed.
    auto sources = Call("GET", "/datasources", nullptr, auth);
    EXPECT_EQ(sources.status, 200) << sources.body;
    for (const auto& s : sources.json["data"]["data_sources"])
      if (s["name"] == "caldrin_demo_warehouse") return s["id"];
    ADD_FAILURE() << "no demo data source: " << sources.body;
    return 0;
  }

  // The id is what a workflow's assignee_user and an action run's UserID hold, so tests read it
  // from /me after signing in.
  std::string UserID(const std::string& auth) { return Call("GET", "/me", nullptr, auth).json["data"]["user_id"]; }

  // start -> review by `reviewer` -> buy (a purchase request of `quantity`
  // of product 3 through the action on type `type`) -> end.
  static Json ReviewThenBuy(const std::string& name, const std::string& reviewer, uint64_t type, int quantity) {
    // In these braces a list of pairs that begin with a string becomes a JSON object, and a list
    // of such objects an array. Each node therefore needs its own level of braces, and one level
    // less would change the shape of the document.
    return Json{
        {"name", name},
        {"nodes",
         {{{"id", "start"}, {"type", "start"}},
          {{"id", "review"}, {"type", "human_task"}, {"label", "review"}, {"config", {{"assignee_user", reviewer}}}},
          {{"id", "buy"}, {"type", "auto_task"}, {"label", "buy"},
           {"config", {{"action", "create_purchase_request"}, {"object_type_id", type},
                       {"params", {{"product_id", 3}, {"quantity", quantity}}}}}},
          {{"id", "end"}, {"type", "end"}}}},
        {"edges", {{{"source_node_id", "start"}, {"target_node_id", "review"}},
                   {{"source_node_id", "review"}, {"target_node_id", "buy"}},
                   {{"source_node_id", "buy"}, {"target_node_id", "end"}}}}};
  }

  testing::ProgramProcess proc{caldrinInfo()};
  http::Client client;
};

TEST_F(CaldrinE2E, ActionRunsOnceAndIsReplayed) {
  const std::string admin = SignIn("admin", "gnomz4");
  const uint64_t type = TypeID("purchase_request", admin);
  const size_t before = PurchaseRequests(admin);
  // The idempotency key is the same on each call and just the quantity varies, so a repeated
  // quantity is a replay and another quantity is a conflict.
  auto body = [&](int quantity) {
    return Json{{"object_type_id", type},
                {"idempotency_key", "e2e-restock-1"},
                {"params", {{"product_id", 1}, {"quantity", quantity}}}};
  };
  auto first = Call("POST", "/ontology/actions/create_purchase_request/execute", body(12), admin);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["data"]["status"], "success");
  const std::string op = first.json["data"]["operation_id"];
  EXPECT_EQ(PurchaseRequests(admin), before + 1);

  auto replay = Call("POST", "/ontology/actions/create_purchase_request/execute", body(12), admin);
  ASSERT_EQ(replay.status, 200) << replay.body;
  // The same key and the same parameters answer 200 again, but with another status, and the count
  // below shows that no second request was written.
  EXPECT_EQ(replay.json["data"]["status"], "replayed");
  // An operation id is "run_" followed by the run's id, while replayed_from_run_id is the bare id,
  // so the prefix is added before comparing.
  EXPECT_EQ("run_" + replay.json["data"]["replayed_from_run_id"].get<std::string>(), op);
  EXPECT_EQ(PurchaseRequests(admin), before + 1);

  // 13 instead of 12 under a used key: the program answers neither with the old result nor with a
  // new run, and the count stays at one more than before.
  auto other = Call("POST", "/ontology/actions/create_purchase_request/execute", body(13), admin);
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(other.json["code"], "IDEMPOTENCY_KEY_MISMATCH");
  EXPECT_EQ(PurchaseRequests(admin), before + 1);

  auto run = Call("GET", "/ontology/actions/runs/" + op, nullptr, admin);
  // Reading the run gives "succeeded", while the answer to execute said "success". The two routes
  // use different words for the same outcome.
  EXPECT_EQ(run.json["data"]["status"], "succeeded") << run.body;
}

// The administrator's workflow: a normal user may neither change nor
// publish it, but decides the approval assigned to her; the approval runs
// the automatic node on the demo warehouse and finishes the run.
TEST_F(CaldrinE2E, WorkflowApprovedAndFinished) {
  const std::string admin = SignIn("admin", "gnomz4");
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "wanda"}, {"password", "wanda-pass-1"}}).status, 201);
  const std::string wanda = SignIn("wanda", "wanda-pass-1");
  // The approval is assigned by id, so wanda has to exist before the administrator can create the
  // workflow.
  const std::string wanda_id = UserID(wanda);
  const uint64_t type = TypeID("purchase_request", admin);

  auto created = Call("POST", "/workflows", ReviewThenBuy("restock_approval", wanda_id, type, 5), admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string flow = "/workflows/" + std::to_string(created.json["data"]["id"].get<uint64_t>());

  // These are tried before the publish below, which then also shows that the refused DELETE left
  // the workflow in place. Just PUT carries a body.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", flow}, {"POST", flow + "/publish"}, {"DELETE", flow}}) {
    auto a = Call(method, path, method == "PUT" ? Json{{"display_name", "mine"}} : Json(nullptr), wanda);
    // Here the refusal is an open 403 with AUTHZ_ERROR, not a 404.
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR");
  }
  ASSERT_EQ(Call("POST", flow + "/publish", nullptr, admin).status, 200);

  // Counted before the start, so a purchase made too early, before the approval, would still be
  // part of the difference.
  const size_t before = PurchaseRequests(admin);
  auto started = Call("POST", flow + "/start", nullptr, admin);
  ASSERT_EQ(started.status, 200) << started.body;
  // The run has passed the start node and waits at the review, so it is running and not completed.
  EXPECT_EQ(started.json["data"]["status"], "running");
  const uint64_t run = started.json["data"]["id"];

  auto tasks = Call("GET", "/tasks/my", nullptr, wanda);
  // The database is new and one run was started, so wanda has exactly one open task.
  ASSERT_EQ(tasks.json["data"].size(), 1u) << tasks.body;
  const std::string task = "/tasks/" + std::to_string(tasks.json["data"][0]["id"].get<uint64_t>());
  auto approved = Call("POST", task + "/approve", Json{{"comment", "go ahead"}}, wanda);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json["data"]["status"], "completed");

  // There is no waiting between the approval and this read: once the approval has been answered,
  // the automatic node and the end node must already be done.
  auto finished = Call("GET", flow + "/instances/" + std::to_string(run), nullptr, admin);
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.json["data"]["instance"]["status"], "completed") << finished.body;
  EXPECT_EQ(PurchaseRequests(admin), before + 1);
  auto inbox = Call("GET", "/notifications", nullptr, admin);
  ASSERT_FALSE(inbox.json["data"].empty()) << inbox.body;
  // The newest notification tells the administrator, who started the run, that the workflow is
  // finished.
  EXPECT_EQ(inbox.json["data"][0]["title"], "工作流已完成");
}

TEST_F(CaldrinE2E, ObjectTypesQueriesAndTheChangeFeed) {
  const std::string admin = SignIn("admin", "gnomz4");
  const uint64_t demo = DemoSourceID(admin);
  ASSERT_NE(demo, 0u);

  // An object type of our own over the demo table of products.
  const Json type{{"name", "catalog_item"},
                  {"display_name", "Catalog item"},
                  {"data_source_id", demo},
                  {"base_table", "products"},
                  {"pk_column", "product_id"},
                  {"properties",
                   {{{"name", "product_id"}, {"data_type", "number"}, {"mapped_column", "product_id"},
                     {"is_primary_key", true}, {"ordinal", 1}},
                    {{"name", "title"}, {"data_type", "text"}, {"mapped_column", "name"}, {"ordinal", 2}},
                    {{"name", "price"}, {"data_type", "number"}, {"mapped_column", "price"}, {"ordinal", 3}}}}};
  // The property called title maps to the column called name, so the query below also proves that
  // fields are translated into columns and not passed through.
  auto created = Call("POST", "/ontology/objects", type, admin);
  ASSERT_EQ(created.status, 201) << created.body;

  // Filters on price above 150 and orders by price, which leaves two products with the cheaper one
  // first.
  auto query = Call("POST", "/objects/catalog_item/query",
                    Json{{"fields", {"title", "price"}},
                         {"filters", {{{"field", "price"}, {"op", "gt"}, {"value", 150}}}},
                         {"order_by", "price"},
                         // Ignored: the caller is the signed-in user.
                         {"params", {{"user_id", "someone-else"}}}},
                    admin);
  ASSERT_EQ(query.status, 200) << query.body;
  // The columns come back under the property names and in the order asked for, so index 0 of each
  // row is the title.
  EXPECT_EQ(query.json["data"]["columns"], Json::array({"title", "price"}));
  ASSERT_EQ(query.json["data"]["rows"].size(), 2u) << query.body;
  EXPECT_EQ(query.json["data"]["rows"][0][0], "蓝牙耳机");
  EXPECT_EQ(query.json["data"]["rows"][1][0], "办公椅");

  // The feed answers the AI product's service token (an administrator).
  auto feed = Call("GET", "/ontology/change-events?after_id=0&limit=10", nullptr, ServiceToken());
  ASSERT_EQ(feed.status, 200) << feed.body;
  // Just the shape is checked, because nothing in this test promises that an event exists.
  EXPECT_TRUE(feed.json["data"]["events"].is_array());
}

TEST_F(CaldrinE2E, MetadataImportOfTheDemoWarehouse) {
  const std::string admin = SignIn("admin", "gnomz4");
  const uint64_t demo = DemoSourceID(admin);
  ASSERT_NE(demo, 0u);
  auto a = Call("POST", "/datasources/" + std::to_string(demo) + "/import-metadata", nullptr, admin);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["data"]["status"], "success");
  const std::string message = a.json["data"].value("message", "");
  // The prefix alone is compared, as the text after it may vary with what was imported.
  EXPECT_TRUE(message.starts_with("Metadata import complete.")) << message;
  EXPECT_FALSE(a.json["data"].value("task_id", "").empty()) << a.body;

  // An id that no source has: the import must answer 404 with NOT_FOUND rather than report a
  // failed import.
  auto missing = Call("POST", "/datasources/999999/import-metadata", nullptr, admin);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.json["code"], "NOT_FOUND");
}

TEST_F(CaldrinE2E, APIKeyCreatedUsedRevoked) {
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "dora"}, {"password", "dora-pass-1"}}).status, 201);
  const std::string dora = SignIn("dora", "dora-pass-1");
  auto created = Call("POST", "/api-keys", Json{{"name", "script"}}, dora);
  ASSERT_EQ(created.status, 201) << created.body;
  // The plain key is taken from the answer to its creation, beside the record that holds its id.
  // The key signs requests; the id is what the revoke route needs.
  const std::string key = created.json["data"]["api_key"];
  const uint64_t id = created.json["data"]["key"]["id"];

  auto me = Call("GET", "/me", nullptr, "Bearer " + key);
  ASSERT_EQ(me.status, 200) << me.body;
  // With a key the caller is shown as "apikey" and not as dora, although her rights decide what it
  // may do.
  EXPECT_EQ(me.json["data"]["username"], "apikey");
  // The key is sent bare this time, so both forms of the header are covered.
  EXPECT_EQ(Call("GET", "/ontology/objects", nullptr, key).status, 200);
  // The key's owner is no administrator.
  EXPECT_EQ(Call("GET", "/ontology/change-events", nullptr, "Bearer " + key).status, 403);

  auto listed = Call("GET", "/api-keys", nullptr, dora);
  ASSERT_EQ(listed.json["data"].size(), 1u);
  // The calls just made with the key must have left a time of last use.
  EXPECT_FALSE(listed.json["data"][0]["last_used_at"].is_null());
  // The query-string form works, and the plain key is never written to the
  // log (the request log leaves query strings out).
  EXPECT_EQ(Call("GET", "/api-keys/verify?key=" + key).json["data"]["valid"], true);
  // The search covers the program's whole log so far, so every earlier use of the key in this test
  // is included, in headers as well as in the query string.
  EXPECT_EQ(proc.Log().find(key), std::string::npos);

  ASSERT_EQ(Call("POST", "/api-keys/" + std::to_string(id) + "/revoke", nullptr, dora).status, 200);
  // The same call answered 200 before the revoke, so the key stops working at once and not at some
  // later expiry.
  auto refused = Call("GET", "/me", nullptr, "Bearer " + key);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json["error"], "invalid api key");
}

TEST_F(CaldrinE2E, NormalUserIsRefusedOnAdministratorRoutes) {
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "eve"}, {"password", "eve-pass-1"}}).status, 201);
  const std::string eve = SignIn("eve", "eve-pass-1");
  // One body serves both the POST and the PUT. It names a file outside the work folder, which must
  // not matter because the refusal comes from the caller's role.
  const Json source{{"name", "mine"}, {"type", "SQLITE"}, {"connection_config", {{"database", "/etc/passwd"}}}};
  // The id 1 is never looked up first. What the test needs is a 403 for each route, whatever the
  // source behind the id is.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"POST", "/datasources", source},
           {"PUT", "/datasources/1", source},
           {"DELETE", "/datasources/1", nullptr},
           {"POST", "/datasources/1/test", nullptr},
           {"POST", "/datasources/1/import-metadata", nullptr},
           {"GET", "/ontology/change-events", nullptr}}) {
    auto a = Call(method, path, body, eve);
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR") << path;
  }
  // Checked apart from the table, by status alone. The test's own later calls also show that the
  // program is still running.
  EXPECT_EQ(Call("POST", "/admin/shutdown", nullptr, eve).status, 403);
  // The registered sources' hosts, users and databases are no one's to read
  // without the data-source read permission.
  for (const char* path : {"/datasources", "/datasources/1"}) {
    auto a = Call("GET", path, nullptr, eve);
    EXPECT_EQ(a.status, 403) << path << " " << a.body;
    // The refusal itself must not name the source, so the body is searched and not just the status
    // compared.
    EXPECT_EQ(a.body.find("caldrin_demo_warehouse"), std::string::npos) << a.body;
  }
}

// The exit status of `command` (a shell line), its output into *out.
TEST_F(CaldrinE2E, MetricsCountRoutePatternsAndPassPromtool) {
  // The expected lines below hold exact counts, so the number of requests matters: one sign-in,
  // one list of types (inside TypeID), one type by id with a token and one without. Another Call
  // before the metrics are read could change them.
  const std::string admin = SignIn("admin", "gnomz4");
  ASSERT_EQ(Call("GET", "/ontology/objects/" + std::to_string(TypeID("customer", admin)), nullptr, admin).status, 200);
  // No token is sent, so the request ends in 401, yet it must be counted under the same route
  // pattern with that status.
  ASSERT_EQ(Call("GET", "/ontology/objects/1").status, 401);

  http::Request req;
  req.method = "GET";
  // /metrics lies outside /api/v1, so the request is put together here instead of through Call.
  req.url = proc.BaseURL() + "/metrics";
  auto res = client.Do(ctx::Background(), req);
  ASSERT_TRUE(res) << ErrorText(res.error());
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The paths hold :id and not the number asked for, otherwise each object would add a series of
  // its own. A line break is put on both sides of the searched text, so a value such as 10 cannot
  // pass for 1.
  for (const char* line : {R"(http_requests_total{method="POST",path="/api/v1/auth/login",status="200"} 1)",
                           R"(http_requests_total{method="GET",path="/api/v1/ontology/objects/:id",status="200"} 1)",
                           R"(http_requests_total{method="GET",path="/api/v1/ontology/objects/:id",status="401"} 1)",
                           R"(http_request_duration_seconds_count{method="GET",path="/api/v1/ontology/objects",status="200"} 1)"})
    EXPECT_NE(res->body.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << res->body;

  const std::filesystem::path file = proc.WorkDir() / "metrics.txt";
  std::ofstream(file) << res->body;
  std::string out;
  // Where promtool is installed, it judges the whole text. Where it is missing, a developer's run
  // passes without it, while a run in CI fails.
  if (testing::RunShell("command -v promtool", &out) == 0) {
    out.clear();
    EXPECT_EQ(testing::RunShell("promtool check metrics < " + file.string(), &out), 0) << out;
  } else if (vantri::testing::InCI()) {
    ADD_FAILURE() << "promtool is not installed";
  }
}

// A process killed mid-run (kill -9) leaves an action run pending and a
// workflow run running whose task was already closed; the next start marks
// the first failed and ends the second failed, so neither is reported as
// under way or done, and a run still waiting on its task is left alone.
TEST_F(CaldrinE2E, WhatAKilledProcessLeftIsClosedAtTheNextStart) {
  const std::string admin = SignIn("admin", "gnomz4");
  const std::string admin_id = UserID(admin);
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "rita"}, {"password", "rita-pass-1"}}).status, 201);
  const std::string rita_id = UserID(SignIn("rita", "rita-pass-1"));
  // The flow stops at rita's task and nobody approves it, so both runs stay at the same point
  // until the kill.
  const Json definition{{"name", "crash_review"},
                        {"nodes",
                         {{{"id", "s"}, {"type", "start"}},
                          {{"id", "ok"}, {"type", "human_task"}, {"config", {{"assignee_user", rita_id}}}},
                          {{"id", "e"}, {"type", "end"}}}},
                        {"edges", {{{"source_node_id", "s"}, {"target_node_id", "ok"}},
                                   {{"source_node_id", "ok"}, {"target_node_id", "e"}}}}};
  auto created = Call("POST", "/workflows", definition, admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string flow = "/workflows/" + std::to_string(created.json["data"]["id"].get<uint64_t>());
  ASSERT_EQ(Call("POST", flow + "/publish", nullptr, admin).status, 200);
  // Two runs of one workflow: waiting keeps its open task, while cut gets its task closed by hand
  // below.
  const uint64_t waiting = Call("POST", flow + "/start", nullptr, admin).json["data"]["id"];
  const uint64_t cut = Call("POST", flow + "/start", nullptr, admin).json["data"]["id"];
  proc.Kill();

  // What the killed process had half done.
  {
    auto platform = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "caldrin_platform.db").string());
    ASSERT_TRUE(platform) << ErrorText(platform.error());
    ontology::ActionRun pending{.ActionName = "create_purchase_request", .ObjectTypeID = 1,
                                .IdempotencyKey = "e2e-killed", .RequestHash = "h", .Mode = "RUN",
                                .Status = "pending", .UserID = admin_id};
    // pending.ID is used after this to ask for the run, so the insert has to come first. The row
    // names no owner.
    ASSERT_TRUE(db::Insert(ctx::Background(), *platform, pending));
    // Closes the task of one run and leaves its instance row running, the state between finishing
    // a step and moving on.
    ASSERT_TRUE(platform->Exec(ctx::Background(),
                               "UPDATE task_instances SET status = 'completed' WHERE workflow_instance_id = ?", {cut}));
    ASSERT_TRUE(proc.Start(launch()));
    auto run = Call("GET", "/ontology/actions/runs/run_" + std::to_string(pending.ID), nullptr, admin);
    ASSERT_EQ(run.status, 200) << run.body;
    // Both fields matter: the status takes the run out of pending, and RUN_INTERRUPTED tells an
    // interrupted action from one that failed by itself.
    EXPECT_EQ(run.json["data"]["status"], "failed");
    EXPECT_EQ(run.json["data"]["error_code"], "RUN_INTERRUPTED");
  }
  // The run whose task was closed has nothing left that could move it on, so it is ended as
  // failed. The one below still has an open task and stays running.
  auto ended = Call("GET", flow + "/instances/" + std::to_string(cut), nullptr, admin);
  EXPECT_EQ(ended.json["data"]["instance"]["status"], "failed") << ended.body;
  auto left = Call("GET", flow + "/instances/" + std::to_string(waiting), nullptr, admin);
  EXPECT_EQ(left.json["data"]["instance"]["status"], "running") << left.body;
}

// A definition refused with 422 stores nothing: the same name is free for
// the corrected one.
TEST_F(CaldrinE2E, ARefusedWorkflowLeavesItsNameFree) {
  const std::string admin = SignIn("admin", "gnomz4");
  // A name without nodes and edges cannot be a workflow, which gives the 422.
  auto refused = Call("POST", "/workflows", Json{{"name", "retry_me"}}, admin);
  ASSERT_EQ(refused.status, 422) << refused.body;
  const Json fixed{{"name", "retry_me"},
                   {"nodes", {{{"id", "s"}, {"type", "start"}}, {{"id", "e"}, {"type", "end"}}}},
                   {"edges", {{{"source_node_id", "s"}, {"target_node_id", "e"}}}}};
  // The name is the same as in the refused request. Had that one left a record, this create would
  // meet a name in use.
  auto created = Call("POST", "/workflows", fixed, admin);
  EXPECT_EQ(created.status, 201) << created.body;
}

// The demonstration warehouse serves the seeded object types: its delete is
// refused with their names, and it stays.
TEST_F(CaldrinE2E, ADataSourceThatObjectTypesUseIsNotDeleted) {
  const std::string admin = SignIn("admin", "gnomz4");
  const uint64_t demo = DemoSourceID(admin);
  ASSERT_NE(demo, 0u);
  auto refused = Call("DELETE", "/datasources/" + std::to_string(demo), nullptr, admin);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json["code"], "CONFLICT") << refused.body;
  // The refusal has to name the types in the way, so the administrator learns what depends on the
  // source.
  for (const char* type : {"customer", "order", "purchase_request"})
    EXPECT_NE(refused.body.find(type), std::string::npos) << type << " " << refused.body;
  // The same id as before shows that the source was kept and not removed and seeded again.
  EXPECT_EQ(DemoSourceID(admin), demo);
  EXPECT_GT(PurchaseRequests(admin), 0u);  // the types still read from it
}

// What a killed process left under way, written as it left it: a pipeline
// run and a task running, a task queued, an action run pending (its key
// answers "in progress" until it is closed), all owned by it.
struct LeftByProcess {
  // Ids of what LeaveUnderWay wrote, by which ExpectClosed finds each row again. The numbers stay
  // 0 when a row could not be written or read back.
  uint64_t pipeline_run = 0;
  std::string running_task, queued_task;
  uint64_t action_run = 0;
};

// Writes rows straight into the database as if process `owner` had been stopped in the middle of
// its work. That process must already be dead and no longer write, and the owner has to be its
// registry id, or the recovery could not tie the rows to it.
LeftByProcess LeaveUnderWay(const db::Database& platform, const std::string& owner) {
  const auto bg = ctx::Background();
  // The owner is part of both task ids, so two calls for different processes do not collide.
  LeftByProcess left{.running_task = "e2e-running-" + owner, .queued_task = "e2e-queued-" + owner};
  EXPECT_TRUE(platform.Exec(bg, "INSERT INTO pipeline_runs (pipeline_id, status, started_at, created_at, owner) "
                                "VALUES (424242, 'running', ?, ?, ?)",
                            {text::Now(), text::Now(), owner}));
  // The insert does not return the new id, so the row is found again by its owner, which has no
  // other pipeline run here.
  auto run = platform.QueryRow(bg, "SELECT id FROM pipeline_runs WHERE owner = ?", {owner});
  EXPECT_TRUE(run) << (run ? "" : ErrorText(run.error()));
  if (run) left.pipeline_run = db::ToInt((*run)[0]).value_or(0);
  // Two tasks that differ in id and status: the running one has been interrupted, while the queued
  // one has yet to be taken up by a live process.
  for (const auto& [id, status] : {std::pair{left.running_task, "running"}, std::pair{left.queued_task, "queued"}})
    EXPECT_TRUE(platform.Exec(bg, "INSERT INTO tasks (id, type, payload, status, created_by, created_at, updated_at, "
                                  "product, owner) VALUES (?, 'pipeline_run', '{\"pipeline_id\":424242}', ?, "
                                  "'system', ?, ?, 'caldrin', ?)",
                              {id, status, text::Now(), text::Now(), owner}));
  // The Owner field makes the difference from the pending runs in other tests, which carry none.
  ontology::ActionRun pending{.ActionName = "create_purchase_request", .ObjectTypeID = 1,
                              .IdempotencyKey = "e2e-pending-" + owner, .RequestHash = "h", .Mode = "RUN",
                              .Status = "pending", .UserID = "1", .Owner = owner};
  EXPECT_TRUE(db::Insert(bg, platform, pending));
  // Read after the insert, since the id is known just from then on.
  left.action_run = pending.ID;
  return left;
}

// The registry id of the product's newest process.
std::string NewestProcess(const db::Database& platform) {
  // Newest by start time, so the result changes with each start. A test has to ask after starting
  // the process it will kill and before starting the next one.
  auto row = platform.QueryRow(ctx::Background(),
                               "SELECT id FROM process_registry WHERE product = 'caldrin' ORDER BY started_at DESC");
  EXPECT_TRUE(row) << (row ? "" : ErrorText(row.error()));
  return row ? std::string(row->Text(0)) : std::string();
}

// The same program on PostgreSQL: a fresh database of the test server.
class CaldrinPlatformE2E : public CaldrinE2E, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // For SQLite the plain fixture is enough, and pg_ stays empty.
    if (GetParam() == "SQLite") return CaldrinE2E::SetUp();
    auto pg = vantri::testing::PostgresDB();
    // Without a test server a developer's run skips the Postgres cases, while CI reports them as
    // failed, so they cannot drop out there unnoticed.
    if (!pg) {
      if (vantri::testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    pg_.emplace(std::move(*pg));
    // The connection goes in through config.yaml, after the server and security blocks. DB_HOST
    // and DB_PORT are still set as in the other tests.
    auto st = proc.Start(launch({}, "database:\n  database_url: \"" + pg_->url() + "\"\n"));
    ASSERT_TRUE(st) << ErrorText(st.error());
    // Makes sure that the program really runs on PostgreSQL. Without this check a start that fell
    // back to SQLite could pass the tests for the wrong reason.
    ASSERT_NE(proc.Log().find("postgresql"), std::string::npos) << proc.LogTail();
  }
  // The platform database the program runs on.
  db::Database Platform() {
    // Whether pg_ is set decides which database to open, so the tests can use the same SQL for
    // both.
    if (pg_) return pg_->db();
    auto sqlite = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "caldrin_platform.db").string());
    EXPECT_TRUE(sqlite);
    return *sqlite;
  }
  // Holds a value just in the Postgres cases. Platform(), the tests that write a yaml block and
  // the second instances all read the database's address or handle from it.
  std::optional<vantri::testing::TestDB> pg_;

  // Once the dead process's heartbeat has expired, a live instance has
  // failed its pipeline run and running task and run its queued task (the
  // pipeline is gone: that run fails).
  void ExpectClosed(const db::Database& platform, const LeftByProcess& left, const std::string& admin) {
    // A failed query yields its error text, which equals none of the awaited states, so the
    // polling simply goes on until its limit.
    auto status_of = [&](const std::string& sql, const db::Args& args) {
      auto row = platform.QueryRow(ctx::Background(), sql, args);
      return row ? std::string(row->Text(0)) : ErrorText(row.error());
    };
    // Polled because the closing happens in the background of the live process, some time after
    // the old heartbeat runs out. Each of the four checks has 30 seconds of its own.
    EXPECT_TRUE(testing::Eventually(
        [&] { return status_of("SELECT status FROM pipeline_runs WHERE id = ?", {left.pipeline_run}) == "failed"; },
        30s));
    // Tasks are read over HTTP and not from the table, so the live instance has to report them as
    // failed too. An answer other than 200 gives its body, which then appears in the failure
    // message.
    auto task_status = [&](const std::string& id) {
      auto a = Call("GET", "/system/tasks/" + id, nullptr, admin);
      return a.status == 200 ? a.json["data"]["status"].get<std::string>() : a.body;
    };
    EXPECT_TRUE(testing::Eventually([&] { return task_status(left.running_task) == "failed"; }, 30s))
        << task_status(left.running_task);
    // This task was never begun. It ends as failed because a live process took it up and found no
    // pipeline 424242, so the failure shows that the queue was served.
    EXPECT_TRUE(testing::Eventually([&] { return task_status(left.queued_task) == "failed"; }, 30s))
        << task_status(left.queued_task);
    auto action_status = [&](uint64_t id) {
      auto run = Call("GET", "/ontology/actions/runs/run_" + std::to_string(id), nullptr, admin);
      return run.status == 200 ? run.json["data"]["status"].get<std::string>() : run.body;
    };
    EXPECT_TRUE(testing::Eventually([&] { return action_status(left.action_run) == "failed"; }, 30s))
        << action_status(left.action_run);
  }
};

// A cancel and the approval that leads to an action, sent at once: when the
// cancel is answered, the action after the approval never ran.
TEST_P(CaldrinPlatformE2E, ACancelRacingAnApprovalNeverRunsTheNextAction) {
  const std::string admin = SignIn("admin", "gnomz4");
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "wanda"}, {"password", "wanda-pass-1"}}).status, 201);
  const std::string wanda = SignIn("wanda", "wanda-pass-1");
  const std::string wanda_id = UserID(wanda);
  const uint64_t type = TypeID("purchase_request", admin);
  auto created = Call("POST", "/workflows", ReviewThenBuy("race_review", wanda_id, type, 1), admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string flow = "/workflows/" + std::to_string(created.json["data"]["id"].get<uint64_t>());
  ASSERT_EQ(Call("POST", flow + "/publish", nullptr, admin).status, 200);
  // Opened once and used in all rounds to look at action_runs directly, next to the running
  // program.
  const db::Database platform = Platform();
  // both counts rounds in which the cancel was answered with 200 and the action had run all the
  // same. cancels gives the number of rounds in which that could happen.
  int both = 0, cancels = 0;
  // Which request wins varies from round to round, so the race is repeated on fresh runs of the
  // same workflow.
  for (int i = 0; i < 100; ++i) {
    auto started = Call("POST", flow + "/start", nullptr, admin);
    ASSERT_EQ(started.status, 200) << started.body;
    const uint64_t run = started.json["data"]["id"];
    auto tasks = Call("GET", "/tasks/my", nullptr, wanda);
    // Exactly one open task per round. A task left over from the round before would make the
    // approval below hit the wrong run.
    ASSERT_EQ(tasks.json["data"].size(), 1u) << tasks.body;
    const std::string task = "/tasks/" + std::to_string(tasks.json["data"][0]["id"].get<uint64_t>());
    Answer answers[2];
    // Caller 0 approves as wanda and caller 1 cancels as the administrator. Each writes its own
    // element of answers, so the two threads share no result.
    testing::AtOnce(2, [&](int k) {
      answers[k] = k == 0 ? Call("POST", task + "/approve", Json{{"comment", "ok"}}, wanda)
                          : Call("POST", flow + "/instances/" + std::to_string(run) + "/cancel", nullptr, admin);
    });
    // A workflow step's action run is stored under a key made of the run and the node: run 7 and
    // node buy give wf-7-buy. Counting that key tells whether this round's action was begun.
    auto ran = platform.QueryRow(ctx::Background(), "SELECT COUNT(*) FROM action_runs WHERE idempotency_key = ?",
                                 {"wf-" + std::to_string(run) + "-buy"});
    ASSERT_TRUE(ran) << ErrorText(ran.error());
    // An accepted cancel forbids the action. Otherwise the approval had already finished the run,
    // and the cancel must be refused with 400.
    if (answers[1].status == 200) {
      ++cancels;
      if (db::ToInt((*ran)[0]).value_or(0) > 0) ++both;
    } else {
      EXPECT_EQ(answers[1].status, 400) << answers[1].body;
    }
    // Nothing is left open for the next round.
    auto after = Call("GET", flow + "/instances/" + std::to_string(run), nullptr, admin);
    // Either outcome is right, but the run must have reached an end. A run still running would
    // mean that both requests stopped halfway.
    const std::string status = after.json["data"]["instance"]["status"];
    EXPECT_TRUE(status == "cancelled" || status == "completed") << after.body << answers[0].body;
    // EXPECT does not leave the loop, so it is left here: the open run would disturb the task
    // count of the next round.
    if (status != "cancelled" && status != "completed") break;
  }
  EXPECT_EQ(both, 0) << "of " << cancels << " cancels answered, the action still ran after";
}

// Two instances on one PostgreSQL database: the second one starts while
// the first runs an action and a workflow step (both held up on the demo
// warehouse's write lock); its start-up recovery leaves them to the first,
// which finishes both and reports them as they went.
TEST_P(CaldrinPlatformE2E, ASecondInstanceLeavesTheFirstOnesRunsToIt) {
  if (GetParam() != "Postgres") GTEST_SKIP() << "a SQLite file is one process's";
  const std::string admin = SignIn("admin", "gnomz4");
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "wanda"}, {"password", "wanda-pass-1"}}).status, 201);
  const std::string wanda = SignIn("wanda", "wanda-pass-1");
  const uint64_t type = TypeID("purchase_request", admin);
  auto created = Call("POST", "/workflows", ReviewThenBuy("two_instances", UserID(wanda), type, 2), admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string flow = "/workflows/" + std::to_string(created.json["data"]["id"].get<uint64_t>());
  ASSERT_EQ(Call("POST", flow + "/publish", nullptr, admin).status, 200);
  // The run is started before the lock is taken, so it can reach the review without having to
  // wait.
  const uint64_t run = Call("POST", flow + "/start", nullptr, admin).json["data"]["id"];
  auto tasks = Call("GET", "/tasks/my", nullptr, wanda);
  ASSERT_EQ(tasks.json["data"].size(), 1u) << tasks.body;
  const std::string task = "/tasks/" + std::to_string(tasks.json["data"][0]["id"].get<uint64_t>());

  // The first instance's writes to its demo warehouse wait for this lock.
  auto warehouse = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "caldrin_demo.db").string());
  ASSERT_TRUE(warehouse) << ErrorText(warehouse.error());
  // SQLite takes the write lock at the first write of such a transaction and not at its begin, so
  // the CREATE TABLE below is what really holds up the others.
  auto hold = warehouse->Begin(ctx::Background());
  ASSERT_TRUE(hold) << ErrorText(hold.error());
  ASSERT_TRUE(hold->Exec(ctx::Background(), "CREATE TABLE e2e_hold (x integer)"));
  Answer action, approval;
  // Both requests block until the lock is released, so each needs a thread. action and approval
  // are written there and may be read just after the joins.
  std::thread first([&] {
    action = Call("POST", "/ontology/actions/create_purchase_request/execute",
                  Json{{"object_type_id", type}, {"idempotency_key", "two-instances"},
                       {"params", {{"product_id", 1}, {"quantity", 4}}}},
                  admin);
  });
  std::thread second([&] { approval = Call("POST", task + "/approve", Json{{"comment", "ok"}}, wanda); });
  const db::Database platform = Platform();
  auto status_of = [&](const std::string& sql, const db::Args& args) {
    auto row = platform.QueryRow(ctx::Background(), sql, args);
    return row ? std::string(row->Text(0)) : std::string();
  };
  const std::string action_sql = "SELECT status FROM action_runs WHERE idempotency_key = ?";
  const std::string step_sql = "SELECT status FROM task_instances WHERE id = ?";
  const uint64_t task_id = tasks.json["data"][0]["id"];
  // The second instance must not start too early. The pending action and the completed task show
  // that the first instance is in the middle of both pieces of work.
  EXPECT_TRUE(testing::Eventually([&] {
    return status_of(action_sql, {"two-instances"}) == "pending" && status_of(step_sql, {task_id}) == "completed";
  }));

  // A process with a work folder of its own, tied to the first by the shared PostgreSQL database
  // alone.
  testing::ProgramProcess other(caldrinInfo());
  auto st = other.Start(launch({}, "database:\n  database_url: \"" + pg_->url() + "\"\n"));
  ASSERT_TRUE(st) << ErrorText(st.error());
  // Still under way in the first instance.
  EXPECT_EQ(status_of(action_sql, {"two-instances"}), "pending");
  // Its start has been reported as successful by now, so a recovery that touched foreign runs at
  // start-up would show here as a changed status.
  EXPECT_EQ(status_of("SELECT status FROM workflow_instances WHERE id = ?", {run}), "running");

  // Ends the wait and undoes the helper table, so the warehouse is left as it was and the blocked
  // writes can go on.
  ASSERT_TRUE(hold->Rollback());
  first.join();
  second.join();
  EXPECT_EQ(action.status, 200) << action.body;
  EXPECT_EQ(action.json["data"]["status"], "success") << action.body;
  EXPECT_EQ(approval.status, 200) << approval.body;
  // The table holds "success", the word used in the answer to execute, so this compares with the
  // stored value and not with the one the runs route reports.
  EXPECT_EQ(status_of(action_sql, {"two-instances"}), "success");
  auto finished = Call("GET", flow + "/instances/" + std::to_string(run), nullptr, admin);
  EXPECT_EQ(finished.json["data"]["instance"]["status"], "completed") << finished.body;
  EXPECT_EQ(other.Terminate(30s), 0);
}

// kill -9, then a start in another container (another pid namespace and
// host name) well within the lease: the dead process's row still has a
// fresh heartbeat, yet what it left is closed, on SQLite at once.
TEST_P(CaldrinPlatformE2E, ARestartInAnotherContainerClosesWhatTheKilledProcessLeft) {
  // The test needs containers for a second host name and pid namespace; where they cannot be used
  // it is skipped.
  if (auto st = testing::ContainersAvailable(); !st) GTEST_SKIP() << ErrorText(st.error());
  const std::string yaml = pg_ ? "database:\n  database_url: \"" + pg_->url() + "\"\n" : "";
  // Builds the launch for a given host name with a lease of 2 seconds, so that an expired
  // heartbeat is noticed well within the 30 seconds ExpectClosed allows.
  auto in_container = [&](const std::string& host) {
    auto l = launch({{"PROCESS_LEASE_SECONDS", "2"}}, yaml);
    l.wrapper = testing::InNewContainer(host);
    return l;
  };
  // SetUp started the program outside a container. It is killed and started again as caldrin-1, so
  // the process examined here belongs to another host than its successor.
  proc.Kill();
  ASSERT_TRUE(proc.Start(in_container("caldrin-1")));
  const db::Database platform = Platform();
  // Asked while caldrin-1 is the newest process. After the next start the same query would name
  // caldrin-2.
  const std::string killed = NewestProcess(platform);
  ASSERT_FALSE(killed.empty());
  proc.Kill();
  // Written after the kill, so the dead process cannot touch the rows, and before the restart that
  // has to find them.
  const LeftByProcess left = LeaveUnderWay(platform, killed);
  // And a pending action run without an owner, as an earlier release left it.
  ontology::ActionRun pending{.ActionName = "create_purchase_request", .ObjectTypeID = 1,
                              .IdempotencyKey = "e2e-container", .RequestHash = "h", .Mode = "RUN",
                              .Status = "pending", .UserID = "1"};
  ASSERT_TRUE(db::Insert(ctx::Background(), platform, pending));

  ASSERT_TRUE(proc.Start(in_container("caldrin-2")));
  const std::string admin = SignIn("admin", "gnomz4");
  ExpectClosed(platform, left, admin);
  auto cancel = Call("POST", "/system/tasks/" + left.running_task + "/cancel", nullptr, admin);
  // The task is already closed, so there is nothing to cancel, and the refusal names the state it
  // is in.
  EXPECT_EQ(cancel.status, 400) << cancel.body;
  EXPECT_NE(cancel.body.find("failed"), std::string::npos) << cancel.body;
  // The run without an owner has to be closed too, although no registry row leads to it.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto run = Call("GET", "/ontology/actions/runs/run_" + std::to_string(pending.ID), nullptr, admin);
        return run.json["data"]["status"] == "failed";
      },
      30s));
}

// Two instances on one PostgreSQL database; the younger one is killed and
// nothing restarts: the older one closes its runs and runs its queued task
// within a few lease periods.
TEST_P(CaldrinPlatformE2E, TheLiveInstanceClosesWhatAYoungerOneLeftWhenItDied) {
  if (GetParam() != "Postgres") GTEST_SKIP() << "a SQLite file is one process's";
  if (auto st = testing::ContainersAvailable(); !st) GTEST_SKIP() << ErrorText(st.error());
  const std::string yaml = "database:\n  database_url: \"" + pg_->url() + "\"\n";
  // SetUp started this instance without the short lease, so it is stopped and started again with 2
  // seconds. It also has to be started before the younger one.
  ASSERT_EQ(proc.Terminate(30s), 0);
  ASSERT_TRUE(proc.Start(launch({{"PROCESS_LEASE_SECONDS", "2"}}, yaml)));
  testing::ProgramProcess younger(caldrinInfo());
  auto l = launch({{"PROCESS_LEASE_SECONDS", "2"}}, yaml);
  // A container gives the younger instance a host name and process ids of its own, so the survivor
  // cannot learn of its death by looking at local processes.
  l.wrapper = testing::InNewContainer("caldrin-younger");
  ASSERT_TRUE(younger.Start(l));
  const db::Database platform = Platform();
  // The younger instance started last, so the newest entry is its own, as long as this is asked
  // before anything else starts.
  const std::string killed = NewestProcess(platform);
  younger.Kill();
  const LeftByProcess left = LeaveUnderWay(platform, killed);
  // The sign-in goes to proc, the older instance, which has not been restarted since the kill and
  // must do the closing by itself.
  ExpectClosed(platform, left, SignIn("admin", "gnomz4"));
}

// Two clients changing different fields of one sync target, or of one
// notebook cell, at once: both changes stay.
TEST_P(CaldrinPlatformE2E, RacingUpdatesOfTargetsAndCellsKeepEachOthersFields) {
  const std::string admin = SignIn("admin", "gnomz4");
  const uint64_t source = DemoSourceID(admin);
  // A sync target refers to a dataset, so one is created first, with the same source and query
  // that the target uses.
  auto dataset = Call("POST", "/datasets",
                      Json{{"name", "race"}, {"source_type", "platform_ds"},
                           {"source_ref", {{"ds_id", std::to_string(source)}, {"query", "SELECT order_id FROM orders"}}}},
                      admin);
  ASSERT_EQ(dataset.status, 200) << dataset.body;
  auto target = Call("POST", "/sync/targets",
                     Json{{"name", "race"}, {"dataset_id", dataset.json["data"]["id"]}, {"source_type", "platform_ds"},
                          {"mode", "full"},
                          {"source_ref", {{"ds_id", std::to_string(source)}, {"query", "SELECT order_id FROM orders"}}},
                          {"enabled", false}},
                     admin);
  ASSERT_EQ(target.status, 200) << target.body;
  const std::string T = "/sync/targets/" + target.json["data"]["id"].get<std::string>();
  int lost = 0;
  std::string first;
  for (int i = 0; i < 150; ++i) {
    // Schedules run from "@every 1h" to "@every 150h", so no round repeats a value and a stale one
    // is recognised.
    const std::string name = "race " + std::to_string(i), schedule = "@every " + std::to_string(i + 1) + "h";
    // Switches in each round, so a lost flag differs from the expected one instead of matching by
    // luck.
    const bool on = i % 2 == 0;
    testing::AtOnce(2, [&](int k) {
      // One caller sends the name, the other the schedule and the flag. They share no field, so
      // after both answers all three new values must be there.
      auto a = Call("PUT", T, k == 0 ? Json{{"name", name}} : Json{{"schedule", schedule}, {"enabled", on}}, admin);
      EXPECT_EQ(a.status, 200) << a.body;
    });
    const Json t = Call("GET", T, nullptr, admin).json["data"]["target"];
    if (t["name"] != name || t["schedule"] != schedule || t["enabled"] != on) {
      // Just the first damaged state is kept for the message, while lost goes on counting.
      if (lost++ == 0) first = t.dump();
    }
  }
  EXPECT_EQ(lost, 0) << "target updates lost, first " << first;

  auto nb = Call("POST", "/notebooks", Json{{"name", "race"}}, admin);
  ASSERT_EQ(nb.status, 200) << nb.body;
  const std::string N = "/notebooks/" + nb.json["data"]["id"].get<std::string>();
  auto sql = Call("POST", N + "/cells", Json{{"cell_type", "sql"}, {"content", "SELECT 1"}}, admin);
  ASSERT_EQ(sql.status, 200) << sql.body;
  // The chart's configuration names the SQL cell it draws from, so that cell is created first and
  // its id is sent again in each change of the chart.
  const std::string source_cell = sql.json["data"]["id"];
  auto chart = Call("POST", N + "/cells",
                    Json{{"cell_type", "chart"}, {"chart_config", {{"cell_id", source_cell}, {"chart_type", "bar"}}}},
                    admin);
  ASSERT_EQ(chart.status, 200) << chart.body;
  const std::string C = N + "/cells/" + chart.json["data"]["id"].get<std::string>();
  lost = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string note = "note " + std::to_string(i), type = i % 2 == 0 ? "line" : "pie";
    testing::AtOnce(2, [&](int k) {
      auto a = Call("PUT", C,
                    k == 0 ? Json{{"content", note}}
                           : Json{{"chart_config", {{"cell_id", source_cell}, {"chart_type", type}}}},
                    admin);
      EXPECT_EQ(a.status, 200) << a.body;
    });
    // Stays null when the chart cell is missing from the list. It then equals none of the expected
    // values and counts as lost.
    Json cell;
    auto cells = Call("GET", N + "/cells", nullptr, admin);
    for (const auto& c : cells.json["data"]["cells"])
      if (c["id"] == chart.json["data"]["id"]) cell = c;
    // The chart type alternates between line and pie while the note is new in each round, so a
    // stale value of either field is seen.
    if (cell["content"] != note || cell["chart_config"]["chart_type"] != type) {
      if (lost++ == 0) first = cells.body;
    }
  }
  EXPECT_EQ(lost, 0) << "cell updates lost, first " << first;
}

// The parameters are compared by name in the fixture and in the tests that need Postgres, and they
// also end up in the test names, so a new one has to be a plain word.
INSTANTIATE_TEST_SUITE_P(Databases, CaldrinPlatformE2E, ::testing::Values("SQLite", "Postgres"),
                         [](const auto& info) { return info.param; });

// A database of an earlier release whose seeded types lack properties the
// seed declares now: the next start adds them, keeps a user's own (and the
// column it maps), and the demo actions that write them work.
TEST_F(CaldrinE2E, AnUpgradedDatabaseGetsTheSeededPropertiesItLacks) {
  const std::string admin = SignIn("admin", "gnomz4");
  // The ids are read while the program is still up, because the statements on the stopped database
  // need them.
  const uint64_t order = TypeID("order", admin), customer = TypeID("customer", admin);
  proc.Kill();
  const auto bg = ctx::Background();
  {
    auto platform = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "caldrin_platform.db").string());
    ASSERT_TRUE(platform) << ErrorText(platform.error());
    // Takes the property from both types, which puts the database in the state of one seeded
    // before updated_at was declared.
    ASSERT_TRUE(platform->Exec(bg, "DELETE FROM ontology_properties WHERE name = 'updated_at' AND object_type_id IN (?, ?)",
                               {order, customer}));
    // Just the name changes and the mapped column stays. To the program it looks like a property
    // of the user's own on a column that the seed also wants.
    ASSERT_TRUE(platform->Exec(bg, "UPDATE ontology_properties SET name = 'my_note' WHERE name = 'risk_reason' AND "
                                   "object_type_id = ?",
                               {order}));
  }
  ASSERT_TRUE(proc.Start(launch()));
  auto type = Call("GET", "/ontology/objects/" + std::to_string(order), nullptr, admin);
  ASSERT_EQ(type.status, 200) << type.body;
  std::set<std::string> names;
  for (const auto& p : type.json["data"]["properties"]) names.insert(p["name"].get<std::string>());
  for (const char* want : {"updated_at", "my_note", "order_id"})
    EXPECT_TRUE(names.contains(want)) << want << " " << type.body.substr(0, 400);
  // Adding risk_reason again would give the column two properties, so the seed has to go by the
  // column and not by the name alone.
  EXPECT_FALSE(names.contains("risk_reason")) << "the user's my_note maps that column";

  auto demo = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "caldrin_demo.db").string());
  ASSERT_TRUE(demo) << ErrorText(demo.error());
  // stamp is the query for the updated_at of the row that the action changes. Each case works on a
  // row of its own, so no action alters the stamp another one needs.
  struct Case {
    const char* action;
    uint64_t type;
    Json params;
    const char* stamp;
  } cases[] = {
      {"update_order_status", order, {{"order_id", 1}, {"status", "shipped"}}, "SELECT updated_at FROM orders WHERE order_id = 1"},
      {"flag_order_risk", order, {{"order_id", 2}, {"risk_flag", true}, {"risk_reason", "x"}},
       "SELECT updated_at FROM orders WHERE order_id = 2"},
      {"update_customer_credit", customer, {{"customer_id", 1}, {"credit_score", 700}, {"credit_limit", 5000}},
       "SELECT updated_at FROM customers WHERE customer_id = 1"},
  };
  for (auto& tc : cases) {
    // The stamp is read right before the action and sent back as expected_updated_at, so the
    // action sees that the row has not changed since. A null would be sent as an empty string.
    auto stamp = demo->QueryRow(bg, tc.stamp);
    ASSERT_TRUE(stamp) << ErrorText(stamp.error());
    tc.params["expected_updated_at"] = std::string(db::ToText((*stamp)[0]).value_or(""));
    // The key holds the action's name, so the three runs do not count as replays of each other.
    auto run = Call("POST", std::string("/ontology/actions/") + tc.action + "/execute",
                    Json{{"object_type_id", tc.type}, {"idempotency_key", std::string("upgrade-") + tc.action},
                         {"params", tc.params}},
                    admin);
    EXPECT_EQ(run.status, 200) << tc.action << " " << run.body;
    EXPECT_EQ(run.json["data"]["status"], "success") << tc.action << " " << run.body;
  }
}

TEST_F(CaldrinE2E, ServiceTokenShutdownEndsTheProcess) {
  auto a = Call("POST", "/admin/shutdown", nullptr, ServiceToken());
  EXPECT_EQ(a.status, 200) << a.body;
  // The answer comes before the process ends, so the exit is awaited, and a status of 0 marks an
  // orderly end.
  EXPECT_EQ(proc.WaitExit(30s), 0);
  EXPECT_NE(proc.Log().find("Caldrin server exited"), std::string::npos);
}

TEST_F(CaldrinE2E, TerminateSignalEndsTheProcessInOrder) {
  // The stop comes from outside here and not over HTTP. Exit status 0 together with the log line
  // shows that the program handled the signal instead of being ended by it.
  EXPECT_EQ(proc.Terminate(30s), 0);
  EXPECT_NE(proc.Log().find("Shutting down Caldrin server..."), std::string::npos);
}

TEST(CaldrinStartup, WeakOrMissingSigningKeyOutsideDemoModeIsRefused) {
  // name labels the failure messages, env is added to the base environment and message is the text
  // the log must hold before the exit.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {"missing", {}, "SECRET_KEY 缺失或为已知弱值，拒绝启动"},
      {"short", {{"SECRET_KEY", "short-key"}}, "SECRET_KEY 缺失或为已知弱值，拒绝启动"},
      {"demo switch not exactly 1", {{"CALDRIN_DEMO", "true"}}, "SECRET_KEY 缺失或为已知弱值，拒绝启动"},
  };
  for (const auto& tc : cases) {
    testing::ProgramProcess proc(caldrinInfo());
    auto env = baseEnv();
    env.insert(tc.env.begin(), tc.env.end());
    // There is no prepare step, so no config.yaml supplies a key and the environment alone
    // decides. ready_limit is zero because the program is expected to exit and not to become
    // ready.
    auto st = proc.Start({.env = env, .ready_limit = 0ms});
    ASSERT_TRUE(st) << tc.name << ErrorText(st.error());
    // A refused start has to be visible to whoever launched the program: exit status 1, and not
    // just a line in the log.
    EXPECT_EQ(proc.WaitExit(30s), 1) << tc.name;
    EXPECT_NE(proc.Log().find(tc.message), std::string::npos) << tc.name << "\n" << proc.LogTail();
  }
}

// Without a usable configuration file the program runs on the environment
// alone, on the port SERVER_PORT names (a free one here, never 18081).
TEST(CaldrinStartup, DemoModeStartsWithARandomKey) {
  testing::ProgramProcess proc(caldrinInfo());
  auto env = baseEnv();
  env["CALDRIN_DEMO"] = "1";
  // The port has to come in through the environment, because no config.yaml is written that could
  // hold it.
  auto st = proc.Start({.env = env, .port_env = "SERVER_PORT", .retry_lost_port = true});
  ASSERT_TRUE(st) << ErrorText(st.error());
  // Demo mode needs no key from the user, but the log has to say that a random one was made.
  EXPECT_NE(proc.Log().find("已按演示模式（CALDRIN_DEMO=1）生成随机密钥"), std::string::npos) << proc.LogTail();
  EXPECT_EQ(proc.Terminate(30s), 0);
}

TEST(CaldrinStartup, WeakConfiguredKeyPassesInDemoModeOnly) {
  // Used by both starts below, so the configuration is the same and just CALDRIN_DEMO differs
  // between the refusal and the start.
  auto weak_config = [](const std::filesystem::path& work, int port) -> Status {
    std::ofstream(work / "config.yaml") << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"changeme\"\n";
    return {};
  };
  {
    testing::ProgramProcess proc(caldrinInfo());
    // Start succeeds although the program refuses to run: with a ready_limit of zero it does not
    // wait for readiness, and the refusal is read from the exit status and the log.
    ASSERT_TRUE(proc.Start({.env = baseEnv(), .prepare = weak_config, .ready_limit = 0ms}));
    EXPECT_EQ(proc.WaitExit(30s), 1);
    EXPECT_NE(proc.Log().find("SECRET_KEY 为已知弱值，拒绝启动"), std::string::npos) << proc.LogTail();
  }
  // A second process and not a restart of the first, so nothing the refused one left in its folder
  // takes part.
  testing::ProgramProcess proc(caldrinInfo());
  auto env = baseEnv();
  env["CALDRIN_DEMO"] = "1";
  auto st = proc.Start({.env = env, .prepare = weak_config, .retry_lost_port = true});
  ASSERT_TRUE(st) << ErrorText(st.error());
  // The weak key is let through but not in silence: the log must name the demo switch as the
  // reason.
  EXPECT_NE(proc.Log().find("SECRET_KEY 为弱值，演示模式（CALDRIN_DEMO=1）放行"), std::string::npos);
  EXPECT_EQ(proc.Terminate(30s), 0);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
