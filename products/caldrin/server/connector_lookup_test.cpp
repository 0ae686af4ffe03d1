#include "products/caldrin/server/connector_lookup.h"

#include <gtest/gtest.h>

#include "platform/crypto/secret.h"
#include "platform/ierr/ierr.h"
#include "platform/model/migrate.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::caldrin::server {
namespace {

// Each step of the lookup fails with its own code and text, the cause kept.
TEST(ConnectorLookup, EachStepFailsWithItsCodeAndText) {
  const auto c = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  ASSERT_TRUE(model::MigratePlatformTables(c, tdb->db(), {}));
  auto rows = repository::NewDataSourceRepository(tdb->db());
  model::DataSource broken{.Name = "broken", .Type = "sqlite", .ConnectionConfig = "{"};
  model::DataSource good{.Name = "good", .Type = "sqlite", .ConnectionConfig = R"({"database":"x.db"})"};
  ASSERT_TRUE(rows->Create(c, broken));
  ASSERT_TRUE(rows->Create(c, good));
  const Error no_driver = NewError("no driver");
  auto lookup = NewConnectorLookup(
      rows, [&](const domain::DataSource&) -> Result<connector::ConnectorPtr> { return Fail(no_driver); },
      crypto::DeriveMasterKey("connector-lookup-test-key"), {});

  auto cancelled = c.WithCancel();
  cancelled.Cancel();
  struct Case {
    const ctx::Context* at;
    uint64_t id;
    int status;
    std::string code, detail;
  } cases[] = {
      {&c, 999, 404, "NOT_FOUND", "data source 999 not found"},
      {&cancelled, good.ID, 500, "INTERNAL_SERVER_ERROR", "failed to load data source"},
      {&c, broken.ID, 500, "INTERNAL_SERVER_ERROR", "failed to parse data source connection config"},
      {&c, good.ID, 500, "INTERNAL_SERVER_ERROR", "create connector for data source " + std::to_string(good.ID)},
  };
  for (const auto& k : cases) {
    auto got = lookup(*k.at, k.id);
    ASSERT_FALSE(got) << k.detail;
    auto q = ierr::AsQuendel(got.error());
    ASSERT_TRUE(q) << ErrorText(got.error());
    EXPECT_EQ(q->Status, k.status) << k.detail;
    EXPECT_EQ(q->Code, k.code) << k.detail;
    EXPECT_EQ(q->Detail, k.detail);
    if (k.status == 500) {
      EXPECT_TRUE(q->Cause) << k.detail;
    }
  }
  EXPECT_TRUE(Is(::vantri::testing::MustFail(lookup(c, good.ID)), no_driver));
}

// The pooled lookup hands out the data source's one connector, which a
// caller's Close leaves open, and a new one once the data source changed.
TEST(ConnectorLookup, PooledConnectorIsSharedAndReplacedWhenInvalidated) {
  const auto c = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  ASSERT_TRUE(model::MigratePlatformTables(c, tdb->db(), {}));
  auto rows = repository::NewDataSourceRepository(tdb->db());
  model::DataSource good{.Name = "good", .Type = "sqlite", .ConnectionConfig = R"({"database":"x.db"})"};
  ASSERT_TRUE(rows->Create(c, good));
  int made = 0, closed = 0;
  struct Counted final : connector::Connector {
    int* closed;
    explicit Counted(int* c) : closed(c) {}
    Status Close() override { return ++*closed, Status{}; }
    Result<db::Database> Connect(const ctx::Context&) override { return Fail(NewError("none")); }
    std::string Dialect() const override { return "sqlite"; }
    Result<int64_t> ExecWrite(const ctx::Context&, std::string_view, const db::Args&) override { return 7; }
    Result<connector::QueryResult> ExecuteSQL(const ctx::Context&, std::string_view, const db::Args&) override {
      return connector::QueryResult{};
    }
    Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context&) override {
      return std::vector<model::TableSchema>{};
    }
    Status TestConnection(const ctx::Context&) override { return {}; }
    std::string TransformSQL(std::string_view sql) const override { return std::string(sql); }
  };
  datasource::ConnectorCacheService::Options o;
  o.factory = [&](const domain::DataSource&) -> Result<connector::ConnectorPtr> {
    ++made;
    return connector::ConnectorPtr(std::make_shared<Counted>(&closed));
  };
  auto cache = std::make_shared<datasource::ConnectorCacheService>(tdb->db(), std::chrono::minutes(5), o);
  auto lookup = NewPooledConnectorLookup(rows, cache);
  for (int i = 0; i < 3; ++i) {
    auto got = lookup(c, good.ID);
    ASSERT_TRUE(got) << ErrorText(got.error());
    EXPECT_EQ(*(*got)->ExecWrite(c, "UPDATE t SET a = 1", {}), 7);
    EXPECT_TRUE((*got)->Close());
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(closed, 0);
  ASSERT_TRUE(cache->InvalidateDataSource(c, "good"));
  ASSERT_TRUE(lookup(c, good.ID));
  EXPECT_EQ(made, 2);
  auto missing = lookup(c, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "data source 999 not found");
}

}  // namespace
}  // namespace vantri::caldrin::server
