// Connector operations against a SQLite file, PostgreSQL and MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "platform/ierr/ierr.h"
#include "platform/log/log.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::connector {

// gtest finds this printer by argument-dependent lookup, which does not search the unnamed
// namespace below, so it has to stand beside FKInfo in the enclosing one. A mismatch in
// DetectsForeignKeys then reads "pa->parent.a"; an empty target column prints as "p->parent.".
void PrintTo(const FKInfo& fk, std::ostream* os) { *os << fk.FromColumn << "->" << fk.ToTable << "." << fk.ToColumn; }

namespace {

using db::Dialect;


// An error that carries no Quendel yields "", so a comparison with an expected code fails with a
// readable message instead of dereferencing null.
std::string Code(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Code : "";
}

using Rows = std::vector<std::vector<Json>>;

// Cells are compared as JSON strings, numbers and booleans included: a bigint -3 is expected as
// T("-3"), not as the number -3. SQL NULL is the exception and is written as nullptr in the tables
// of expected values.
Json T(const char* s) { return Json(s); }

// A column type with the literals of its rows (NULL past the last).
struct TypedColumn {
  // Pasted verbatim after the column name. An empty type is allowed and gives a SQLite column
  // without a declared type.
  std::string type;
  // SQL source text, not values: a string needs its own quotes ("'x'"), and an expression such as
  // "1/3" or "REPEAT('x', 5000)" is evaluated by the database on insert.
  std::vector<std::string> literals;
};

// Creates `table` (id, c0, c1, ...) with a row per literal and returns the
// column list "id, c0, ..." and the number of rows.
std::pair<std::string, size_t> FillTable(const ctx::Context& ctx, const db::Database& db, const std::string& table,
                                         const std::vector<TypedColumn>& cols) {
  // The statement stays without its closing parenthesis while the loop appends columns; it is
  // added in the Exec call. Two columns INTEGER and REAL give "(id INTEGER PRIMARY KEY, c0
  // INTEGER, c1 REAL" and the names "id, c0, c1".
  std::string create = "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY", names = "id";
  size_t rows = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    create += ", c" + std::to_string(i) + " " + cols[i].type;
    names += ", c" + std::to_string(i);
    // The longest literal list sets the row count. In the SQLite table below REAL has 7 literals
    // and INTEGER 6, so 7 rows are written and c0 of row 7 is NULL.
    rows = std::max(rows, cols[i].literals.size());
  }
  auto created = db.Exec(ctx, create + ")");
  // A fatal ASSERT_ macro returns without a value and so cannot be used in a function that returns
  // the pair; a failure is recorded here and the remaining inserts are still tried.
  EXPECT_TRUE(created) << create << ": " << (created ? "" : created.error()->Error());
  for (size_t r = 0; r < rows; ++r) {
    // Ids start at 1, which lets a caller select all rows with a bound "id > 0" and read them back
    // in insertion order with ORDER BY id.
    std::string values = std::to_string(r + 1);
    for (const auto& c : cols) values += ", " + (r < c.literals.size() ? c.literals[r] : std::string("NULL"));
    // The literals go into the statement text instead of being bound, so the database applies its
    // own parsing and column conversion to them, without a driver's binding in between.
    auto ins = db.Exec(ctx, "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")");
    EXPECT_TRUE(ins) << values << ": " << (ins ? "" : ins.error()->Error());
  }
  return {names, rows};
}

// The streamed result holds what the data layer's rows render to, value
// for value.
void ExpectSameResult(const QueryResult& streamed, const QueryResult& from_rows, size_t rows,
                      const std::vector<TypedColumn>& cols) {
  EXPECT_EQ(streamed.Columns, from_rows.Columns);
  // Rows may be absent, so this check must come before the dereferences below. As a fatal
  // assertion in a helper it leaves only this function; the calling test carries on, marked as
  // failed.
  ASSERT_TRUE(streamed.Rows && from_rows.Rows);
  ASSERT_EQ(streamed.Rows->size(), rows);
  ASSERT_EQ(from_rows.Rows->size(), rows);
  for (size_t r = 0; r < rows; ++r) {
    // The result can be wider than cols: column 0 is id, columns 1 to cols.size() are the typed
    // ones, and a caller may select extras after them. Only the typed ones add their SQL type to
    // the failure message, hence the i - 1 and the range test there.
    for (size_t i = 0; i < from_rows.Columns.size(); ++i) {
      EXPECT_EQ((*streamed.Rows)[r][i], (*from_rows.Rows)[r][i])
          << "row " << r + 1 << " column " << from_rows.Columns[i]
          << (i > 0 && i <= cols.size() ? " " + cols[i - 1].type : "");
    }
  }
}

// Each test gets a connector built from the URL of the fixture's test database. Tables are mostly
// prepared through the inherited db handle and read through conn, so the connector under test is
// not what sets up its own input.
class ConnectorServerTest : public testing::DialectTest {
 protected:
  void SetUp() override {
    // Local times render with the machine's zone: fix it.
    setenv("TZ", "UTC", 1);
    // The C library reads TZ again only when told to. Setting it for every test also undoes a zone
    // left behind by StreamedResultsMatchTheRowsPath when one of its assertions ends it early.
    tzset();
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before the test database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = CreateConnector(SourceForTestURL(test_db().url(), dialect()));
    ASSERT_TRUE(c);
    conn = *c;
    // The same object seen through its second interface, so closing conn covers both. The cast
    // gives null if the connector does not implement KeysetReader, and the paging tests use the
    // pointer without checking it.
    keyset = std::dynamic_pointer_cast<KeysetReader>(conn);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and conn is still null then. The connector is
    // closed before the base class tears down.
    if (conn) {
      EXPECT_TRUE(conn->Close());
    }
    DialectTest::TearDown();
  }
  // Goes through the fixture's own handle, not the connector. The assertion ends only this helper:
  // after a failed statement the test continues and is marked as failed.
  void Run(const std::string& sql) { ASSERT_TRUE(db.Exec(ctx, sql)) << sql; }
  // An empty result stands both for a statement that returned no rows and for one that failed; the
  // failure itself is recorded by the expectation, so comparisons after it may fail as a
  // consequence.
  Rows Query(const std::string& sql, const db::Args& args = {}) {
    auto r = conn->ExecuteSQL(ctx, sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error()->Error());
    if (!r || !r->Rows) return {};
    return *r->Rows;
  }

  ConnectorPtr conn;
  // Shares ownership with conn and needs no Close of its own.
  std::shared_ptr<KeysetReader> keyset;
};

