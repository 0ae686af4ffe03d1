/*
 * Drives the routes end to end: the tests send HTTP requests to a live server on a loopback port
 * and check the status and JSON that come back. Call sends a request and returns an Answer, Admin
 * does the same with the administrator header, and Error folds an answer into one string to
 * compare. Tests also go around HTTP through svc, the same service object the routes use, to
 * prepare models or to read what a request stored. The write check notes in `asked` which type ids
 * it was asked about, and `onto` keeps the properties that registrations added.
 */
#include "products/caldrin/ml/routes.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "products/caldrin/ml/ml_testing.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ml {
namespace {

// The routes over a real model service on a test database, behind a group
// that signs the caller in from the X-User header; X-Admin: 1 makes an
// administrator, X-Write: 1 a caller who may change object types.
class MLRoutesTest : public ::testing::Test {
 protected:
  // A request that got no response yields the defaults, status 0 and null json, so it cannot pass
  // for a real HTTP status.
  struct Answer {
    int status = 0;
    Json json;
  };

  // The order matters: the tables exist before the service uses the database, and the routes are
  // registered before the server starts to accept requests.
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, tdb_->db()));
    // Type 7 is the only object type added here. The registration test needs 7 to be found and 8
    // to be answered with 404.
    onto->Add(7, "customer", "customers", "id");
    svc = NewMLService(tdb_->db(), onto, nullptr);

    // The header is taken as the user id unchecked, which is how "u1" ends up as CreatedBy in a
    // prediction log.
    auto& g = router_.Group("/api/v1", {[](http::Context& x) { x.Set(std::string(ctx::kUserID), x.Header("X-User")); }});
    RouteChecks checks{
        .RequireAdmin =
            [](http::Context& x) {
              if (x.Header("X-Admin") == "1") return true;
              // RequireAdmin must write the answer itself before it returns false, unlike
              // AuthorizeTypeWrite, which returns a refusal for the handler to answer with.
              x.JSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "需要 admin 权限"}});
              return false;
            },
        .AuthorizeTypeWrite = [this](const http::Context& x, uint64_t type_id) -> Status {
          // The id is recorded before the decision, so refused calls appear in the list too.
          asked.push_back(type_id);
          if (x.Header("X-Write") == "1") return {};
          return Fail(ierr::New(ierr::ErrAuthorization, "无对象写入权限"));
        },
    };
    RegisterMLRoutes(g, NewMLHandler(svc, std::move(checks)));
    // Port 0 lets the system pick a free port, so test runs do not collide; Call asks the server
    // which one it got.
    server_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, and then there may be no server to
    // stop. Stopping it here ends the requests before the fixture, which the write check points
    // to, goes away.
    if (server_) (void)server_->Stop();
  }

  // The body is sent as given (none when empty).
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              http::Headers headers = {{"X-User", "u1"}}) {
    http::Request req{.method = method, .url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1" + path};
    req.body = body;
    req.headers = std::move(headers);
    auto res = client_.Do(c, req);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return an Answer.
    EXPECT_TRUE(res);
    if (!res) return {};
    auto j = res->JSON();
    // A body that is not JSON becomes null json, while the status is kept.
    return {res->status, j ? *j : Json()};
  }
  Answer Admin(const std::string& method, const std::string& path, const std::string& body) {
    return Call(method, path, body, {{"X-User", "boss"}, {"X-Admin", "1"}});
  }

  // A rule model answering "high" for score >= 80 and "low" otherwise.
  std::string RuleModel(const std::string& name = "churn") {
    // The last rule has no `if` and so holds for any input: 85 answers "high", 54 answers "low",
    // and an input without a score fails the first rule and answers "low" as well.
    return ModelWithVersion(*svc, name, "rule", "rule",
                            Json::parse(R"({"rules":[{"if":{"score_gte":80},"then":"high"},{"then":"low"}]})"));
  }
  // Gives the status, a space and the message, as in "403 需要 admin 权限". An answer without an error
  // ends after the space, so "200 " is what a success looks like.
  std::string Error(const Answer& a) { return std::to_string(a.status) + " " + a.json.value("error", ""); }

  ctx::Context c = ctx::Background();
  std::shared_ptr<FakeOntology> onto = std::make_shared<FakeOntology>();
  std::shared_ptr<MLService> svc;
  std::vector<uint64_t> asked;

 private:
  // Members are destroyed in reverse order of declaration, so the server goes before the router it
  // was built from.
  std::optional<vantri::testing::TestDB> tdb_;
  http::Router router_;
  std::optional<http::Server> server_;
  http::Client client_;
};

