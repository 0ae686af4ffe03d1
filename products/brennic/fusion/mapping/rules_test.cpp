/*
 * Checks the graph mapping rules from the proposal through to paging. Proposals, request checks
 * and decoding, node building and edge properties run on values built in memory, mostly as tables
 * of cases whose text is printed on failure. Paging runs against a temporary SQLite table, so key
 * order and key types are the database's own, and then against a fake reader whose pages repeat.
 * Several paging callbacks and the fake reader count calls and fail past a limit, so that a loop
 * that does not advance ends as a failed test instead of hanging.
 */
#include "products/brennic/fusion/mapping/rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/connector/connector_testing.h"
#include "products/brennic/fusion/mapping/mapping_testing.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::fusion::mapping {
namespace {

using vantri::testing::Must;
using testing::kEmpSuggestion;

// Sets just the three column fields that buildSuggestion reads; the others keep their defaults.
model::ColumnSchema col(std::string name, std::string type, bool pk = false) {
  model::ColumnSchema c;
  c.ColumnName = std::move(name);
  c.DataType = std::move(type);
  c.IsPrimaryKey = pk;
  return c;
}

model::TableSchema table(std::string name, std::vector<model::ColumnSchema> cols) {
  model::TableSchema t;
  t.TableName = std::move(name);
  t.Columns = std::move(cols);
  return t;
}

// Joins code and detail for an error that carries them, so a test can check both in one
// comparison. Other errors fall back to their plain text.
std::string detailOf(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Code + " " + q->Detail : ErrorText(err);
}

// Compares the whole written proposal, so a changed key, default or column role shows up here. The
// table has one column for each role: id the key, name the label, created_at the time, dept_id the
// edge, note a plain property.
TEST(SuggestionTest, KeyLabelTimePropertiesAndEdgesFromSchemaAndForeignKeys) {
  auto t = table("emp", {col("id", "integer", true), col("name", "varchar(64)"), col("created_at", "timestamp"),
                         col("dept_id", "integer"), col("note", "text")});
  auto s = buildSuggestion(t, {{.FromColumn = "dept_id", .ToTable = "dept", .ToColumn = "id"}});
  EXPECT_EQ(json::Write(ToJson(s)), kEmpSuggestion);
}

// Covers the fallbacks for tables that lack a primary key, a textual column or any column at all.
// There are no foreign keys, so each case must also give no edge rules.
TEST(SuggestionTest, KeyAndLabelFallbacks) {
  struct Case {
    const char* what;
    model::TableSchema table;
    const char* key;
    const char* label;
  } cases[] = {
      {"only textual column is the key", table("t", {col("code", "VARCHAR(8)", true), col("n", "integer")}), "code",
       "code"},
      {"no textual column: the key", table("t", {col("id", "bigint", true), col("qty", "integer")}), "id", "id"},
      {"no primary key: the first column", table("t", {col("a", "integer"), col("b", "integer")}), "a", "a"},
      {"named column first, over an earlier text", table("t", {col("id", "int", true), col("memo", "text"),
                                                              col("full_title", "nvarchar(20)")}),
       "id", "full_title"},
      {"a name-like column that is not textual is passed over",
       table("t", {col("id", "int", true), col("name_id", "integer"), col("memo", "clob")}), "id", "memo"},
      {"no columns", table("t", {}), "", ""},
  };
  for (const auto& c : cases) {
    // The label is checked through buildSuggestion rather than pickLabelColumn, because the last
    // fallback, from an empty label to the key, is made there.
    auto s = buildSuggestion(c.table, {});
    EXPECT_EQ(s.NodeIDCol, c.key) << c.what;
    EXPECT_EQ(s.NodeLabelCol, c.label) << c.what;
    EXPECT_TRUE(s.EdgeRules.empty()) << c.what;
  }
}

// Mixed-case names are included because the match is made on the lower-cased name.
TEST(SuggestionTest, TimeColumnNames) {
  for (const char* yes : {"UpdatedOn", "birth_date", "seen_at", "Occurrence", "ts_timestamp", "created"})
    EXPECT_TRUE(looksLikeTimeCol(yes)) << yes;
  for (const char* no : {"name", "status", "amount"}) EXPECT_FALSE(looksLikeTimeCol(no)) << no;
}

// Several cases break two fields at once to pin the order of the checks: with both NodeIDCol and
// NodeType empty, the id column is the one reported.
TEST(ValidationTest, FirstFailingCheckWins) {
  auto rule = [](std::string type, std::string from) { return EdgeRule{.Type = type, .FromCol = from}; };
  // The smallest request that passes. Each case changes a fresh copy, so no case sees another's
  // edits.
  GraphMappingRequest ok{.TableName = "emp", .NodeIDCol = "id", .NodeType = "emp"};
  struct Case {
    const char* what;
    std::function<void(GraphMappingRequest&)> change;
    const char* detail;  // empty: valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"blank table", [](auto& r) { r.TableName = "  "; }, "需配置 table_name（源表名）"},
      {"blank id column first", [](auto& r) { r.NodeIDCol = ""; r.NodeType = ""; }, "需配置 node_id_col（节点 ID 来源列）"},
      {"blank node type", [](auto& r) { r.NodeType = "\t"; }, "需配置 node_type（节点类型）"},
      {"rule 0 type before rule 1 from", [&](auto& r) { r.EdgeRules = {{rule("", "a"), rule("x", "")}}; },
       "edge_rules[0] 需配置 type（边类型）"},
      {"rule 1 from", [&](auto& r) { r.EdgeRules = {{rule("x", "a"), rule("y", " ")}}; },
       "edge_rules[1] 需配置 from_col（本表外键列）"},
  };
  for (const auto& c : cases) {
    GraphMappingRequest r = ok;
    c.change(r);
    auto st = validateGraphMapping(&r);
    // An empty detail marks a case that must pass, and the error text is read only in the message
    // of a failed expectation.
    if (std::string(c.detail).empty()) {
      EXPECT_TRUE(st) << c.what << ": " << ErrorText(st.error());
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(detailOf(st.error()), std::string("BRENNIC_GRAPH_MAPPING_INVALID ") + c.detail) << c.what;
    }
  }
  // Kept outside the table because its cases all change an existing request, while this one has
  // none.
  EXPECT_EQ(detailOf(::vantri::testing::MustFail(validateGraphMapping(nullptr))), "BRENNIC_GRAPH_MAPPING_INVALID 图谱映射配置不能为空");
}

// Each refused body holds one mistake, so the expected text names exactly that key. The rule with
// "weight" shows that strictness reaches into nested rules, and "prop_cols.a" that the path names
// the entry as well as the field.
TEST(RequestDecodeTest, StrictKeysAndTypes) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"table_name":" emp ","node_id_col":"id","node_type":"emp","prop_cols":{},"edge_rules":[{"type":"t","from_col":"f","edge_props":{"k":"v"}}],"chunk_size":5,"enabled":false})",
       ""},
      {R"({"table_name":"emp","extra":1})", "json: unknown field \"extra\""},
      {R"({"edge_rules":[{"type":"t","from_col":"f","weight":2}]})", "json: unknown field \"weight\""},
      {R"({"chunk_size":"10"})", "json: cannot unmarshal string into field chunk_size of type int"},
      {R"({"chunk_size":1.5})", "json: cannot unmarshal number into field chunk_size of type int"},
      {R"({"prop_cols":{"a":1}})", "json: cannot unmarshal number into field prop_cols.a of type string"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"([1])", "json: cannot unmarshal array into field GraphMappingRequest of type object"},
  };
  for (const auto& c : cases) {
    // A fresh request for each body, since decoding leaves fields without a key as they were.
    GraphMappingRequest r;
    auto st = FromJson(Must(json::Parse(c.body)), r);
    if (std::string(c.error).empty()) {
      // The values below belong to the single accepted body; a second accepted body would need
      // expectations of its own.
      ASSERT_TRUE(st) << c.body << ": " << ErrorText(st.error());
      // Decoding keeps the surrounding spaces; nothing on this path trims the name.
      EXPECT_EQ(r.TableName, " emp ");
      EXPECT_EQ(r.ChunkSize, 5);
      EXPECT_EQ(r.Enabled, std::optional<bool>(false));
      // Both must be present, even though prop_cols is {}: an empty object is not the same as an
      // absent one.
      ASSERT_TRUE(r.PropCols && r.EdgeRules);
      EXPECT_TRUE(r.PropCols->empty());
      // Writing the rule back shows which keys survive: to_table appears though the body never
      // gave it, while the empty to_column and to_node_type are left out.
      EXPECT_EQ(json::Write(ToJson(r.EdgeRules->at(0))),
                R"({"type":"t","from_col":"f","to_table":"","edge_props":{"k":"v"}})");
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_EQ(ErrorText(st.error()), c.error) << c.body;
    }
  }
}

