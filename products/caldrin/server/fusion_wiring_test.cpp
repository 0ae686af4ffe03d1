/*
 * Runs the dataset writer and the edit writer against a test database, once for each dialect the
 * suite is instantiated with, and reads the results back with plain SQL. The fixture registers one
 * dataset, ds-1, and keeps the name of its row table. The first test replaces that table and
 * checks that refused writes leave it alone; the second creates the ontology tables itself and
 * inspects the stored edits.
 */
#include "products/caldrin/server/fusion_wiring.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/ontology/repository.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::server {
namespace {

using vantri::testing::Must;

class FusionWritersTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so this body has to leave
    // by itself.
    if (IsSkipped()) return;
    ASSERT_TRUE(dataset::AutoMigrate(ctx, db));
    dataset::Dataset d{.ID = "ds-1", .RID = "ri.out", .URI = dataset::DatasetURI("ri.out"), .Name = "golden"};
    ASSERT_TRUE(db::Insert(ctx, db, d));
    table = dataset::RowTableName(d.URI);
  }

  // Renders a row as "key|name" and a null name as NULL, so that a null cannot pass for an empty
  // string.
  std::vector<std::string> tableRows() {
    std::vector<std::string> out;
    for (const auto& row : Must(db.Query(ctx, "SELECT cluster_key, name FROM " + table + " ORDER BY cluster_key"))) {
      std::string line = Must(db::ToText(row[0])) + "|";
      line += db::IsNull(row[1]) ? "NULL" : Must(db::ToText(row[1]));
      out.push_back(line);
    }
    return out;
  }

  std::string table;
};

TEST_P(FusionWritersTest, DatasetRowsReplacedAsAWhole) {
  auto writer = FusionDatasetWriterAdapter(db);
  const std::vector<std::string> cols{"cluster_key", "name"};
  ASSERT_TRUE(writer->WriteDataset(ctx, "ds-1", cols, {{"clu-1", "Acme"}, {"clu-2", nullptr}}));
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"clu-1|Acme", "clu-2|NULL"}));

  // Each case breaks one rule. In the last, the first row is valid and the second has one cell for
  // two columns, so a writer that stored rows before checking them all would fail the table
  // comparison below.
  struct Case {
    std::string id;
    std::vector<std::string> cols;
    std::vector<std::vector<Json>> rows;
    std::string want;
  } refusals[] = {
      {"nope", cols, {}, "404 Fusion 输出数据集不存在: nope"},
      {"ds-1", {}, {}, "422 Fusion 输出列定义为空"},
      {"ds-1", {"name", "Score"}, {}, "422 Fusion 输出列名非法（须小写字母开头，仅小写/数字/下划线）: \"Score\""},
      {"ds-1", cols, {{"clu-3", "Bolt"}, {"clu-4"}}, "422 Fusion 输出行宽与列数不一致"},
  };
  for (const auto& tc : refusals) {
    auto st = writer->WriteDataset(ctx, tc.id, tc.cols, tc.rows);
    ASSERT_FALSE(st) << tc.want;
    auto q = ierr::AsQuendel(st.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(std::to_string(q->Status) + " " + q->Detail, tc.want);
  }
  // The refused writes left the earlier table as it was.
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"clu-1|Acme", "clu-2|NULL"}));
  // Columns without rows are valid input: the table is emptied but can still be queried.
  ASSERT_TRUE(writer->WriteDataset(ctx, "ds-1", cols, {}));
  EXPECT_TRUE(tableRows().empty());
}

TEST_P(FusionWritersTest, GoldenValuesBecomePendingEdits) {
  ASSERT_TRUE(ontology::AutoMigrate(ctx, db));
  auto writer = FusionEditWriterAdapter(ontology::NewOntologyRepository(db));
  ASSERT_TRUE(writer->ModifyAttributes(ctx, 7, "42", {{"city", "Wuhan"}, {"fax", nullptr}, {"score", 3}}));
  auto rows = Must(db.Query(ctx,
                            "SELECT operation_id, property_api_name, new_value, mode, created_by, object_id FROM "
                            "ontology_edits WHERE object_type_id = 7 ORDER BY property_api_name"));
  ASSERT_EQ(rows.size(), 3u);
  // Collected as a set, so its size of 3 below proves that no two edits share an operation id.
  std::set<std::string> ops;
  std::vector<std::string> values;
  for (const auto& r : rows) {
    const std::string op = Must(db::ToText(r[0]));
    EXPECT_EQ(op.rfind("fusion-", 0), 0u);
    ops.insert(op);
    values.push_back(Must(db::ToText(r[1])) + "=" + Must(db::ToText(r[2])));
    EXPECT_EQ(Must(db::ToText(r[3])), "pre");
    EXPECT_EQ(Must(db::ToText(r[4])), "fusion");
    EXPECT_EQ(Must(db::ToText(r[5])), "42");
  }
  EXPECT_EQ(ops.size(), 3u);
  // Values are stored as JSON text: the string keeps its quotes, and a null value becomes the word
  // null.
  EXPECT_EQ(values, (std::vector<std::string>{"city=\"Wuhan\"", "fax=null", "score=3"}));
  EXPECT_TRUE(writer->ModifyAttributes(ctx, 7, "43", {}));
}

VT_INSTANTIATE_DIALECTS(FusionWritersTest);

}  // namespace
}  // namespace vantri::caldrin::server
