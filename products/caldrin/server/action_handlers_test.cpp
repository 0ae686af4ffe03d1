// The action validate and execute routes over the real router and the demo
// warehouse: the answer envelope of every outcome, idempotent replay, and
// the caller taken from the token only.
#include <gtest/gtest.h>

#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class ActionHandlersTest : public testing::HandlerTest {
 protected:
  // The demo's purchase requests, as the administrator reads them.
  size_t PurchaseRequests() {
    auto a = Api("POST", "/objects/purchase_request/query", R"({"fields":["purchase_request_id"]})", Boss());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"]["rows"].is_array() ? a.json["data"]["rows"].size() : 0;
  }
  static std::string Create(const std::string& key, int quantity, const std::string& extra = "") {
    return R"({"object_type_id":5,"idempotency_key":")" + key + R"(","params":{"product_id":2,"quantity":)" +
           std::to_string(quantity) + "}" + extra + "}";
  }
};

TEST_F(ActionHandlersTest, RunOnceThenReplayAndRefuseAnotherRequestUnderTheKey) {
  const size_t before = PurchaseRequests();
  auto first = Api("POST", "/ontology/actions/create_purchase_request/execute", Create("k-1", 7), Boss());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["code"], 0);
  EXPECT_EQ(first.json["data"]["status"], "success");
  EXPECT_EQ(first.json["data"]["mode"], "VALIDATE_AND_EXECUTE");
  EXPECT_EQ(first.json["data"]["rows_affected"], 1);
  const std::string op = first.json["data"]["operation_id"];
  EXPECT_EQ(PurchaseRequests(), before + 1);

  auto again = Api("POST", "/ontology/actions/create_purchase_request/execute", Create("k-1", 7), Boss());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["data"]["status"], "replayed");
  EXPECT_EQ(again.json["data"]["operation_id"], op);
  EXPECT_EQ("run_" + again.json["data"]["replayed_from_run_id"].get<std::string>(), op);
  EXPECT_FALSE(again.json.contains("error"));
  EXPECT_EQ(PurchaseRequests(), before + 1);

  auto other = Api("POST", "/ontology/actions/create_purchase_request/execute", Create("k-1", 8), Boss());
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(other.json["code"], "IDEMPOTENCY_KEY_MISMATCH");
  EXPECT_EQ(PurchaseRequests(), before + 1);

  // A run shows its caller's inputs and results: another user finds none.
  auto hidden = Api("GET", "/ontology/actions/runs/" + op, "", Plain());
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  auto run = Api("GET", "/ontology/actions/runs/" + op, "", Boss());
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json["data"]["status"], "succeeded");
  EXPECT_EQ(run.json["data"]["action_name"], "create_purchase_request");
  EXPECT_EQ(run.json["data"]["object_type_id"], 5);
}

// A user id or name in the body never makes the caller someone else: the
// plain user lacks the action permission whatever the body says.
TEST_F(ActionHandlersTest, TheCallerComesFromTheToken) {
  const size_t before = PurchaseRequests();
  auto a = Api("POST", "/ontology/actions/create_purchase_request/execute",
               Create("k-2", 3, R"(,"user_id":"id-boss","username":"boss")"), Plain());
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.json["code"], 0);
  EXPECT_EQ(a.json["data"]["status"], "forbidden");
  EXPECT_EQ(PurchaseRequests(), before);
}

// The AI product's service token has no stored user: the role "admin" of
// its signed claims lets it run any action.
TEST_F(ActionHandlersTest, TheServiceTokenRunsActions) {
  const size_t before = PurchaseRequests();
  auto a = Api("POST", "/ontology/actions/create_purchase_request/execute", Create("k-svc", 2), Service());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["data"]["status"], "success");
  EXPECT_EQ(PurchaseRequests(), before + 1);
}

TEST_F(ActionHandlersTest, ValidationAnswers) {
  // A failed schema answers 422 inside the success envelope.
  auto invalid = Api("POST", "/ontology/actions/create_purchase_request/validate",
                     R"({"object_type_id":5,"mode":"RUN","params":{"product_id":2}})", Boss());
  ASSERT_EQ(invalid.status, 422) << invalid.body;
  EXPECT_EQ(invalid.json["code"], 0);
  EXPECT_EQ(invalid.json["data"]["status"], "validation_failed");
  EXPECT_EQ(invalid.json["data"]["mode"], "VALIDATE");  // the body's RUN is ignored
  EXPECT_TRUE(invalid.json["data"]["validation"].contains("quantity")) << invalid.body;

  // The path's name wins over the body's; validation needs no key.
  const size_t before = PurchaseRequests();
  auto valid = Api("POST", "/ontology/actions/create_purchase_request/validate",
                   R"({"object_type_id":5,"action_name":"nothing","params":{"product_id":2,"quantity":4}})", Boss());
  ASSERT_EQ(valid.status, 200) << valid.body;
  EXPECT_EQ(valid.json["data"]["status"], "success");
  auto as_execute = Api("POST", "/ontology/actions/create_purchase_request/execute",
                        R"({"object_type_id":5,"mode":"VALIDATE","params":{"product_id":2,"quantity":4}})", Boss());
  ASSERT_EQ(as_execute.status, 200) << as_execute.body;
  EXPECT_EQ(as_execute.json["data"]["mode"], "VALIDATE");
  EXPECT_EQ(PurchaseRequests(), before);
}

TEST_F(ActionHandlersTest, RefusedRequests) {
  const std::string key_needed = "idempotency_key is required for run modes (RUN/ASYNC/VALIDATE_AND_EXECUTE)";
  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string code;
    std::string error;
  } cases[] = {
      {"execute", R"({"object_type_id":5,"params":{}})", 400, "INVALID_REQUEST", key_needed},
      {"execute", R"({"object_type_id":5,"mode":"validate"})", 400, "INVALID_REQUEST", key_needed},
      {"execute", R"({"object_type_id":5,"mode":"validate","idempotency_key":"k"})", 400, "INVALID_REQUEST",
       "unknown action mode \"validate\""},
      {"execute", "", 400, "INVALID_REQUEST", "invalid JSON body: EOF"},
      {"execute", R"({"object_type_id":5,"idempotency_key":"wf-1-buy"})", 400, "INVALID_REQUEST",
       "invalid JSON body: idempotency_key must not start with \"wf-\" (kept for workflow runs)"},
      {"validate", "[1]", 400, "INVALID_REQUEST", "invalid JSON body: request body must be a JSON object"},
      {"validate", R"({"object_type_id":"5"})", 400, "INVALID_REQUEST",
       "invalid JSON body: object_type_id must be an unsigned integer"},
      {"validate", R"({"object_type_id":5,"params":[1]})", 400, "INVALID_REQUEST",
       "invalid JSON body: params must be an object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.route) + " " + tc.body);
    auto a = Api("POST", std::string("/ontology/actions/create_purchase_request/") + tc.route, tc.body, Boss());
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_EQ(a.json["code"], tc.code);
    EXPECT_EQ(a.json["error"], tc.error);
  }
  // An action the object type does not have: the executor's own error.
  auto missing = Api("POST", "/ontology/actions/no_such_action/validate", R"({"object_type_id":5})", Boss());
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_FALSE(missing.json.contains("data"));
}

}  // namespace
}  // namespace vantri::caldrin::server