// Sets the two decoders side by side. An empty document gives an empty map for properties but none
// for rules, and a wrongly typed value costs one property entry but the whole rule list.
TEST(StoredDocumentTest, PropColsAndEdgeRulesReadBack) {
  EXPECT_EQ(decodePropCols(""), (std::map<std::string, std::string>{}));
  EXPECT_EQ(decodePropCols("null"), std::nullopt);
  EXPECT_EQ(decodePropCols(R"({"a":"x","b":2})"), (std::map<std::string, std::string>{{"a", "x"}}));
  EXPECT_EQ(decodeEdgeRules(""), std::nullopt);
  EXPECT_EQ(decodeEdgeRules("null"), std::nullopt);
  EXPECT_EQ(decodeEdgeRules(R"([{"type":1}])"), std::nullopt);
  auto rules = decodeEdgeRules(R"([{"type":"t","from_col":"f","to_table":"d"}])");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(rules->at(0).ToTable, "d");
}

// ---- rows

struct Row {
  // Names and values are separate lists so that a test can make a row shorter than its columns.
  std::vector<std::string> cols;
  std::vector<Json> vals;
  // The view points into this Row, so the Row must outlive it.
  RowView view() const { return {&cols, &vals}; }
};

// Two of the mapped properties are there on purpose to be awkward: "_source_table" collides with a
// property the node sets itself, and "missing" names a column that no row has.
MappingSettings customers() {
  return {.Table = "customers",
          .NodeLabelCol = "name",
          .NodeIDCol = "id",
          .NodeType = "customer",
          .PropCols = {{"display", "name"}, {"_source_table", "name"}, {"missing", "nope"}},
          .TimeCol = "at"};
}

