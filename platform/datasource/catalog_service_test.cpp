/*
 * Runs the catalogue service against a database seeded with two sources, one holding a
 * three-column table and the other a table with no columns, and compares the maps and the prompt
 * text with exact expected output. The fixture rebuilds the service and its rows for each test and
 * database dialect; a separate test without a database covers the project introduction.
 */
#include "platform/datasource/catalog_service.h"

#include <gtest/gtest.h>

#include "platform/datasource/datasource_testing.h"

namespace vantri::datasource {
namespace {

class CatalogServiceTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The base set-up may skip or fail without throwing, so this returns before the seeding below
    // touches a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    svc = std::make_shared<dataCatalogServiceImpl>(repository::NewTableSchemaRepository(db),
                                                   repository::NewColumnSchemaRepository(db),
                                                   repository::NewDataSourceRepository(db), logger);
    a = PutSource("A");
    b = PutSource("B");
    auto orders = PutTable(a.ID, "orders", 0);
    orders.Description = "All orders";
    orders.SelectionLogic = "for sales";
    // PutTable has already stored the row, so the description and selection logic set afterwards
    // reach the database through this second write.
    DS_ASSERT_OK(db::Save(ctx, db, orders));
    PutColumn(orders.ID, "id", "INTEGER", std::nullopt, std::nullopt, std::nullopt);
    PutColumn(orders.ID, "status", "TEXT", "", "state,phase", "new");
    PutColumn(orders.ID, "amount", "REAL", "Order total", "sum", std::nullopt);
    PutTable(b.ID, "empty", 0);
  }

  // nullopt leaves a member unset while "" stores an empty text; the seeded columns use both,
  // since the prompt text must drop either kind of missing description.
  void PutColumn(uint64_t table_id, std::string name, std::string type, std::optional<std::string> desc,
                 std::optional<std::string> synonyms, std::optional<std::string> def) {
    model::ColumnSchema c;
    c.TableSchemaID = table_id;
    c.ColumnName = std::move(name);
    c.DataType = std::move(type);
    c.Description = std::move(desc);
    c.Synonyms = std::move(synonyms);
    c.DefaultValue = std::move(def);
    ASSERT_TRUE(db::Insert(ctx, db, c));
  }

  std::shared_ptr<dataCatalogServiceImpl> svc;
  model::DataSource a, b;
};

TEST_P(CatalogServiceTest, LooksUpByName) {
  DS_ASSERT_OK_AND_ASSIGN(auto none, svc->GetDataSourceByName(ctx, "nobody"));
  EXPECT_FALSE(none);
  DS_ASSERT_OK_AND_ASSIGN(auto found, svc->GetDataSourceByName(ctx, "A"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, a.ID);
}

TEST_P(CatalogServiceTest, MapsSkipUnknownNames) {
  DS_ASSERT_OK_AND_ASSIGN(auto maps, svc->GetAllSchemasAndMetrics(ctx, {"A", "X"}));
  // X has no row, so it costs a log line and not an error; A still gives its one table.
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(Logged("Skip data source not found in catalog").size(), 1u);
  EXPECT_EQ(json::Write(maps[0]["columns"][1]),
            R"({"type":"column","column_name":"status","data_type":"TEXT","description":"","synonyms":"state,phase",)"
            R"("is_nullable":false,"primary_key":false,"default_value":"new"})");
  EXPECT_TRUE(maps[0]["columns"][0]["default_value"].is_null());

  DS_ASSERT_OK_AND_ASSIGN(auto all, svc->GetAllSchemasAndMetrics(ctx, {}));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(json::Write(all[1]),
            R"({"type":"table","table_name":"empty","description":"","selection_logic":"","columns":[]})");
  // Names are not deduplicated: B holds one table, so asking for it twice gives two maps.
  DS_ASSERT_OK_AND_ASSIGN(auto twice, svc->GetAllSchemasAndMetrics(ctx, {"B", "B"}));
  EXPECT_EQ(twice.size(), 2u);
}

TEST_P(CatalogServiceTest, PromptText) {
  DS_ASSERT_OK_AND_ASSIGN(auto text, svc->GetAllSchemasAndMetricsAsStr(ctx, {"A", "B"}));
  EXPECT_EQ(text,
            "Table: orders\n"
            "  Description: All orders\n"
            "  Selection Logic: for sales\n"
            "  - id (INTEGER)\n"
            "  - status (TEXT) [synonyms: state,phase]\n"
            "  - amount (REAL): Order total [synonyms: sum]\n"
            "Table: empty\n");
  DS_ASSERT_OK_AND_ASSIGN(auto none, svc->GetAllSchemasAndMetricsAsStr(ctx, {"X"}));
  EXPECT_EQ(none, "");
}

TEST(ProjectInfoTest, ListsNames) {
  // Null repositories are enough here because the text is built from the names alone.
  dataCatalogServiceImpl svc(nullptr, nullptr, nullptr, log::Logger());
  const std::string intro =
      "Vantri Lumeth 是一个面向业务人员的数据分析伙伴，支持通过自然语言进行数据查询、深度分析与知识问答。\n"
      "当前可用的数据源包括：";
  EXPECT_EQ(svc.GetProjectInfo(ctx::Background(), {"A", "B"}), intro + "A, B");
  EXPECT_EQ(svc.GetProjectInfo(ctx::Background(), {}), intro);
}

DS_INSTANTIATE_PLATFORM_DIALECTS(CatalogServiceTest);

}  // namespace
}  // namespace vantri::datasource
