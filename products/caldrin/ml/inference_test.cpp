/*
 * Checks predictions end to end: the answer returned, the log row left behind and the exact coded
 * error of each refusal. InferenceTest runs on the database dialects and covers rule models,
 * version choice, batches, log lists and where a remote endpoint comes from. RemoteTest uses one
 * SQLite database and a fake model server on loopback, queues an answer there, calls Predict with
 * that server's address and then looks at the request the server saw. Loopback addresses are
 * refused by default, so tests that must reach the fake server hold a LocalEndpoints("1") while
 * they call.
 */
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/http/outbound.h"
#include "products/caldrin/ml/ml.h"
#include "products/caldrin/ml/ml_testing.h"
#include "testing/loopback.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ml {
namespace {

// Order matters, as the first rule that holds answers: 85 passes score_gte 80 and gives "high",
// while 10 falls through to the empty "if", which holds for any input and gives the object
// {"tier": "low"}.
const Json kScoreRules = Json::parse(R"({"rules": [
    {"if": {"score_gte": 80}, "then": "high"},
    {"if": {}, "then": {"tier": "low"}}]})");

// Parameterised by dialect; the base fixture supplies ctx and db, and the tables must be migrated
// before the service is used.
class InferenceTest : public testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    ASSERT_TRUE(AutoMigrate(ctx, db));
    svc = NewMLService(db, nullptr, nullptr);
  }

  // A failed listing is recorded as a test failure and yields an empty list, so callers can go on.
  // The default limit 0 asks the service for its own default of 50.
  std::vector<MLPredictionLog> Logs(const std::string& model, int limit = 0) {
    auto logs = svc->ListPredictionLogs(ctx, model, limit);
    EXPECT_TRUE(logs) << Coded(logs);
    return logs ? *logs : std::vector<MLPredictionLog>{};
  }

  std::shared_ptr<MLService> svc;
};

TEST_P(InferenceTest, FirstHoldingRuleAnswersAndEachPredictionIsLogged) {
  std::string id = ModelWithVersion(*svc, "score", "rule", "rule", kScoreRules);
  struct Case {
    Json input;
    Json output;
  } cases[] = {
      {{{"score", 85}}, {{"matched", true}, {"result", "high"}}},
      {{{"score", 10}}, {{"matched", true}, {"result", {{"tier", "low"}}}}},
      // The field is matched under its lower-case name only.
      {{{"Score", 95}}, {{"matched", true}, {"result", {{"tier", "low"}}}}},
  };
  for (const auto& c : cases) {
    // The blank version id leaves the choice to the service, which finds the 1.0.0 uploaded by the
    // helper.
    auto r = svc->Predict(ctx, id, "", c.input, {.CreatedBy = "u7"});
    ASSERT_TRUE(r) << Coded(r);
    EXPECT_EQ(r->Output, c.output) << c.input.dump();
    EXPECT_EQ(r->Confidence, 1.0);
    EXPECT_EQ(r->Version, "1.0.0");
    // Read back through the service, so the stored JSON text is compared and not just the returned
    // value.
    auto log = svc->GetPredictionLog(ctx, r->LogID);
    ASSERT_TRUE(log) << Coded(log);
    EXPECT_EQ(log->InputData.Text(), json::Write(c.input));
    EXPECT_EQ(log->OutputData.Text(), json::Write(c.output));
    EXPECT_EQ(log->VersionID, r->VersionID);
    EXPECT_EQ(log->CreatedBy, "u7");
  }

  // No rule holds: matched false, no result, confidence 0, still logged.
  std::string strict = ModelWithVersion(*svc, "strict", "external_api", "rule",
                                        {{"rules", {{{"if", {{"score_gt", 100}}}, {"then", 1}}}}});
  // The model carries both "external_api" and "rule", yet the rules answer and no endpoint is
  // needed. CreatedBy is left out here, so the log below must say "system".
  auto none = svc->Predict(ctx, strict, "", {{"score", 5}}, {.ObjectTypeID = 3, .ObjectID = "c-1"});
  ASSERT_TRUE(none) << Coded(none);
  EXPECT_EQ(none->Output, Json({{"matched", false}}));
  EXPECT_EQ(none->Confidence, 0.0);
  // Checked on the serialised form too: the key must be absent, not present as null.
  EXPECT_EQ(json::Write(ToJson(*none)).find("\"result\""), std::string::npos);
  auto logs = Logs(strict);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].CreatedBy, "system");
  EXPECT_EQ(logs[0].ObjectTypeID, 3u);
  EXPECT_EQ(logs[0].ObjectID, "c-1");
  EXPECT_EQ(ToJson(logs[0])["object_id"], "c-1");
  EXPECT_EQ(Coded(svc->GetPredictionLog(ctx, "missing")), "NOT_FOUND 404 预测日志 \"missing\" 不存在");
}