TEST_F(MLRoutesTest, RegistryAndPredictionsOverHTTP) {
  auto made = Call("POST", "/ml/models", R"({"name":"churn","framework":"rule","format":"rule","tags":["a"]})");
  ASSERT_EQ(made.status, 201) << made.json;
  const std::string id = made.json["data"]["id"];
  // Unlike RuleModel, this version has no unconditional last rule, so a low score matches nothing.
  auto version = Call("POST", "/ml/models/" + id + "/versions",
                      R"({"version":"1.0.0","parameters":{"rules":[{"if":{"score_gte":80},"then":"high"}]}})");
  ASSERT_EQ(version.status, 201) << version.json;
  // The name is already taken by the model above, which makes this a conflict.
  EXPECT_EQ(Call("POST", "/ml/models", R"({"name":"churn","framework":"rule","format":"rule"})").status, 409);

  auto models = Call("GET", "/ml/models?status=registered");
  ASSERT_EQ(models.status, 200);
  ASSERT_EQ(models.json["data"].size(), 1u);
  EXPECT_EQ(models.json["data"][0]["tags"], Json::array({"a"}));
  auto detail = Call("GET", "/ml/models/" + id);
  EXPECT_EQ(detail.json["data"]["versions"][0]["id"], version.json["data"]["id"]);
  EXPECT_EQ(Call("PUT", "/ml/models/" + id, R"({"description":"d"})").json["data"]["id"], id);

  // The feature value reaches the log with its digits as sent.
  auto r = Call("POST", "/ml/models/" + id + "/predict", R"({"input":{"score":85.50},"object_id":"c-9"})");
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.json["data"]["output"], Json({{"matched", true}, {"result", "high"}}));
  EXPECT_EQ(r.json["data"]["object_id"], "c-9");
  // A limit of 0 does not mean no logs: the one prediction made so far is returned.
  auto logs = svc->ListPredictionLogs(c, id, 0);
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ(logs->at(0).CreatedBy, "u1");
  EXPECT_EQ(logs->at(0).InputData.Text(), R"({"score":85.50})");
  EXPECT_EQ(logs->at(0).ID, r.json["data"]["log_id"]);

  auto pinned = Call("POST", "/ml/models/" + id + "/versions/" + version.json["data"]["id"].get<std::string>() +
                                 "/predict", R"({"input":{"score":1}})");
  // A score of 1 fails the only rule. That is a successful answer, not an error, and it carries no
  // "result" member at all.
  EXPECT_EQ(pinned.json["data"]["output"], Json({{"matched", false}})) << pinned.json;
  // The {} body passes the decoder, so the 404 comes from the unknown version of an existing
  // model.
  EXPECT_EQ(Error(Call("POST", "/ml/models/" + id + "/versions/nope/predict", "{}")).substr(0, 3), "404");

  // Deprecation answers deleted, again on a deprecated model.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call("DELETE", "/ml/models/" + id).json["data"]["deleted"], true);
  // Deprecating keeps the record: the model can still be read, with its new status.
  EXPECT_EQ(Call("GET", "/ml/models/" + id).json["data"]["model"]["status"], "deprecated");
}