// One row with one column per type is read twice, by a statement without arguments and by one with
// an argument. The two expected texts are kept apart because they can differ: MariaDB gives a
// DOUBLE of 1000000 as "1000000" without values and as "1e+06" with them.
TEST_P(ConnectorServerTest, RendersValuesByTheDialectsRules) {
  // Each column with its expected text without and with bound values.
  struct Col {
    std::string name, type, literal;
    // Expected cells of the two reads; nullptr means the cell is JSON null, not the text "NULL",
    // which the SQLite column t holds as an ordinary string.
    Json plain, bound;
  };
  std::vector<Col> cols;
  switch (dialect()) {
    case Dialect::SQLite:
      // The declared type decides about times: '2024-01-02 10:00:00' stays as written in the TIME
      // column, while DATE, datetime and TIMESTAMP columns are rewritten with T and an offset. An
      // offset already in the text is kept, and text that is no time ("soon") comes back
      // unchanged.
      cols = {
          {"i", "INTEGER", "-42", T("-42"), T("-42")},
          {"f", "REAL", "0.5", T("0.5"), T("0.5")},
          {"big", "REAL", "1000000.0", T("1e+06"), T("1e+06")},
          {"small", "REAL", "0.00001", T("1e-05"), T("1e-05")},
          {"t", "TEXT", "'NULL'", T("NULL"), T("NULL")},
          {"b", "BLOB", "X'616263'", T("abc"), T("abc")},
          {"d", "DATE", "'2024-01-02'", T("2024-01-02T00:00:00Z"), T("2024-01-02T00:00:00Z")},
          {"dt", "datetime", "'2024-01-02 10:00:00.5'", T("2024-01-02T10:00:00.5Z"), T("2024-01-02T10:00:00.5Z")},
          {"ts", "TIMESTAMP", "'2024-01-02T10:00:00+08:00'", T("2024-01-02T10:00:00+08:00"),
           T("2024-01-02T10:00:00+08:00")},
          {"tm", "TIME", "'2024-01-02 10:00:00'", T("2024-01-02 10:00:00"), T("2024-01-02 10:00:00")},
          {"dx", "DATETIME", "'soon'", T("soon"), T("soon")},
          {"n", "TEXT", "NULL", nullptr, nullptr},
      };
      break;
    case Dialect::Postgres:
      // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that a bigint does
      // not pass through one. A real is widened before printing, which turns 0.1 into
      // 0.10000000149011612. The timestamptz given as 02:00 UTC is expected as 10:00+08:00
      // although the process zone is UTC.
      cols = {
          {"bo", "boolean", "true", T("true"), T("true")},
          {"s", "smallint", "-3", T("-3"), T("-3")},
          {"big", "bigint", "9007199254740993", T("9007199254740993"), T("9007199254740993")},
          {"re", "real", "0.1", T("0.10000000149011612"), T("0.10000000149011612")},
          {"dp", "double precision", "1000000", T("1e+06"), T("1e+06")},
          {"dp2", "double precision", "0.1::float8 + 0.2::float8", T("0.30000000000000004"),
           T("0.30000000000000004")},
          {"num", "numeric(10,3)", "1.5", T("1.500"), T("1.500")},
          {"t", "text", "'x'", T("x"), T("x")},
          {"by", "bytea", "'\\x616263'", T("abc"), T("abc")},
          {"j", "jsonb", "'{\"a\":1}'", T("{\"a\": 1}"), T("{\"a\": 1}")},
          {"d", "date", "'2024-01-02'", T("2024-01-02T00:00:00Z"), T("2024-01-02T00:00:00Z")},
          {"ts", "timestamp", "'2024-01-02 10:00:00.25'", T("2024-01-02T10:00:00.25Z"), T("2024-01-02T10:00:00.25Z")},
          {"tz", "timestamptz", "'2024-01-02 02:00:00+00'", T("2024-01-02T10:00:00+08:00"),
           T("2024-01-02T10:00:00+08:00")},
          {"u", "uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", T("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
           T("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
          {"n", "text", "NULL", nullptr, nullptr},
      };
      break;
    case Dialect::MySQL:
      // 18446744073709551615 is 2^64 - 1 and needs unsigned handling. The exponents in 0.1e0 +
      // 0.2e0 make the operands doubles; plain 0.1 + 0.2 would be exact decimal arithmetic and
      // give 0.3 instead of 0.30000000000000004.
      cols = {
          {"i", "BIGINT", "-42", T("-42"), T("-42")},
          {"u", "BIGINT UNSIGNED", "18446744073709551615", T("18446744073709551615"), T("18446744073709551615")},
          {"f", "FLOAT", "0.1", T("0.1"), T("0.1")},
          {"dbl", "DOUBLE", "1000000", T("1000000"), T("1e+06")},
          {"dbl2", "DOUBLE", "0.1e0 + 0.2e0", T("0.30000000000000004"), T("0.30000000000000004")},
          {"dc", "DECIMAL(10,3)", "1.5", T("1.500"), T("1.500")},
          {"t", "VARCHAR(10)", "'x'", T("x"), T("x")},
          {"b", "BLOB", "'abc'", T("abc"), T("abc")},
          {"d", "DATE", "'2024-01-02'", T("2024-01-02T00:00:00Z"), T("2024-01-02T00:00:00Z")},
          {"dt", "DATETIME(3)", "'2024-01-02 10:00:00.250'", T("2024-01-02T10:00:00.25Z"), T("2024-01-02T10:00:00.25Z")},
          {"ts", "TIMESTAMP NULL", "'2024-01-02 10:00:00'", T("2024-01-02T10:00:00Z"), T("2024-01-02T10:00:00Z")},
          {"tm", "TIME", "'10:11:12'", T("10:11:12"), T("10:11:12")},
          {"n", "VARCHAR(5)", "NULL", nullptr, nullptr},
      };
      break;
  }
  // The three strings grow together, one entry per column in the same order, so names and values
  // line up. The fixed id 1 is what the bound query looks for.
  std::string create = "CREATE TABLE r (id INTEGER PRIMARY KEY", names = "id", values = "1";
  for (const Col& c : cols) {
    create += ", " + c.name + " " + c.type;
    names += ", " + c.name;
    values += ", " + c.literal;
  }
  Run(create + ")");
  Run("INSERT INTO r (" + names + ") VALUES (" + values + ")");

  auto plain = conn->ExecuteSQL(ctx, "SELECT " + names + " FROM r");
  ASSERT_TRUE(plain) << plain.error()->Error();
  // Selects the same single row; the argument is there to make this the read with bound values.
  auto bound = conn->ExecuteSQL(ctx, "SELECT " + names + " FROM r WHERE id = ?", {1});
  ASSERT_TRUE(bound) << bound.error()->Error();
  ASSERT_TRUE(plain->Rows && bound->Rows);
  ASSERT_EQ(plain->Rows->size(), 1u);
  ASSERT_EQ(bound->Rows->size(), 1u);
  // One more than cols because id comes first, which is also why the loop below reads cell i + 1
  // for column i.
  ASSERT_EQ(plain->Columns.size(), cols.size() + 1);
  EXPECT_EQ((*plain->Rows)[0][0], "1");
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(plain->Columns[i + 1], cols[i].name);
    EXPECT_EQ((*plain->Rows)[0][i + 1], cols[i].plain) << cols[i].name << " without values";
    EXPECT_EQ((*bound->Rows)[0][i + 1], cols[i].bound) << cols[i].name << " with values";
  }
}

// Every column type of the dialect, read through the data layer's rows
// (RowsToQueryResult) and streamed from the driver (ExecuteSQL): the two
// agree value for value, with and without bound values, in a zone with
// daylight saving time, and give what the connector gave before.
TEST_P(ConnectorServerTest, StreamedResultsMatchTheRowsPath) {
  // New York makes the clock changes visible: 2024-03-10 02:30 does not exist there and 2024-11-03
  // 01:30 occurs twice, and both appear among the literals. The zone is changed after SetUp has
  // already created the connector.
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::vector<TypedColumn> cols;
  switch (dialect()) {
    case Dialect::SQLite:
      // SQLite stores values that do not fit the column type, so many literals mismatch on
      // purpose. '12' becomes the integer 12 in an INTEGER column, 'x' stays text in a REAL one,
      // and '2024-13-02' is no date and is expected back as stored. The last column has no
      // declared type at all.
      cols = {
          {"INTEGER", {"0", "-1", "9223372036854775807", "-9223372036854775808", "'12'", "1.5"}},
          {"REAL", {"0.1", "1e6", "1e-5", "-0.0", "1e300", "123456.789", "'x'"}},
          {"TEXT", {"'x'", "''", "'中文 ☃'", "'NULL'", "42", "X'6869'"}},
          {"BLOB", {"X'00FF'", "X''", "'text'", "7"}},
          {"DATE", {"'2024-01-02'", "'2024-13-02'", "'soon'", "20240102", "2.5"}},
          {"DATETIME",
           {"'2024-01-02 10:00:00'", "'2024-01-02T10:00:00Z'", "'2024-01-02 10:00:00.120+08:00'",
            "'2024-01-02T10:00:00.5-03:30'", "'2024-03-10 02:30:00'", "'2024-01-02 10:00:00.000'", "'0000-00-00'"}},
          {"timestamp", {"'2024-11-03 01:30:00+00:00'", "'2024-01-02T10:00:00+00:00'", "'2024-01-02 10:00'"}},
          {"TIME", {"'10:11:12'", "'2024-01-02 10:00:00'"}},
          {"NUMERIC", {"1.50", "'abc'", "10"}},
          {"", {"1", "'x'", "2.5", "X'01'"}},
      };
      break;
    case Dialect::Postgres:
      // Special values take different forms by type: a double '-Infinity' is expected as "-Inf", a
      // timestamp '-infinity' as the word "-infinity". Dates before year 1 come back as text too,
      // "0044-03-15 BC". The literal -0 is an integer zero before it reaches the real column, so
      // it reads "0".
      cols = {
          {"boolean", {"true", "false"}},
          {"smallint", {"-32768", "7"}},
          {"integer", {"2147483647", "0"}},
          {"bigint", {"-9223372036854775808", "9007199254740993"}},
          {"real", {"0.1", "1e30", "'NaN'", "'Infinity'", "-0", "3.4028235e38"}},
          {"double precision", {"0.1", "1e-7", "'-Infinity'", "5e-324", "123456789", "1e15", "1e22"}},
          {"numeric", {"1.50", "'NaN'", "-0.000001"}},
          {"text", {"'x'", "''", "'中文'"}},
          {"bytea", {"'\\x00ff'", "''", "'\\x616263'"}},
          {"jsonb", {"'{\"b\":1,\"a\":[1,2]}'", "'null'"}},
          {"date", {"'2024-01-02'", "'infinity'", "'0044-03-15 BC'", "'2024-03-10'"}},
          {"timestamp",
           {"'2024-01-02 10:00:00.25'", "'-infinity'", "'2024-03-10 02:30:00'", "'2024-01-02 10:00:00.000001'"}},
          {"timestamptz", {"'2024-01-02 02:00:00+00'", "'2024-11-03 05:30:00+00'", "'1900-01-01 00:00:00+00'"}},
          {"time", {"'10:11:12.5'"}},
          {"interval", {"'1 day 02:00:00'"}},
          {"uuid", {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"}},
          {"integer[]", {"'{1,2,3}'"}},
      };
      break;
    case Dialect::MySQL:
      // DATETIME keeps its clock time and gains the local offset, 10:00 becoming 10:00-05:00,
      // while TIMESTAMP is an instant and moves: 10:00 is read as 05:00-05:00. Trailing zeros of a
      // fraction go in DATETIME(3), where .500 gives ".5", but stay in TIME(3), which gives
      // "10:11:12.500".
      cols = {
          {"TINYINT", {"-128", "1"}},
          {"INT", {"2147483647", "-5"}},
          {"BIGINT UNSIGNED", {"18446744073709551615", "0"}},
          {"FLOAT", {"0.1", "1e30", "-3.5", "16777217"}},
          {"DOUBLE", {"1e20", "1.5e-7", "0.1", "1000000", "123456789012345678"}},
          {"DECIMAL(20,6)", {"1.5", "-0.000001"}},
          {"VARCHAR(20)", {"'x'", "''", "'中文'"}},
          {"BLOB", {"X'00FF'", "''"}},
          {"BINARY(3)", {"X'610062'"}},
          {"BIT(8)", {"b'101'"}},
          {"DATE", {"'2024-01-02'", "'2024-03-10'"}},
          {"DATETIME", {"'2024-01-02 10:00:00'", "'2024-03-10 02:30:00'", "'2024-11-03 01:30:00'"}},
          {"DATETIME(6)", {"'2024-01-02 10:00:00.123456'", "'2024-01-02 10:00:00.100000'"}},
          {"DATETIME(3)", {"'2024-01-02 10:00:00.5'", "'9999-12-31 23:59:59.999'"}},
          {"DATETIME(2)", {"'1000-01-01 00:00:00.01'", "'2024-01-02 10:00:00'"}},
          {"TIMESTAMP NULL", {"'2024-01-02 10:00:00'", "'2024-11-03 05:30:00'"}},
          {"TIMESTAMP(4) NULL", {"'2024-01-02 10:00:00.1234'", "'2038-01-19 03:14:07.9999'"}},
          {"TIME(3)", {"'10:11:12.5'", "'-838:59:59'"}},
          {"YEAR", {"2024"}},
          {"JSON", {"'{\"a\": 1}'"}},
          {"ENUM('a','b')", {"'b'"}},
      };
      break;
  }
  auto [names, rows] = FillTable(ctx, db, "m", cols);
  // The handle serves the data layer's path, and conn->ExecuteSQL the streamed one, so both
  // results come from the same connector's settings.
  auto handle = conn->Connect(ctx);
  ASSERT_TRUE(handle) << handle.error()->Error();
  const db::Dialect d = dialect();
  // The extra columns cover a column selected twice under another name and a NULL that belongs to
  // no table column. ORDER BY makes the rows of the separate reads comparable by position.
  const std::string sql = "SELECT " + names + ", c1 AS again, NULL AS no_value FROM m ORDER BY id";
  // The statement without values has to be compared with a read that has none either: on MariaDB
  // the same DOUBLE of 1e20 reads "1e20" without values and "1e+20" with them.
  auto plain_rows = handle->QueryAsWritten(ctx, sql);
  ASSERT_TRUE(plain_rows) << plain_rows.error()->Error();
  auto plain = conn->ExecuteSQL(ctx, sql);
  ASSERT_TRUE(plain) << plain.error()->Error();
  // Ids start at 1, so binding 0 keeps all the rows while still sending a value.
  const std::string bound_sql = "SELECT " + names + " FROM m WHERE id > ? ORDER BY id";
  auto bound_rows = handle->Query(ctx, bound_sql, {0});
  ASSERT_TRUE(bound_rows) << bound_rows.error()->Error();
  auto bound = conn->ExecuteSQL(ctx, bound_sql, {0});
  ASSERT_TRUE(bound) << bound.error()->Error();
  // What the connector answered for this table before results were
  // streamed.
  static const std::map<db::Dialect, std::pair<const char*, const char*>> kBefore = {
      {Dialect::SQLite,
       {R"g({"columns":["id","c0","c1","c2","c3","c4","c5","c6","c7","c8","c9","again","no_value"],"rows":[["1","0","0.1","x","\u0000\ufffd","2024-01-02T00:00:00Z","2024-01-02T10:00:00Z","2024-11-03T01:30:00Z","10:11:12","1.5","1","0.1",null],["2","-1","1e+06","","","2024-13-02","2024-01-02T10:00:00Z","2024-01-02T10:00:00Z","2024-01-02 10:00:00","abc","x","1e+06",null],["3","9223372036854775807","1e-05","中文 ☃","text","soon","2024-01-02T10:00:00.12+08:00","2024-01-02T10:00:00Z",null,"10","2.5","1e-05",null],["4","-9223372036854775808","0","NULL","7","20240102","2024-01-02T10:00:00.5-03:30",null,null,null,"\u0001","0",null],["5","12","1e+300","42",null,"2.5","2024-03-10T02:30:00Z",null,null,null,null,"1e+300",null],["6","1.5","123456.789","hi",null,null,"2024-01-02T10:00:00Z",null,null,null,null,"123456.789",null],["7",null,"x",null,null,null,"0001-01-01T00:00:00Z",null,null,null,null,"x",null]]})g",
        R"g({"columns":["id","c0","c1","c2","c3","c4","c5","c6","c7","c8","c9"],"rows":[["1","0","0.1","x","\u0000\ufffd","2024-01-02T00:00:00Z","2024-01-02T10:00:00Z","2024-11-03T01:30:00Z","10:11:12","1.5","1"],["2","-1","1e+06","","","2024-13-02","2024-01-02T10:00:00Z","2024-01-02T10:00:00Z","2024-01-02 10:00:00","abc","x"],["3","9223372036854775807","1e-05","中文 ☃","text","soon","2024-01-02T10:00:00.12+08:00","2024-01-02T10:00:00Z",null,"10","2.5"],["4","-9223372036854775808","0","NULL","7","20240102","2024-01-02T10:00:00.5-03:30",null,null,null,"\u0001"],["5","12","1e+300","42",null,"2.5","2024-03-10T02:30:00Z",null,null,null,null],["6","1.5","123456.789","hi",null,null,"2024-01-02T10:00:00Z",null,null,null,null],["7",null,"x",null,null,null,"0001-01-01T00:00:00Z",null,null,null,null]]})g"}},
      {Dialect::Postgres,
       {R"g({"columns":["id","c0","c1","c2","c3","c4","c5","c6","c7","c8","c9","c10","c11","c12","c13","c14","c15","c16","again","no_value"],"rows":[["1","true","-32768","2147483647","-9223372036854775808","0.10000000149011612","0.1","1.50","x","\u0000\ufffd","{\"a\": [1, 2], \"b\": 1}","2024-01-02T00:00:00Z","2024-01-02T10:00:00.25Z","2024-01-02T10:00:00+08:00","10:11:12.5","1 day 02:00:00","a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","{1,2,3}","-32768",null],["2","false","7","0","9007199254740993","1.0000000150474662e+30","1e-07","NaN","","","null","infinity","-infinity","2024-11-03T13:30:00+08:00",null,null,null,null,"7",null],["3",null,null,null,null,"NaN","-Inf","-0.000001","中文","abc",null,"0044-03-15 BC","2024-03-10T02:30:00Z","1900-01-01T08:05:43+08:05",null,null,null,null,null,null],["4",null,null,null,null,"+Inf","5e-324",null,null,null,null,"2024-03-10T00:00:00Z","2024-01-02T10:00:00.000001Z",null,null,null,null,null,null,null],["5",null,null,null,null,"0","1.23456789e+08",null,null,null,null,null,null,null,null,null,null,null,null,null],["6",null,null,null,null,"3.4028234663852886e+38","1e+15",null,null,null,null,null,null,null,null,null,null,null,null,null],["7",null,null,null,null,null,"1e+22",null,null,null,null,null,null,null,null,null,null,null,null,null]]})g",
        R"g({"columns":["id","c0","c1","c2","c3","c4","c5","c6","c7","c8","c9","c10","c11","c12","c13","c14","c15","c16"],"rows":[["1","true","-32768","2147483647","-9223372036854775808","0.10000000149011612","0.1","1.50","x","\u0000\ufffd","{\"a\": [1, 2], \"b\": 1}","2024-01-02T00:00:00Z","2024-01-02T10:00:00.25Z","2024-01-02T10:00:00+08:00","10:11:12.5","1 day 02:00:00","a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","{1,2,3}"],["2","false","7","0","9007199254740993","1.0000000150474662e+30","1e-07","NaN","","","null","infinity","-infinity","2024-11-03T13:30:00+08:00",null,null,null,null],["3",null,null,null,null,"NaN","-Inf","-0.000001","中文","abc",null,"0044-03-15 BC","2024-03-10T02:30:00Z","1900-01-01T08:05:43+08:05",null,null,null,null],["4",null,null,null,null,"+Inf","5e-324",null,null,null,null,"2024-03-10T00:00:00Z","2024-01-02T10:00:00.000001Z",null,null,null,null,null],["5",null,null,null,null,"0","1.23456789e+08",null,null,null,null,null,null,null,null,null,null,null],["6",null,null,null,null,"3.4028234663852886e+38","1e+15",null,null,null,null,null,null,null,null,null,null,null],["7",null,null,null,null,null,"1e+22",null,null,null,null,null,null,null,null,null,null,null]]})g"}},
      {Dialect::MySQL,
       {R"g({"columns":["id","c0","c1","c2","c3","c4","c5","c6","c7","c8","c9","c10","c11","c12","c13","c14","c15","c16","c17","c18","c19","c20","again","no_value"],"rows":[["1","-128","2147483647","18446744073709551615","0.1","1e20","1.500000","x","\u0000\ufffd","a\u0000b","\u0005","2024-01-02T00:00:00-05:00","2024-01-02T10:00:00-05:00","2024-01-02T10:00:00.123456-05:00","2024-01-02T10:00:00.5-05:00","1000-01-01T00:00:00.01-04:56","2024-01-02T05:00:00-05:00","2024-01-02T05:00:00.1234-05:00","10:11:12.500","2024","{\"a\": 1}","b","2147483647",null],["2","1","-5","0","1e30","0.00000015","-0.000001","","",null,null,"2024-03-10T00:00:00-05:00","2024-03-10T02:30:00-04:00","2024-01-02T10:00:00.1-05:00","9999-12-31T23:59:59.999-05:00","2024-01-02T10:00:00-05:00","2024-11-03T01:30:00-04:00","2038-01-18T22:14:07.9999-05:00","-838:59:59.000",null,null,null,"-5",null],["3",null,null,null,"-3.5","0.1",null,"中文",null,null,null,null,"2024-11-03T01:30:00-05:00",null,null,null,null,null,null,null,null,null,null,null],["4",null,null,null,"16777200","1000000",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null],["5",null,null,null,null,"1.2345678901234568e17",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]]})g",
        R"g({"columns":["id","c0","c1","c2","c3","c4","c5","c6","c7","c8","c9","c10","c11","c12","c13","c14","c15","c16","c17","c18","c19","c20"],"rows":[["1","-128","2147483647","18446744073709551615","0.1","1e+20","1.500000","x","\u0000\ufffd","a\u0000b","\u0005","2024-01-02T00:00:00-05:00","2024-01-02T10:00:00-05:00","2024-01-02T10:00:00.123456-05:00","2024-01-02T10:00:00.5-05:00","1000-01-01T00:00:00.01-04:56","2024-01-02T05:00:00-05:00","2024-01-02T05:00:00.1234-05:00","10:11:12.500","2024","{\"a\": 1}","b"],["2","1","-5","0","1e+30","1.5e-07","-0.000001","","",null,null,"2024-03-10T00:00:00-05:00","2024-03-10T02:30:00-04:00","2024-01-02T10:00:00.1-05:00","9999-12-31T23:59:59.999-05:00","2024-01-02T10:00:00-05:00","2024-11-03T01:30:00-04:00","2038-01-18T22:14:07.9999-05:00","-838:59:59.000",null,null,null],["3",null,null,null,"-3.5","0.1",null,"中文",null,null,null,null,"2024-11-03T01:30:00-05:00",null,null,null,null,null,null,null,null,null],["4",null,null,null,"1.67772e+07","1e+06",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null],["5",null,null,null,null,"1.2345678901234568e+17",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]]})g"}},
  };
  // Compares the written JSON as text, so field order, escapes and the difference between null and
  // "" count as well, not just the cell values.
  EXPECT_EQ(json::Write(domain::ToJson(*plain)), kBefore.at(d).first);
  EXPECT_EQ(json::Write(domain::ToJson(*bound)), kBefore.at(d).second);
  // Checks the two paths against each other, naming the row and column that differ. The last
  // argument of RowsToQueryResult says whether the statement had values and must match how the
  // rows were read.
  ExpectSameResult(*plain, RowsToQueryResult(d, *plain_rows, false), rows, cols);
  ExpectSameResult(*bound, RowsToQueryResult(d, *bound_rows, true), rows, cols);
  // An assertion that fails earlier skips this reset; the next test of this fixture then gets UTC
  // back from SetUp.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_P(ConnectorServerTest, StatementsWithoutRowsAndWrites) {
  Run("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20))");
  auto empty = conn->ExecuteSQL(ctx, "SELECT id, name AS label, id FROM t");
  ASSERT_TRUE(empty) << empty.error()->Error();
  // Aliases replace the column names, and a column selected twice is listed twice instead of being
  // merged.
  EXPECT_EQ(empty->Columns, (std::vector<std::string>{"id", "label", "id"}));
  // No rows is an absent list, written as null in JSON, not an empty array. The pager tests below
  // depend on this to see the end of a table.
  EXPECT_FALSE(empty->Rows);
  EXPECT_EQ(json::Write(domain::ToJson(*empty)), R"({"columns":["id","label","id"],"rows":null})");

  auto n = conn->ExecWrite(ctx, "INSERT INTO t (id, name) VALUES (?, ?), (?, ?), (?, ?)", {1, "a", 2, "b", 3, "c"});
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(*n, 3);
  // Ids 2 and 3 match and both change from another name, so the count is 2 whether a database
  // counts matched or changed rows.
  n = conn->ExecWrite(ctx, "UPDATE t SET name = ? WHERE id > ?", {"z", 1});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // Writing the same value: MySQL reports the rows changed, the others the rows matched.
  n = conn->ExecWrite(ctx, "UPDATE t SET name = ? WHERE id = ?", {"z", 2});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, dialect() == Dialect::MySQL ? 0 : 1);
  // Matching nothing is a success with count 0, not an error.
  n = conn->ExecWrite(ctx, "DELETE FROM t WHERE id = ?", {99});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  EXPECT_EQ(Query("SELECT name FROM t WHERE name = ? ORDER BY id", {"z"}), (Rows{{T("z")}, {T("z")}}));

  // One statement per call.
  auto two = conn->ExecuteSQL(ctx, "SELECT 1; DELETE FROM t");
  ASSERT_FALSE(two);
  EXPECT_EQ(Code(two.error()), "SQL_EXECUTION_ERROR");
  // The cause stays reachable through the wrapping error, while the outer one supplies the code
  // checked above and the prefix in Detail checked below.
  EXPECT_TRUE(Is(two.error(), db::ErrMultipleStatements()));
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(two.error())).Detail, "failed to execute SQL query: " + db::ErrMultipleStatements()->Error());
  auto w = conn->ExecWrite(ctx, "DELETE FROM t; DELETE FROM t", {});
  ASSERT_FALSE(w);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(w.error())).Status, 400);
  // Still 3 rows: the DELETE after the SELECT did not run, and of the refused pair of DELETEs not
  // even the first did.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t"), (Rows{{T("3")}}));

  auto bad = conn->ExecuteSQL(ctx, "SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), "SQL_EXECUTION_ERROR");
  // A failed statement leaves the connector usable.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t"), (Rows{{T("3")}}));
}

