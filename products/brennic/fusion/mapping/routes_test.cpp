/*
 * Drives the graph-mapping routes over real HTTP, from header-based gates through the handlers to
 * the service and databases of MappingTest. Each test gets a fresh fixture and its own server on
 * the loopback address; call() sends a request and returns the status with the parsed body. Source
 * 1 stands for the emp table and source 3 for dept, and a run needs its source's mapping saved
 * first. Refusals are compared as whole texts, so a changed error code or message shows up here.
 */
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "products/brennic/fusion/mapping/mapping_testing.h"

namespace vantri::brennic::fusion::mapping {
namespace {

using namespace testing;

// Just the table, key column and node type, with no label column or edge rules: enough for a save
// to succeed.
const char* kDeptBody = R"({"table_name":"dept","node_id_col":"id","node_type":"dept"})";

// The routes behind stand-ins of the server's gates: "X-User" signs in,
// "X-Admin: 1" passes the administrator gate, "X-Deny: save|run" makes the
// access-policy check of that route refuse.
class RoutesTest : public MappingTest {
 protected:
  // The base fixture goes first because it creates svc, which the handlers copy when the routes
  // are registered.
  void SetUp() override {
    MappingTest::SetUp();
    auto& api = router_.Group("/api/v1");
    // The header value becomes the context's user id, which is how "u-9" ends up as created_by in
    // the task test.
    auto& tok = api.Group("", {[](http::Context& c) {
      if (c.Header("X-User").empty()) return c.AbortWithJSON(401, Json{{"code", "AUTH_ERROR"}});
      c.Set(std::string(ctx::kUserID), c.Header("X-User"));
    }});
    // Nested in the signed-in group, so a request without X-User stops at 401 and one with only
    // X-User gets 403 here.
    auto& admin = tok.Group("", {[](http::Context& c) {
      if (c.Header("X-Admin") != "1") c.AbortWithJSON(403, Json{{"code", "AUTHZ_ERROR"}});
    }});
    // The returned guard captures the name by value, since the parameter is gone once this factory
    // returns.
    auto deny = [](std::string what) {
      return [what](http::Context& c) {
        if (c.Header("X-Deny") == what) c.AbortWithJSON(403, Json{{"code", "ABAC_DENIED"}});
      };
    };
    // The order matters: registration takes the first guard for saving and the second for running.
    RegisterGraphMappingRoutes(tok, admin, svc, {deny("save"), deny("run")});
    // Port 0 lets the system pick a free port, so parallel test runs don't collide; call() asks
    // the server for the real one.
    server_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  // The server stops before the base fixture ends the service and closes the store, so no request
  // meets a half-closed fixture. It is unset when SetUp failed early.
  void TearDown() override {
    if (server_) (void)server_->Stop();
    MappingTest::TearDown();
  }

  struct Answer {
    int status = 0;
    Json json;
  };
  // The default headers are a signed-in administrator, so only tests about access need to pass
  // their own.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              http::Headers headers = {{"X-User", "u-1"}, {"X-Admin", "1"}}) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1" + path;
    req.body = body;
    req.headers = std::move(headers);
    auto res = client_.Do(c, req);
    EXPECT_TRUE(res);
    // EXPECT_TRUE records the failure but goes on, so this return keeps res from being read
    // without a response; the status is then 0.
    if (!res) return {};
    auto j = res->JSON();
    // A body that is no JSON becomes null, and the status can still be checked.
    return {res->status, j ? *j : Json(nullptr)};
  }
  void saveDept() {
    ASSERT_EQ(call("PUT", "/ingestion/sources/3/graph-mapping", kDeptBody).status, 200);
  }
  // Gives "404 CODE message", the form of the expected texts in RequestFaults. Refusals carry a
  // text code, successes the number 0.
  static std::string failure(const Answer& a) {
    return std::to_string(a.status) + " " + a.json.value("code", "") + " " + a.json.value("error", "");
  }

