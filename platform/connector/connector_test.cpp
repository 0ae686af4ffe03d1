/*
 * Pins the behaviour of the connector layer that can be checked without a working database. Text
 * and key helpers are called directly with tables of inputs and exact results, while connectors
 * are built through CreateConnector from a DataSource and then asked for their dialect, settings
 * or rewritten statement. The internal header is needed for LoggedErrorText and for the settings a
 * connector holds, which the public interface does not show. The tests share no state; only the
 * last two reach Close, TestConnection or Connect, on a connector never opened and on a path that
 * cannot open.
 */
#include "platform/connector/connector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/connector/internal.h"
#include "platform/ierr/ierr.h"
#include "platform/log/log.h"
#include "testing/must.h"

namespace vantri::connector {
namespace {

TEST(CreateConnector, PicksTheConnectorByTypeInAnyCase) {
  struct Case {
    std::string type;
    std::string dialect;  // empty: fails
    std::string error;
  };
  // An unknown type is repeated in the message exactly as given, without trimming: " mysql" is
  // rejected and leaves two blanks after the colon. An empty type has a message of its own.
  const Case cases[] = {
      {"MySql", "mysql", ""},
      {"mysql", "mysql", ""},
      {"POSTGRESQL", "postgresql", ""},
      {"PostgreSQL", "postgresql", ""},
      {"sqlite", "sqlite", ""},
      {"sql\xC4\xB1te", "sqlite", ""},  // dotless i upper-cases to I
      {"postgres", "", "unsupported data source type: postgres"},
      {" mysql", "", "unsupported data source type:  mysql"},
      {"", "", "data source type cannot be empty"},
  };
  for (const Case& c : cases) {
    domain::DataSource ds{"x", c.type, {}};
    auto conn = CreateConnector(ds);
    if (c.dialect.empty()) {
      ASSERT_FALSE(conn) << c.type;
      EXPECT_EQ(conn.error()->Error(), c.error);
      // Failures of the factory carry no Quendel error, unlike those of ValidateIdent and
      // TestConnection, so a caller that looks for a code finds none here.
      EXPECT_EQ(ierr::AsQuendel(conn.error()), nullptr) << "plain error expected";
    } else {
      ASSERT_TRUE(conn) << c.type << ": " << conn.error()->Error();
      EXPECT_EQ((*conn)->Dialect(), c.dialect);
      EXPECT_NE(std::dynamic_pointer_cast<KeysetReader>(*conn), nullptr);
    }
  }
}

TEST(MaskValues, ShowsEachValueAsStars) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
    std::string want;
  };
  // Expected texts follow from the replacement order and the 16-byte rule. In "value***value" both
  // words become three stars beside the three already there, nine in all. Of the 26-letter value,
  // the 17-byte head before "..." and the 16-byte head before "-x" are masked, while the 15-byte
  // head stays readable.
  const Case cases[] = {
      {"Duplicate entry 'pw' for key 'token'", {"pw"}, "Duplicate entry '***' for key 'token'"},
      {"a 'pw' b 'pw'", {"pw", "x"}, "a '***' b '***'"},
      // a value inside another: the longer one goes first, wholly
      {"\"pw-123\"", {"pw", "pw-123"}, "\"***\""},
      {"no value here", {"", "pw"}, "no value here"},
      {"value***value", {"value"}, "*********"},
      // a long value shown cut, and its head in other text
      {"Duplicate entry 'abcdefghijklmnopq...' for key", {"abcdefghijklmnopqrstuvwxyz"}, "Duplicate entry '***...' for key"},
      {"abcdefghijklmnop-x abcdefghijklmno", {"abcdefghijklmnopqrstuvwxyz"}, "***-x abcdefghijklmno"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskValues(c.text, c.values), c.want) << c.text;
}

TEST(LoggedErrorText, DropsTheFieldsThatQuoteRowsAndMasksBoundTexts) {
  struct Case {
    std::string text;
    db::Args args;
    std::string want;
  };
  // Masking has to come before fields are dropped: were the text "pw-1\nQUERY:  x" cut at its line
  // break first, the whole value would no longer be found and "pw-1" would stay in the log. Texts
  // inside a bound list are masked like single ones, and with no arguments the LINE excerpt keeps
  // its "pw".
  const Case cases[] = {
      {"duplicate key value violates unique constraint \"t_pkey\"\nDETAIL:  Key (token)=(pw) already exists.",
       {1, "pw"}, "duplicate key value violates unique constraint \"t_pkey\""},
      // DETAIL over two lines, then a HINT, which stays
      {"deadlock detected\nDETAIL:  Process 1 waits for pw;\nProcess 2 waits.\nHINT:  See the server log.",
       {"pw"}, "deadlock detected\nHINT:  See the server log."},
      {"invalid input syntax for type integer: \"pw\"\nCONTEXT:  unnamed portal parameter $1 = 'pw'",
       {db::List{7, "pw"}}, "invalid input syntax for type integer: \"***\""},
      {"syntax error at or near \"pw\"\nLINE 1: SELECT pw\n               ^\nQUERY:  SELECT 'pw'", {},
       "syntax error at or near \"pw\"\nLINE 1: SELECT pw\n               ^"},
      // a value whose line break leads into a dropped field is masked whole
      {"invalid input syntax for type integer: \"pw-1\nQUERY:  x\"", {"pw-1\nQUERY:  x"},
       "invalid input syntax for type integer: \"***\""},
      // only texts are masked
      {"Duplicate entry '7-pw' for key 'k'", {7, "7-pw", 1.5, true}, "Duplicate entry '***' for key 'k'"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::LoggedErrorText(c.text, c.args), c.want) << c.text;
}

TEST(CreateConnector, DatabaseDialectOfEachConnector) {
  for (auto [type, want] : {std::pair{"MYSQL", db::Dialect::MySQL}, std::pair{"POSTGRESQL", db::Dialect::Postgres},
                            std::pair{"SQLITE", db::Dialect::SQLite}}) {
    // Empty settings are enough, because the dialect follows from the type alone and creating a
    // connector opens nothing.
    auto conn = CreateConnector(domain::DataSource{"x", type, {}});
    ASSERT_TRUE(conn) << type;
    EXPECT_EQ(DatabaseDialect(**conn), want) << type;
  }
}

TEST(CreateConnector, PassesOnlyTheSevenSettings) {
  domain::DataSource ds;
  ds.Type = "MYSQL";
  auto& c = ds.ConnectionConfig;
  c.Host = "h";
  c.Port = 3307;
  c.User = "u";
  c.Password = "p";
  c.Database = "d";
  c.Description = "desc";
  c.Active = true;
  // Schema, Catalog and Role are filled in so that their empty values below prove they were left
  // out, not merely unset.
  c.Schema = "s";
  c.Catalog = "cat";
  c.Role = "r";
  auto conn = CreateConnector(ds);
  ASSERT_TRUE(conn);
  // The settings are visible only on the shared implementation class. The raw pointer and the
  // reference taken from it stay valid only while conn holds the connector.
  auto* sc = dynamic_cast<detail::SQLConnector*>(conn->get());
  ASSERT_NE(sc, nullptr);
  const auto& got = sc->config();
  EXPECT_EQ(got.Host, "h");
  EXPECT_EQ(got.Port, 3307);
  EXPECT_EQ(got.User, "u");
  EXPECT_EQ(got.Password, "p");
  EXPECT_EQ(got.Database, "d");
  EXPECT_EQ(got.Description, "desc");
  EXPECT_TRUE(got.Active);
  EXPECT_EQ(got.Schema, "");
  EXPECT_EQ(got.Catalog, "");
  EXPECT_EQ(got.Role, "");
}

TEST(ValidateIdent, AcceptsPlainNamesOnly) {
  for (const char* ok : {"_a1", "Orders", "A", "_", "a_b_9"}) EXPECT_TRUE(ValidateIdent(ok)) << ok;
  // Letters means ASCII letters: the Chinese name fails, as do a blank in front and a trailing
  // dot. The empty name fails because a first character is required.
  for (std::string bad : {"1a", "", "a-b", "a b", "订单", "a\"b", "a;b", "orders;drop", " a", "a."}) {
    auto st = ValidateIdent(bad);
    ASSERT_FALSE(st) << bad;
    auto q = ierr::AsQuendel(st.error());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Code, "VALIDATION_ERROR");
    EXPECT_EQ(q->Status, 422);
    EXPECT_EQ(q->Cause, nullptr);
  }
  // The message shows the rejected name in quotes with its own quote escaped, so a"b appears as
  // "a\"b".
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(::vantri::testing::MustFail(ValidateIdent("a\"b")))).Detail,
            "非法的 SQL 标识符 \"a\\\"b\"（仅允许字母/数字/下划线，首字符非数字）");
}

