#include "products/caldrin/server/connector_lookup.h"

#include <gtest/gtest.h>

#include "platform/crypto/secret.h"
#include "platform/ierr/ierr.h"
#include "platform/model/migrate.h"
#include "testing/testdb.h"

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
  EXPECT_TRUE(Is(lookup(c, good.ID).error(), no_driver));
}

}  // namespace
}  // namespace vantri::caldrin::server