// A failed statement is logged, but the values bound to it stay out of the
// log: key violations and conversion errors quote them, and PostgreSQL's
// DETAIL line repeats the key. The caller's error is left as it is.
TEST_P(ConnectorServerTest, FailedStatementLogShowsNoBoundValue) {
  Run("CREATE TABLE vault (id INTEGER PRIMARY KEY, token VARCHAR(40) UNIQUE, n INTEGER)");
  // If the shorter value were masked first, "s3cret-Tok" would turn into "***-Tok" and its tail
  // would remain. The search for "Tok" further down catches that.
  const std::string secret = "s3cret-Tok", other = "s3cret";  // one inside the other
  // Runs before the sink is installed, so the captured records start with the cases below.
  ASSERT_TRUE(conn->ExecWrite(ctx, "INSERT INTO vault (id, token) VALUES (?, ?)", {1, secret}));
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  // SQLite's duplicate-key message does not quote the value, and SQLite accepts text in an integer
  // column, so several expectations hold only for the two server databases.
  const bool server = dialect() != Dialect::SQLite;
  struct Case {
    std::string sql;
    db::Args args;
    bool read;          // through ExecuteSQL, else ExecWrite
    bool fails;         // on this dialect
    bool quotes_value;  // the database's message holds the value
    bool stars;         // ... in the part that is logged
  };
  // For the duplicate key both servers quote the value, but PostgreSQL does so in its DETAIL line,
  // which is not logged, so only MariaDB's line has stars. In the UPDATE, token <> 's3cret' is
  // true for row 1, so the row is reached and the conversion of the new value is attempted.
  const Case cases[] = {
      // duplicate key
      {"INSERT INTO vault (id, token) VALUES (?, ?)", {2, secret}, false, true, server,
       dialect() == Dialect::MySQL},
      // text into an integer column (SQLite keeps it as text)
      {"UPDATE vault SET n = ? WHERE id = ? AND token <> ?", {secret, 1, other}, false, server, server, server},
      // a value of a list that does not read as an integer
      {"SELECT id FROM vault WHERE id IN ?", {db::List{other, secret}}, true, dialect() == Dialect::Postgres,
       dialect() == Dialect::Postgres, dialect() == Dialect::Postgres},
  };
  for (const Case& c : cases) {
    // The sink keeps the records of earlier cases, so the count before the call is needed to show
    // that this statement added exactly one.
    size_t before = sink->Records().size();
    Error err;
    if (c.read) {
      auto r = conn->ExecuteSQL(ctx, c.sql, c.args);
      if (!r) err = r.error();
    } else {
      auto r = conn->ExecWrite(ctx, c.sql, c.args);
      if (!r) err = r.error();
    }
    ASSERT_EQ(static_cast<bool>(err), c.fails) << c.sql;
    // Where the dialect accepts the statement there is no error and no record to look at, for
    // example the UPDATE on SQLite.
    if (!err) continue;
    EXPECT_EQ(Code(err), "SQL_EXECUTION_ERROR");
    // The shorter value is a prefix of the longer one, so searching for it finds either. The
    // caller's error may hold it even though the log line must not.
    EXPECT_EQ(err->Error().find(other) != std::string::npos, c.quotes_value) << err->Error();
    auto records = sink->Records();
    ASSERT_EQ(records.size(), before + 1) << c.sql;
    const log::Record& rec = records.back();
    EXPECT_EQ(rec.message, "SQL statement failed");
    std::string line = log::FormatRecord(rec);
    EXPECT_EQ(line.find(other), std::string::npos) << line;
    EXPECT_EQ(line.find("Tok"), std::string::npos) << line;
    EXPECT_EQ(line.find("DETAIL"), std::string::npos) << line;
    // The statement is logged with its ? placeholders, so it can be identified without its values.
    EXPECT_NE(line.find("sql=\"" + c.sql), std::string::npos) << line;
    EXPECT_EQ(line.find("***") != std::string::npos, c.stars) << line;
  }
}