  http::Router router_;
  std::optional<http::Server> server_;
  http::Client client_;
};

// The edge rule names no to_node_type and the body no chunk_size, so saving must cope with both
// being absent.
const char* kEmpBody =
    R"({"table_name":"emp","node_id_col":"id","node_type":"emp","node_label_col":"name",)"
    R"("edge_rules":[{"type":"references_dept","from_col":"dept_id","to_table":"dept"}]})";

TEST_F(RoutesTest, SaveReadAndList) {
  auto saved = call("PUT", "/ingestion/sources/1/graph-mapping", kEmpBody);
  ASSERT_EQ(saved.status, 200) << failure(saved);
  EXPECT_EQ(saved.json["code"], 0);
  EXPECT_EQ(saved.json["data"]["table_name"], "emp");
  // The request didn't set a chunk size; 1000 is filled in on saving.
  EXPECT_EQ(saved.json["data"]["chunk_size"], 1000);

  // Reads are for every signed-in user.
  http::Headers user{{"X-User", "u-2"}};
  // No X-Admin here: reading needs only a sign-in, and must return exactly what the save answered.
  auto read = call("GET", "/ingestion/sources/1/graph-mapping", "", user);
  ASSERT_EQ(read.status, 200) << failure(read);
  EXPECT_EQ(json::Write(read.json["data"]), json::Write(saved.json["data"]));

  // Only source 1 is mapped at this point. The second query decodes to " 3, ,1 ": the blank piece
  // is skipped, 1 comes back as mapped and 3 as unconfigured.
  struct Case {
    const char* query;
    int status;
    const char* want;  // mapped sources, unconfigured ids; or the error
  } cases[] = {
      {"", 200, R"([1] [2,3])"},
      {"?ids=%203,%20,1%20", 200, R"([1] [3])"},
      {"?ids=0", 400, "INVALID_REQUEST ids 参数须为逗号分隔的正整数，当前 0"},
      {"?ids=3,x", 400, "INVALID_REQUEST ids 参数须为逗号分隔的正整数，当前 x"},
  };
  for (const auto& cs : cases) {
    auto a = call("GET", std::string("/ingestion/graph-mappings") + cs.query, "", user);
    ASSERT_EQ(a.status, cs.status) << cs.query << " " << failure(a);
    if (a.status != 200) {
      EXPECT_EQ(a.json.value("code", "") + " " + a.json.value("error", ""), cs.want);
      continue;
    }
    Json mapped = Json::array();
    for (const auto& m : a.json["data"]["mappings"]) mapped.push_back(m["source_id"]);
    EXPECT_EQ(json::Write(mapped) + " " + json::Write(a.json["data"]["unconfigured_source_ids"]), cs.want) << cs.query;
  }
}

// Source 1 exists but has no mapping, and source 9 does not exist. The two suggest cases both lack
// a table, which shows that the source is looked up before the table is required.
TEST_F(RoutesTest, RequestFaults) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* want;
  } cases[] = {
      {"PUT", "/ingestion/sources/1/graph-mapping", R"({"table_name":"emp","extra":1})",
       "400 INVALID_REQUEST invalid JSON body: json: unknown field \"extra\""},
      {"PUT", "/ingestion/sources/1/graph-mapping", "", "400 INVALID_REQUEST invalid JSON body: EOF"},
      {"PUT", "/ingestion/sources/1/graph-mapping", R"({"node_id_col":"id","node_type":"emp"})",
       "400 BRENNIC_GRAPH_MAPPING_INVALID 需配置 table_name（源表名）"},
      // The path id is read before the body.
      {"PUT", "/ingestion/sources/0/graph-mapping", "{bad", "422 VALIDATION_ERROR 路径参数 id 须为正整数，当前 0"},
      {"PUT", "/ingestion/sources/abc/graph-mapping", "{bad", "422 VALIDATION_ERROR 路径参数 id 须为正整数，当前 abc"},
      {"GET", "/ingestion/sources/1/graph-mapping", "", "404 BRENNIC_GRAPH_MAPPING_NOT_FOUND 数据源 1 未配置图谱映射"},
      {"GET", "/ingestion/sources/1/mapping-suggest", "", "400 BRENNIC_GRAPH_MAPPING_INVALID 需指定 table（?table=表名）"},
      {"GET", "/ingestion/sources/9/mapping-suggest", "", "404 BRENNIC_INGESTION_SOURCE_NOT_FOUND 数据源 9 不存在"},
      {"POST", "/ingestion/sources/1/map-to-graph", "", "404 BRENNIC_GRAPH_MAPPING_NOT_FOUND 数据源 1 未配置图谱映射"},
  };
  for (const auto& cs : cases) EXPECT_EQ(failure(call(cs.method, cs.path, cs.body)), cs.want) << cs.method << cs.path;
  // None of the refused saves may leave a row behind.
  EXPECT_EQ(Must(db::Count<GraphMapping>(c, db(), "")), 0);
}

