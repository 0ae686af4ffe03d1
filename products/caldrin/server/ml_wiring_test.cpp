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

}  // namespace
}  // namespace vantri::caldrin::server
