// The execute_caldrin_action node and the typed template values.
#include "products/ostrel/workflow/node_action.h"

#include <gtest/gtest.h>

#include "platform/db/migrate.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/workflow/service.h"
#include "testing/fake_caldrin.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

using namespace std::chrono_literals;

Json Exact(const std::string& s) { return *json::ParseExact(s); }

// An input whose node q output row_count 3 and whose trigger data is given.
struct Input {
  explicit Input(Json trigger_data, Json config = Json::object()) : trigger(std::move(trigger_data)), config(std::move(config)) {
    in.TriggerData = &trigger;
    in.Config = &this->config;
    in.ExecutionID = "e1";
    in.NodeID = "act";
    auto q = std::make_shared<NodeOutput>();
    q->Status = "success";
    q->Data = {{"row_count", 3}, {"rows", Json::array({Json::array({1})})}};
    in.NodeOutputs["q"] = q;
    auto ai = std::make_shared<NodeOutput>();
    ai->Status = "success";
    ai->Data = {{"text", "{{.trigger.secret}}"}};
    in.NodeOutputs["ai"] = ai;
  }
  Json trigger, config;
  NodeInput in;
};

TEST(TypedValues, InferScalarString) {
  struct Case {
    std::string text, want;  // want: the JSON written
    bool is_float = false;
  } cases[] = {
      {" 42 ", "42"},      {"007", "7"},       {"-0", "0"},          {"4.50", "4.5", true}, {"-.5", "-0.5", true},
      {"5.", "5", true},   {"99999999999999999999", "100000000000000000000", true},         {"TRUE", "true"},
      {"False", "false"},  {"1e3", "\"1e3\""}, {"1,000", "\"1,000\""}, {"+5", "\"+5\""},   {"1.2.3", "\"1.2.3\""},
      {"-", "\"-\""},      {" ", "\" \""},     {" x ", "\" x \""},   {"4 2", "\"4 2\""}, {"--1", "\"--1\""},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775809", "-9223372036854775808", true},
  };
  for (const auto& c : cases) {
    const Json v = inferScalarString(c.text);
    EXPECT_EQ(json::Write(v), c.want) << c.text;
    EXPECT_EQ(v.is_number_float(), c.is_float) << c.text;
  }
}

TEST(TypedValues, SingleRefPath) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{{ .trigger.event.object_type_id }}", "trigger.event.object_type_id"},
      {" {{.a}} ", "a"},
      {"{{a.b}}", "a.b"},
      {"{{.a}}{{.b}}", "a}}{{.b"},
      {"{{.}}", ""},
      {"{{}}", ""},
      {"{{ }}", ""},
      {"{{.a | json}}", ""},
      {"{{json .a}}", ""},
      {"{{printf \"%d\" 1}}", ""},
      {"{{- .a -}}", ""},
      {"x {{.a}}", ""},
      {"{{.a}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(singleRefPath(c.text), c.want) << c.text;
}