TEST(NodeTest, IdLabelAndProperties) {
  auto m = customers();
  Row r{{"id", "name", "at"}, {"42", "Ann", nullptr}};
  auto n = Must(buildGraphNode(m, r.view()));
  EXPECT_EQ(n.ID, "customer:42");
  EXPECT_EQ(n.Type, "customer");
  EXPECT_EQ(n.Label, "Ann");
  // The collision ends with the table name "customers", not "Ann" from the mapped column, and the
  // property without a column is left out rather than written as null.
  EXPECT_EQ(json::WriteSorted(n.Properties),
            R"({"_source_table":"customers","_source_type":"row_import","display":"Ann"})");

  // An empty label falls back to the key text, as a missing one does in the short row below.
  Row unnamed{{"id", "name"}, {"42", ""}};
  EXPECT_EQ(Must(buildGraphNode(m, unnamed.view())).Label, "42");
  Row short_row{{"id", "name"}, {"7"}};  // shorter than its columns
  auto s = Must(buildGraphNode(m, short_row.view()));
  EXPECT_EQ(s.Label, "7");
  EXPECT_FALSE(s.Properties.contains("display"));

  // The key is null, then empty, then held under "ID". The last fails because RowView::Find
  // matches names exactly, including letter case.
  for (const Row& bad : {Row{{"id"}, {nullptr}}, Row{{"id"}, {""}}, Row{{"ID"}, {"1"}}}) {
    auto e = buildGraphNode(m, bad.view());
    ASSERT_FALSE(e);
    EXPECT_EQ(ErrorText(e.error()), "节点 ID 列 \"id\" 缺失或为空");
  }
}

