/*
 * Checks the dataset writer by writing rows through it and reading the tables back. The fixture
 * builds the writer on its test database and creates a two-column table before a test body runs.
 * The tests then compare the reported row and byte counts with what a query or CountRows finds,
 * and look at the error of calls that must fail.
 */
#include "products/caldrin/sync/writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ierr/ierr.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::sync {
namespace {

using vantri::testing::Must;

class WriterTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // test the writer would be built on a database that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    w = NewDatabaseWriter(db);
    ASSERT_TRUE(w->EnsureTable(ctx, table, cols));
  }

  // The query names no order, so the keys are sorted to make comparisons stable. Duplicates are
  // kept.
  std::vector<std::string> Keys() {
    auto rows = Must(db.Query(ctx, "SELECT " + db::QuoteIdent(dialect(), "order") + " FROM " +
                                       db::QuoteIdent(dialect(), table)));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.IsNull(0) ? "<null>" : std::string(r.Text(0)));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<DatasetWriter> w;
  const std::string table = "ds_sync_writer";
  // Reserved words as column names.
  const std::vector<ColumnDef> cols{{.Name = "order", .Type = "text"}, {.Name = "group", .Type = "text"}};
};

TEST_P(WriterTest, AppendSkipsStoredAndRepeatedKeys) {
  ASSERT_TRUE(w->AppendRows(ctx, table, cols, {{"a", "x"}, {"b", "x"}}, {"order"}));
  auto out = Must(w->AppendRows(ctx, table, cols, {{"b", "y"}, {"c", "y"}, {"c", "z"}, {nullptr, "n"}}, {"order"}));
  // b is stored already and the second c repeats a key of the same batch, which leaves the first c
  // and the null row.
  EXPECT_EQ(out.rows, 2);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"<null>", "a", "b", "c"}));
  // A stored null matches only null, never the text NIL.
  EXPECT_EQ(Must(w->AppendRows(ctx, table, cols, {{nullptr, "m"}, {"NIL", "m"}}, {"order"})).rows, 1);
  auto none = Must(w->AppendRows(ctx, table, cols, {{"a", "q"}}, {"order"}));
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.bytes, 0);
  // Without key columns every row goes in.
  EXPECT_EQ(Must(w->AppendRows(ctx, table, cols, {{"a", "x"}}, {})).rows, 1);
  // Four rows from the first two appends, then NIL, then the keyless second a: 4 + 1 + 1.
  EXPECT_EQ(Must(w->CountRows(ctx, table)), 6);
  auto bad = w->AppendRows(ctx, table, cols, {{"a", "x"}}, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(ierr::AsQuendel(bad.error())->Detail, "幂等键列 \"nope\" 不在目标 schema 内");
}

TEST_P(WriterTest, ReplaceIsAllOrNothing) {
  ASSERT_TRUE(w->ReplaceRows(ctx, table, cols, {{"a", "1"}, {"b", "2"}}));
  // The insert fails on a column the table lacks, after the delete: the
  // table keeps the rows it had.
  std::vector<ColumnDef> three{{.Name = "order", .Type = "text"}, {.Name = "group", .Type = "text"},
                               {.Name = "missing", .Type = "text"}};
  auto failed = w->ReplaceRows(ctx, table, three, {{"c", "3", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ierr::AsQuendel(failed.error())->Code, "SQL_EXECUTION_ERROR");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b"}));
  // An empty replacement is still a full one: it removes a and b.
  auto empty = Must(w->ReplaceRows(ctx, table, cols, {}));
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(Must(w->CountRows(ctx, table)), 0);
}

TEST_P(WriterTest, CountsBytesAndMissingTables) {
  EXPECT_EQ(Must(w->CountRows(ctx, "ds_never_made")), 0);
  std::vector<ColumnDef> mixed{{.Name = "a", .Type = "text"}, {.Name = "n", .Type = "number"}, {.Name = "z", .Type = "text"}};
  ASSERT_TRUE(w->EnsureTable(ctx, "ds_bytes", mixed));
  // ["a",1,null] has 12 characters.
  EXPECT_EQ(Must(w->ReplaceRows(ctx, "ds_bytes", mixed, {{"a", 1, nullptr}})).bytes, 12);
  // An existing table is left as it is.
  ASSERT_TRUE(w->EnsureTable(ctx, "ds_bytes", cols));
  // The second EnsureTable named other columns, yet the row written before is still there.
  EXPECT_EQ(Must(w->CountRows(ctx, "ds_bytes")), 1);
  auto no_cols = w->EnsureTable(ctx, "ds_none", {});
  ASSERT_FALSE(no_cols);
  EXPECT_EQ(ierr::AsQuendel(no_cols.error())->Detail, "列定义为空，无法创建行数据表");
  auto bad_name = w->EnsureTable(ctx, "ds_bad", {{.Name = "Bad"}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(ierr::AsQuendel(bad_name.error())->Code, "VALIDATION_ERROR");
}


TEST_P(WriterTest, NumberKeysMatchWhateverTheirStoredForm) {
  // Connectors give numbers as text; a number column stores them as numbers.
  std::vector<ColumnDef> num{{.Name = "id", .Type = "number"}, {.Name = "v", .Type = "text"}};
  ASSERT_TRUE(w->EnsureTable(ctx, "ds_num_keys", num));
  ASSERT_TRUE(w->AppendRows(ctx, "ds_num_keys", num, {{"1000000", "a"}, {"1.5", "b"}, {"7", "c"}}, {"id"}));
  // "1.50" meets the stored 1.5 and the number 7 meets the stored text "7", so 8 is the one new
  // key.
  auto again = Must(w->AppendRows(ctx, "ds_num_keys", num, {{"1000000", "a"}, {"1.50", "b"}, {7, "c"}, {"8", "d"}}, {"id"}));
  EXPECT_EQ(again.rows, 1);
  // Three rows from the first append plus the row for 8.
  EXPECT_EQ(Must(w->CountRows(ctx, "ds_num_keys")), 4);
}

VT_INSTANTIATE_DIALECTS(WriterTest);

}  // namespace
}  // namespace vantri::caldrin::sync