TEST(TypedValues, ParamsKeepTheirTypes) {
  Input input(Exact(R"({"ok":true,"amount":12.50,"amount_text":"12.50","secret":"s3cret","n":{"k":1}})"));
  const Json params = Exact(R"({
    "status":"shipped","qty":"{{.q.output.row_count}}","flag":"{{.trigger.ok}}",
    "items":"{{.q.output.row_count}} items","plain":"42","number":42,"big":123456789012345678901234567890,
    "amount":"{{.trigger.amount}}","amount_text":"{{.trigger.amount_text}}","missing":"{{.trigger.none}}",
    "object":"{{.trigger.n}}","model":"{{.ai.output.text}}","broken":"{{.trigger.ok",
    "nested":{"list":["{{.trigger.ok}}",["{{.q.output.row_count}}"],{"x":"{{ .trigger.amount }}"}],"null":null}})");
  EXPECT_EQ(json::Write(renderTemplateValue(params, input.in)),
            json::Write(Exact(R"({"status":"shipped","qty":3,"flag":true,"items":"3 items","plain":"42","number":42,)"
            R"("big":123456789012345678901234567890,"amount":12.50,"amount_text":12.5,"missing":"<no value>",)"
            R"("object":"map[k:1]","model":"{{.trigger.secret}}","broken":"{{.trigger.ok",)"
            R"("nested":{"list":[true,[3],{"x":12.50}],"null":null}})")));
  const Json sent = renderTemplateValue(params, input.in);
  EXPECT_TRUE(sent["qty"].is_number_integer());
  EXPECT_TRUE(sent["flag"].is_boolean());
  EXPECT_TRUE(json::IsExactNumber(sent["amount"]));
  EXPECT_TRUE(sent["amount_text"].is_number_float());
  EXPECT_TRUE(sent["plain"].is_string());
  EXPECT_EQ(json::Write(params["qty"]), R"("{{.q.output.row_count}}")");  // the setting itself is untouched
}

TEST(TypedValues, ObjectTypeIDs) {
  struct Case {
    std::string config;  // the object given as configuration
    uint64_t want;
  } cases[] = {
      {R"({"object_type_id":7})", 7},
      {R"({"object_type_id":"7"})", 7},
      {R"({"object_type_id":" 7 "})", 7},
      {R"({"object_type_id":"{{.trigger.event.object_type_id}}"})", 7},
      {R"({"object_type_id":7.9})", 7},
      {R"({"object_type_id":2.5})", 2},
      {R"({"object_type_id":1e3})", 1000},
      {R"({"object_type_id":18446744073709551615})", 18446744073709551615u},
      {R"({"object_type_id":9223372036854775809})", 9223372036854775809u},
      {R"({"object_type_id":18446744073709551616})", 0},
      {R"({"object_type_id":1e300})", 0},
      {R"({"object_type_id":-1})", 0},
      {R"({"object_type_id":-0.5})", 0},
      {R"({"object_type_id":"-1"})", 0},
      {R"({"object_type_id":"2.5"})", 0},
      {R"({"object_type_id":"1e300"})", 0},
      {R"({"object_type_id":"abc"})", 0},
      {R"({"object_type_id":"{{.trigger.neg}}"})", 0},
      {R"({"object_type_id":0})", 0},
      {R"({"object_type_id":null})", 0},
      {R"({"object_type_id":true})", 0},
      {R"({"object_type_id":[7]})", 0},
      {R"({})", 0},
  };
  Input input(Exact(R"({"event":{"object_type_id":7},"neg":-3})"));
  for (const auto& c : cases) EXPECT_EQ(resolveNodeUint(Exact(c.config), "object_type_id", input.in), c.want) << c.config;
  // Native numbers as the engine's own data may hold them.
  for (const auto& [v, want] : std::vector<std::pair<Json, uint64_t>>{
           {Json(int64_t{-1}), 0}, {Json(uint64_t{9}), 9}, {Json(1e300), 0}, {Json(-2.0), 0}, {Json(7.9), 7}}) {
    EXPECT_EQ(resolveNodeUint(Json{{"id", v}}, "id", input.in), want) << v.dump();
  }
}

class ActionNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(caldrin.Start());
    client = oag::NewClient(caldrin.BaseURL(), 3s, {oag::WithServiceToken("svc-token")});
  }
  NodeResult Run(const Json& config, Json trigger = Json::object(), const std::string& exec = "e1") {
    Input input(std::move(trigger), config);
    input.in.ExecutionID = exec;
    executeCaldrinActionNode node(client, {});
    return node.Execute(ctx::Background(), input.in);
  }
  testing::FakeCaldrin caldrin;
  std::shared_ptr<oag::Client> client;
};

TEST_F(ActionNodeTest, SendsTheTypedRequestWithTheDefaultKey) {
  NodeResult r = Run(Exact(R"({"action_name":" {{.trigger.action}} ","object_type_id":"{{.trigger.type}}",
                               "params":{"qty":"{{.q.output.row_count}}","amount":"{{.trigger.amount}}"},
                               "idempotency_key":"  {{.trigger.blank}} "})"),
                     Exact(R"({"action":"update_order_status","type":7,"amount":12.50,"blank":"  "})"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output->Status, "success") << r.Output->Error;
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/actions/update_order_status/execute");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer svc-token");
  EXPECT_EQ(seen[0].body, R"({"action_name":"update_order_status","object_type_id":7,"params":{"qty":3,"amount":12.50},)"
                          R"("idempotency_key":"wf_e1_act","mode":"VALIDATE_AND_EXECUTE"})");
  const Json& d = r.Output->Data;
  EXPECT_EQ(d["idempotency_key"], "wf_e1_act");
  EXPECT_EQ(d["mode"], "VALIDATE_AND_EXECUTE");
  EXPECT_EQ(d["status"], "succeeded");
  EXPECT_EQ(d["operation_id"], d["response"]["operation_id"]);
  EXPECT_EQ(d["replayed"], false);
  EXPECT_FALSE(d.contains("replayed_from_run_id"));
  EXPECT_FALSE(d.contains("validation_result"));

  // VALIDATE in any case goes to the validation route; a given key is sent
  // as rendered; no execution id: a new UUID.
  caldrin.ClearRequests();
  r = Run(Exact(R"({"action_name":"a","object_type_id":1,"mode":" validate ","idempotency_key":"k-{{.trigger.id}}"})"),
          Exact(R"({"id":5})"));
  ASSERT_EQ(r.Output->Status, "success") << r.Output->Error;
  r = Run(Exact(R"({"action_name":"a","object_type_id":1})"), Json::object(), "");
  ASSERT_EQ(r.Output->Status, "success") << r.Output->Error;
  seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/actions/a/validate");
  EXPECT_EQ(seen[0].JSON()["idempotency_key"], "k-5");
  EXPECT_EQ(seen[0].JSON()["mode"], " validate ");
  EXPECT_EQ(seen[1].JSON()["idempotency_key"].get<std::string>().size(), 36u);
  EXPECT_EQ(seen[1].JSON()["params"], Json::object());
}