TEST_P(InferenceTest, VersionChoiceAndEngineRefusals) {
  std::string id = ModelWithVersion(*svc, "score", "rule", "rule", kScoreRules);
  // A rule without "if" holds for any input, so score 99 gives "v2" here where version 1.0.0 would
  // give "high"; the answer proves which version ran.
  auto v2 = svc->UploadVersion(ctx, id, {.Version = "2.0.0",
                                         .Parameters = JSON::Of({{"rules", {{{"then", "v2"}}}}})});
  ASSERT_TRUE(v2);
  auto r = svc->Predict(ctx, id, *v2, {{"score", 99}}, {});
  ASSERT_TRUE(r) << Coded(r);
  EXPECT_EQ(r->Output["result"], "v2");
  EXPECT_EQ(r->Version, "2.0.0");

  // The version exists but belongs to the first model, so asking for it under another model is
  // NOT_FOUND.
  std::string other = ModelWithVersion(*svc, "other", "rule", "rule", kScoreRules);
  EXPECT_EQ(Coded(svc->Predict(ctx, other, *v2, {}, {})),
            "NOT_FOUND 404 模型 \"" + other + "\" 的版本 \"" + *v2 + "\" 不存在");

  auto bare = svc->CreateModel(ctx, {.Name = "bare", .Framework = "rule", .Format = "rule"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(Coded(svc->Predict(ctx, *bare, "", {}, {})), "INVALID_REQUEST 400 模型 \"bare\" 尚未上传任何版本");

  // This model has a version, so the call gets past version choice and is refused by the engine
  // check.
  std::string onnx = ModelWithVersion(*svc, "vision", "onnx", "onnx", nullptr);
  EXPECT_EQ(Coded(svc->Predict(ctx, onnx, "", {}, {})),
            "INVALID_REQUEST 400 推理引擎 \"onnx\" 暂不支持（MVP 支持 rule 与 external_api，ONNX/PMML/Python 子进程留远期）");
  // Parameters are present but hold no "rules" key, which is an error and not a "matched": false
  // answer.
  std::string no_rules = ModelWithVersion(*svc, "no_rules", "custom", "rule", {{"input_mapping", Json::object()}});
  EXPECT_EQ(Coded(svc->Predict(ctx, no_rules, "", {}, {})),
            "INVALID_REQUEST 400 rule 模型缺少推理规则（Parameters.rules）");
  EXPECT_TRUE(Logs(onnx).empty());
  EXPECT_TRUE(Logs(no_rules).empty());

  // A deprecated model still predicts.
  ASSERT_TRUE(svc->DeleteModel(ctx, id));
  EXPECT_TRUE(svc->Predict(ctx, id, "", {{"score", 1}}, {}));
}

TEST_P(InferenceTest, BatchStopsAtTheFirstFailureAndKeepsEarlierLogs) {
  std::string id = ModelWithVersion(*svc, "score", "rule", "rule", kScoreRules);
  // The third input is a boolean, which score_gte cannot compare with a number. The first two are
  // logged, the fourth is never tried, so two rows remain although three inputs are valid.
  std::vector<Json> inputs = {{{"score", 90}}, {{"score", 1}}, {{"score", true}}, {{"score", 95}}};
  auto batch = svc->BatchPredict(ctx, id, "", inputs, {});
  ASSERT_FALSE(batch);
  EXPECT_EQ(Coded(batch.error()), "VALIDATION_ERROR 422 规则 op=gte 要求数值型比较，输入 bool 与期望 number");
  EXPECT_EQ(Logs(id).size(), 2u);

  // Drops the boolean and the input after it, leaving a batch that succeeds in input order.
  inputs.resize(2);
  auto ok = svc->BatchPredict(ctx, id, "", inputs, {});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Output["result"], "high");
  EXPECT_EQ((*ok)[1].Output["result"], Json({{"tier", "low"}}));
  auto empty = svc->BatchPredict(ctx, id, "", {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(InferenceTest, LogListsAreNewestFirstAndLimited) {
  std::string id = ModelWithVersion(*svc, "score", "rule", "rule", kScoreRules);
  std::vector<Json> inputs;
  // Three more rows than the default limit of 50, so the default cut can be told apart from a full
  // list.
  for (int i = 0; i < 53; ++i) inputs.push_back({{"score", i}});
  ASSERT_TRUE(svc->BatchPredict(ctx, id, "", inputs, {}));
  EXPECT_EQ(Logs(id, 0).size(), 50u);
  EXPECT_EQ(Logs(id, -3).size(), 50u);
  EXPECT_EQ(Logs(id, 5).size(), 5u);
  auto all = Logs(id, 500);
  ASSERT_EQ(all.size(), 53u);
  // Neighbouring rows may carry the same time, hence GE and not GT.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].CreatedAt, all[i].CreatedAt);
  // The loop ends at i = 52, so the newest row holds score 52.
  EXPECT_EQ(all.front().InputData.Text(), R"({"score":52})");
  EXPECT_EQ(Coded(svc->ListPredictionLogs(ctx, "nope", 1)), "NOT_FOUND 404 模型 \"nope\" 不存在");
}

// Where a remote model's endpoint comes from.
TEST_P(InferenceTest, RemoteEndpointFromOptionsThenTheVersionsDeploymentThenAnyRealtimeOne) {
  FakeModel fake;
  ASSERT_TRUE(fake.Started());
  LocalEndpoints local("1");
  std::string id = ModelWithVersion(*svc, "remote", "external_api", "external_api", nullptr);
  auto v2 = svc->UploadVersion(ctx, id, {.Version = "2.0.0"});
  ASSERT_TRUE(v2);
  auto detail = svc->GetModel(ctx, id);
  ASSERT_TRUE(detail);
  // The helper returns the model id alone, so the id of its version is read from the model's
  // detail.
  const std::string v1 = detail->Versions.at(0).ID;

  EXPECT_EQ(Coded(svc->Predict(ctx, id, "", {}, {})),
            "INVALID_REQUEST 400 模型 \"remote\" 未部署 external_api 端点，且未指定 endpoint_url");
  ASSERT_TRUE(svc->Deploy(ctx, id, v1, {.EndpointURL = fake.URL("/a")}));

  // Returns the path the fake server was asked for, or the coded error. The request count must
  // grow by exactly one; otherwise an older request's path could be mistaken for this call's.
  auto path_of = [&](const std::string& version, const PredictOptions& o) -> std::string {
    size_t before = fake.Requests().size();
    auto r = svc->Predict(ctx, id, version, {{"x", 1}}, o);
    if (!r) return Coded(r);
    auto seen = fake.Requests();
    return seen.size() == before + 1 ? seen.back().path : "no request";
  };
  EXPECT_EQ(path_of("", {}), "/a");
  EXPECT_EQ(path_of(*v2, {}), "/a");  // no deployment of v2: the active realtime one
  // The endpoint given in the options wins over the deployment, and the blanks around it are
  // trimmed.
  EXPECT_EQ(path_of(*v2, {.EndpointURL = " " + fake.URL("/c") + " "}), "/c");

  // A version's own deployment is used even as a batch_job; only the fallback for a version
  // without one asks for realtime_api.
  ASSERT_TRUE(svc->Deploy(ctx, id, *v2, {.DeployType = "batch_job", .EndpointURL = fake.URL("/b")}));
  EXPECT_EQ(path_of(*v2, {}), "/b");
  // v1's deployment is stopped and the active one is no realtime_api.
  EXPECT_EQ(path_of(v1, {}), "INVALID_REQUEST 400 模型 \"remote\" 未部署 external_api 端点，且未指定 endpoint_url");

  // A rule model never calls out, whatever endpoint is given.
  std::string rule = ModelWithVersion(*svc, "local_rules", "rule", "external_api", kScoreRules);
  // The count is compared again after the call, which proves that the rule model sent nothing to
  // the endpoint it was given.
  size_t before = fake.Requests().size();
  auto r = svc->Predict(ctx, rule, "", {{"score", 90}}, {.EndpointURL = fake.URL("/a")});
  ASSERT_TRUE(r) << Coded(r);
  EXPECT_EQ(r->Output["result"], "high");
  EXPECT_EQ(fake.Requests().size(), before);
}

// TEST_P cases do not run until their suite is instantiated.
VT_INSTANTIATE_DIALECTS(InferenceTest);

// Remote calls over one SQLite database.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testing::TempSQLite();
    ASSERT_TRUE(t);
    // The database is made inside SetUp, so it is held in an optional; it has to outlive the
    // service that works on it.
    tdb_.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(ctx, tdb_->db()));
    svc = NewMLService(tdb_->db(), nullptr, nullptr);
    ASSERT_TRUE(fake.Started());
    id = ModelWithVersion(*svc, "remote", "external_api", "external_api", nullptr);
  }
  // The outbound allow list is not part of the fixture, so it is cleared here to keep one test's
  // exception from reaching the next.
  void TearDown() override { ASSERT_TRUE(http::SetOutboundAllow({})); }

  // Passes the endpoint with the call, so these tests need no deployment.
  Result<PredictionResult> Call(const std::string& endpoint, const Json& input = Json::object()) {
    return svc->Predict(ctx, id, "", input, {.EndpointURL = endpoint});
  }
  // 999 stands for a failed listing, a count none of the tests expects, so the comparison fails
  // visibly.
  size_t Logged() {
    auto logs = svc->ListPredictionLogs(ctx, id, 100);
    return logs ? logs->size() : 999;
  }

  ctx::Context ctx = ctx::Background();
  std::optional<testing::TestDB> tdb_;
  std::shared_ptr<MLService> svc;
  FakeModel fake;
  std::string id;
};

TEST_F(RemoteTest, PostsTheInputAndReadsOutputAndConfidence) {
  LocalEndpoints local("1");
  // 12.50 must come back with its trailing zero: the number keeps its written form instead of
  // turning into 12.5.
  fake.Queue(200, R"({"output": {"label": "churn", "p": 12.50}, "confidence": 0.93})");
  auto r = Call(fake.URL("/predict"), {{"age", 41}, {"name", "Li"}});
  ASSERT_TRUE(r) << Coded(r);
  EXPECT_EQ(json::Write(r->Output), R"({"label":"churn","p":12.50})");
  EXPECT_EQ(r->Confidence, 0.93);
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"input":{"age":41,"name":"Li"}})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "");
  EXPECT_EQ(Logged(), 1u);

  // A null input is still sent, as an explicit "input": null, and an empty object is accepted as
  // an answer.
  fake.Queue(200, "{}");
  ASSERT_TRUE(svc->Predict(ctx, id, "", nullptr, {.EndpointURL = fake.URL("/predict")}));
  EXPECT_EQ(fake.Requests().back().body, R"({"input":null})");
}