// The body is read before the path: an empty or mistyped one is refused
// with the decoder's 400 whatever the path names; {} reaches the service.
TEST_F(MLRoutesTest, BodiesAreReadBeforePaths) {
  // empty_ok is the start of the expected "status message" for the body {}. Creating a model pins
  // only the status, 422. The batch route checks its inputs before it looks up the model, so it
  // answers 422 rather than 404 for "nope".
  struct Case {
    std::string method, path, empty_ok;
  } cases[] = {
      {"POST", "/ml/models", "422"},
      {"PUT", "/ml/models/nope", "404 模型 \"nope\" 不存在"},
      {"POST", "/ml/models/nope/versions", "404 模型 \"nope\" 不存在"},
      {"POST", "/ml/models/nope/deploy", "404 模型 \"nope\" 不存在"},
      {"POST", "/ml/models/nope/versions/v/deploy", "404 模型 \"nope\" 不存在"},
      {"POST", "/ml/models/nope/predict", "404 模型 \"nope\" 不存在"},
      {"POST", "/ml/models/nope/versions/v/predict", "404 模型 \"nope\" 不存在"},
      {"POST", "/ml/models/nope/batch-predict", "422 inputs 必填（至少一条预测特征）"},
      {"POST", "/ml/predictions/nope/register-property", "404 预测日志 \"nope\" 不存在"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto empty = Call(tc.method, tc.path);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.json["code"], "INVALID_REQUEST");
    EXPECT_TRUE(empty.json.value("error", "").starts_with("invalid JSON body: ")) << empty.json;
    // "[1]" is well-formed JSON but not an object, so this 400 is about the shape of the body, not
    // its syntax.
    EXPECT_EQ(Call(tc.method, tc.path, "[1]").status, 400);
    const std::string reached = Error(Call(tc.method, tc.path, "{}"));
    EXPECT_TRUE(reached.starts_with(tc.empty_ok)) << reached;
  }
  // Each body is a JSON object with one field of the wrong type or range, such as -1 for an
  // unsigned type id. A 400 for a model that does not exist shows that decoding came first.
  for (const char* body : {R"({"input":5})", R"({"object_type_id":-1})", R"({"write_back":"yes"})"}) {
    auto a = Call("POST", "/ml/models/nope/predict", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(a.json.value("error", "").starts_with("invalid JSON body: ")) << a.json;
  }
}

TEST_F(MLRoutesTest, TheVersionRouteDeploysThePathsVersion) {
  const std::string id = RuleModel();
  auto v2 = Call("POST", "/ml/models/" + id + "/versions", R"({"version":"2.0.0"})").json["data"]["id"];
  auto detail = svc->GetModel(c, id);
  ASSERT_TRUE(detail);
  // The first version listed is taken to be the one RuleModel uploaded. If it were 2.0.0, path and
  // body would name the same version and the check below would prove nothing.
  const std::string v1 = detail->Versions.at(0).ID;
  // Path and body disagree on purpose: the path's version must win, while the body's deploy_type
  // is still used.
  auto d = Call("POST", "/ml/models/" + id + "/versions/" + v1 + "/deploy",
                Json{{"version_id", v2}, {"deploy_type", "batch_job"}}.dump());
  ASSERT_EQ(d.status, 200) << d.json;
  auto deployments = svc->ListDeployments(c, id);
  ASSERT_TRUE(deployments && deployments->size() == 1);
  EXPECT_EQ(deployments->at(0).ID, d.json["data"]["deployment_id"]);
  EXPECT_EQ(deployments->at(0).VersionID, v1);
  EXPECT_EQ(deployments->at(0).DeployType, "batch_job");

  // This route has no version in its path, so here the body's version_id decides.
  auto current = Call("POST", "/ml/models/" + id + "/deploy", Json{{"version_id", v2}}.dump());
  ASSERT_EQ(current.status, 200) << current.json;
  deployments = svc->ListDeployments(c, id);
  ASSERT_TRUE(deployments);
  // After a second deploy the first entry listed must be the new one.
  EXPECT_EQ(deployments->at(0).VersionID, v2);
  EXPECT_EQ(Call("POST", "/ml/models/" + id + "/deploy", R"({"deploy_type":"nightly"})").status, 422);
  // Undeploy is called without a body and succeeds, so it is not among the routes that refuse an
  // empty one.
  EXPECT_EQ(Call("POST", "/ml/models/" + id + "/undeploy").json["data"]["undeployed"], true);
}

// A prediction's own endpoint is taken from administrators only; others
// use the deployed one.
TEST_F(MLRoutesTest, OnlyAnAdministratorNamesAPredictionsEndpoint) {
  LocalEndpoints local("1");
  FakeModel remote;
  ASSERT_TRUE(remote.Started());
  auto made = svc->CreateModel(c, {.Name = "remote", .Framework = "external_api", .Format = "external_api"});
  ASSERT_TRUE(made);
  const std::string id = *made;
  // Neither the version nor a deployment names an endpoint yet, so the one in the request is the
  // only one there is.
  ASSERT_TRUE(svc->UploadVersion(c, id, {.Version = "1.0.0"}));

  // Both bodies name the same endpoint; they differ in "input" for a single prediction and
  // "inputs" for a batch.
  const std::string other = Json{{"input", {{"x", 1}}}, {"endpoint_url", remote.URL("/other")}}.dump();
  const std::string batch = Json{{"inputs", {{{"x", 1}}}}, {"endpoint_url", remote.URL("/other")}}.dump();
  for (const std::string& path : {"/ml/models/" + id + "/predict", "/ml/models/" + id + "/batch-predict"}) {
    SCOPED_TRACE(path);
    const std::string& body = path.ends_with("batch-predict") ? batch : other;
    EXPECT_EQ(Error(Call("POST", path, body)), "403 需要 admin 权限");
    EXPECT_EQ(Admin("POST", path, body).status, 200);
  }
  // Four calls were made and two reached the model, so the refused ones were stopped before
  // anything was sent out.
  EXPECT_EQ(remote.Requests().size(), 2u);
  auto logs = svc->ListPredictionLogs(c, id, 0);
  ASSERT_TRUE(logs);
  // One log for each administrator's call; a refusal leaves none.
  EXPECT_EQ(logs->size(), 2u);

  // From here the endpoint is stored with the model, and the plain caller below predicts without
  // naming one.
  ASSERT_TRUE(Admin("POST", "/ml/models/" + id + "/deploy", Json{{"endpoint_url", remote.URL("/deployed")}}.dump())
                  .status == 200);
  auto r = Call("POST", "/ml/models/" + id + "/predict", R"({"input":{"x":2}})");
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.json["data"]["output"], Json({{"label", "ok"}}));
  // The path tells the two endpoints apart: "/deployed" is the stored one, "/other" came with the
  // earlier requests.
  EXPECT_EQ(remote.Requests().back().path, "/deployed");
}