// An action name from data stays one path segment.
TEST_F(ActionNodeTest, ActionNamesFromDataStayOneSegment) {
  // Escaped, the name is no route of the data platform (a raw one would
  // have reached the action b).
  NodeResult r = Run(Exact(R"({"action_name":"{{.trigger.name}}","object_type_id":1})"), Exact(R"({"name":"a/../b?c#d"})"));
  ASSERT_FALSE(r.Err);
  EXPECT_NE(r.Output->Error.find("HTTP 404"), std::string::npos) << r.Output->Error;
  r = Run(Exact(R"({"action_name":"{{.trigger.name}}","object_type_id":1})"), Exact(R"({"name":".."})"));
  EXPECT_EQ(r.Output->Status, "error");
  EXPECT_TRUE(r.Output->Error.starts_with("执行 Caldrin 动作失败: ")) << r.Output->Error;
  EXPECT_TRUE(caldrin.Requests().empty());
}

TEST_F(ActionNodeTest, ReplayMarkers) {
  struct Case {
    std::string answer;
    bool replayed;
    std::optional<std::string> from;
  } cases[] = {
      {R"({"code":0,"data":{"status":"replayed","replayed_from_run_id":"17","operation_id":"run_1"}})", true, "17"},
      {R"({"code":0,"data":{"status":" Replayed ","replayed_from_run_id":17}})", true, "17"},
      {R"({"code":0,"data":{"status":"replayed","replayed_from_run_id":null,"run":{"replayed_from_run_id":"run_9"}}})",
       true, "run_9"},
      {R"({"code":0,"data":{"status":"succeeded","run":{"replayed_from_run_id":""}}})", false, std::nullopt},
      {R"({"code":0,"data":{"status":["replayed"]}})", false, std::nullopt},
      {R"({"code":0,"data":"replayed"})", false, std::nullopt},
      {R"({"code":0})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    caldrin.Push("/api/v1/ontology/actions/a/execute", {.body = c.answer});
    NodeResult r = Run(Exact(R"({"action_name":"a","object_type_id":1})"));
    ASSERT_FALSE(r.Err);
    ASSERT_EQ(r.Output->Status, "success") << c.answer << r.Output->Error;
    const Json& d = r.Output->Data;
    EXPECT_EQ(d["replayed"], c.replayed) << c.answer;
    EXPECT_EQ(d.contains("replayed_from_run_id"), c.from.has_value()) << c.answer;
    if (c.from) {
      EXPECT_EQ(d["replayed_from_run_id"], *c.from) << c.answer;
    }
    const Json answer = Exact(c.answer);
    EXPECT_EQ(json::Write(d["response"]), json::Write(answer.contains("data") ? answer["data"] : Json())) << c.answer;
  }
}

TEST_F(ActionNodeTest, SoftFailures) {
  struct Case {
    std::string config;
    std::string error;
    std::string data_error;
  } cases[] = {
      {R"({"action_name":"{{.trigger.none}}x","object_type_id":"abc"})", "object_type_id 无效（渲染后需为数字）",
       "object_type_id 无效"},
      {R"({"action_name":"a","object_type_id":-1})", "object_type_id 无效（渲染后需为数字）", "object_type_id 无效"},
      {R"({"action_name":"a","object_type_id":1e300})", "object_type_id 无效（渲染后需为数字）", "object_type_id 无效"},
      {R"({"action_name":"a"})", "object_type_id 无效（渲染后需为数字）", "object_type_id 无效"},
      {R"({"action_name":" {{.trigger.blank}} ","object_type_id":1})", "渲染后 action_name 为空", "渲染后 action_name 为空"},
      {R"({"action_name":7,"object_type_id":1})", "渲染后 action_name 为空", "渲染后 action_name 为空"},
  };
  for (const auto& c : cases) {
    NodeResult r = Run(Exact(c.config), Exact(R"({"blank":"  "})"));
    ASSERT_FALSE(r.Err) << c.config;
    EXPECT_EQ(r.Output->Status, "error") << c.config;
    EXPECT_EQ(r.Output->Error, c.error) << c.config;
    EXPECT_EQ(json::Write(r.Output->Data), json::Write(Json{{"error", c.data_error}})) << c.config;
  }
  EXPECT_TRUE(caldrin.Requests().empty());

  caldrin.Push("/api/v1/ontology/actions/a/execute", {.status = 500, .body = "down"});
  NodeResult r = Run(Exact(R"({"action_name":"a","object_type_id":1})"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output->Status, "error");
  EXPECT_EQ(r.Output->Error, "执行 Caldrin 动作失败: EXTERNAL_API_ERROR: OAG 动作代理失败，HTTP 500: down");
  EXPECT_EQ(json::Write(r.Output->Data),
            R"({"error":"EXTERNAL_API_ERROR: OAG 动作代理失败，HTTP 500: down","idempotency_key":"wf_e1_act","replayed":false})");

  executeCaldrinActionNode none(nullptr, {});
  Input input(Json::object(), Exact(R"({"action_name":"a","object_type_id":1})"));
  r = none.Execute(ctx::Background(), input.in);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output->Error, "OAG 未启用");
  EXPECT_EQ(json::Write(r.Output->Data), R"({"error":"OAG 未启用"})");

  EXPECT_EQ(::vantri::testing::MustFail(none.Validate(Exact(R"({"object_type_id":1})")))->Error(), "execute_caldrin_action 节点缺少 action_name 配置");
  EXPECT_EQ(::vantri::testing::MustFail(none.Validate(Exact(R"({"action_name":"a"})")))->Error(), "execute_caldrin_action 节点缺少 object_type_id 配置");
  EXPECT_TRUE(none.Validate(Exact(R"({"action_name":"a","object_type_id":null})")));
}

// Runs through the service: the token of the run, one key per execution,
// and the run going on after a refused action.
class ActionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(db::Migrate<model::WorkflowDefinition>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::WorkflowExecution>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::WorkflowNodeExecution>(c, tdb->db()));
    ASSERT_TRUE(caldrin.Start());
    caldrin.AcceptTokens({"alice-token", "svc-token"});
    Deps deps;
    deps.OAGClient = oag::NewClient(caldrin.BaseURL(), 3s,
                                    {oag::WithServiceTokenFunc([] { return std::string("svc-token"); })});
    svc = NewService(tdb->db(), deps, {.master_key = crypto::DeriveMasterKey("action-run-test"),
                                       .service_token = [] { return std::string("svc-token"); }});
    auto def = svc->Create(c, "creator", {.Name = "act", .Definition = Exact(R"({"nodes":[
        {"id":"act","type":"execute_caldrin_action","config":{"action_name":"ship","object_type_id":"{{.trigger.type}}",
         "params":{"qty":"{{.trigger.qty}}"}}},
        {"id":"after","type":"trigger"}],"edges":[{"from":"act","to":"after"}]})")});
    ASSERT_TRUE(def);
    id = def->ID;
  }
  ctx::Context c = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb;
  testing::FakeCaldrin caldrin;
  std::shared_ptr<Service> svc;
  std::string id;
};

TEST_F(ActionRunTest, ManualRunsCarryTheCallersTokenAndOneKeyPerExecution) {
  const ctx::Context alice = c.WithValue(std::string(oag::TokenCtxKey), std::string("alice-token"));
  auto first = svc->Run(alice, id, Viewer{.user_id = "alice", .admin = true}, Exact(R"({"type":3,"qty":2})"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "completed");
  auto second = svc->Run(c, id, Viewer{.user_id = "alice", .admin = true}, Exact(R"({"type":3,"qty":2})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "completed");
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer alice-token");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer svc-token");
  EXPECT_EQ(seen[0].JSON()["idempotency_key"], "wf_" + first->ExecutionID + "_act");
  EXPECT_EQ(seen[1].JSON()["idempotency_key"], "wf_" + second->ExecutionID + "_act");
  EXPECT_NE(first->ExecutionID, second->ExecutionID);
  EXPECT_EQ(seen[0].JSON()["params"]["qty"], 2);

  // A token the data platform refuses: a soft failure; the next node runs
  // and the execution ends failed.
  const ctx::Context mallory = c.WithValue(std::string(oag::TokenCtxKey), std::string("mallory-token"));
  auto refused = svc->Run(mallory, id, Viewer{.user_id = "mallory", .admin = true}, Exact(R"({"type":3})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, "failed");
  std::map<std::string, std::string> states;
  for (const auto& n : refused->Nodes) states[n.NodeID] = n.Status;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"act", "error"}, {"after", "completed"}}));
  EXPECT_EQ(caldrin.Requests().back().Header("Authorization"), "Bearer mallory-token");

  // The data platform's replay reaches the run's own markers.
  caldrin.Push("/api/v1/ontology/actions/ship/execute",
               {.body = R"({"code":0,"data":{"status":"replayed","replayed_from_run_id":"run_1"}})"});
  auto again = svc->Run(alice, id, Viewer{.user_id = "alice", .admin = true}, Exact(R"({"type":3})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->ReplayedFromRunID, "run_1");
  EXPECT_FALSE(first->Replayed);
}

}  // namespace
}  // namespace vantri::ostrel::workflow