// A database cuts a long value it quotes (MariaDB shows a duplicate key by
// its first 64 characters, then "..."): the part shown stays out of the log.
TEST_P(ConnectorServerTest, FailedStatementLogShowsNoPartOfALongBoundValue) {
  Run("CREATE TABLE longkey (id INTEGER PRIMARY KEY, token VARCHAR(300) UNIQUE)");
  std::string secret;
  // Appends "k0-", "k1-" and so on: ten parts of 3 characters, then 55 of 4, which stops at
  // exactly 250 with "k64-". That is well past the 64 characters the database shows and still fits
  // VARCHAR(300).
  for (int i = 0; secret.size() < 250; ++i) secret += "k" + std::to_string(i) + "-";
  ASSERT_TRUE(conn->ExecWrite(ctx, "INSERT INTO longkey (id, token) VALUES (?, ?)", {1, secret}));
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  ASSERT_FALSE(conn->ExecWrite(ctx, "INSERT INTO longkey (id, token) VALUES (?, ?)", {2, secret}));
  auto records = sink->Records();
  // Taking back() of an empty list would be undefined, so the test stops here if nothing was
  // logged.
  ASSERT_FALSE(records.empty());
  const std::string line = log::FormatRecord(records.back());
  // The first 24 characters are "k0-" to "k7-", which lie within the part the database quotes.
  // Looking for the whole value would pass even if its shown beginning were logged.
  EXPECT_EQ(line.find(secret.substr(0, 24)), std::string::npos) << line;
}

