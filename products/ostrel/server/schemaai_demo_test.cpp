// Schema inference on the demonstration warehouse, catalogued as the
// metadata import does, with a model that answers at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/connector/connector.h"
#include "platform/log/log.h"
#include "platform/model/migrate.h"
#include "products/ostrel/schemaai/schemaai_testing.h"
#include "products/ostrel/schemaai/service.h"
#include "products/ostrel/server/bootstrap.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

// Builds the demonstration database file, catalogues its tables as data source 1 and runs
// inference on it with three scripted model answers. The first confirms one key; the next two are
// not JSON, so annotation retries once and then falls back to the rules. The checks compare the
// run's counters with the annotations stored for it.
TEST(SchemaInferenceOnDemo, FindsTheWarehouseKeysAndAnnotatesEveryColumn) {
  const auto c = ctx::Background();
  auto platform = vantri::testing::TempSQLite();
  ASSERT_TRUE(platform);
  ASSERT_TRUE(model::MigratePlatformTables(c, platform->db(), {}));
  const auto dir = std::filesystem::path(platform->url().substr(std::string("sqlite://").size())).parent_path();
  const std::string file = (dir / "demo.db").string();
  ASSERT_TRUE(createDemoDataFileAt(file, text::Now(), log::Logger()));
  domain::ConnectionConfigSchema cfg;
  cfg.Database = file;
  auto conn = connector::NewSQLiteConnector(cfg);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(schemaai::testing::CatalogueTables(c, platform->db(), 1, **conn));

  // The model confirms one key and annotates one column of the first group; the rest falls to the rules.
  auto llm = std::make_shared<schemaai::testing::ScriptedLLM>(std::deque<std::string>{
      R"({"relationships":[{"from_table":"orders","from_column":"customer_id","to_table":"customers","to_column":"customer_id","relation_type":"fk","confidence":0.95,"reason":"客户外键"}]})",
      "not json", "still not json"});
  auto svc = schemaai::NewSchemaAIService(
      platform->db(), nullptr, llm, [&](const ctx::Context&, const std::string&) { return *conn; }, nullptr, {});
  auto res = svc->InferDataSource(c, "1", "admin");
  ASSERT_TRUE(res) << ErrorText(res.error());
  const auto& run = *res->Run;
  EXPECT_EQ(run.Tables, 3);
  EXPECT_EQ(run.SampledTables, 3);
  EXPECT_EQ(run.Candidates, 2);  // orders.customer_id, orders.product_id
  // Two candidates but one relationship: the model's answer names customer_id and leaves
  // product_id out.
  EXPECT_EQ(run.Relationships, 1);
  EXPECT_EQ(run.Source, "llm");
  EXPECT_EQ(run.LLMRetries, 1);
  auto anns = svc->ListAnnotations(c, "1", "", "", 0);
  ASSERT_TRUE(anns);
  EXPECT_EQ(static_cast<int>(anns->size()), run.Annotations);
  // No annotation may claim the model as its source, since neither annotation answer could be
  // parsed.
  for (const auto& a : *anns) EXPECT_EQ(a.Source, "rule_only") << a.TblName << "." << a.ColumnName;
  auto currency = svc->ListAnnotations(c, "1", "", "currency", 0);
  ASSERT_TRUE(currency);
  EXPECT_FALSE(currency->empty());
}

}  // namespace
}  // namespace vantri::ostrel::server
