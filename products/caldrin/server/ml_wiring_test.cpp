#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/caldrin/ml/ml.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class MLWiringTest : public testing::HandlerTest {};

// The server's model service predicts for a demo object: the row comes
// from the demo warehouse through its data source, the written-back value
// goes there, and the prediction is logged in the program's database.
TEST_F(MLWiringTest, PredictsForADemoObjectThroughItsDataSource) {
  ASSERT_TRUE(server->mlSvc);
  auto& svc = *server->mlSvc;
  auto type = db::First<ontology::OntologyObjectType>(c, DB(), "name = ?", {"customer"});
  ASSERT_TRUE(type && *type);
  const uint64_t type_id = (*type)->ID;

  auto model = svc.CreateModel(c, {.Name = "credit_band", .Framework = "rule", .Format = "rule"});
  ASSERT_TRUE(model);
  Json params = Json::parse(R"({"rules": [{"if": {"score_gte": 700}, "then": "good"}, {"then": "fair"}],
                                "input_mapping": {"score": "credit_score"}})");
  ASSERT_TRUE(svc.UploadVersion(c, *model, {.Version = "1.0.0", .Parameters = ml::JSON::Of(params)}));

  auto r = svc.PredictForObject(c, type_id, "1", *model, {.WriteBack = true, .OutputProperty = "region"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Output["result"], "good");
  auto logs = svc.ListPredictionLogs(c, *model, 10);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->at(0).InputData.Text(), R"({"score":"720"})");

  auto demo = db::Database::Open(cfg->App.SQLiteDataSourceDirs.at(0) + "/demo.db");
  ASSERT_TRUE(demo);
  auto rows = demo->Query(c, "SELECT region FROM customers WHERE customer_id = 1");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].Text(0), "good");
}

// The routes under the server's rules: a prediction's own endpoint from the
// stored administrator only (a token's roles claim does not count); a new
// property of the customers from the administrator or a holder of
// "ontology:customer:write".
TEST_F(MLWiringTest, RoutesFollowTheProgramsAccessRules) {
  auto model = Api("POST", "/ml/models", R"({"name":"band","framework":"rule","format":"rule"})", Plain());
  ASSERT_EQ(model.status, 201) << model.body;
  const std::string id = model.json["data"]["id"];
  ASSERT_EQ(Api("POST", "/ml/models/" + id + "/versions", R"({"version":"1","parameters":{"rules":[{"then":"x"}]}})",
                Plain())
                .status,
            201);
  auto type = db::First<ontology::OntologyObjectType>(c, DB(), "name = ?", {"customer"});
  ASSERT_TRUE(type && *type);
  auto r = Api("POST", "/ml/models/" + id + "/predict",
               Json{{"input", Json::object()}, {"object_type_id", (*type)->ID}}.dump(), Plain());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string log = r.json["data"]["log_id"];

  // The user's is refused before the model runs; the administrator's
  // reaches it (a rule model does not call it).
  const std::string own = R"({"input":{},"endpoint_url":"http://model.invalid/p"})";
  auto refused = Api("POST", "/ml/models/" + id + "/predict", own, Plain());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["error"], "需要 admin 权限");
  EXPECT_EQ(Api("POST", "/ml/models/" + id + "/predict", own, Boss()).status, 200);

  const std::string path = "/ml/predictions/" + log + "/register-property";
  EXPECT_EQ(Api("POST", path, R"({"property_name":"band_a"})", Plain()).status, 403);
  EXPECT_EQ(Api("POST", path, R"({"property_name":"band_a"})", Boss()).status, 201);
  Grant("id-plain", {"ontology:customer:write"});
  auto granted = Api("POST", path, R"({"property_name":"band_b"})", Plain());
  EXPECT_EQ(granted.status, 201) << granted.body;
  EXPECT_EQ(granted.json["data"]["object_type_id"], (*type)->ID);
}

}  // namespace
}  // namespace vantri::caldrin::server
