/*
 * Drives the five tools through the server's JSON-RPC entry point, with fakes in place of the
 * services, and tests the argument readers directly. A test prepares the fakes, sends a call
 * through the fixture's run, then checks both the answer and what the fakes recorded. The recorded
 * requests show how arguments were defaulted, capped or merged before they reached a service.
 * Failed calls are checked by RPC code, message and HTTP status, which together form the contract
 * with clients.
 */
#include <gtest/gtest.h>

#include "products/caldrin/mcp/mcp.h"
#include "products/caldrin/mcp/mcp_testing.h"

namespace vantri::caldrin::mcp {
namespace {

using testing::CallMessage;

// An ordinary caller without administrator rights. The dataset test relies on this ID as an owner.
const UserSession kUser{"u-1", "ana", false};

// Holds one set of fakes and one server per test, so recorded requests and idempotency keys do not
// leak between tests. The fakes are declared before the server, so the server is destroyed first.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving "order" gives type ID 3, which later checks expect in the requests.
    fakes.ontology->types = {{"order", 3}};
    srv = *NewServer({.Enabled = true}, fakes.deps());
  }
  // The tool's result, or the error object of a failed call.
  Json run(std::string_view tool, std::string_view args, const UserSession& user = kUser) {
    // Takes the whole route of a client call, so the shape of the RPC answer is tested along with
    // the tool.
    auto out = json::Parse(srv->ServeRPC(ctx::Background(), CallMessage(tool, args), user));
    EXPECT_TRUE(out);
    if (!out) return nullptr;
    // Hands back the error object itself, so a test reads code, message and data from the top
    // level. A test that expects success then fails on its missing keys.
    if (out->contains("error")) return (*out)["error"];
    // A tool's answer is JSON written as text inside the RPC result, hence the second parse.
    auto text = json::Parse(std::string((*out)["result"]["content"][0]["text"]));
    return text ? *text : Json(nullptr);
  }
  testing::Fakes fakes;
  std::shared_ptr<Server> srv;
};

