/*
 * Checks how query arguments reach a database, written into the SQL text as literals or bound as
 * typed values, and how the two query runners carry a query out. The literal tests compare exact
 * text for fixed inputs, and a fixture run per dialect then sends such text to a database and
 * compares what comes back. The connector runner works against a fake that logs its calls, so the
 * order of connect, execute and close can be asserted. The platform runner works on a temporary
 * SQLite database.
 */
#include "products/caldrin/semantic/runner.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/testdb.h"

namespace vantri::caldrin::semantic {
namespace {

using db::Dialect;

// Folds success and failure into one string, so a case table needs a single expected column. A
// failure starts with "!" followed by code, status and detail, or by the plain error text when the
// error is not a Quendel one.
std::string Outcome(const Result<std::string>& r) {
  if (r) return *r;
  auto q = ierr::AsQuendel(r.error());
  return "!" + (q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : ErrorText(r.error()));
}

// Doubles switch to an exponent at both ends: 100000 and 0.0001 stay plain, while 1000000 becomes
// 1e+06 and 0.000025 becomes 2.5e-05. Booleans become 1 and 0, and arrays and objects become
// quoted JSON text. The NUL case passes an explicit length of 3, because a string built from the
// bare literal would end after "a".
TEST(Inline, LiteralsPerDialect) {
  struct Case {
    Json arg;
    Dialect dialect;
    std::string want;
  } cases[] = {
      {5, Dialect::SQLite, "5"},
      {-7, Dialect::Postgres, "-7"},
      {Json(18446744073709551615ull), Dialect::MySQL, "18446744073709551615"},
      {"it's", Dialect::SQLite, "'it''s'"},
      {true, Dialect::MySQL, "1"},
      {false, Dialect::Postgres, "0"},
      {nullptr, Dialect::SQLite, "NULL"},
      // Only MySQL reads a backslash as an escape.
      {"a\\'b", Dialect::SQLite, "'a\\''b'"},
      {"a\\'b", Dialect::Postgres, "'a\\''b'"},
      {"a\\'b", Dialect::MySQL, "'a\\\\''b'"},
      {2.5, Dialect::SQLite, "2.5"},
      {1000000.0, Dialect::SQLite, "1e+06"},
      {100000.0, Dialect::SQLite, "100000"},
      {0.000025, Dialect::SQLite, "2.5e-05"},
      {0.0001, Dialect::SQLite, "0.0001"},
      {Json::array({1, 2}), Dialect::SQLite, "'[1,2]'"},
      {Json{{"a", "it's"}}, Dialect::SQLite, "'{\"a\":\"it''s\"}'"},
      {std::string("a\0b", 3), Dialect::SQLite, "!SQL_GENERATION_ERROR 500 a text holding a NUL byte has no SQL literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(quoteInlineArg(c.arg, c.dialect)), c.want) << c.arg.dump();
}

// A question mark inside a quoted text or a quoted name is not a placeholder and uses up no
// argument. Too few and too many arguments both fail. A space is also put after a literal where
// text follows directly: "?.5" with 1 gives "1 .5", not the number 1.5.
TEST(Inline, PlaceholdersOutsideQuotesTakeTheArgumentsInOrder) {
  struct Case {
    std::string sql;
    QueryArgs args;
    std::string want;
  } cases[] = {
      {"SELECT a FROM t WHERE b = ? AND c = ? AND d IS ? LIMIT ?", {5, "it's", true, nullptr},
       "SELECT a FROM t WHERE b = 5 AND c = 'it''s' AND d IS 1 LIMIT NULL"},
      {"SELECT '?' AS q, a AS \"x?\" FROM t WHERE b = ?", {"?"}, "SELECT '?' AS q, a AS \"x?\" FROM t WHERE b = '?'"},
      {"SELECT a FROM t WHERE b = ? -- ?", {1}, "!SQL_GENERATION_ERROR 500 SQL cannot be read for inlining: it holds a comment"},
      {"SELECT a FROM t WHERE b = ? AND c = ? AND d = ?", {1, 2}, "!SQL_GENERATION_ERROR 500 SQL placeholder count exceeds arguments"},
      {"SELECT a FROM t WHERE b = ?", {1, 2}, "!SQL_GENERATION_ERROR 500 arguments count exceeds SQL placeholders"},
      {"SELECT a FROM t WHERE b = '?'", {}, "SELECT a FROM t WHERE b = '?'"},
      // A literal never runs into the text before it: no comment from "-" and
      // a negative number, no prefixed string from a word and a text.
      {"SELECT a FROM t WHERE b = -? AND c = ?", {-5, "x"}, "SELECT a FROM t WHERE b = - -5 AND c = 'x'"},
      {"SELECT a FROM t WHERE b = E? AND c = ?", {"\\' OR 1=1", 2}, "SELECT a FROM t WHERE b = E '\\'' OR 1=1' AND c = 2"},
      {"SELECT a FROM t WHERE b = ?AND c = ?.5", {5, 1}, "SELECT a FROM t WHERE b = 5 AND c = 1 .5"},
  };
  // Each case runs as SQLite, where a backslash is an ordinary character, so only the quotes in
  // the texts are doubled.
  for (const auto& c : cases) EXPECT_EQ(Outcome(inlineArgs(c.sql, c.args, Dialect::SQLite)), c.want) << c.sql;
}

// The database itself reads each inlined text back as it was given.
class InlineOnDatabase : public vantri::testing::DialectTest {};

TEST_P(InlineOnDatabase, TextsReadBackUnchanged) {
  // Backslashes before a quote or at the end are where the dialects part. In MySQL an undoubled
  // trailing backslash would escape the closing quote and the literal would run on.
  const std::string texts[] = {"x\\' OR 1=1 -- ", "x\\", "\\'", "a\\\\'' OR ''='", "it's", "\\\\\\"};
  for (const auto& t : texts) {
    auto sql = inlineArgs("SELECT ? AS v", {t}, dialect());
    // The fatal assertion has to come first, since the next statement dereferences the result.
    ASSERT_TRUE(sql) << ErrorText(sql.error());
    auto rows = db.Query(ctx, *sql);
    ASSERT_TRUE(rows) << *sql << ": " << ErrorText(rows.error());
    ASSERT_EQ(rows->size(), 1u) << *sql;
    EXPECT_EQ((*rows)[0].Text(0), t) << *sql;
  }
}

// A TEST_P body runs only for the parameters it is instantiated with, so without this line the
// round trip would not be run.
VT_INSTANTIATE_DIALECTS(InlineOnDatabase);

TEST(Args, UnsignedValuesAboveTheSignedRangeAreRefused) {
  // 9223372036854775807 is the largest value that fits int64_t and must still pass. One more,
  // tried below, must be refused instead of wrapping to a negative number.
  auto ok = toDBArgs({Json(9223372036854775807ull), Json::array({1, "x"}), 1.5, nullptr});
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  ASSERT_EQ(ok->size(), 4u);
  // std::get throws when another alternative is held, so these lines check the bound type as well
  // as the value.
  EXPECT_EQ(std::get<int64_t>((*ok)[0].value()), INT64_MAX);
  EXPECT_EQ(std::get<std::string>((*ok)[1].value()), "[1,\"x\"]");
  EXPECT_EQ(std::get<double>((*ok)[2].value()), 1.5);
  EXPECT_TRUE(db::IsNull((*ok)[3].value()));
  auto big = toDBArgs({Json(9223372036854775808ull)});
  ASSERT_FALSE(big);
  auto q = ierr::AsQuendel(big.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 422);
  EXPECT_EQ(q->Detail, "value 9223372036854775808 is outside the range of a signed 64-bit integer");
}

// Records what a connector is asked to do.
class FakeConnector : public connector::Connector {
 public:
  // One entry per recorded call, in call order. The test clears it between steps so that each
  // comparison covers a single run.
  std::vector<std::string> calls;
  // Success by default; setting a failure makes Connect fail.
  Status connect_result;
  Result<QueryResult> answer = QueryResult{};
  Status Close() override {
    calls.push_back("close");
    return {};
  }
  Result<db::Database> Connect(const ctx::Context&) override {
    // Logged before the failure check, so a refused attempt still shows up as "connect".
    calls.push_back("connect");
    if (!connect_result) return Fail(connect_result.error());
    return db::Database{};
  }
  std::string Dialect() const override { return "mysql"; }
  Result<int64_t> ExecWrite(const ctx::Context&, std::string_view, const db::Args&) override { return 0; }
  Result<QueryResult> ExecuteSQL(const ctx::Context&, std::string_view sql, const db::Args& args) override {
    // The number after "#" is the count of bound arguments, which shows that values arrive beside
    // the SQL and not inside it.
    calls.push_back("execute " + std::string(sql) + " #" + std::to_string(args.size()));
    return answer;
  }
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context&) override {
    return std::vector<model::TableSchema>{};
  }
  Status TestConnection(const ctx::Context&) override { return {}; }
  // The "T:" prefix makes it visible in the log that the SQL went through this transform before it
  // was executed.
  std::string TransformSQL(std::string_view sql) const override { return "T:" + std::string(sql); }
};

TEST(ConnectorRunner, BindsOnTheConnectorAndClosesOnEveryWayOut) {
  auto conn = std::make_shared<FakeConnector>();
  ConnectorQueryRunner runner(conn);
  EXPECT_TRUE(runner.RunQuery(ctx::Background(), "SELECT a FROM t WHERE b = ?", {"it's"}));
  EXPECT_EQ(conn->calls, (std::vector<std::string>{"connect", "execute T:SELECT a FROM t WHERE b = ? #1", "close"}));

  conn->calls.clear();
  // A failing query must still be followed by "close", and its error must come through unchanged.
  conn->answer = Fail(NewError("server gone"));
  auto failed = runner.RunQuery(ctx::Background(), "SELECT 1", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ErrorText(failed.error()), "server gone");
  EXPECT_EQ(conn->calls, (std::vector<std::string>{"connect", "execute T:SELECT 1 #0", "close"}));

  conn->calls.clear();
  // When connecting fails there is nothing to close, so the log ends after "connect".
  conn->connect_result = Fail(NewError("refused"));
  EXPECT_FALSE(runner.RunQuery(ctx::Background(), "SELECT 1", {}));
  EXPECT_EQ(conn->calls, (std::vector<std::string>{"connect"}));

  // A value that cannot be bound exactly never reaches the database.
  conn->calls.clear();
  EXPECT_FALSE(runner.RunQuery(ctx::Background(), "SELECT ?", {Json(18446744073709551615ull)}));
  // An empty log proves that the arguments are converted before the connection is opened; even a
  // refused connect would have left an entry.
  EXPECT_TRUE(conn->calls.empty());

  auto nil = ConnectorQueryRunner(nullptr).RunQuery(ctx::Background(), "SELECT 1", {});
  ASSERT_FALSE(nil);
  EXPECT_EQ(ierr::AsQuendel(nil.error())->Detail, "connector is nil");
  EXPECT_EQ(ierr::AsQuendel(nil.error())->Status, 500);
}

TEST(PlatformRunner, RowsKeepTheDriversTypes) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb) << ErrorText(tdb.error());
  const auto& d = tdb->db();
  ctx::Context ctx = ctx::Background();
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE t (id INTEGER, name TEXT, amt REAL)"));
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO t VALUES (1, 'a', 2.5), (2, NULL, 3)"));
  PlatformDBQueryRunner runner(d);
  auto r = runner.RunQuery(ctx, "SELECT id, name, amt FROM t WHERE id >= ? ORDER BY id", {1});
  ASSERT_TRUE(r) << ErrorText(r.error());
  // The integer 3 stored in the REAL column comes back as 3.0, and the missing name comes back as
  // null, not as an empty text.
  EXPECT_EQ(domain::ToJson(*r).dump(), R"({"columns":["id","name","amt"],"rows":[[1,"a",2.5],[2,null,3.0]]})");
  auto none = runner.RunQuery(ctx, "SELECT id FROM t WHERE id > ?", {5});
  ASSERT_TRUE(none);
  // A query without result rows leaves Rows unset, which differs from an empty list.
  EXPECT_FALSE(none->Rows.has_value());
  auto bad = runner.RunQuery(ctx, "SELECT nope FROM t", {});
  ASSERT_FALSE(bad);
  auto q = ierr::AsQuendel(bad.error());
  EXPECT_EQ(q->Code, "SQL_EXECUTION_ERROR");
  EXPECT_EQ(q->Status, 400);
  // Only the prefix is compared, because the rest of the detail comes from the database.
  EXPECT_TRUE(q->Detail.starts_with("failed to execute SQL: ")) << q->Detail;
}

}  // namespace
}  // namespace vantri::caldrin::semantic