// Values that cannot be read as a time fall back to `now`, which is set far from the sample dates
// so the two cannot be confused. A leading space, or an offset after the form with a space, is
// enough to cause the fallback.
TEST(EdgeTest, OccurrenceTimeForms) {
  // The fraction .75 is there to show that it is cut, not rounded: the expected fallback ends in
  // 05Z.
  const Time now = Must(text::ParseRFC3339("2030-01-02T03:04:05.75Z"));
  struct Case {
    // A Json rather than a string, so that null can stand in the same table as the texts.
    Json value;
    const char* want;
  } cases[] = {
      {"2024-03-05 14:30:00", "2024-03-05T14:30:00Z"},
      {"2024-03-05T14:30:00+08:00", "2024-03-05T14:30:00+08:00"},
      {"2024-03-05T14:30:00.987-05:30", "2024-03-05T14:30:00-05:30"},
      {"2024-03-05T14:30:00Z", "2024-03-05T14:30:00Z"},
      {"2024-03-05T14:30:00", "2024-03-05T14:30:00Z"},
      {"2024-03-05 14:30:00.5", "2024-03-05T14:30:00Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"05/03/2024", "2030-01-02T03:04:05Z"},
      {" 2024-03-05", "2030-01-02T03:04:05Z"},
      {"2024-03-05 14:30:00+08:00", "2030-01-02T03:04:05Z"},
      {nullptr, "2030-01-02T03:04:05Z"},
  };
  auto m = customers();
  // The rule brings its own "confidence" to show that the built-in value is written over it, while
  // "kind" passes through.
  EdgeRule rule{.Type = "owns", .FromCol = "acct", .EdgeProps = {{"confidence", "low"}, {"kind", "fk"}}};
  for (const auto& c : cases) {
    Row r{{"id", "at"}, {"1", c.value}};
    Json p = buildEdgeProps(m, rule, r.view(), now);
    EXPECT_EQ(p["occurrence_time"], c.want) << c.value.dump();
    EXPECT_EQ(p["confidence"], 1.0);  // over the rule's own "confidence"
    EXPECT_EQ(p["fk_column"], "acct");
    EXPECT_EQ(p["kind"], "fk");
  }
  // The parser itself reports the bad value; it is buildEdgeProps that turns such a failure into
  // `now`.
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(parseOccurrenceTime("05/03/2024"))), "无法解析时间值 \"05/03/2024\"");
}

// Spaces around to_node_type are trimmed, and one made only of spaces counts as not given.
TEST(EdgeTest, TargetNodeType) {
  auto m = customers();
  EXPECT_EQ(targetNodeType(m, {.ToTable = "dept", .ToNodeType = " department "}), "department");
  EXPECT_EQ(targetNodeType(m, {.ToTable = "dept", .ToNodeType = "  "}), "dept");
  // Neither: the mapped table's name, not the mapping's node type.
  EXPECT_EQ(targetNodeType(m, {}), "customers");
}

// ---- paging over a real SQLite table

class PagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = Must(vantri::testing::TempSQLite());
    conn = Must(connector::CreateConnector(connector::SourceForTestURL(src->url(), db::Dialect::SQLite)));
    // Shares ownership with `conn`, and is null if the connector cannot read by key, which the
    // assertion below turns into a clear failure.
    reader = std::dynamic_pointer_cast<connector::KeysetReader>(conn);
    ASSERT_TRUE(reader);
  }
  void TearDown() override {
    // SetUp may have stopped before the connector was made, and TearDown still runs then, hence
    // the check.
    if (conn) (void)conn->Close();
  }
  // ASSERT_TRUE leaves only this helper, so a test carries on after a failed statement; the
  // printed SQL shows where the trouble began.
  void exec(const std::string& sql) { ASSERT_TRUE(src->db().Exec(ctx::Background(), sql)) << sql; }

  // Declared first so that it is destroyed last, after the connector and reader that use its
  // database.
  std::optional<vantri::testing::TestDB> src;
  connector::ConnectorPtr conn;
  std::shared_ptr<connector::KeysetReader> reader;
};

