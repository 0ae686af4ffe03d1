/*
 * Pins the rules of a sync's fetch step with tables of inputs and expected results: column names,
 * the greatest watermark of a column, the value bound for it, the statement text and the mapping
 * of source to target columns. The plain tests need no database and compare exact strings, error
 * details included. The dialect test at the end joins the pieces: it takes a mark from rows a
 * server returns, binds it into the incremental statement and expects just the newer row.
 */
#include "products/caldrin/sync/fetch.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::sync {
namespace {

// Gives an empty string for an error that is no Quendel error, so a wrong error type shows as a
// failed comparison rather than a crash.
std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : "";
}

TEST(ColumnNames, NormalizeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Order Date ", "order_date"}, {"__A--B__", "a_b"}, {"2024 total", "c_2024_total"}, {"###", ""},
      {"AMOUNT", "amount"},           {"a__b", "a_b"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeColumnName(in), want) << in;
  // Seventy letters are cut to 60, the longest name validateColumnName accepts.
  EXPECT_EQ(normalizeColumnName(std::string(70, 'a')).size(), 60u);
}

TEST(ColumnNames, ValidateTable) {
  const std::pair<std::string, const char*> cases[] = {
      {"order_date", nullptr},
      {"", "列名不能为空"},
      {std::string(61, 'a'), "超长（≤60 字符）"},
      {"Order", "非法：须匹配 ^[a-z][a-z0-9_]*$"},
      {"1a", "非法"},
      {"a-b", "非法"},
  };
  for (const auto& [name, want] : cases) {
    auto st = validateColumnName(name);
    // A null want marks a name that must pass. The other texts are looked for as a part of the
    // Detail, so the short "非法" matches the longer message too.
    if (!want) {
      EXPECT_TRUE(st) << name;
      continue;
    }
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(Code(st.error()), "VALIDATION_ERROR");
    EXPECT_NE(ierr::AsQuendel(st.error())->Detail.find(want), std::string::npos) << name;
  }
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(validateColumnName("Ab")))->Detail,
            "列名 \"Ab\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）");
}

// Builds rows of one cell each, so index 0 in maxWatermarkOfColumn is the column under test.
std::vector<std::vector<Json>> Column(std::initializer_list<Json> values) {
  std::vector<std::vector<Json>> rows;
  for (const auto& v : values) rows.push_back({v});
  return rows;
}