TEST_F(RemoteTest, AnswerShapesAndFailures) {
  LocalEndpoints local("1");
  // An "output" that is a number, string or array is wrapped as {"result": ...}, null stays null,
  // and an object without "output" is itself the output. A missing or null confidence reads as 0,
  // but one of another type fails the answer. Status 201 is refused like 500.
  struct Case {
    int status;
    std::string body;
    std::string output;  // the output's JSON, or the coded error
    double confidence = 0;
  } cases[] = {
      {200, R"({"output": 0.7, "confidence": 0.9})", R"({"result":0.7})", 0.9},
      {200, R"({"label": "churn"})", R"({"label":"churn"})", 0},
      {200, R"({"output": "yes", "confidence": null})", R"({"result":"yes"})", 0},
      {200, R"({"output": [1, 2]})", R"({"result":[1,2]})", 0},
      {200, R"({"output": null, "confidence": 1})", "null", 1},
      {201, R"({"output": 1})", "EXTERNAL_API_ERROR 502 外部 API 返回状态 201"},
      {500, "oops", "EXTERNAL_API_ERROR 502 外部 API 返回状态 500"},
      {200, "not json", "EXTERNAL_API_ERROR 502 解析外部 API 响应失败: "},
      {200, "[1, 2]", "EXTERNAL_API_ERROR 502 解析外部 API 响应失败: "},
      {200, R"({"output": 1, "confidence": "high"})", "EXTERNAL_API_ERROR 502 解析外部 API 响应失败: "},
      {200, R"({"output": 1)", "EXTERNAL_API_ERROR 502 解析外部 API 响应失败: "},
  };
  size_t ok = 0;
  for (const auto& c : cases) {
    fake.Queue(c.status, c.body);
    auto r = Call(fake.URL("/predict"));
    // Failures are compared by prefix, since the parse errors go on with a detail that differs
    // from case to case.
    if (!c.output.starts_with("EXTERNAL_API_ERROR")) {
      ASSERT_TRUE(r) << c.body << ": " << Coded(r);
      EXPECT_EQ(json::Write(r->Output), c.output) << c.body;
      EXPECT_EQ(r->Confidence, c.confidence) << c.body;
      ++ok;
    } else {
      EXPECT_TRUE(Coded(r).starts_with(c.output)) << c.body << ": " << Coded(r);
    }
  }
  // Failed calls log nothing.
  EXPECT_EQ(Logged(), ok);
}