TEST_F(PagingTest, PagesInKeyOrderUntilAnEmptyPage) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, at TEXT)");
  // The recursive query counts from 1 to 2500, so the last page is only partly filled.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
       "INSERT INTO t SELECT i, '2024-01-01' FROM n");
  MappingSettings m{.Table = "t", .NodeIDCol = "id", .NodeType = "t", .TimeCol = "at"};
  std::vector<std::string> seen;
  auto pages = paginateRows(ctx::Background(), *reader, m, 1000, [&](const auto&, const RowView& row) -> Status {
    seen.push_back(valueText(row.Find("id")));
    return {};
  });
  ASSERT_TRUE(pages) << ErrorText(pages.error());
  // Pages of 1000, 1000 and 500 rows; the empty page that ends the run is not counted.
  EXPECT_EQ(*pages, 3);
  ASSERT_EQ(seen.size(), 2500u);
  // These two entries sit on either side of the first page break, so a row skipped or read twice
  // there would shift them.
  EXPECT_EQ(seen[999], "1000");
  EXPECT_EQ(seen[1000], "1001");  // integer keys compare as integers, not as text
  EXPECT_EQ(seen.back(), "2500");
}

TEST_F(PagingTest, CallbackErrorAndCancelStopPaging) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  exec("INSERT INTO t VALUES (1), (2), (3)");
  MappingSettings m{.Table = "t", .NodeIDCol = "id", .NodeType = "t"};
  int calls = 0;
  // With one row per page, the second call falls on the second page, so the error has to end the
  // paging and not just the current page.
  auto stopped = paginateRows(ctx::Background(), *reader, m, 1, [&](const auto&, const auto&) -> Status {
    if (++calls == 2) return Fail(NewError("stop here"));
    return {};
  });
  ASSERT_FALSE(stopped);
  // The callback's error comes back with its text unchanged.
  EXPECT_EQ(ErrorText(stopped.error()), "stop here");
  EXPECT_EQ(calls, 2);

  auto c = ctx::Background().WithCancel();
  // Cancelled before the first read, so the result does not depend on timing.
  c.Cancel();
  auto cancelled = paginateRows(c, *reader, m, 1, [](const auto&, const auto&) -> Status { return {}; });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ctx::ErrCanceled()));
}

// A key column named in another letter case than the table's, or a null
// key at the end of a page, would make the next read start over: the run
// stops naming the key column instead.
TEST_F(PagingTest, LastKeyMissingFailsNamingTheKeyColumn) {
  // The id column is not a primary key so that it can hold NULL, which SQLite sorts before every
  // text.
  exec("CREATE TABLE t (id TEXT, v TEXT)");
  exec("INSERT INTO t VALUES (NULL, 'a'), ('k1', 'b'), ('k2', 'c')");
  struct Case {
    const char* key;
    int page;
    const char* quoted;
  } cases[] = {{"ID", 10, "\"ID\""}, {"id", 1, "\"id\""}};
  for (const auto& c : cases) {
    MappingSettings m{.Table = "t", .NodeIDCol = c.key, .NodeType = "t"};
    int rows = 0;
    auto r = paginateRows(ctx::Background(), *reader, m, c.page, [&](const auto&, const auto&) -> Status {
      // The table has three rows, so a fourth call means that reading started over.
      if (++rows > 3) return Fail(NewError("read the table again"));
      return {};
    });
    ASSERT_FALSE(r) << c.key;
    // 30 is the length of the code plus the space after it.
    EXPECT_EQ(detailOf(r.error()).substr(0, 30), "BRENNIC_GRAPH_MAPPING_INVALID ") << c.key;
    EXPECT_NE(detailOf(r.error()).find(std::string("键列 ") + c.quoted), std::string::npos) << detailOf(r.error());
  }
}