// The edge rule in the answer comes from the foreign key that emp.dept_id declares in the business
// database.
TEST_F(RoutesTest, SuggestAnswersTheProposal) {
  auto a = call("GET", "/ingestion/sources/1/mapping-suggest?table=emp");
  ASSERT_EQ(a.status, 200) << failure(a);
  EXPECT_EQ(a.json["data"]["node_id_col"], "id");
  EXPECT_EQ(a.json["data"]["edge_rules"][0]["type"], "references_dept");
  EXPECT_TRUE(server_ && router_.Routes().size() == 5);
  // The flag must be set on the suggest route and on no other.
  for (const auto& r : router_.Routes())
    EXPECT_EQ(r.blocking, r.pattern.ends_with("/mapping-suggest")) << r.method << " " << r.pattern;
}

// Only a JSON boolean changes include_ingest; the empty, broken and wrongly typed bodies must
// still queue a task with true.
TEST_F(RoutesTest, MapToGraphQueuesATaskWithTheBodysChoice) {
  saveDept();
  struct Case {
    const char* body;
    bool include_ingest;
  } cases[] = {{"", true}, {R"({"include_ingest": false})", false}, {"{not json", true}, {R"({"include_ingest":"no"})", true}};
  for (const auto& cs : cases) {
    auto a = call("POST", "/ingestion/sources/3/map-to-graph", cs.body, {{"X-User", "u-9"}, {"X-Admin", "1"}});
    ASSERT_EQ(a.status, 200) << cs.body << " " << failure(a);
    const Json& t = a.json["data"];
    EXPECT_EQ(t["type"], "brennic_graph_mapping");
    // The answer is a snapshot taken at queueing, so progress and times are unset even if the task
    // starts at once.
    EXPECT_EQ(t["status"], "queued");
    EXPECT_EQ(t["created_by"], "u-9");
    EXPECT_EQ(t["progress"], 0);
    EXPECT_TRUE(t["started_at"].is_null() && t["finished_at"].is_null());
    EXPECT_FALSE(t.contains("result"));
    // The payload is JSON text inside a string, so it needs a second parse.
    ASSERT_TRUE(t["payload"].is_string());
    auto payload = Must(json::Parse(t["payload"].get<std::string>()));
    EXPECT_EQ(payload["include_ingest"], cs.include_ingest) << cs.body;
    EXPECT_EQ(payload["triggered_by"], "u-9");
    // Waiting for the end also keeps one case's run from overlapping the next.
    EXPECT_EQ(finished(t["id"].get<std::string>()).Status, "success");
  }
}

// Each guard must cover its own route alone: denying "save" still lets a run start, and denying
// "run" leaves the suggestion reachable.
TEST_F(RoutesTest, GatesAndGuards) {
  saveDept();
  struct Case {
    const char* method;
    const char* path;
    http::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/ingestion/graph-mappings", {}, 401},
      {"GET", "/ingestion/sources/3/graph-mapping", {{"X-User", "u"}}, 200},
      {"GET", "/ingestion/sources/3/mapping-suggest?table=dept", {{"X-User", "u"}}, 403},
      {"PUT", "/ingestion/sources/3/graph-mapping", {{"X-User", "u"}}, 403},
      {"POST", "/ingestion/sources/3/map-to-graph", {{"X-User", "u"}}, 403},
      {"PUT", "/ingestion/sources/3/graph-mapping", {{"X-User", "u"}, {"X-Admin", "1"}, {"X-Deny", "save"}}, 403},
      {"POST", "/ingestion/sources/3/map-to-graph", {{"X-User", "u"}, {"X-Admin", "1"}, {"X-Deny", "save"}}, 200},
      {"POST", "/ingestion/sources/3/map-to-graph", {{"X-User", "u"}, {"X-Admin", "1"}, {"X-Deny", "run"}}, 403},
      {"GET", "/ingestion/sources/3/mapping-suggest?table=dept", {{"X-User", "u"}, {"X-Admin", "1"}, {"X-Deny", "run"}},
       200},
  };
  for (const auto& cs : cases) {
    // The std::string makes this a comparison of text; two const char* would compare addresses.
    auto a = call(cs.method, cs.path, cs.method == std::string("PUT") ? kDeptBody : "", cs.headers);
    EXPECT_EQ(a.status, cs.status) << cs.method << " " << cs.path << " " << failure(a);
  }
}

}  // namespace
}  // namespace vantri::brennic::fusion::mapping