// Model-written statements run read-only in the database itself: a write
// that reaches it fails, a read answers, and the connection writes again
// for the next caller.
TEST_P(ConnectorServerTest, ReadOnlyExecutionRefusesWritesInTheDatabase) {
  Run("CREATE TABLE ro (id INTEGER PRIMARY KEY, name VARCHAR(20))");
  Run("INSERT INTO ro (id, name) VALUES (1, 'a'), (2, 'b')");
  auto read = ExecuteReadOnlySQL(*conn, ctx, "SELECT name FROM ro ORDER BY id");
  ASSERT_TRUE(read) << read.error()->Error();
  ASSERT_TRUE(read->Rows);
  EXPECT_EQ(*read->Rows, (Rows{{T("a")}, {T("b")}}));
  // A row limit keeps the first rows only and still counts them all.
  int64_t total = -1;
  // With limit 1 one row is returned while total still receives 2. It starts at -1 so that a count
  // that was never written cannot pass for a real one.
  auto first = ExecuteReadOnlySQL(*conn, ctx, "SELECT name FROM ro ORDER BY id", 1, &total);
  ASSERT_TRUE(first) << first.error()->Error();
  ASSERT_TRUE(first->Rows);
  EXPECT_EQ(*first->Rows, (Rows{{T("a")}}));
  EXPECT_EQ(total, 2);
  // Covers changes to rows as well as to the schema; each is a valid statement that would succeed
  // on a writable connection.
  const char* writes[] = {
      "DELETE FROM ro",
      "UPDATE ro SET name = 'z'",
      "INSERT INTO ro (id, name) VALUES (3, 'c')",
      "CREATE TABLE ro2 (id INTEGER)",
  };
  for (const char* sql : writes) {
    auto w = ExecuteReadOnlySQL(*conn, ctx, sql);
    EXPECT_FALSE(w) << sql;
    if (!w) {
      EXPECT_EQ(Code(w.error()), "SQL_EXECUTION_ERROR") << sql;
    }
  }
  // Shows through an ordinary read that none of the refused statements had an effect.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ro"), (Rows{{T("2")}}));
  // The write must succeed after the read-only calls, so their restriction may not stay on a
  // connection that is used again. The new name differs from 'a', which makes the count 1 on
  // MariaDB too.
  auto n = conn->ExecWrite(ctx, "UPDATE ro SET name = ? WHERE id = ?", {"y", 1});
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(*n, 1);
  // A cancelled read ends with the context's error.
  auto done = ctx::Background().WithTimeout(std::chrono::milliseconds(0));
  // A timeout of 0 ms has already run out when the call is made, so the failure does not depend on
  // how fast the query is.
  EXPECT_FALSE(ExecuteReadOnlySQL(*conn, done, "SELECT name FROM ro"));
}

// A read keeps a bounded number of bytes: a long cell is cut at a
// code-point boundary, and the rows past the whole budget are counted only.
TEST_P(ConnectorServerTest, ReadOnlyExecutionHasAByteBudget) {
  Run("CREATE TABLE big (id INTEGER PRIMARY KEY, body VARCHAR(4000))");
  // 'é' is two bytes: a cut at an odd byte count falls inside one.
  Run("INSERT INTO big (id, body) VALUES (1, 'a" + std::string(10, 'x') + "'), (2, 'é'), (3, 'éééé'), (4, 'b')");
  // The bodies take 11, 2, 8 and 1 bytes. With 5 bytes a cell, 'éééé' would be cut inside its
  // third letter and falls back to 4 bytes, "éé". With 33 bytes in total, row 1 costs 11 + 8 = 19
  // and row 2 costs 2 + 8 = 10, together 29; row 3 would bring it to 45.
  struct Case {
    // A limit of 0 means no limit, as the first case shows for both sizes.
    ReadLimits limits;
    Rows want;
    // Rows read from the database, including those not kept: 4 in each case here.
    int64_t total;
    // rows_cut refers to the byte budget alone. Dropping rows because of keep_rows leaves it
    // false, as in the last case, where 1 of 4 rows is returned.
    bool rows_cut, cells_cut;
  } cases[] = {
      {{.max_bytes = 0, .max_cell_bytes = 0}, {{Json("a" + std::string(10, 'x'))}, {Json("é")}, {Json("éééé")}, {Json("b")}}, 4,
       false, false},
      {{.max_bytes = 0, .max_cell_bytes = 5}, {{Json("axxxx")}, {Json("é")}, {Json("éé")}, {Json("b")}}, 4, false, true},
      // 8 bytes a cell besides its text: rows 1 and 2 fit in 33, row 3 does not.
      {{.max_bytes = 33, .max_cell_bytes = 0}, {{Json("a" + std::string(10, 'x'))}, {Json("é")}}, 4, true, false},
      {{.keep_rows = 1, .max_bytes = 1000, .max_cell_bytes = 1000}, {{Json("a" + std::string(10, 'x'))}}, 4, false,
       false},
  };
  for (const auto& k : cases) {
    // A new object per case, so a flag set by one case cannot carry over into the next.
    ReadStats stats;
    auto got = ExecuteReadOnlySQL(*conn, ctx, "SELECT body FROM big ORDER BY id", k.limits, &stats);
    ASSERT_TRUE(got) << got.error()->Error();
    ASSERT_TRUE(got->Rows);
    EXPECT_EQ(*got->Rows, k.want) << k.limits.max_bytes << " " << k.limits.max_cell_bytes;
    EXPECT_EQ(stats.total_rows, k.total);
    EXPECT_EQ(stats.rows_cut_by_size, k.rows_cut) << k.limits.max_bytes;
    EXPECT_EQ(stats.cells_cut, k.cells_cut) << k.limits.max_cell_bytes;
  }
  // The defaults bound a cell to 1 MiB.
  ReadStats stats;
  // Each form yields 2,000,000 characters. SQLite has no repeat function: the hex text of
  // 1,000,000 zero bytes is 2,000,000 zeros, which replace turns into 'y'.
  const std::string wide = dialect() == db::Dialect::SQLite ? "SELECT replace(hex(zeroblob(1000000)), '0', 'y')"
                           : dialect() == db::Dialect::MySQL ? "SELECT REPEAT('y', 2000000)"
                                                             : "SELECT repeat('y', 2000000)";
  auto got = ExecuteReadOnlySQL(*conn, ctx, wide, ReadLimits{}, &stats);
  ASSERT_TRUE(got) << got.error()->Error();
  ASSERT_TRUE(got->Rows);
  // 1 << 20 is 1,048,576. The text is made of one-byte characters, so the cut lands exactly on the
  // limit without moving back to a boundary.
  EXPECT_EQ(got->Rows->at(0).at(0).get<std::string>().size(), 1u << 20);
  EXPECT_TRUE(stats.cells_cut);
}

// A statement may not make a value past the bound on SQLite (zeroblob(1e9)
// would allocate a gigabyte); values below it come back whole.
class ConnectorSQLiteTest : public ConnectorServerTest {};

TEST_P(ConnectorSQLiteTest, SQLiteValuesAreBounded) {
  // The result would be just a number, so the failure comes from the 100,000,000-byte value made
  // inside the statement, not from the size of the answer.
  auto big = conn->ExecuteSQL(ctx, "SELECT length(zeroblob(100000000))");
  ASSERT_FALSE(big);
  EXPECT_EQ(Code(big.error()), "SQL_EXECUTION_ERROR");
  EXPECT_EQ(Query("SELECT length(zeroblob(1000000))"), (Rows{{T("1000000")}}));
}

TEST_P(ConnectorServerTest, ConnectsOnceClosesAndReconnects) {
  auto h1 = conn->Connect(ctx);
  ASSERT_TRUE(h1) << h1.error()->Error();
  auto h2 = conn->Connect(ctx);
  ASSERT_TRUE(h2);
  // The table is made through a handle of the connector and must still be found after the close
  // and reconnect below.
  EXPECT_TRUE(h1->Exec(ctx, "CREATE TABLE k (id INTEGER PRIMARY KEY)"));
  EXPECT_TRUE(conn->TestConnection(ctx));
  EXPECT_TRUE(conn->Close());
  // Closing a connector that is already closed succeeds and changes nothing.
  EXPECT_TRUE(conn->Close());
  // No explicit Connect is needed after Close: the statement itself opens the connection again.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM k"), (Rows{{T("0")}}));
  EXPECT_TRUE(conn->TestConnection(ctx));

  // A cancelled context fails the statement under its step's code.
  auto cancelled = ctx.WithCancel();
  // The connection is already open at this point, so the error arises while executing and has the
  // execution code, not DATA_SOURCE_CONN_FAILED.
  cancelled.Cancel();
  auto r = conn->ExecuteSQL(cancelled, "SELECT COUNT(*) FROM k");
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "SQL_EXECUTION_ERROR");
}

