/*
 * Exercises the model registry through MLService on a migrated test database: models, their
 * versions, deployments, rollback and undeploy. The tests mostly seed rows through the service and
 * read them back through it, so they pin what a caller sees and not how the rows are written.
 * Refusals are compared as whole strings of code, HTTP status and message, so rewording a message
 * breaks a test. The later tests race callers against one another and make the database refuse a
 * write, then check what state is left.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "products/caldrin/ml/ml.h"
#include "products/caldrin/ml/ml_testing.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ml {
namespace {

// A refused Create or Upload is recorded as a non-fatal failure and gives an empty id, so a broken
// set-up is reported at its cause while the test body runs on.
class RegistryTest : public testing::DialectTest {
 protected:
  // The base set-up has to come before the migration, which already uses db. A failed ASSERT here
  // keeps the test body from running at all.
  void SetUp() override {
    DialectTest::SetUp();
    ASSERT_TRUE(AutoMigrate(ctx, db));
    svc = NewMLService(db, nullptr, nullptr);
  }

  // The defaults are a framework and format that the checks accept together, so a test that only
  // needs a model passes just a name.
  std::string Create(const std::string& name, const std::string& framework = "rule",
                     const std::string& format = "rule") {
    auto id = svc->CreateModel(ctx, {.Name = name, .Framework = framework, .Format = format});
    EXPECT_TRUE(id) << Coded(id);
    return id ? *id : "";
  }
  std::string Upload(const std::string& model, const std::string& version) {
    auto id = svc->UploadVersion(ctx, model, {.Version = version});
    EXPECT_TRUE(id) << Coded(id);
    return id ? *id : "";
  }
  // Takes only the model out of the detail answer. On failure it returns an empty MLModel, so the
  // comparison that follows fails instead of reading a missing value.
  MLModel Model(const std::string& id) {
    auto d = svc->GetModel(ctx, id);
    EXPECT_TRUE(d) << Coded(d);
    return d ? d->Model : MLModel{};
  }

  std::shared_ptr<MLService> svc;
};

// Only the last case is accepted. The single row expected after the loop therefore also proves
// that no refused request stored anything.
TEST_P(RegistryTest, CreateChecksNameTypeFrameworkAndFormat) {
  struct Case {
    CreateModelRequest req;
    std::string want;  // "ok" or the coded error
  } cases[] = {
      {{.Name = "  ", .Framework = "rule", .Format = "rule"}, "VALIDATION_ERROR 422 模型 name（api_name）必填"},
      {{.Name = "Churn", .Framework = "rule", .Format = "rule"},
       "VALIDATION_ERROR 422 模型 name 须为小写字母开头的小写字母/数字/下划线"},
      {{.Name = "1churn", .Framework = "rule", .Format = "rule"},
       "VALIDATION_ERROR 422 模型 name 须为小写字母开头的小写字母/数字/下划线"},
      {{.Name = "churn", .ModelType = "forecast", .Framework = "rule", .Format = "rule"},
       "VALIDATION_ERROR 422 非法 model_type \"forecast\"，允许 classification/regression/ranking/clustering/other"},
      {{.Name = "churn", .Format = "rule"},
       "VALIDATION_ERROR 422 非法 framework \"\"，允许 sklearn/pytorch/onnx/pmml/custom/external_api/rule"},
      {{.Name = "churn", .Framework = "Rule", .Format = "rule"},
       "VALIDATION_ERROR 422 非法 framework \"Rule\"，允许 sklearn/pytorch/onnx/pmml/custom/external_api/rule"},
      {{.Name = "churn", .Framework = "rule"},
       "VALIDATION_ERROR 422 非法 format \"\"，允许 onnx/pmml/pickle/docker_image/external_api/rule"},
      {{.Name = " churn_v2_9 ", .ModelType = " regression ", .Framework = " onnx", .Format = "onnx "}, "ok"},
  };
  // Framework and format have no default, so leaving one out is refused as an empty value, while
  // an empty model type passes.
  for (const auto& c : cases) EXPECT_EQ(Coded(svc->CreateModel(ctx, c.req)), c.want) << c.req.Name;

  auto models = svc->ListModels(ctx, "");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  const MLModel& m = models->front();
  // Blanks are trimmed before the checks and the trimmed value is what gets stored: " churn_v2_9 "
  // would not fit the name rule as sent.
  EXPECT_EQ(m.Name, "churn_v2_9");
  EXPECT_EQ(m.ModelType, "regression");
  EXPECT_EQ(m.Framework, "onnx");
  EXPECT_EQ(m.Status, "registered");
  // A model has no current version until its first upload.
  EXPECT_EQ(m.CurrentVersion, "");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(m.ID.size(), 36u);
  // No tags: the key is left out; no model type: "other".
  EXPECT_FALSE(ToJson(m).contains("tags"));
  std::string other = Create("plain");
  EXPECT_EQ(Model(other).ModelType, "other");
}

// Deleting is a change of status, not a removal of the row. The model stays readable by its id and
// keeps its name, which is why creating "churn" again gives 409.
TEST_P(RegistryTest, NamesStayTakenAfterDeletion) {
  std::string id = Create("churn");
  ASSERT_TRUE(svc->DeleteModel(ctx, id));
  ASSERT_TRUE(svc->DeleteModel(ctx, id));  // a second delete changes nothing
  EXPECT_EQ(Model(id).Status, "deprecated");
  EXPECT_EQ(Coded(svc->CreateModel(ctx, {.Name = "churn", .Framework = "rule", .Format = "rule"})),
            "DUPLICATE_ENTRY 409 模型 \"churn\" 已存在");
  // An id that never existed is a 404, unlike the repeated delete above, which succeeds.
  EXPECT_EQ(Coded(svc->DeleteModel(ctx, "nope")), "NOT_FOUND 404 模型 \"nope\" 不存在");
  auto deprecated = svc->ListModels(ctx, "deprecated");
  ASSERT_TRUE(deprecated);
  EXPECT_EQ(deprecated->size(), 1u);
  // The same row must have left the "registered" list, so the status filter follows the change and
  // does not show it twice.
  auto registered = svc->ListModels(ctx, "registered");
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->empty());
}

// In an update an empty string means "not given", so an empty request keeps every value checked
// here. Tags are optional in their own right: leaving them out keeps them, an empty list clears
// them.
TEST_P(RegistryTest, UpdateLeavesEmptyFieldsAndRefusesWithoutSaving) {
  auto id = svc->CreateModel(ctx, {.Name = "churn", .DisplayName = "Churn", .Framework = "rule", .Format = "rule",
                                   .Tags = std::vector<std::string>{"a"}});
  ASSERT_TRUE(id);
  MLModel before = Model(*id);
  ASSERT_TRUE(svc->UpdateModel(ctx, *id, {}));
  MLModel same = Model(*id);
  EXPECT_EQ(same.DisplayName, "Churn");
  EXPECT_EQ(same.Tags, before.Tags);
  // Not strictly greater, because both writes may carry the same timestamp.
  EXPECT_GE(same.UpdatedAt, before.UpdatedAt);

  // The first case joins a good display name with a bad model type: if fields were saved one by
  // one, "X" would show up after the loop. Its leading blank also matters, since update judges the
  // value as sent while create trims it.
  struct Case {
    UpdateModelRequest req;
    std::string want;
  } refused[] = {
      {{.DisplayName = "X", .ModelType = " regression"}, "VALIDATION_ERROR 422 非法 model_type \" regression\""},
      {{.Framework = "tf"}, "VALIDATION_ERROR 422 非法 framework \"tf\""},
      {{.Format = "RULE"}, "VALIDATION_ERROR 422 非法 format \"RULE\""},
      {{.Status = "active"}, "VALIDATION_ERROR 422 非法模型 status \"active\"，允许 registered/deployed/deprecated/error"},
  };
  for (const auto& c : refused) EXPECT_EQ(Coded(svc->UpdateModel(ctx, *id, c.req)), c.want);
  EXPECT_EQ(Model(*id).DisplayName, "Churn");  // the refused update saved nothing

  ASSERT_TRUE(svc->UpdateModel(ctx, *id, {.Owner = "ann", .Tags = std::vector<std::string>{}, .Status = "error"}));
  MLModel after = Model(*id);
  EXPECT_EQ(after.Owner, "ann");
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.Name, "churn");
  // Cleared tags are written as an empty array, whereas tags that were never given leave the key
  // out of the JSON.
  EXPECT_EQ(ToJson(after)["tags"], Json::array());
}

TEST_P(RegistryTest, VersionsAreUniquePerModelAndTheFirstBecomesCurrent) {
  std::string id = Create("churn");
  std::string other = Create("other_model");
  // Stored trimmed, which is why "1.0.0" on the next line already counts as taken.
  std::string v1 = Upload(id, " 1.0.0 ");
  EXPECT_EQ(Coded(svc->UploadVersion(ctx, id, {.Version = "1.0.0"})),
            "DUPLICATE_ENTRY 409 模型 \"churn\" 已存在版本 \"1.0.0\"");
  EXPECT_EQ(Coded(svc->UploadVersion(ctx, id, {.Version = "  "})), "VALIDATION_ERROR 422 版本号（version）必填，如 1.0.0");
  Upload(other, "1.0.0");  // the same number under another model
  std::string v2 = Upload(id, "2.0.0");
  // Only the first upload sets the current version. Uploading 2.0.0 leaves it at 1.0.0 until a
  // deploy or a rollback moves it.
  EXPECT_EQ(Model(id).CurrentVersion, "1.0.0");

  auto versions = svc->ListVersions(ctx, id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  // Versions are expected in the order of upload, oldest first, whereas deployments are listed
  // newest first.
  EXPECT_EQ((*versions)[0].ID, v1);
  EXPECT_EQ((*versions)[1].ID, v2);

  // The (model_id, version) index refuses a second row even without the check.
  MLModelVersion dup{.ID = "00000000-0000-4000-8000-000000000001", .ModelID = id, .Version = "2.0.0"};
  // Goes straight to the table, past the service's own look-up. The ID is a new one, so the clash
  // can only come from the pair of model and version.
  auto st = db::Insert(ctx, db, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(repository::IsDuplicateKey(st.error())) << st.error()->Error();

  // Deploying moves the current version to the deployed one and sets the model's status in the
  // same call.
  auto d = svc->Deploy(ctx, id, v2, {});
  ASSERT_TRUE(d) << Coded(d);
  EXPECT_EQ(Model(id).CurrentVersion, "2.0.0");
  EXPECT_EQ(Model(id).Status, "deployed");
}

TEST_P(RegistryTest, VersionJSONKeepsDocumentsAndLeavesOutEmptyOnes) {
  std::string id = Create("churn");
  auto v = svc->UploadVersion(ctx, id, {.Version = "1", .ArtifactSize = 12,
                                        .Parameters = JSON::Raw(R"({"rules":[{"then":12.50}]})")});
  ASSERT_TRUE(v);
  auto versions = svc->ListVersions(ctx, id);
  ASSERT_TRUE(versions);
  Json j = ToJson(versions->at(0));
  // Compared as text on purpose: a number that went through a double would come back as 12.5 and
  // lose its last zero.
  EXPECT_EQ(json::Write(j["parameters"]), R"({"rules":[{"then":12.50}]})");
  // Documents that were not uploaded are absent from the JSON, not written as null.
  EXPECT_FALSE(j.contains("metrics"));
  EXPECT_FALSE(j.contains("output_schema"));
  EXPECT_EQ(j["artifact_size"], 12);
}

TEST_P(RegistryTest, DeployChecksTypeAndEndpoint) {
  std::string rule = Create("rule_model");
  std::string remote = Create("remote_model", "external_api", "external_api");
  // An empty version id stands for the model's current version, so a model without uploads has
  // nothing to deploy.
  EXPECT_EQ(Coded(svc->Deploy(ctx, rule, "", {})), "INVALID_REQUEST 400 模型 \"rule_model\" 尚未上传任何版本");
  Upload(rule, "1.0.0");
  Upload(remote, "1.0.0");
  EXPECT_EQ(Coded(svc->Deploy(ctx, rule, "no-such-version", {})),
            "NOT_FOUND 404 模型 \"" + rule + "\" 的版本 \"no-such-version\" 不存在");

  // The cases run in order and their accepted deployments add up for the count below. They show
  // that an empty deploy type is taken as realtime_api, that an external_api model needs an
  // endpoint for that type but not for batch_job, and that an endpoint is checked even on a rule
  // model, which could do without one.
  struct Case {
    std::string model;
    DeployRequest req;
    std::string want;
  } cases[] = {
      {rule, {}, "ok"},
      {remote, {}, "VALIDATION_ERROR 422 external_api 模型部署 realtime_api 必须提供 endpoint_url（HTTP 转发目标）"},
      {remote, {.DeployType = "batch_job"}, "ok"},
      {remote, {.DeployType = "stream"},
       "VALIDATION_ERROR 422 非法 deploy_type \"stream\"，允许 realtime_api/batch_job/ontology_integration"},
      {rule, {.EndpointURL = "ftp://models.example.com/x"},
       "VALIDATION_ERROR 422 external_api 端点 \"ftp://models.example.com/x\" 非法（仅允许 http/https）"},
      {remote, {.EndpointURL = "HTTPS://models.example.com/predict"}, "ok"},
      {remote, {.EndpointURL = "http://:8080/predict"}, "VALIDATION_ERROR 422 external_api 端点缺少主机名"},
      // Addresses are judged at call time only.
      {remote, {.EndpointURL = "http://127.0.0.1:9/predict"}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Coded(svc->Deploy(ctx, c.model, "", c.req)), c.want) << c.req.EndpointURL << c.req.DeployType;
  }

  // An endpoint given only inside config; the earlier deployment stops.
  auto d = svc->Deploy(ctx, remote, "", {.DeployType = "ontology_integration",
                                         .Config = JSON::Of({{"endpoint_url", " http://m.example.com/p "}})});
  ASSERT_TRUE(d) << Coded(d);
  auto deployments = svc->ListDeployments(ctx, remote);
  ASSERT_TRUE(deployments);
  ASSERT_EQ(deployments->size(), 4u);
  EXPECT_EQ(deployments->front().ID, *d);  // newest first
  EXPECT_EQ(deployments->front().EndpointURL, "http://m.example.com/p");
  EXPECT_EQ(deployments->front().DeployType, "ontology_integration");
  // The endpoint column gets the trimmed address, while config is kept exactly as sent, blanks
  // included.
  EXPECT_EQ(json::Write(ToJson(deployments->front())["config"]), R"({"endpoint_url":" http://m.example.com/p "})");
  int active = 0;
  // The comparison adds 1 for an active row and 0 otherwise. Of the four rows only the newest may
  // count, since each deploy stops the one before.
  for (const auto& x : *deployments) active += x.Status == "active";
  EXPECT_EQ(active, 1);
  EXPECT_EQ(deployments->front().Status, "active");
}

TEST_P(RegistryTest, RollbackRepointsActiveDeploymentsAndUndeployKeepsOtherStatuses) {
  std::string id = Create("churn");
  std::string v1 = Upload(id, "1.0.0");
  std::string v2 = Upload(id, "2.0.0");
  auto d = svc->Deploy(ctx, id, v2, {});
  ASSERT_TRUE(d);
  // Set by hand so that the checks below can tell "status left alone" from "status set to
  // deployed".
  ASSERT_TRUE(svc->UpdateModel(ctx, id, {.Status = "error"}));
  auto back = svc->RollbackVersion(ctx, id, v1);
  ASSERT_TRUE(back) << Coded(back);
  EXPECT_EQ(*back, v1);
  EXPECT_EQ(Model(id).CurrentVersion, "1.0.0");
  EXPECT_EQ(Model(id).Status, "error");
  auto detail = svc->GetModel(ctx, id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->Deployments.size(), 1u);
  // The deployment was made for v2. Rollback changes the version on that row and adds no second
  // one, so the count stays at 1.
  EXPECT_EQ(detail->Deployments[0].VersionID, v1);
  EXPECT_EQ(detail->Versions.size(), 2u);

  ASSERT_TRUE(svc->Undeploy(ctx, id));
  // Undeploy stops the deployment but resets the model's status only when it is "deployed", so
  // "error" survives.
  EXPECT_EQ(Model(id).Status, "error");
  auto after = svc->ListDeployments(ctx, id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(0).Status, "stopped");

  // From "deployed" an undeploy goes back to "registered"; nothing active is fine.
  ASSERT_TRUE(svc->Deploy(ctx, id, "", {}));
  ASSERT_TRUE(svc->Undeploy(ctx, id));
  EXPECT_EQ(Model(id).Status, "registered");
  ASSERT_TRUE(svc->Undeploy(ctx, id));
  // Rollback has no fallback for an unknown version. The message names the model by its id, not by
  // its name.
  EXPECT_EQ(Coded(svc->RollbackVersion(ctx, id, "x")), "NOT_FOUND 404 模型 \"" + id + "\" 的版本 \"x\" 不存在");
}

TEST_P(RegistryTest, RacingDeploysLeaveOneActiveDeploymentAndRacingUploadsOneVersion) {
  std::string id = Create("churn");
  std::string v1 = Upload(id, "1.0.0");
  constexpr int kRounds = 6;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    // One slot per caller, so the callers write without a lock. They are read right after AtOnce,
    // which must therefore return only when all calls are done.
    std::vector<std::string> done(kCallers);
    testing::AtOnce(kCallers, [&](int i) {
      // All but one deploy, one undeploys: whatever the order, one deployment at most stays
      // active, and the model is "deployed" exactly when one is.
      done[i] = i == 0 ? Coded(svc->Undeploy(ctx, id)) : Coded(svc->Deploy(ctx, id, v1, {}));
    });
    for (const auto& st : done) ASSERT_EQ(st, "ok");
    auto deployments = svc->ListDeployments(ctx, id);
    ASSERT_TRUE(deployments);
    int active = 0;
    for (const auto& d : *deployments) active += d.Status == "active";
    // Zero is as valid as one: it is what remains when the undeploy comes last.
    EXPECT_LE(active, 1) << "round " << round;
    // The status and the deployment rows have to change together. If they were written apart, an
    // undeploy between two writes could leave "deployed" with nothing active.
    EXPECT_EQ(Model(id).Status, active == 1 ? "deployed" : "registered") << "round " << round;
  }

  // Updates that race a deploy keep what the deploy wrote.
  std::string v2 = Upload(id, "2.0.0");
  for (int round = 0; round < kRounds; ++round) {
    // Alternates so that each round really moves the current version: it starts at 1.0.0, round 0
    // deploys 2.0.0, round 1 goes back to 1.0.0. An update that saved a whole row read earlier
    // would put the old number back and fail below.
    const std::string deployed = round % 2 ? v1 : v2;
    const std::string number = round % 2 ? "1.0.0" : "2.0.0";
    std::vector<std::string> done(kCallers);
    testing::AtOnce(kCallers, [&](int i) {
      done[i] = i == 0 ? Coded(svc->Deploy(ctx, id, deployed, {}))
                       : Coded(svc->UpdateModel(ctx, id, {.Owner = "owner" + std::to_string(i)}));
    });
    for (const auto& st : done) ASSERT_EQ(st, "ok");
    EXPECT_EQ(Model(id).Status, "deployed") << "round " << round;
    EXPECT_EQ(Model(id).CurrentVersion, number) << "round " << round;
  }

  // The same new version number uploaded at once: one row, the others 409.
  std::vector<std::string> results(kCallers);
  testing::AtOnce(kCallers, [&](int i) { results[i] = Coded(svc->UploadVersion(ctx, id, {.Version = "3.0.0"})); });
  // Exactly one caller wins. The other seven must get the coded 409, whether the look-up or the
  // unique index stopped them, and not a bare database error.
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), "DUPLICATE_ENTRY 409 模型 \"churn\" 已存在版本 \"3.0.0\""),
            kCallers - 1);
}

// These calls share no model, so contention in the database, such as locks or busy errors, must
// not reach a caller.
TEST_P(RegistryTest, DeploysOfDifferentModelsAtOnceAllSucceed) {
  constexpr int kModels = 8;
  std::vector<std::string> models, versions;
  for (int i = 0; i < kModels; ++i) {
    models.push_back(Create("m" + std::to_string(i)));
    versions.push_back(Upload(models.back(), "1.0.0"));
  }
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> done(kModels);
    testing::AtOnce(kModels, [&](int i) {
      // In rounds 1 and 3 the odd models undeploy while the even ones deploy. In the other rounds
      // all eight deploy.
      done[i] = round % 2 && i % 2 ? Coded(svc->Undeploy(ctx, models[i])) : Coded(svc->Deploy(ctx, models[i], versions[i], {}));
    });
    for (const auto& st : done) ASSERT_EQ(st, "ok") << "round " << round;
  }
}

// A first upload writes two things, the version row and the model's current version. The trigger
// makes the second write fail, and the first must then be gone as well.
TEST_P(RegistryTest, AFirstUploadThatCannotBecomeCurrentLeavesNoVersionBehind) {
  std::string id = Create("churn");
  // The database refuses to change the model's current version (MySQL: any
  // change of the model).
  std::string drop = "DROP TRIGGER ml_refuse";
  if (dialect() == db::Dialect::SQLite) {
    // A trigger body holds statements of its own: written through the library.
    std::string file = test_db().url().substr(test_db().url().find("://") + 3);
    if (auto q = file.find('?'); q != std::string::npos) file.resize(q);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    // EXPECT and not ASSERT, so that a failure still reaches the close below.
    EXPECT_EQ(sqlite3_exec(conn,
                           "CREATE TRIGGER ml_refuse BEFORE UPDATE OF current_version ON ml_models "
                           "WHEN NEW.current_version IS NOT OLD.current_version BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
  } else if (dialect() == db::Dialect::Postgres) {
    // The test for distinct values also works when one side is NULL. Returning NEW lets other
    // updates of the row through; a NULL from a BEFORE trigger would silently skip them.
    ASSERT_TRUE(db.Exec(ctx, "CREATE FUNCTION ml_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                             "IF NEW.current_version IS DISTINCT FROM OLD.current_version THEN "
                             "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$"));
    ASSERT_TRUE(db.Exec(ctx, "CREATE TRIGGER ml_refuse BEFORE UPDATE ON ml_models FOR EACH ROW EXECUTE FUNCTION ml_refuse()"));
    // Postgres ties a trigger's name to its table, so dropping it has to name the table.
    drop += " ON ml_models";
  } else {
    ASSERT_TRUE(db.Exec(ctx, "CREATE TRIGGER ml_refuse BEFORE UPDATE ON ml_models FOR EACH ROW "
                             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'"));
  }

  EXPECT_FALSE(svc->UploadVersion(ctx, id, {.Version = "1.0.0"}));
  auto versions = svc->ListVersions(ctx, id);
  ASSERT_TRUE(versions);
  EXPECT_TRUE(versions->empty());

  // Once the database takes it, the same upload goes through and is current.
  ASSERT_TRUE(db.Exec(ctx, drop));
  // A version row left over from the failed attempt would turn this into a 409.
  Upload(id, "1.0.0");
  EXPECT_EQ(Model(id).CurrentVersion, "1.0.0");
}

// A parameterized suite runs nothing until it is instantiated.
VT_INSTANTIATE_DIALECTS(RegistryTest);

}  // namespace
}  // namespace vantri::caldrin::ml