TEST(ArgumentReaders, IntegersTextsAndFilters) {
  // The fallback is 9, a value none of the inputs spells, so a 9 can mean nothing but "default
  // used".
  struct IntCase {
    std::string json;
    int64_t want;
  } ints[] = {
      {"null", 9},   {"7", 7},        {"-3", -3},   {"2.5", 9},        {"1e2", 9},       {"99999999999999999999", 9},
      {R"("7")", 7}, {R"("  -12x")", -12}, {R"("+4")", 4}, {R"("x1")", 9}, {R"("")", 9}, {"true", 9},
      {"[1]", 9},    {R"("99999999999999999999")", 9},
  };
  // ParseExact keeps the digits of a number as written, which is the form in which 1e2 and the
  // oversized number are refused.
  for (const auto& tc : ints) EXPECT_EQ(toInt(*json::ParseExact(tc.json, true), 9), tc.want) << tc.json;

  // The trailing zero in 12.50 shows that the text is kept and not rebuilt from a double. The null
  // entry vanishes, and the object comes back as JSON.
  EXPECT_EQ(toStringSlice(*json::ParseExact(R"(["a",null,12.50,true,{"k":1}])", true)),
            (std::vector<std::string>{"a", "12.50", "true", R"({"k":1})"}));
  EXPECT_TRUE(toStringSlice(*json::ParseExact(R"("a")", true)).empty());

  auto none = toFilters(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The "or" group counts as one filter whatever it holds, so the two entries give a size of 2.
  auto nested = toFilters(*json::ParseExact(
      R"([{"field":"status","op":"eq","value":"open"},{"op":"or","value":[{"field":"n","op":"gt","value":2}]}])", true));
  ASSERT_TRUE(nested) << ErrorText(nested.error());
  EXPECT_EQ(nested->size(), 2u);
  // A bare filter object without its surrounding array is refused, not wrapped.
  auto single = toFilters(*json::ParseExact(R"({"field":"status","op":"eq","value":"open"})", true));
  ASSERT_FALSE(single);
  auto q = ierr::AsQuendel(single.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 422);
  EXPECT_EQ(q->Code, "VALIDATION_ERROR");
  EXPECT_TRUE(q->Detail.starts_with("filters 非法: ")) << q->Detail;
}

TEST_F(ToolsTest, RequiredArgumentsAnswer422) {
  // Pairs each tool with the message for its own required argument.
  struct Case {
    std::string tool, detail;
  } cases[] = {
      {"search_objects", "query 不能为空"},     {"query_objects", "object_type 不能为空"},
      {"get_metric", "metric_name 不能为空"},   {"execute_action", "action 不能为空"},
      {"get_dataset", "dataset_rid 不能为空"},
  };
  for (const auto& tc : cases) {
    // A number where a text belongs counts as absent.
    Json e = run(tc.tool, R"({"query":1,"object_type":2,"metric_name":3,"action":4,"dataset_rid":5})");
    // The RPC code and the HTTP status are two views of the same error: -32002 goes with 422 here.
    EXPECT_EQ(e["code"], -32002) << tc.tool;
    EXPECT_EQ(e["message"], tc.detail);
    EXPECT_EQ(e["data"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(e["data"]["http_status"], 422);
  }
}

TEST_F(ToolsTest, SearchLimitsAndUser) {
  // A readable text limit counts like a number, while a fraction, zero and null fall back to 20.
  struct Case {
    std::string limit;
    size_t items;
  } cases[] = {{"500", 50}, {R"("7")", 7}, {"2.5", 20}, {"0", 20}, {"null", 20}};
  for (const auto& tc : cases) {
    // The spaces around the query are deliberate: the check below expects them to reach the
    // service unchanged.
    Json r = run("search_objects", R"({"query":" 订单 ","limit":)" + tc.limit + "}");
    EXPECT_EQ(r["items"].size(), tc.items) << tc.limit;
    // The total stays 60 whatever the limit, since it counts matches and not the items returned.
    EXPECT_EQ(r["total"], 60);
    EXPECT_EQ(r["trace_id"], "t-1");
  }
  const auto& req = fakes.searcher->asked.back();
  EXPECT_EQ(req.Query, " 订单 ");
  EXPECT_TRUE(req.Scopes.empty());
  EXPECT_TRUE(req.ObjectLevelVisible);
  // The user is recorded apart from the request because it arrives through the context.
  EXPECT_EQ(fakes.searcher->users.back(), "u-1");
}

TEST_F(ToolsTest, QueryObjectsAsTheCaller) {
  // The caller is an administrator other than kUser, which shows that identity and rights come
  // from the session passed in.
  Json r = run("query_objects",
               R"({"object_type":"order","fields":["id","amount"],"filters":[{"field":"status","op":"eq","value":"open"}],"limit":1000})",
               {"u-2", "bo", true});
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["columns"], Json::array({"id"}));
  EXPECT_TRUE(r["edited_fields"].is_null());
  ASSERT_EQ(fakes.querier->asked.size(), 1u);
  const auto& req = fakes.querier->asked[0];
  EXPECT_EQ(req.ObjectTypeID, 3u);
  // The requested 1000 is cut to the tool's maximum.
  EXPECT_EQ(req.Limit, 200);
  EXPECT_EQ(req.Fields, (std::vector<std::string>{"id", "amount"}));
  EXPECT_EQ(req.Filters.size(), 1u);
  EXPECT_EQ(req.Params, Json({{"user_id", "u-2"}}));
  // The data source is not an argument; the tool takes it from the object type's detail.
  EXPECT_EQ(fakes.querier->sources[0], 9u);
  EXPECT_EQ(fakes.querier->callers[0].UserID, "u-2");
  EXPECT_TRUE(fakes.querier->callers[0].IsAdmin);

  // An unknown type answers the ontology's 404 before the filters are read.
  Json missing = run("query_objects", R"({"object_type":"nope","filters":{"bad":1}})");
  EXPECT_EQ(missing["code"], -32004);
  // The type is known here, so the call gets as far as the filters and fails on the object given
  // in place of an array.
  Json bad = run("query_objects", R"({"object_type":"order","filters":{"field":"status"}})");
  EXPECT_EQ(bad["code"], -32002);
  EXPECT_TRUE(std::string(bad["message"]).starts_with("filters 非法: "));
  // A negative limit is no error: the query runs with the default of 100.
  EXPECT_EQ(run("query_objects", R"({"object_type":"order","limit":-4})")["total"], 3);
  EXPECT_EQ(fakes.querier->asked.back().Limit, 100);
}

TEST_F(ToolsTest, GetMetricPassesNameUserDimensionsAndFilters) {
  Json r = run("get_metric", R"({"metric_name":"total_gmv","dimensions":["created_at"],"filters":[{"field":"a","op":"eq","value":1}]})");
  EXPECT_EQ(r["metric"]["name"], "total_gmv");
  EXPECT_FALSE(r.contains("warnings"));
  ASSERT_EQ(fakes.metrics->asked.size(), 1u);
  const auto& req = fakes.metrics->asked[0];
  EXPECT_EQ(req.UserID, "u-1");
  EXPECT_EQ(req.Dimensions, std::vector<std::string>{"created_at"});
  EXPECT_EQ(req.Filters.size(), 1u);
  // The tool sets no limit, so the request keeps 0.
  EXPECT_EQ(req.Limit, 0);
}

TEST_F(ToolsTest, ExecuteActionTargetParamsAndKeys) {
  // "close" exists on types 3 and 5, which tests that the first type wins; "open" exists on 5
  // alone, which tests that the search goes on past 3.
  fakes.ontology->actions = {{3, {"close"}}, {5, {"close", "open"}}};
  Json first = run("execute_action",
                   R"({"action":"close","record_filter":{"id":1,"k":"f"},"params":{"id":2,"status":"closed"},"idempotency_key":" k-1 "})");
  EXPECT_EQ(first["idempotency_key"], "k-1");
  EXPECT_EQ(first["result"]["status"], "success");
  ASSERT_EQ(fakes.executor->asked.size(), 1u);
  const auto& req = fakes.executor->asked[0];
  EXPECT_EQ(req.ObjectTypeID, 3u);
  EXPECT_EQ(req.Mode, "VALIDATE_AND_EXECUTE");
  // The id is 2 because params overrides record_filter, while k survives from the filter.
  EXPECT_EQ(json::Write(req.Params), R"({"id":2,"k":"f","status":"closed"})");
  EXPECT_EQ(req.UserID, "u-1");
  EXPECT_EQ(req.Username, "ana");
  // The first call sent the key with spaces around it. The replay here shows that the trimmed key
  // was the one used.
  Json again = run("execute_action", R"({"action":"close","idempotency_key":"k-1"})");
  EXPECT_EQ(again["idempotency_key"], "k-1");
  EXPECT_EQ(again["result"]["status"], "replayed");
  EXPECT_EQ(run("execute_action", R"({"action":"open"})")["result"]["status"], "success");
  EXPECT_EQ(fakes.executor->asked.back().ObjectTypeID, 5u);
  // Two calls without a key get different generated ones, so the second runs as a new action and
  // is not a replay.
  Json a = run("execute_action", R"({"action":"close"})");
  Json b = run("execute_action", R"({"action":"close"})");
  EXPECT_TRUE(std::string(a["idempotency_key"]).starts_with("mcp_"));
  EXPECT_NE(a["idempotency_key"], b["idempotency_key"]);
  EXPECT_EQ(b["result"]["status"], "success");
  // Action names are matched with case, and the message quotes the name as the caller wrote it.
  Json missing = run("execute_action", R"({"action":"Close"})");
  EXPECT_EQ(missing["code"], -32004);
  EXPECT_EQ(missing["message"], R"(action "Close" not found on any object type)");
}

TEST_F(ToolsTest, ExecuteActionOutcomes) {
  fakes.ontology->actions = {{3, {"close"}}};
  // Builds an executor response. An empty code lets a case test the fallback to
  // ACTION_EXECUTION_FAILED.
  auto answer = [](std::string status, std::string code = "") {
    writepath::ExecuteResponse r;
    r.Status = std::move(status);
    r.ErrorCode = std::move(code);
    return r;
  };
  // Each outcome pairs an optional response with an optional error. The rows cover a response
  // alone, neither of the two, and both together, where the error decides the answer.
  struct Case {
    writepath::Outcome out;
    int code, status;
    std::string data_code, message;
  } cases[] = {
      {{answer("conflict", "VERSION_CONFLICT"), nullptr}, -32003, 409, "VERSION_CONFLICT", "动作执行未成功: conflict"},
      {{answer("forbidden"), nullptr}, -32001, 403, "ACTION_EXECUTION_FAILED", "动作执行未成功: forbidden"},
      {{answer("record_denied"), nullptr}, -32001, 403, "ACTION_EXECUTION_FAILED", "动作执行未成功: record_denied"},
      {{answer("validation_failed"), nullptr}, -32002, 422, "ACTION_EXECUTION_FAILED", "动作执行未成功: validation_failed"},
      {{answer("replayed_failed"), nullptr}, -32002, 400, "ACTION_EXECUTION_FAILED", "动作执行未成功: replayed_failed"},
      {{std::nullopt, nullptr}, -32603, 500, "INTERNAL_SERVER_ERROR", "动作执行返回空响应"},
      // An answered refusal gives the executor's error.
      {{answer("forbidden"), ierr::New(ierr::ErrAuthorization, "无权执行")}, -32001, 403, "AUTHZ_ERROR", "无权执行"},
  };
  for (const auto& tc : cases) {
    // Sets the answer in advance, so the case depends on how the tool translates an outcome and
    // not on the fake's own key handling.
    fakes.executor->next = tc.out;
    Json e = run("execute_action", R"({"action":"close"})");
    EXPECT_EQ(e["code"], tc.code) << tc.message;
    EXPECT_EQ(e["message"], tc.message);
    EXPECT_EQ(e["data"]["http_status"], tc.status);
    EXPECT_EQ(e["data"]["code"], tc.data_code);
  }
}

TEST_F(ToolsTest, GetDatasetOwnerAdministratorAndPreview) {
  // The three datasets differ in id, rid and owner, the fields that lookup and access depend on.
  auto ds = [](std::string id, std::string rid, std::string owner) {
    dataset::Dataset d;
    d.ID = std::move(id);
    d.RID = std::move(rid);
    d.Owner = std::move(owner);
    d.Name = "n";
    d.SchemaJSON = R"([{"name":"a","type":"number","nullable":false}])";
    return d;
  };
  // The rid of one wins over the id of another.
  fakes.datasets->all = {ds("x", "r-1", "u-9"), ds("r-1", "r-2", "u-1"), ds("e", "r-3", "")};
  // "r-1" is the rid of x and the id of the second dataset. The caller owns x alone, so a match by
  // id would have answered not found.
  Json by_rid = run("get_dataset", R"({"dataset_rid":"r-1"})", {"u-9", "", false});
  EXPECT_EQ(by_rid["dataset"]["id"], "x");
  EXPECT_EQ(json::Write(by_rid["schema"]), R"([{"name":"a","type":"number","nullable":false}])");
  EXPECT_EQ(by_rid["preview"], false);
  // Without a preview the rows key is absent, not empty.
  EXPECT_FALSE(by_rid.contains("rows"));
  struct Case {
    std::string arg;
    UserSession user;
    bool found;
  } cases[] = {
      {R"({"dataset_rid":"r-1"})", kUser, false},         // another's: as if missing
      {R"({"dataset_rid":"r-1"})", {"boss", "", true}, true},
      {R"({"dataset_rid":"r-3"})", kUser, false},         // no owner: administrators only
      {R"({"dataset_rid":"nope"})", {"boss", "", true}, false},
  };
  for (const auto& tc : cases) {
    Json r = run("get_dataset", tc.arg, tc.user);
    if (tc.found) {
      EXPECT_TRUE(r.contains("dataset")) << tc.arg;
    } else {
      EXPECT_EQ(r["code"], -32004) << tc.arg << " " << tc.user.UserID;
      // The message is the same for a hidden dataset and a missing one, so a caller cannot tell
      // them apart.
      EXPECT_EQ(r["message"], "数据集不存在: " + json::Parse(tc.arg)->at("dataset_rid").get<std::string>());
    }
  }
  // The text "true" is not a JSON boolean, so no preview is requested; the counter proves that the
  // service was not even asked.
  Json text_flag = run("get_dataset", R"({"dataset_rid":"r-2","preview":"true"})");
  EXPECT_EQ(text_flag["preview"], false);
  EXPECT_EQ(fakes.datasets->previews, 0);
  Json preview = run("get_dataset", R"({"dataset_rid":"r-2","preview":true})");
  EXPECT_EQ(preview["preview"], true);
  EXPECT_EQ(preview["columns"], Json::array({"a"}));
  // The answer holds exactly the 50 rows that the tool allows.
  EXPECT_EQ(preview["rows"].size(), 50u);
}

}  // namespace
}  // namespace vantri::caldrin::mcp
