/*
 * Checks the dataset helpers for naming, schema JSON, source references and value printing against
 * tables of cases, then runs the row table functions on a database. The parameterised fixture
 * takes a test database of the given dialect; its tests create a table, insert rows through the
 * library and read them back with raw SQL. Refusals are compared by their exact detail text, so
 * rewording a message fails here.
 */
#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "products/caldrin/dataset/dataset.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::dataset {
namespace {

using vantri::testing::Must;

// Falls back to the plain error text when the error is not an ierr one, so a mismatch shows a
// message instead of dereferencing null.
std::string detailOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Detail : ErrorText(e);
}

TEST(RowTableName, MapsTheURIToLowerCaseSafeBytes) {
  // Replacement works byte by byte: the capital B becomes "_" and is not folded to "b", and the
  // two bytes after "x" give two underscores.
  struct Case {
    std::string uri, want;
  } cases[] = {
      {DatasetURI("0f8b6c3e-1a2b-4c5d-8e9f-001122334455"),
       "ds_dataset___caldrin_0f8b6c3e_1a2b_4c5d_8e9f_001122334455"},
      {"a_1B", "ds_a_1_"},
      {"x\xC3\xA9", "ds_x__"},
  };
  for (const auto& c : cases) EXPECT_EQ(RowTableName(c.uri), c.want) << c.uri;
  // 21 bytes of prefix plus the 36 of the UUID. That stays below the 63 bytes at which PostgreSQL
  // cuts identifiers.
  EXPECT_EQ(RowTableName(DatasetURI("0f8b6c3e-1a2b-4c5d-8e9f-001122334455")).size(), 57u);
}