TEST_F(RemoteTest, AnAnswerPastEightMebibytesIsNotRead) {
  LocalEndpoints local("1");
  // The padding alone is 8 << 20 = 8388608 bytes, so the JSON around it takes the body past the
  // limit. The body is valid JSON, so a parse failure shows that it was not taken in whole.
  std::string big = R"({"output": {"pad": ")" + std::string(8u << 20, 'x') + R"("}})";
  fake.Queue(200, big);
  EXPECT_TRUE(Coded(Call(fake.URL("/predict"))).starts_with("EXTERNAL_API_ERROR 502 解析外部 API 响应失败: "));
}

TEST_F(RemoteTest, UnreachableEndpointIsAFixedFailure) {
  LocalEndpoints local("1");
  // Listening first and then closing gives a port number that was just free, so the connection is
  // refused without guessing a port.
  auto l = testing::ListenOnLoopback();
  ASSERT_GE(l.fd, 0);
  ::close(l.fd);  // nothing listens there any more
  // The text is the same for an unreachable target and one refused by policy, and it names neither
  // the address nor the cause.
  EXPECT_EQ(Coded(Call("http://127.0.0.1:" + std::to_string(l.port) + "/predict")),
            "EXTERNAL_API_ERROR 502 外部 API 调用失败（目标端点不可达或被安全策略拒绝）");
  EXPECT_EQ(Logged(), 0u);
}