TEST(Watermark, MaxOfColumnTable) {
  struct Case {
    std::vector<std::vector<Json>> rows;
    std::string want;
  };
  // One value decides how the whole column is compared: "9", "30" and "abc" are ranked as bytes
  // because of "abc", and of "1", "9" and "5x" the greatest is "9", as '9' sorts after '5'.
  const Case cases[] = {
      {Column({"5", "10", "7"}), "10"},
      {Column({"1.5", "2"}), "2"},
      {Column({"1.5", "2.25"}), "2.25"},
      // Integers stay exact, beyond what a double holds.
      {Column({"1000000"}), "1000000"},
      {Column({"9007199254740993", "9007199254740992"}), "9007199254740993"},
      {Column({"1000000.5"}), "1.0000005e+06"},
      {Column({"2024-01-02", "2024-01-10"}), "2024-01-10"},
      {Column({"9", "30", "abc"}), "abc"},
      {Column({"1", "9", "5x"}), "9"},
      {Column({nullptr, nullptr}), ""},
      {Column({" ", "3"}), "3"},
      {Column({7, 12}), "12"},
      // Zero-padded codes are text: no server prints a number so.
      {Column({"0098", "0099"}), "0099"},
      {Column({"0.5", "0"}), "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(maxWatermarkOfColumn(c.rows, 0), c.want) << json::Write(c.rows);
  EXPECT_EQ(maxWatermarkOfColumn(Column({"5"}), std::nullopt), "");
}

TEST(Watermark, BindValueKeepsTheExactInteger) {
  auto big = watermarkBindValue(" 9007199254740993 ");
  ASSERT_TRUE(std::holds_alternative<int64_t>(big.value()));
  // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992; a mark bound that way
  // would let its own row through the > filter again.
  EXPECT_EQ(std::get<int64_t>(big.value()), 9007199254740993);
  auto f = watermarkBindValue("1.5");
  ASSERT_TRUE(std::holds_alternative<double>(f.value()));
  EXPECT_EQ(std::get<double>(f.value()), 1.5);
  auto t = watermarkBindValue("2024-05-01T00:00:00Z");
  ASSERT_TRUE(std::holds_alternative<std::string>(t.value()));
  EXPECT_EQ(std::get<std::string>(t.value()), "2024-05-01T00:00:00Z");
  // Number parsers such as strtod accept "nan", yet as a watermark it must stay text.
  auto nan = watermarkBindValue("nan");
  EXPECT_TRUE(std::holds_alternative<std::string>(nan.value()));
  auto code = watermarkBindValue("0099");
  ASSERT_TRUE(std::holds_alternative<std::string>(code.value()));
  EXPECT_EQ(std::get<std::string>(code.value()), "0099");
}

TEST(Watermark, IncrementalStatementAliasesTheDerivedTable) {
  EXPECT_EQ(incrementalStatement("SELECT * FROM t", "updated_at", db::Dialect::Postgres),
            "SELECT * FROM (SELECT * FROM t) AS vt_src WHERE \"updated_at\" > ?");
  EXPECT_EQ(incrementalStatement("SELECT 1", "order", db::Dialect::MySQL),
            "SELECT * FROM (SELECT 1) AS vt_src WHERE `order` > ?");
}

TEST(Mapping, NamesWithoutFieldMap) {
  std::vector<ColumnDef> target{{.Name = "order_date"}, {.Name = "amount"}, {.Name = "note"}};
  auto m = buildColumnMapping(target, {"Order Date", "AMOUNT"}, std::nullopt);
  ASSERT_TRUE(m) << ErrorText(m.error());
  EXPECT_EQ(*m, (std::vector<int>{0, 1, -1}));
}

TEST(Mapping, FieldMapWinsAndHasNoFallback) {
  std::vector<ColumnDef> target{{.Name = "amount"}, {.Name = "id"}};
  FieldMap fm{{"amt", "amount"}};
  // "amount" is taken from "amt" at index 2 although a source column of the same name exists;
  // "id", which the map does not name, still matches by its own name at index 0.
  EXPECT_EQ(*buildColumnMapping(target, {"id", "amount", "amt"}, fm), (std::vector<int>{2, 0}));
  // With "amt" missing, "amount" gets -1 even though the source has an "amount" column.
  EXPECT_EQ(*buildColumnMapping(target, {"id", "amount"}, fm), (std::vector<int>{-1, 0}));
  // Two sources for one target: the greater key, whatever order the JSON had.
  FieldMap two{{"b_src", "amount"}, {"a_src", "amount"}};
  EXPECT_EQ(*buildColumnMapping(target, {"a_src", "b_src"}, two), (std::vector<int>{1, -1}));
}

TEST(Mapping, NothingMappableListsBothSides) {
  auto m = buildColumnMapping({{.Name = "x"}}, {"a", "b"}, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(Code(m.error()), "VALIDATION_ERROR");
  EXPECT_EQ(ierr::AsQuendel(m.error())->Detail,
            "源结果列 [a b] 与目标 schema 列 [x] 无可映射列（可用 field_map 显式指定 {源列: 目标列}）");
}

TEST(Mapping, ResolveWatermarkColumn) {
  EXPECT_EQ(resolveSourceColumn({"ID", "Updated At"}, "updated_at", std::nullopt)->first, 1);
  FieldMap fm{{"ts", "updated_at"}};
  EXPECT_EQ(resolveSourceColumn({"updated_at", "ts"}, "updated_at", fm)->first, 1);
  // A map that does not name the watermark column: found under its own name.
  FieldMap other{{"order_id", "order_id"}};
  auto own = resolveSourceColumn({"order_id", "amount", "updated_at"}, "updated_at", other);
  ASSERT_TRUE(own) << ErrorText(own.error());
  EXPECT_EQ(own->first, 2);
  auto missing = resolveSourceColumn({"a"}, "Upd", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "源查询结果缺少 watermark 列 \"Upd\"（结果列: [a]）");
  // "##" holds no character a column name can keep, so it normalizes to nothing and is refused as
  // empty rather than reported as missing.
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(resolveSourceColumn({"a"}, "##", std::nullopt)))->Detail, "watermark 列名为空");
}

TEST(Values, CoerceTurnsDocumentsIntoText) {
  EXPECT_EQ(coerceValue(Json{{"a", 1}}), Json("{\"a\":1}"));
  EXPECT_EQ(coerceValue(Json::array({1, 2})), Json("[1,2]"));
  EXPECT_EQ(coerceValue("x"), Json("x"));
  EXPECT_TRUE(coerceValue(nullptr).is_null());
}


// The incremental statement on each database: the watermark of the rows as
// the server writes them, bound back, finds exactly the row added later.
class IncrementalDialectTest : public vantri::testing::DialectTest {};

// The four columns cover the ways a mark is bound: an integer at the edge of a double's exact
// range (under a reserved word as its name), zero-padded text, a fraction and a time.
TEST_P(IncrementalDialectTest, FindsOnlyTheRowAboveTheWatermark) {
  const bool pg = dialect() == db::Dialect::Postgres, my = dialect() == db::Dialect::MySQL;
  const std::string ts = pg ? "timestamp" : (my ? "datetime" : "text");
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE src (" + db::QuoteIdent(dialect(), "order") + " bigint, code varchar(20), amount " +
                               (pg ? "double precision" : "double") + ", at " + ts + ")"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO src VALUES (9007199254740992, '0099', 1.5, '2024-01-01 10:00:00')"));
  const std::string query = "SELECT * FROM src";
  for (std::string col : {"order", "code", "amount", "at"}) {
    auto rows = vantri::testing::Must(db.QueryAsWritten(ctx, "SELECT " + db::QuoteIdent(dialect(), col) + " FROM src"));
    std::vector<std::vector<Json>> values;
    // Cells are kept as null or text, the form connectors deliver, so the mark is computed as in a
    // real run.
    for (const auto& r : rows) values.push_back({r.IsNull(0) ? Json(nullptr) : Json(std::string(r.Text(0)))});
    const std::string mark = maxWatermarkOfColumn(values, 0);
    ASSERT_FALSE(mark.empty()) << col;
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM src WHERE code = '0100'"));
    // The new row is greater in all four columns, and the mark was taken before it was added, so
    // it is the one row above the mark whichever column is used.
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO src VALUES (9007199254740993, '0100', 2.5, '2024-01-02 10:00:00')"));
    auto found = db.Query(ctx, incrementalStatement(query, col, dialect()), {watermarkBindValue(mark, dialect())});
    ASSERT_TRUE(found) << col << " above " << mark << ": " << ErrorText(found.error());
    EXPECT_EQ(found->size(), 1u) << col << " above " << mark;
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM src WHERE code = '0100'"));
  }
}

VT_INSTANTIATE_DIALECTS(IncrementalDialectTest);

}  // namespace
}  // namespace vantri::caldrin::sync