// Eight threads send the first statement of a connector that has not connected yet. The log
// messages serve as the evidence: one success line means one connection was set up, however the
// threads interleave.
TEST_P(ConnectorServerTest, ConcurrentFirstUseConnectsOnce) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  const std::string name = dialect() == Dialect::MySQL ? "MySQL" : dialect() == Dialect::Postgres ? "PostgreSQL" : "SQLite";
  // Matches the whole message, so the expected texts below must follow the connector's wording and
  // the database name exactly.
  auto count = [&](const std::string& message) {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.message == message;
    return n;
  };
  std::vector<std::thread> threads;
  // The threads only increment this counter, and the expectation on it is made after the joins on
  // the test's own thread.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (conn->ExecuteSQL(ctx, "SELECT 1")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(count("Successfully connected to " + name), 1);
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  // Only the first of the two Close calls has something to close, so only one line is logged.
  EXPECT_EQ(count(name + " database connection closed"), 1);
  EXPECT_TRUE(conn->TestConnection(ctx));
  // The count covers the whole test: the first connection plus the one TestConnection opens after
  // the close.
  EXPECT_EQ(count("Successfully connected to " + name), 2);
}

TEST_P(ConnectorServerTest, FailedConnectionIsReportedEveryTime) {
  domain::DataSource ds = SourceForTestURL(test_db().url(), dialect());
  if (dialect() == Dialect::SQLite) {
    // The folder does not exist and /proc takes no new ones, so the open fails whatever rights the
    // test runs with.
    ds.ConnectionConfig.Database = "/proc/no-such-dir/x.db";
  } else {
    // The quote, backslash and blank also test that the password is passed on as one setting. The
    // word "wrong" is what the message is searched for below.
    ds.ConnectionConfig.Password += "'\\ wrong";
  }
  auto c = CreateConnector(ds);
  // Creating a connector succeeds even with unusable settings, because the connection is attempted
  // only on first use.
  ASSERT_TRUE(c);
  // The second round shows that a failed attempt is not remembered as a connection: it tries again
  // and reports the same code.
  for (int i = 0; i < 2; ++i) {
    auto r = (*c)->ExecuteSQL(ctx, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), "DATA_SOURCE_CONN_FAILED");
    EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(r.error())).Status, 500);
    auto detail = vantri::testing::Must(ierr::AsQuendel(r.error())).Detail;
    const char* name = dialect() == Dialect::MySQL ? "MySQL" : dialect() == Dialect::Postgres ? "PostgreSQL" : "SQLite";
    EXPECT_TRUE(detail.starts_with(std::string("failed to connect to ") + name + " database: ") ||
                detail.starts_with(std::string("failed to ping ") + name + " database: "))
        << detail;
    EXPECT_EQ(detail.find("wrong"), std::string::npos) << "no password in messages: " << detail;
  }
  EXPECT_FALSE((*c)->TestConnection(ctx));
  // Close succeeds on a connector that never got a connection.
  EXPECT_TRUE((*c)->Close());
}

// A data source's file is someone else's: a missing one is never created.
TEST(SQLiteConnector, NeverCreatesAMissingDatabaseFile) {
  // The process id keeps test processes running at the same time apart, and remove_all clears what
  // an earlier process with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("vt-connector-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The type is written in capitals here and in lower case in the next test; both give a SQLite
  // connector.
  domain::DataSource ds{"x", "SQLITE", {}};
  ds.ConnectionConfig.Database = (dir / "new.db").string();
  auto c = CreateConnector(ds);
  ASSERT_TRUE(c);
  auto st = (*c)->TestConnection(ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "DATA_SOURCE_CONN_FAILED");
  // The check for the file is the point of the test: an error alone would not show that the failed
  // open left nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "new.db"));
  std::FILE* f = std::fopen((dir / "new.db").c_str(), "w");  // an empty file is an empty database
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The same connector succeeds once the file exists, so the earlier failure did not settle its
  // state.
  ASSERT_TRUE((*c)->TestConnection(ctx::Background()));
  auto tables = (*c)->GetTableSchemas(ctx::Background());
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->empty());
  EXPECT_TRUE((*c)->Close());
  std::filesystem::remove_all(dir);
}

TEST(SQLiteConnector, ConnectsOnceTheDatabaseIsReachable) {
  auto dir = std::filesystem::temp_directory_path() / ("vt-connector-retry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A file where the database's folder should be.
  std::FILE* f = std::fopen((dir / "blocker").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  domain::DataSource ds{"x", "sqlite", {}};
  // The parent of x.db is a regular file, so the path cannot be opened. The test then clears the
  // obstacles one at a time: blocker removed, folder made, file made. Only the last step lets the
  // connector in.
  ds.ConnectionConfig.Database = (dir / "blocker" / "x.db").string();
  auto c = CreateConnector(ds);
  ASSERT_TRUE(c);
  auto ctx = ctx::Background();
  for (int i = 0; i < 2; ++i) {
    auto r = (*c)->ExecuteSQL(ctx, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), "DATA_SOURCE_CONN_FAILED");
  }
  std::filesystem::remove(dir / "blocker");
  EXPECT_FALSE((*c)->ExecuteSQL(ctx, "SELECT 1")) << "the connector creates no folder";
  std::filesystem::create_directories(dir / "blocker");
  EXPECT_FALSE((*c)->ExecuteSQL(ctx, "SELECT 1")) << "the connector creates no file";
  // An empty file is enough, since SQLite treats it as an empty database.
  std::FILE* db_file = std::fopen((dir / "blocker" / "x.db").c_str(), "w");
  ASSERT_NE(db_file, nullptr);
  std::fclose(db_file);
  auto r = (*c)->ExecuteSQL(ctx, "SELECT 1 AS one");
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(*r->Rows, (Rows{{T("1")}}));
  EXPECT_TRUE((*c)->Close());
  std::filesystem::remove_all(dir);
}

TEST(PostgreSQLConnector, QuestionMarkWithoutValuesIsSentAsWritten) {
  VT_TEST_DB(tdb, Dialect::Postgres);
  auto c = CreateConnector(SourceForTestURL(tdb.url(), Dialect::Postgres));
  ASSERT_TRUE(c);
  auto ctx = ctx::Background();
  // Here ? is PostgreSQL's jsonb operator asking whether a key exists. Had it been turned into a
  // placeholder, the statement would lack a value and fail.
  auto r = (*c)->ExecuteSQL(ctx, "SELECT '{\"a\": 1}'::jsonb ? 'a' AS has_a");
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(*r->Rows, (Rows{{T("true")}}));
  // With values every ? is a placeholder.
  r = (*c)->ExecuteSQL(ctx, "SELECT ?::int + 1 AS n", {41});
  // The single ? took 41, and the cast gives the server its type, hence 42.
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(*r->Rows, (Rows{{T("42")}}));
  EXPECT_TRUE((*c)->Close());
}

TEST(PostgreSQLConnector, SettingsStaySeparate) {
  VT_TEST_DB(tdb, Dialect::Postgres);
  auto ctx = ctx::Background();
  // A role whose password holds a quote, a backslash and a blank.
  std::string role = "vt_conn_" + std::to_string(::getpid());
  // In C++ this is the text a'b\c d. The CREATE ROLE statement doubles the quote for SQL, so both
  // spell the same password.
  const std::string password = "a'b\\c d";
  (void)tdb.db().Exec(ctx, "DROP ROLE IF EXISTS " + role);
  // Roles belong to the whole PostgreSQL server and not to one database, so the name holds the
  // process id, a leftover is dropped before, and the role is dropped again at the end.
  ASSERT_TRUE(tdb.db().Exec(ctx, "CREATE ROLE " + role + " LOGIN PASSWORD 'a''b\\c d'"));
  domain::DataSource ds = SourceForTestURL(tdb.url(), Dialect::Postgres);
  ds.ConnectionConfig.User = role;
  ds.ConnectionConfig.Password = password;
  auto c = CreateConnector(ds);
  ASSERT_TRUE(c);
  auto ok = (*c)->TestConnection(ctx);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error()->Error());
  EXPECT_TRUE((*c)->Close());
  // A database name with a blank and a setting after it names no database.
  ds.ConnectionConfig.Database += " sslmode=require";
  auto c2 = CreateConnector(ds);
  ASSERT_TRUE(c2);
  auto bad = (*c2)->TestConnection(ctx);
  ASSERT_FALSE(bad);
  // "does not exist" shows that the server was asked for a database with the entire string as its
  // name. If " sslmode=require" had been read as a setting, the message would be a different one
  // or the connection would succeed.
  EXPECT_NE(vantri::testing::Must(ierr::AsQuendel(bad.error())).Detail.find("does not exist"), std::string::npos)
      << bad.error()->Error();
  (void)tdb.db().Exec(ctx, "DROP OWNED BY " + role);
  (void)tdb.db().Exec(ctx, "DROP ROLE " + role);
}

// Keys of a page, read from its first column.
std::vector<std::string> Keys(const QueryResult& page) {
  // Works for pages whose key is the first selected column, as in the tables here. A page without
  // rows gives an empty list.
  std::vector<std::string> out;
  if (page.Rows)
    for (const auto& row : *page.Rows) out.push_back(row[0].get<std::string>());
  return out;
}