TEST_F(RemoteTest, GuardRefusesInternalAddressesBeforeAnyConnection) {
  const std::string refused = "VALIDATION_ERROR 422 external_api 端点禁止指向环回/私网/链路本地地址";
  // Unset, "true" and "0" all keep the guard on; of the values tried, "1" alone lifts it. The
  // scheme and host name checks still apply with "1". The address forms cover IPv4 and IPv6
  // loopback, loopback mapped into IPv6, a private range, link-local and a name that resolves to
  // loopback.
  struct Case {
    const char* setting;  // CALDRIN_ML_ALLOW_LOCAL_ENDPOINTS
    std::string endpoint;
    std::string want;  // "ok" or the coded error
  } cases[] = {
      {nullptr, fake.URL("/predict"), refused},
      {nullptr, "http://10.1.2.3/predict", refused},
      {nullptr, "http://169.254.169.254/latest", refused},
      {nullptr, fake.URL("/predict", "[::1]"), refused},
      {nullptr, fake.URL("/predict", "[::ffff:127.0.0.1]"), refused},
      {nullptr, fake.URL("/predict", "localhost"), refused},
      {"true", fake.URL("/predict"), refused},
      {"0", fake.URL("/predict", "localhost"), refused},
      {nullptr, "ftp://example.com/x", "VALIDATION_ERROR 422 external_api 端点 \"ftp://example.com/x\" 非法（仅允许 http/https）"},
      {"1", "file:///etc/passwd", "VALIDATION_ERROR 422 external_api 端点 \"file:///etc/passwd\" 非法（仅允许 http/https）"},
      {"1", "http://:80/predict", "VALIDATION_ERROR 422 external_api 端点缺少主机名"},
      {"1", fake.URL("/predict"), "ok"},
      {"1", fake.URL("/predict", "localhost"), "ok"},
  };
  size_t connected = 0;
  for (const auto& c : cases) {
    // Made anew inside the loop, so each case runs under its own setting.
    LocalEndpoints local(c.setting);
    EXPECT_EQ(Coded(Call(c.endpoint)), c.want) << (c.setting ? c.setting : "unset") << " " << c.endpoint;
    // Adds 1 for each "ok" case, 2 in all; the server must have seen just those, so the refused
    // calls to it never arrived.
    connected += c.want == "ok";
  }
  EXPECT_EQ(fake.Requests().size(), connected);
}

TEST_F(RemoteTest, RedirectToAnInternalAddressIsRefusedWhenDialled) {
  LocalEndpoints local(nullptr);
  // "localhost" is an allowed exception of the platform guard; the address
  // it redirects to is not.
  ASSERT_TRUE(http::SetOutboundAllow({"localhost"}));
  // The first hop goes to the name "localhost", the redirect to the loopback address itself, so
  // the two are judged differently.
  fake.RedirectTo(fake.URL("/predict"));
  EXPECT_EQ(Coded(Call(fake.URL("/hop/x", "localhost"))),
            "EXTERNAL_API_ERROR 502 外部 API 调用失败（目标端点不可达或被安全策略拒绝）");
  auto seen = fake.Requests();
  // One request means the hop was made and its redirect target was not contacted.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/hop/x");
  // The same redirect with the guard off for models is followed.
  LocalEndpoints on("1");
  // The redirect set above still stands, so the last path seen is now its target.
  ASSERT_TRUE(Call(fake.URL("/hop/x", "localhost")));
  EXPECT_EQ(fake.Requests().back().path, "/predict");
}

}  // namespace
}  // namespace vantri::caldrin::ml