// A deployment's endpoint is where every later prediction of the model
// goes: only an administrator stores one, through either deploy route and
// either field.
TEST_F(MLRoutesTest, OnlyAnAdministratorStoresADeploymentsEndpoint) {
  auto made = svc->CreateModel(c, {.Name = "remote", .Framework = "external_api", .Format = "external_api"});
  ASSERT_TRUE(made);
  const std::string id = *made;
  auto v = svc->UploadVersion(c, id, {.Version = "1.0.0"});
  ASSERT_TRUE(v);
  const std::string url = "https://models.example.com/m";
  // The endpoint can arrive as a field of its own or inside config. With the two routes that makes
  // four combinations, each of which has to be refused.
  const Json bodies[] = {{{"endpoint_url", url}}, {{"config", {{"endpoint_url", url}}}}};
  for (const std::string& path : {"/ml/models/" + id + "/deploy", "/ml/models/" + id + "/versions/" + *v + "/deploy"}) {
    for (const Json& body : bodies) {
      SCOPED_TRACE(path + " " + body.dump());
      EXPECT_EQ(Error(Call("POST", path, body.dump())), "403 需要 admin 权限");
      auto deployments = svc->ListDeployments(c, id);
      ASSERT_TRUE(deployments);
      // Looking after each attempt ties a deployment stored in spite of the 403 to the path and
      // body that caused it.
      EXPECT_TRUE(deployments->empty());
    }
  }
  // The same body is accepted from an administrator, so the refusals above were about the caller
  // and not the content.
  EXPECT_EQ(Admin("POST", "/ml/models/" + id + "/deploy", bodies[1].dump()).status, 200);
  // Without an endpoint anyone deploys.
  const std::string rule = RuleModel();
  // An endpoint of blanks counts as none, and a config without endpoint_url needs no
  // administrator.
  EXPECT_EQ(Call("POST", "/ml/models/" + rule + "/deploy", R"({"endpoint_url":"  ","config":{"replicas":2}})").status,
            200);
}

TEST_F(MLRoutesTest, BatchStopsAtTheFirstFailingInput) {
  LocalEndpoints local("1");
  FakeModel remote;
  ASSERT_TRUE(remote.Started());
  auto id = svc->CreateModel(c, {.Name = "remote", .Framework = "external_api", .Format = "external_api"});
  ASSERT_TRUE(id && svc->UploadVersion(c, *id, {.Version = "1.0.0"}));
  // The empty version id stands for the model's current version.
  ASSERT_TRUE(svc->Deploy(c, *id, "", {.EndpointURL = remote.URL("/m")}));
  // The queued replies are used in order: the first input gets the 200, the second the 500.
  remote.Queue(200, R"({"output":{"label":"a"}})");
  remote.Queue(500, "{}");
  auto a = Call("POST", "/ml/models/" + *id + "/batch-predict", R"({"inputs":[{"n":1},{"n":2},{"n":3}]})");
  // The model's own 500 is reported as 502, and the error replaces the whole answer, including the
  // output of the first input.
  EXPECT_EQ(Error(a), "502 外部 API 返回状态 500");
  // Two requests for three inputs: the third was never sent.
  EXPECT_EQ(remote.Requests().size(), 2u);
  auto logs = svc->ListPredictionLogs(c, *id, 0);
  ASSERT_TRUE(logs);
  // The first prediction's log stays although the batch failed; the failing input adds none.
  EXPECT_EQ(logs->size(), 1u);
  EXPECT_EQ(Error(Call("POST", "/ml/models/" + *id + "/batch-predict", R"({"inputs":[]})")),
            "422 inputs 必填（至少一条预测特征）");
}