TEST_P(ConnectorServerTest, ReadsPagesInKeyOrder) {
  // updated_at falls from 99 to 88 while id rises from 1 to 12, so a page ordered by the wrong
  // column would come out reversed.
  Run("CREATE TABLE orders (id INTEGER PRIMARY KEY, name VARCHAR(20), updated_at INTEGER)");
  for (int i = 1; i <= 12; ++i)
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO orders (id, name, updated_at) VALUES (?, ?, ?)", {i, "n", 100 - i}));
  // Returns just the keys of one page after the key in last, or from the start without one.
  auto page = [&](std::optional<db::Value> last, int limit, std::string wm = "updated_at") {
    auto r = keyset->ReadKeyset(ctx, "orders", "id", wm, last, std::nullopt, limit);
    EXPECT_TRUE(r) << (r ? "" : r.error()->Error());
    // The marker "failed" keeps a failed read from being taken for an empty page, which one of the
    // checks below expects.
    return r ? Keys(*r) : std::vector<std::string>{"failed"};
  };
  using K = std::vector<std::string>;
  EXPECT_EQ(page(std::nullopt, 3), (K{"1", "2", "3"}));
  EXPECT_EQ(page(db::Value(std::string("3")), 3), (K{"4", "5", "6"}));
  // The text 10 compares as the number 10, not as text.
  EXPECT_EQ(page(db::Value(std::string("10")), 5), (K{"11", "12"}));
  // A key past the end gives an empty page, not an error. This one is passed as an integer, the
  // others as text.
  EXPECT_EQ(page(db::Value(int64_t{99}), 5), K{});
  EXPECT_EQ(page(std::nullopt, 1), (K{"1"}));
  // A limit of 0 or below means no limit, so all 12 rows come back.
  EXPECT_EQ(page(std::nullopt, 0).size(), 12u);
  EXPECT_EQ(page(std::nullopt, -5).size(), 12u);
  // An empty or blank name means there is no such column, and naming the key itself again does no
  // harm to the page.
  for (std::string wm : {"", "   ", "id"}) EXPECT_EQ(page(std::nullopt, 2, wm), (K{"1", "2"})) << wm;

  // A pager reads every row once.
  K all;
  std::optional<db::Value> last;
  // The pages hold 5, 5 and 2 rows, and the fourth read has no rows and ends the loop. The bound
  // of 20 stops the test if the key ever fails to advance.
  for (int guard = 0; guard < 20; ++guard) {
    auto r = keyset->ReadKeyset(ctx, "orders", "id", "updated_at", last, std::nullopt, 5);
    ASSERT_TRUE(r);
    if (!r->Rows) break;
    for (const auto& k : Keys(*r)) all.push_back(k);
    // The key goes back in the form the connector rendered it, as text, although the column is an
    // integer.
    last = db::Value(r->Rows->back()[0].get<std::string>());
  }
  EXPECT_EQ(all.size(), 12u);
  EXPECT_EQ(all.back(), "12");

  auto r = keyset->ReadKeyset(ctx, "orders", "id", "", std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"id", "name", "updated_at"}));
  EXPECT_EQ(*r->Rows, (Rows{{T("1"), T("n"), T("99")}}));
}

// A text key is compared as the text it is: zero-padded codes page through
// in text order, each row once, the last page's key handed back as read.
TEST_P(ConnectorServerTest, PagesTextKeysAsStored) {
  Run("CREATE TABLE codes (code VARCHAR(10) PRIMARY KEY, n INTEGER)");
  // Together with the three odd codes this makes 2503 rows, read as pages of 1000, 1000 and 503
  // before the empty one.
  const int total = 2500;
  for (int i = 1; i <= total; ++i) {
    // Pads to six digits, so 1 is stored as "000001" and 1000 as "001000". Compared as numbers,
    // the codes added below would equal "001000" and the position in the list would be ambiguous.
    const std::string code = fmt::format("{:06d}", i);
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO codes (code, n) VALUES (?, ?)", {code, i}));
  }
  // Keys that read as numbers but are not stored as such, beside the row
  // whose number they would equal.
  for (std::string code : {"1000", "1e3", "01000.0"})
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO codes (code, n) VALUES (?, ?)", {code, 0}));
  std::vector<std::string> all;
  std::optional<db::Value> last;
  for (int guard = 0; guard < 20; ++guard) {
    auto r = keyset->ReadKeyset(ctx, "codes", "code", "", last, std::nullopt, 1000);
    ASSERT_TRUE(r) << r.error()->Error();
    if (!r->Rows || r->Rows->empty()) break;
    for (const auto& k : Keys(*r)) all.push_back(k);
    last = db::Value(r->Rows->back()[0].get<std::string>());
  }
  std::vector<std::string> want;
  // The expected order is taken from the database, so the test holds for whatever collation the
  // column has.
  auto sorted = Query("SELECT code FROM codes ORDER BY code");
  for (const auto& row : sorted) want.push_back(row[0].get<std::string>());
  ASSERT_EQ(want.size(), static_cast<size_t>(total + 3));
  EXPECT_EQ(all.size(), want.size());
  // Compares order and content at once; on failure it reports only false instead of printing two
  // lists of about 2500 keys.
  EXPECT_TRUE(all == want);
}

TEST_P(ConnectorServerTest, KeysetRefusesBadNamesBeforeAnyStatement) {
  struct Case {
    std::string table, pk, wm;
  };
  // One bad table name, one bad key and two bad values for the third name. A leading blank is
  // refused although a name made only of blanks is accepted, as ReadsPagesInKeyOrder shows.
  for (const Case& c : {Case{"orders;drop", "id", ""}, Case{"orders", "1id", ""}, Case{"orders", "id", " updated_at"},
                        Case{"orders", "id", "a-b"}}) {
    auto r = keyset->ReadKeyset(ctx, c.table, c.pk, c.wm, std::nullopt, std::nullopt, 10);
    ASSERT_FALSE(r);
    // The table orders does not exist in this test, so a statement that reached the database would
    // fail with SQL_EXECUTION_ERROR instead.
    EXPECT_EQ(Code(r.error()), "VALIDATION_ERROR");
    EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(r.error())).Status, 422);
  }
  auto fk = keyset->DetectForeignKeys(ctx, "a b");
  ASSERT_FALSE(fk);
  EXPECT_EQ(Code(fk.error()), "VALIDATION_ERROR");

  // A well-formed name passes the check, and the missing table is then reported by the database
  // under the other code.
  auto missing = keyset->ReadKeyset(ctx, "missing", "id", "", std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "SQL_EXECUTION_ERROR");
  EXPECT_TRUE(vantri::testing::Must(ierr::AsQuendel(missing.error())).Detail.starts_with("keyset 分页读取 missing 失败: "));
}