TEST(QuoteName, UsesTheDialectsQuotes) {
  EXPECT_EQ(QuoteName(db::Dialect::MySQL, "orders"), "`orders`");
  EXPECT_EQ(QuoteName(db::Dialect::Postgres, "orders"), "\"orders\"");
  EXPECT_EQ(QuoteName(db::Dialect::SQLite, "orders"), "\"orders\"");
}

TEST(EscapeURLComponent, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(EscapeURLComponent("Az09-._~"), "Az09-._~");
  // A blank becomes %20 and never a plus sign, while a real plus becomes %2B, so the two cannot be
  // confused. A percent sign is itself escaped to %25.
  EXPECT_EQ(EscapeURLComponent("p w+d@h:/?#%"), "p%20w%2Bd%40h%3A%2F%3F%23%25");
  // Escaping works on bytes: this one letter is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(EscapeURLComponent("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(EscapeURLComponent(""), "");
}

TEST(NormalizeKeyValue, TurnsNumericTextsIntoNumbers) {
  struct Case {
    db::Value in, want;
  };
  // The integer reading is tried first. 9223372036854775808 is 2^63, one above the largest
  // int64_t, so it falls to a double, which holds it exactly. 0x1p3 is 1 * 2^3 = 8. 1e999 is
  // beyond a double's range and stays a text instead of turning into infinity, and a blank on
  // either side also keeps the text.
  const Case cases[] = {
      {std::string("42"), int64_t{42}},
      {std::string("-7"), int64_t{-7}},
      {std::string("+5"), int64_t{5}},
      {std::string("4.5"), 4.5},
      {std::string("1e3"), 1000.0},
      {std::string("9223372036854775808"), 9223372036854775808.0},
      {std::string("0x1p3"), 8.0},
      {std::string("abc"), std::string("abc")},
      {std::string(""), std::string("")},
      {std::string(" 42"), std::string(" 42")},
      {std::string("42 "), std::string("42 ")},
      {std::string("1e999"), std::string("1e999")},
      {std::string("+-1"), std::string("+-1")},
      {int64_t{9}, int64_t{9}},
      {true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeKeyValue(c.in), c.want) << db::KindName(c.in);
  auto inf = NormalizeKeyValue(std::string("-Infinity"));
  ASSERT_TRUE(std::holds_alternative<double>(inf));
  EXPECT_TRUE(std::isinf(std::get<double>(inf)));
  // NaN is unequal to itself, so it cannot stand in the table above and is tested with isnan.
  auto nan = NormalizeKeyValue(std::string("NaN"));
  ASSERT_TRUE(std::holds_alternative<double>(nan));
  EXPECT_TRUE(std::isnan(std::get<double>(nan)));
}

TEST(TransformSQL, ReplacesCurrentDateOnMySQLOnly) {
  domain::DataSource ds{"x", "mysql", {}};
  auto my = CreateConnector(ds);
  ASSERT_TRUE(my);
  EXPECT_EQ((*my)->TransformSQL("SELECT CURRENT_DATE"), "SELECT CURDATE()");
  // The match is case-sensitive and works on bare text: the lower-case word stays, while the
  // quoted word and the middle of the longer name are replaced.
  EXPECT_EQ((*my)->TransformSQL("SELECT current_date, 'CURRENT_DATE', XCURRENT_DATES"),
            "SELECT current_date, 'CURDATE()', XCURDATE()S");
  for (const char* t : {"postgresql", "sqlite"}) {
    auto c = CreateConnector({"x", t, {}});
    ASSERT_TRUE(c);
    // The blank at the end shows that the statement comes back byte for byte.
    EXPECT_EQ((*c)->TransformSQL("SELECT CURRENT_DATE "), "SELECT CURRENT_DATE ");
  }
}

TEST(FKInfo, WritesItsKeys) {
  // An unnamed target column is written as an empty string; its key is not left out.
  EXPECT_EQ(json::Write(ToJson(FKInfo{"a", "b", ""})), R"({"from_column":"a","to_table":"b","to_column":""})");
}

TEST(Connector, CloseWithoutConnectionSucceeds) {
  auto sink = std::make_shared<log::MemorySink>();
  // The sink is in place before the connector exists, so a record from creation or from either
  // Close would be caught.
  log::ScopedSink scoped(sink);
  auto c = CreateConnector({"x", "sqlite", {}});
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE(sink->Records().empty()) << "nothing to close, nothing logged";
}

TEST(Connector, SQLiteFileThatCannotBeOpenedFailsTheConnectionTest) {
  domain::DataSource ds{"x", "sqlite", {}};
  // SQLite can create a missing file but not a missing folder, so opening this path has to fail.
  ds.ConnectionConfig.Database = "/nonexistent-folder-of-the-test/x.db";
  auto c = CreateConnector(ds);
  ASSERT_TRUE(c);
  const auto ctx = ctx::Background();
  auto st = (*c)->TestConnection(ctx);
  ASSERT_FALSE(st) << "a file in a missing folder must not pass the test";
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Code, "DATA_SOURCE_CONN_FAILED");
  // Connecting again after the failed test must fail too: the first attempt may not leave a handle
  // behind for later calls to return.
  EXPECT_FALSE((*c)->Connect(ctx));
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder-of-the-test")) << "no folder is created";
}

}  // namespace
}  // namespace vantri::connector