// In a column without a declared type, "5" and "10x" are both texts: each
// page goes on after its last key as stored, so the two are read once each
// (a key sent back as the number 5, which every text sorts after, would
// make the pages alternate between them).
TEST_F(PagingTest, TextKeysThatLookLikeNumbersPageOnce) {
  exec("CREATE TABLE t (code, v TEXT)");
  exec("INSERT INTO t VALUES ('10x', 'a'), ('5', 'b')");
  MappingSettings m{.Table = "t", .NodeIDCol = "code", .NodeType = "t"};
  std::vector<std::string> seen;
  auto r = paginateRows(ctx::Background(), *reader, m, 1, [&](const auto&, const RowView& row) -> Status {
    seen.push_back(valueText(row.Find("code")));
    // Two rows should give two calls; the fifth ends a run that alternates between the pages.
    if (seen.size() > 4) return Fail(NewError("read the table again"));
    return {};
  });
  ASSERT_TRUE(r) << ErrorText(r.error());
  // Text order puts "10x" before "5", since "1" sorts before "5".
  EXPECT_EQ(seen, (std::vector<std::string>{"10x", "5"}));
}

// A reader that answers its pages round and round, whatever key it is
// given: the same page at once, or a round of two, three or five pages
// (a longer round takes a few more reads to be seen).
class CyclingReader final : public connector::KeysetReader {
 public:
  // `ends` lists the last key of each page in turn, so its length is the length of the round.
  explicit CyclingReader(std::vector<std::string> ends) : ends_(std::move(ends)) {}
  Result<std::vector<connector::FKInfo>> DetectForeignKeys(const ctx::Context&, std::string_view) override {
    return std::vector<connector::FKInfo>{};
  }
  Result<connector::QueryResult> ReadKeyset(const ctx::Context&, std::string_view, std::string_view, std::string_view,
                                            const std::optional<db::Value>& last_pk, const std::optional<db::Value>&,
                                            int) override {
    last_keys.push_back(last_pk ? Must(db::ToText(*last_pk)) : "<none>");
    // Above the 12 reads the longest case needs, and low enough to end the test quickly if the
    // repetition goes unnoticed.
    if (last_keys.size() > 20) return Fail(NewError("paged on past a key that came back"));
    connector::QueryResult page;
    page.Columns = {"id"};
    // The first row is the same on each page; only the last row's key moves. With ends b and c,
    // reads 1, 2 and 3 end in b, c and b.
    page.Rows = std::vector<std::vector<Json>>{{"a"}, {ends_[(last_keys.size() - 1) % ends_.size()]}};
    return page;
  }
  std::vector<std::string> last_keys;

 private:
  std::vector<std::string> ends_;
};

// Pins both the key reported and the number of reads. A round of b, c, d is already back at b on
// read 4 but is expected to stop on read 6, which ends in d. The round of five stops on read 12,
// and 11 % 5 = 1 picks c. A change in how paginateRows compares keys can move these numbers.
TEST(PagingStuckTest, KeyThatDidNotAdvanceOrCameBackFails) {
  struct Case {
    std::vector<std::string> ends;
    std::string key;
    size_t reads;
  } cases[] = {{{"b"}, "b", 2}, {{"b", "c"}, "b", 3}, {{"b", "c", "d"}, "d", 6}, {{"b", "c", "d", "e", "f"}, "c", 12}};
  for (const auto& cs : cases) {
    CyclingReader reader(cs.ends);
    MappingSettings m{.Table = "t", .NodeIDCol = "id", .NodeType = "t"};
    auto r = paginateRows(ctx::Background(), reader, m, 2, [](const auto&, const auto&) -> Status { return {}; });
    ASSERT_FALSE(r) << cs.ends.size();
    EXPECT_EQ(detailOf(r.error()),
              "BRENNIC_GRAPH_MAPPING_INVALID keyset 分页中止：键列 \"id\" 的末行键值 \"" + cs.key + "\" 未前进");
    // Counts the read whose last key gave the repetition away, so a round of one page needs two.
    EXPECT_EQ(reader.last_keys.size(), cs.reads) << cs.ends.size();
    EXPECT_EQ(reader.last_keys.front(), "<none>");
  }
}

}  // namespace
}  // namespace vantri::brennic::fusion::mapping