// A 1 MiB body holds some 350,000 empty inputs, each a logged prediction
// and an answer 70 times its size: a batch holds at most 1,000.
TEST_F(MLRoutesTest, ABatchIsBounded) {
  const std::string id = RuleModel();
  const std::string path = "/ml/models/" + id + "/batch-predict";
  // Builds a batch of n empty inputs, for n of at least 1: inputs(3) is {"inputs":[{},{},{}]}.
  auto inputs = [](size_t n) {
    std::string b = R"({"inputs":[{})";
    for (size_t i = 1; i < n; ++i) b += ",{}";
    return b + "]}";
  };
  EXPECT_EQ(Error(Call("POST", path, inputs(1001))), "422 inputs 至多 1000 条");
  auto logs = svc->ListPredictionLogs(c, id, 5);
  ASSERT_TRUE(logs);
  // The size is checked before the first prediction runs, so a batch that is too long leaves no
  // logs behind.
  EXPECT_TRUE(logs->empty());
  // Exactly 1000 is still accepted, which fixes the limit as inclusive.
  auto full = Call("POST", path, inputs(1000));
  ASSERT_EQ(full.status, 200) << full.json;
  EXPECT_EQ(full.json["data"].size(), 1000u);
}

TEST_F(MLRoutesTest, PredictionLogLimit) {
  const std::string id = RuleModel();
  Json inputs = Json::array();
  // 55 logs are more than the default limit of 50, so a default that was not applied would show.
  for (int i = 0; i < 55; ++i) inputs.push_back({{"score", i}});
  auto batch = Call("POST", "/ml/models/" + id + "/batch-predict", Json{{"inputs", inputs}}.dump());
  ASSERT_EQ(batch.status, 200);
  ASSERT_EQ(batch.json["data"].size(), 55u);
  // Answers keep the order of the inputs: index 54 holds score 54, which is below 80.
  EXPECT_EQ(batch.json["data"][54]["output"]["result"], "low");
  // Text that is not a number and negative limits fall back to 50, while 500 returns all 55 logs.
  for (auto [query, want] : {std::pair{"", 50u}, {"?limit=abc", 50u}, {"?limit=-3", 50u}, {"?limit=500", 55u},
                             {"?limit=3", 3u}}) {
    auto a = Call("GET", "/ml/models/" + id + "/predictions" + query);
    EXPECT_EQ(a.json["data"].size(), want) << query;
  }
  // An unknown model is an error here, not an empty list.
  EXPECT_EQ(Error(Call("GET", "/ml/models/nope/predictions")), "404 模型 \"nope\" 不存在");
}

TEST_F(MLRoutesTest, RegisteringAPropertyNeedsWriteAccessToTheType) {
  const std::string id = RuleModel("churn_band");
  // The type id is kept with the log, so the registration below can leave it out of its body.
  auto logged = Call("POST", "/ml/models/" + id + "/predict", R"({"input":{"score":1},"object_type_id":7})");
  ASSERT_EQ(logged.status, 200);
  const std::string with_type = logged.json["data"]["log_id"];
  const std::string without = Call("POST", "/ml/models/" + id + "/predict", R"({"input":{}})").json["data"]["log_id"];
  const std::string path = "/ml/predictions/" + with_type + "/register-property";

  EXPECT_EQ(Error(Call("POST", path, R"({"property_name":"band"})")), "403 无对象写入权限");
  // The refusal came before the ontology was changed.
  EXPECT_TRUE(onto->added.empty());
  auto ok = Call("POST", path, R"({"property_name":"band"})", {{"X-User", "u1"}, {"X-Write", "1"}});
  ASSERT_EQ(ok.status, 201) << ok.json;
  EXPECT_EQ(ok.json["data"], Json({{"property_id", 42}, {"object_type_id", 7}}));
  ASSERT_EQ(onto->added.size(), 1u);
  EXPECT_EQ(onto->added[0].first, 7u);
  EXPECT_EQ(onto->added[0].second.formula, "ml:churn_band");
  // One entry for the refused call and one for the allowed one, both with the type taken from the
  // log.
  EXPECT_EQ(asked, (std::vector<uint64_t>{7, 7}));

  const std::string bare = "/ml/predictions/" + without + "/register-property";
  EXPECT_EQ(Error(Call("POST", bare, R"({"property_name":"band"})")),
            "400 预测日志未关联对象类型，请在请求体提供 object_type_id");
  // The body's type wins over the log's; the check is asked for it.
  EXPECT_EQ(Error(Call("POST", bare, R"({"property_name":"band","object_type_id":8})",
                       {{"X-User", "u1"}, {"X-Write", "1"}})),
            "404 ontology: no object type");
  // The check was asked about type 8 even though no such type exists, so the 404 came after the
  // permission was granted.
  EXPECT_EQ(asked.back(), 8u);
}

}  // namespace
}  // namespace vantri::caldrin::ml