TEST(ColumnNames, NormaliseAndValidate) {
  // A leading digit gets the prefix "c_", runs of other characters shrink to one "_", and a name
  // without ASCII letters or digits ends up empty, which callers must handle.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"  Order ID ", "order_id"},
      {"2024 Sales", "c_2024_sales"},
      {"__a--b__", "a_b"},
      {"\xE9\x87\x91\xE9\xA2\x9D", ""},
      {"\xEF\xBB\xBFname", "name"},
      {std::string(70, 'x'), std::string(60, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeColumnName(c.raw), c.want) << c.raw;

  struct Refusal {
    std::string name, detail;
  } refusals[] = {
      {"", "列名不能为空"},
      {std::string(61, 'a'), "列名 \"" + std::string(61, 'a') + "\" 超长（≤60 字符）"},
      {"Name", "列名 \"Name\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）"},
      {"1a", "列名 \"1a\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）"},
  };
  for (const auto& r : refusals) {
    auto st = validateColumnName(r.name);
    // Stops the test here on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(st) << r.name;
    EXPECT_EQ(detailOf(st.error()), r.detail);
    EXPECT_EQ(ierr::AsQuendel(st.error())->Status, 422);
  }
  // A reserved word is a valid column name because the SQL quotes its identifiers.
  EXPECT_TRUE(validateColumnName("order"));
  EXPECT_TRUE(validateColumnName(std::string(60, 'a')));
}

TEST(SourceRef, EncodesNonEmptyKeysAndParsesLeniently) {
  EXPECT_EQ(SourceRef{.Filename = "a.csv"}.Encode(), R"({"filename":"a.csv"})");
  // No set key gives an empty string, not "{}".
  EXPECT_EQ(SourceRef{}.Encode(), "");
  EXPECT_EQ((SourceRef{.DSID = "3", .Query = "q", .ObjectID = "o"}.Encode()),
            R"({"ds_id":"3","query":"q","object_id":"o"})");
  // Stored references are read leniently: numbers and booleans become text, nested values become
  // JSON text, null counts as absent, and anything but an object gives an empty reference.
  struct Case {
    std::string stored;
    SourceRef want;
  } cases[] = {
      {R"({"ds_id": 7})", {.DSID = "7"}},
      {R"({"ds_id": 2.5, "query": true, "pipeline_id": {"a":1}, "object_id": null})",
       {.DSID = "2.5", .Query = "true", .PipelineID = R"({"a":1})"}},
      {R"({"ds_id": 1e21})", {.DSID = "1e+21"}},
      {"not json", {}},
      {"[1]", {}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSourceRef(c.stored), c.want) << c.stored;
}

TEST(Columns, EncodeAndParse) {
  std::vector<ColumnDef> cols{{"a", "number", true}, {"b", "text", true}};
  EXPECT_EQ(encodeColumnsJSON(cols), R"([{"name":"a","type":"number","nullable":true},{"name":"b","type":"text","nullable":true}])");
  EXPECT_EQ(parseColumnsJSON(encodeColumnsJSON(cols)), cols);
  EXPECT_EQ(encodeColumnsJSON({}), "");
  // One malformed entry empties the whole list; no partial schema comes back.
  for (std::string bad : {"", "{}", "[1]", "nope", R"([{"name":3}])"}) EXPECT_TRUE(parseColumnsJSON(bad).empty()) << bad;
  EXPECT_EQ(colTypeToSQL("number"), "REAL");
  EXPECT_EQ(colTypeToSQL("bool"), "INTEGER");
  EXPECT_EQ(colTypeToSQL("date"), "TEXT");
  EXPECT_EQ(colTypeToSQL("weird"), "TEXT");
}

TEST(PrintValue, ShortestWithExponentFromAMillion) {
  // The switch to an exponent lies between 123456 and 1000000.0 at the top, and between 0.0001 and
  // 0.00001 at the bottom.
  struct Case {
    Json v;
    std::string want;
  } cases[] = {{1000000.0, "1e+06"}, {123456.0, "123456"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {2.5, "2.5"},         {Json(7), "7"},      {true, "true"},    {"x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(PrintValue(c.v), c.want) << c.v.dump();
}

// The platform database of the data platform: SQLite or PostgreSQL.
class RowTableTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    VT_TEST_DB(t, GetParam());
    tdb_.emplace(std::move(t));
    db = tdb_->db();
  }
  ctx::Context ctx = ctx::Background();
  db::Database db;
  // Optional because the dialect, and so the database, is known only in SetUp.
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_P(RowTableTest, WritesReservedWordColumnsPadsShortRowsAndDropsExtraValues) {
  std::vector<ColumnDef> cols{{"order", "text", true}, {"group", "number", true}, {"ok", "bool", true},
                              {"doc", "json", true}};
  ASSERT_TRUE(createRowTable(ctx, db, "ds_t", cols));
  ASSERT_TRUE(createRowTable(ctx, db, "ds_t", {{"other", "text", true}}));  // existing table kept
  // The second row has one value for four columns and the third has five.
  std::vector<Row> rows{{"a", 1.5, true, Json{{"k", 1}}}, {"b"}, {"c", 2.0, false, nullptr, "extra"}};
  auto st = Must(insertRows(ctx, db, "ds_t", cols, rows));
  EXPECT_EQ(st.rows, 3);
  // The values as given, extra ones included, encoded as JSON arrays.
  int64_t want = 0;
  for (const auto& r : rows) want += int64_t(json::Write(Json(r)).size());
  EXPECT_EQ(st.bytes, want);
  // A floor against a literal: the slack of two bytes allows for number formatting, while losing
  // `,"extra"` would cost 8.
  EXPECT_GT(want, int64_t(std::string(R"(["a",1.5,true,{"k":1}]["b"]["c",2,false,null,"extra"])").size()) - 3);
  // Sorting by the text column fixes the rows as a, b, c for the indexes below.
  auto got = Must(db.Query(ctx, R"(SELECT "order", "group", "ok", "doc" FROM "ds_t" ORDER BY "order")"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Must(db::ToText(got[0][3])), R"({"k":1})");
  EXPECT_EQ(Must(db::ToInt(got[0][2])), 1);
  EXPECT_EQ(Must(db::ToReal(got[0][1])), 1.5);
  EXPECT_TRUE(got[1].IsNull(1));
  EXPECT_TRUE(got[1].IsNull(3));
  EXPECT_EQ(Must(db::ToInt(got[2][2])), 0);
  EXPECT_EQ(Must(rowTableExists(ctx, db, "ds_t")), true);
  EXPECT_EQ(Must(rowTableExists(ctx, db, "ds_missing")), false);
}

TEST_P(RowTableTest, AFailingRowWritesNothing) {
  ASSERT_TRUE(createRowTable(ctx, db, "ds_f", {{"a", "text", true}}));
  // A column the table lacks fails the statement, and the transaction with it.
  auto r = insertRows(ctx, db, "ds_f", {{"a", "text", true}, {"b", "text", true}}, {{"x", "y"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(detailOf(r.error()), "写入行数据失败: ds_f");
  // The failed insert must leave the table empty, not partly filled.
  EXPECT_EQ(Must(db::ToInt(Must(db.QueryRow(ctx, R"(SELECT COUNT(*) FROM "ds_f")"))[0])), 0);
  auto empty = createRowTable(ctx, db, "ds_g", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(detailOf(empty.error()), "列定义为空，无法创建行数据表");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RowTableTest, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::dataset
