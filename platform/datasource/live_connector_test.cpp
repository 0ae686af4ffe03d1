// The services over real connectors: a SQLite business database and an
// unreachable server.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/datasource/datasource_testing.h"
#include "platform/datasource/metadata_service.h"
#include "platform/ierr/ierr.h"

namespace vantri::datasource {
namespace {

// Puts the real data-source and metadata services over a real SQLite business database; only the
// language model is a fake. The business database is SQLite whatever the test parameter is, and it
// is separate from the platform database db that holds the catalogue.
class LiveConnectorTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto biz = vantri::testing::TempSQLite();
    ASSERT_TRUE(biz) << ErrorText(biz.error());
    business.emplace(std::move(*biz));
    const auto& b = business->db();
    DS_ASSERT_OK(b.Exec(ctx, "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, vip INTEGER)"));
    DS_ASSERT_OK(b.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL)"));
    DS_ASSERT_OK(b.Exec(ctx, "INSERT INTO customers (id, name, vip) VALUES (1, 'Ada', 1)"));
    path = business->url();
    if (path.starts_with("sqlite://")) path = path.substr(9);
    cfg->Security.SecretKey = "live-key";
    // Both services get this one cache, so they share the connectors it holds.
    cache = std::make_shared<ConnectorCacheService>(db, kDefaultCacheExpiry);
    sources = NewDataSourceServiceWithCache(db, std::make_shared<audit::RecordingAuditService>(), cfg, cache);
    sources->SetLogger(logger);
    meta = std::make_shared<metadataGenerationServiceImpl>(db, llm, sources, cfg, logger, cache);
  }

  std::optional<vantri::testing::TestDB> business;
  std::string path;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<ConnectorCacheService> cache;
  std::shared_ptr<dataSourceServiceImpl> sources;
  std::shared_ptr<testing::FakeLLM> llm = std::make_shared<testing::FakeLLM>();
  std::shared_ptr<metadataGenerationServiceImpl> meta;
};

TEST_P(LiveConnectorTest, ImportsTheLiveSchemaWithSamples) {
  domain::DataSourceCreate req;
  req.Name = "biz";
  req.Type = "sqlite";
  req.ConnectionConfig.Database = path;
  DS_ASSERT_OK_AND_ASSIGN(auto ds, sources->CreateDataSource(ctx, req, "u"));
  DS_ASSERT_OK_AND_ASSIGN(auto test, sources->TestDataSourceConnectionByID(ctx, ds.ID, std::nullopt));
  EXPECT_EQ(test["success"], true) << test.dump();

  DS_ASSERT_OK_AND_ASSIGN(auto flat, sources->GetTableSchemasFromDataSource(ctx, ds.ID));
  EXPECT_EQ(flat.size(), 8u);  // 2 tables, 6 columns

  // One answer is used per table. The first describes customers and its vip column; the second is
  // a valid object without tables, which is accepted and adds no texts.
  llm->answers = {std::string(R"({"tables":[{"table_name":"customers","description":"People who buy",)"
                              R"("columns":[{"column_name":"vip","column_type":"METRIC","synonyms":"premium"}]}]})"),
                  std::string(R"({"tables":[]})")};
  DS_ASSERT_OK_AND_ASSIGN(auto r, meta->GenerateMetadataFromDataSource(ctx, ds.ID, false, true, true));
  // Updated counts include rows that were just created, hence 2 and 6 twice. Pruning is on, but
  // nothing is stale, so the sentence about deletions is left out.
  EXPECT_EQ(r["message"], "Metadata import complete. Created 2 tables and 6 columns. Updated 2 tables and 6 columns.");
  ASSERT_EQ(llm->prompts.size(), 2u);
  // The row inserted in SetUp must show up in the first prompt as sample data.
  EXPECT_NE(llm->prompts[0].find(R"("name": "Ada")"), std::string::npos) << llm->prompts[0];
  auto vip = repository::NewColumnSchemaRepository(db)->GetByNameAndTableName(ctx, "customers", "vip");
  ASSERT_TRUE(vip && *vip);
  // A new column starts as DIMENSION, which the model's type may replace even without
  // regenerate_all.
  EXPECT_EQ((*vip)->ColumnType, "METRIC");
  EXPECT_EQ((*vip)->Synonyms, "premium");
  (void)cache->ClearCache(ctx);
}

TEST_P(LiveConnectorTest, UnreachableServerIsAnAnswer) {
  domain::DataSourceCreate req;
  req.Name = "down";
  req.Type = "postgresql";
  req.ConnectionConfig.Host = "127.0.0.1";
  req.ConnectionConfig.Port = 1;
  req.ConnectionConfig.User = "nobody";
  req.ConnectionConfig.Database = "none";
  DS_ASSERT_OK_AND_ASSIGN(auto r, sources->TestDataSourceConnection(ctx, req));
  // The call itself succeeds; the failed connection is told in the returned map, not as an error.
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("Connection failed: ")) << r.dump();

  // An unknown type fails earlier, when the connector is created, so the message has another
  // prefix.
  req.Type = "oracle";
  DS_ASSERT_OK_AND_ASSIGN(auto bad, sources->TestDataSourceConnection(ctx, req));
  EXPECT_EQ(bad["message"], "Failed to create connector: unsupported data source type: oracle");
}

DS_INSTANTIATE_PLATFORM_DIALECTS(LiveConnectorTest);

}  // namespace
}  // namespace vantri::datasource