TEST_P(ConnectorServerTest, DetectsForeignKeys) {
  // A key of two columns makes the pairing matter: pa must be reported with a and pb with b, one
  // entry per column.
  Run("CREATE TABLE parent (a INTEGER, b INTEGER, PRIMARY KEY (a, b))");
  Run("CREATE TABLE other (id INTEGER PRIMARY KEY)");
  Run("CREATE TABLE child (id INTEGER PRIMARY KEY, pa INTEGER, pb INTEGER, o INTEGER, "
      "FOREIGN KEY (pa, pb) REFERENCES parent (a, b), FOREIGN KEY (o) REFERENCES other (id))");
  auto fks = keyset->DetectForeignKeys(ctx, "child");
  ASSERT_TRUE(fks) << fks.error()->Error();
  std::vector<FKInfo> want = {{"pa", "parent", "a"}, {"pb", "parent", "b"}, {"o", "other", "id"}};
  auto got = *fks;
  if (dialect() != Dialect::MySQL) {
    // Order is the catalogue's; compare as sets.
    auto less = [](const FKInfo& x, const FKInfo& y) { return x.FromColumn < y.FromColumn; };
    std::sort(got.begin(), got.end(), less);
    std::sort(want.begin(), want.end(), less);
  } else {
    // MySQL: in column order within each constraint.
    auto pa = std::find(got.begin(), got.end(), FKInfo{"pa", "parent", "a"});
    auto pb = std::find(got.begin(), got.end(), FKInfo{"pb", "parent", "b"});
    // Tests the order before sorting discards it. If an entry is missing, the comparison with the
    // full list below reports it.
    EXPECT_LT(pa, pb);
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.FromColumn < y.FromColumn; });
    std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.FromColumn < y.FromColumn; });
  }
  EXPECT_EQ(got, want);
  // other is referenced by child but has no foreign keys of its own. Only a table's outgoing keys
  // are listed, and having none is an empty list, not an error.
  auto none = keyset->DetectForeignKeys(ctx, "other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SQLiteKeyset, ReferenceWithoutColumnsHasAnEmptyTarget) {
  VT_TEST_DB(tdb, Dialect::SQLite);
  auto ctx = ctx::Background();
  ASSERT_TRUE(tdb.db().Exec(ctx, "CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(tdb.db().Exec(ctx, "CREATE TABLE child (id INTEGER PRIMARY KEY, p INTEGER REFERENCES parent)"));
  auto c = CreateConnector(SourceForTestURL(tdb.url(), Dialect::SQLite));
  ASSERT_TRUE(c);
  auto fks = std::dynamic_pointer_cast<KeysetReader>(*c)->DetectForeignKeys(ctx, "child");
  ASSERT_TRUE(fks);
  // The target column stays empty; it is not filled in with the primary key of parent, although
  // that is the column SQLite uses.
  EXPECT_EQ(*fks, (std::vector<FKInfo>{{"p", "parent", ""}}));
  EXPECT_TRUE((*c)->Close());
}

// The pointer refers into the given vector and is valid only as long as that lives unchanged; null
// means there is no such table.
const model::TableSchema* FindTable(const std::vector<model::TableSchema>& ts, const std::string& name) {
  for (const auto& t : ts)
    if (t.TableName == name) return &t;
  return nullptr;
}

TEST_P(ConnectorServerTest, DiscoversTablesColumnsKeysAndDescriptions) {
  switch (dialect()) {
    case Dialect::MySQL:
      Run("CREATE TABLE customers (id INT UNSIGNED NOT NULL COMMENT 'key', name VARCHAR(40) COMMENT ' ', "
          "note TEXT, PRIMARY KEY (id)) COMMENT='people'");
      Run("CREATE TABLE pairs (a INT, b INT, PRIMARY KEY (a, b))");
      Run("CREATE VIEW v AS SELECT id FROM customers");
      break;
    case Dialect::Postgres:
      Run("CREATE TABLE customers (id integer PRIMARY KEY, name character varying(40), note text)");
      Run("COMMENT ON TABLE customers IS 'people'");
      Run("COMMENT ON COLUMN customers.id IS 'key'");
      Run("COMMENT ON COLUMN customers.name IS ' '");
      Run("CREATE TABLE pairs (a integer, b integer, PRIMARY KEY (a, b))");
      Run("CREATE VIEW v AS SELECT id FROM customers");
      // A table outside the default schema, to check further down that it is not listed.
      Run("CREATE SCHEMA hidden");
      Run("CREATE TABLE hidden.secret (x integer)");
      break;
    case Dialect::SQLite:
      Run("CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL DEFAULT 'x', note)");
      Run("CREATE TABLE pairs (a INT, b INT, PRIMARY KEY (a, b))");
      // Doubled quotes inside a quoted SQL name stand for one, so the table is called: odd "name"
      // select. Reading its columns works only if the connector quotes the name again.
      Run("CREATE TABLE \"odd \"\"name\"\" select\" (k TEXT)");
      Run("CREATE VIEW v AS SELECT id FROM customers");
      break;
  }
  auto tables = conn->GetTableSchemas(ctx);
  ASSERT_TRUE(tables) << tables.error()->Error();
  const auto* cust = FindTable(*tables, "customers");
  ASSERT_NE(cust, nullptr);
  ASSERT_EQ(cust->Columns.size(), 3u);
  const auto& id = cust->Columns[0];
  const auto& name = cust->Columns[1];
  const auto& note = cust->Columns[2];
  EXPECT_EQ(id.ColumnName, "id");
  EXPECT_EQ(name.ColumnName, "name");
  EXPECT_EQ(note.ColumnName, "note");
  EXPECT_TRUE(id.IsPrimaryKey);
  EXPECT_FALSE(name.IsPrimaryKey);
  EXPECT_TRUE(note.IsNullable);
  const auto* pairs = FindTable(*tables, "pairs");
  ASSERT_NE(pairs, nullptr);
  ASSERT_EQ(pairs->Columns.size(), 2u);
  // For a key over several columns each member is marked, not just the first.
  EXPECT_TRUE(pairs->Columns[0].IsPrimaryKey);
  EXPECT_TRUE(pairs->Columns[1].IsPrimaryKey);
  for (const auto& t : *tables) {
    // The connector leaves the two ids at zero and the schema unset for every table it returns.
    EXPECT_EQ(t.ID, 0u);
    EXPECT_EQ(t.DataSourceID, 0u);
    EXPECT_FALSE(t.Schema);
  }
  if (dialect() == Dialect::SQLite) {
    EXPECT_EQ(id.DataType, "INTEGER");
    EXPECT_EQ(name.DataType, "VARCHAR(40)");
    // A column without a declared type gives an empty string. Declared types keep their length
    // here, "VARCHAR(40)", unlike on the two servers.
    EXPECT_EQ(note.DataType, "");
    EXPECT_FALSE(name.IsNullable);
    // The default is the SQL text from the table definition, so the quotes belong to it: 'x', not
    // x.
    EXPECT_EQ(name.DefaultValue, std::optional<std::string>("'x'"));
    EXPECT_FALSE(id.DefaultValue);
    EXPECT_FALSE(cust->Description);
    EXPECT_NE(FindTable(*tables, "odd \"name\" select"), nullptr);
    EXPECT_EQ(FindTable(*tables, "v"), nullptr) << "views are not listed";
    // Master-table order.
    ASSERT_EQ(tables->size(), 3u);
    EXPECT_EQ((*tables)[0].TableName, "customers");
    return;
  }
  EXPECT_EQ(cust->Description, std::optional<std::string>("people"));
  // A table without a comment has no description at all, which is kept apart from an empty or
  // blank text.
  EXPECT_FALSE(pairs->Description);
  EXPECT_EQ(id.Description, std::optional<std::string>("key"));
  // The comment of a single blank is passed on untrimmed.
  EXPECT_EQ(name.Description, std::optional<std::string>(" "));
  EXPECT_FALSE(note.Description);
  EXPECT_FALSE(id.DefaultValue);
  EXPECT_FALSE(id.IsNullable);
  EXPECT_NE(FindTable(*tables, "v"), nullptr) << "views are listed";
  if (dialect() == Dialect::MySQL) {
    // Only the bare type name is given: INT UNSIGNED reads "int", and VARCHAR(40) loses its
    // length.
    EXPECT_EQ(id.DataType, "int");
    EXPECT_EQ(name.DataType, "varchar");
  } else {
    EXPECT_EQ(id.DataType, "integer");
    EXPECT_EQ(name.DataType, "character varying");
    EXPECT_EQ(FindTable(*tables, "secret"), nullptr);
  }
}

// Statements without values stream over the text protocol; the data
// layer's rows come from the binary one: both give every kind of field
// the same text.
TEST(MySQLConnector, TextProtocolScanMatchesTheBinaryRows) {
  VT_TEST_DB(tdb, Dialect::MySQL);
  auto ctx = ctx::Background();
  // The literals sit where number formatting tends to differ: the smallest normal float and
  // double, values near the largest, 1/3, and 1e15 beside 1e16. ZEROFILL, declared decimals such
  // as DOUBLE(10,2), a negative TIME with zero hours and one beyond 24 hours cover text that
  // depends on the column's definition.
  const std::vector<TypedColumn> cols = {
      {"FLOAT", {"1.17549435e-38", "3.4e38", "123.456", "1e-10", "-0.0", "7", "0.3"}},
      {"DOUBLE", {"1e308", "2.2250738585072014e-308", "1/3", "123.456", "-1e-300", "100", "1e15", "1e16", "2e-5"}},
      {"FLOAT(7,3)", {"1.5", "-1234.567"}},
      {"DOUBLE(10,2)", {"3.14159", "-0.005"}},
      {"INT(6) ZEROFILL", {"42", "0"}},
      {"DECIMAL(5,0)", {"-12345"}},
      {"TINYINT(1)", {"1"}},
      {"MEDIUMINT UNSIGNED", {"16777215"}},
      {"SMALLINT UNSIGNED", {"65535"}},
      {"BIT(1)", {"1"}},
      {"VARBINARY(4)", {"X'00010203'"}},
      {"CHAR(3)", {"'ab'"}},
      {"SET('a','b')", {"'a,b'"}},
      {"TIME", {"'-00:00:01'", "'100:00:00'"}},
      {"TEXT", {"REPEAT('x', 5000)"}},
  };
  auto [names, rows] = FillTable(ctx, tdb.db(), "f", cols);
  auto c = CreateConnector(SourceForTestURL(tdb.url(), Dialect::MySQL));
  ASSERT_TRUE(c);
  auto handle = (*c)->Connect(ctx);
  ASSERT_TRUE(handle) << handle.error()->Error();
  // The two extra columns are computed, so their type comes from the expression and not from a
  // table column.
  const std::string sql = "SELECT " + names + ", 1.5 * 2 AS expr, NOW() IS NOT NULL AS flag FROM f ORDER BY id";
  // Both reads send the same statement without values, so a difference can only come from the way
  // the fields are fetched and rendered.
  auto binary = handle->QueryAsWritten(ctx, sql);
  ASSERT_TRUE(binary) << binary.error()->Error();
  auto streamed = (*c)->ExecuteSQL(ctx, sql);
  ASSERT_TRUE(streamed) << streamed.error()->Error();
  ExpectSameResult(*streamed, RowsToQueryResult(Dialect::MySQL, *binary, false), rows, cols);
  EXPECT_TRUE((*c)->Close());
}

TEST(MySQLConnector, EmptyDatabaseSettingListsNoTables) {
  VT_TEST_DB(tdb, Dialect::MySQL);
  domain::DataSource ds = SourceForTestURL(tdb.url(), Dialect::MySQL);
  // The connection is made without a database selected. That counts as having no tables and is not
  // an error.
  ds.ConnectionConfig.Database = "";
  auto c = CreateConnector(ds);
  ASSERT_TRUE(c);
  auto tables = (*c)->GetTableSchemas(ctx::Background());
  ASSERT_TRUE(tables) << tables.error()->Error();
  EXPECT_TRUE(tables->empty());
  EXPECT_TRUE((*c)->Close());
}

VT_INSTANTIATE_DIALECTS(ConnectorServerTest);
// A TEST_P belongs to the suite named in it, so deriving the fixture does not repeat the
// ConnectorServerTest cases here; only the ConnectorSQLiteTest case runs, and with SQLite alone.
INSTANTIATE_TEST_SUITE_P(SQLite, ConnectorSQLiteTest, ::testing::Values(Dialect::SQLite),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::connector
