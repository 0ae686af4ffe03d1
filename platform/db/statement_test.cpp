#include "platform/db/statement.h"

#include <gtest/gtest.h>

#include "platform/db/db.h"
#include "testing/loopback.h"

namespace vantri::db::detail {
namespace {

TEST(RewriteTest, PlaceholdersPerDialect) {
  struct Case {
    Dialect d;
    std::string in;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {Dialect::Postgres, "SELECT * FROM t WHERE a = ? AND b = ?", {1, "x"}, "SELECT * FROM t WHERE a = $1 AND b = $2"},
      {Dialect::SQLite, "SELECT * FROM t WHERE a = ? AND b = ?", {1, "x"}, "SELECT * FROM t WHERE a = ? AND b = ?"},
      {Dialect::MySQL, "SELECT ?", {1}, "SELECT ?"},
      // Quoted text, identifiers and comments keep their question marks.
      {Dialect::Postgres, "SELECT '?', \"a?\", ? -- ?\n/* ? */", {1}, "SELECT '?', \"a?\", $1 -- ?\n/* ? */"},
      {Dialect::Postgres, "SELECT 'it''s ?', ?", {1}, "SELECT 'it''s ?', $1"},
      {Dialect::Postgres, "SELECT E'\\' ?', ?", {1}, "SELECT E'\\' ?', $1"},
      {Dialect::Postgres, "SELECT $tag$ ? $tag$, ?", {1}, "SELECT $tag$ ? $tag$, $1"},
      {Dialect::Postgres, "SELECT /* a /* ? */ ? */ ?", {1}, "SELECT /* a /* ? */ ? */ $1"},
      {Dialect::MySQL, "SELECT 'a\\'?', `b?`, ? # ?", {1}, "SELECT 'a\\'?', `b?`, ? # ?"},
      {Dialect::SQLite, "SELECT [a?], ?", {1}, "SELECT [a?], ?"},
      // Lists expand; an empty one matches nothing.
      {Dialect::Postgres, "x IN ? AND y = ?", {List{"a", "b", "c"}, 2}, "x IN ($1, $2, $3) AND y = $4"},
      {Dialect::MySQL, "x IN ?", {List{1, 2}}, "x IN (?, ?)"},
      {Dialect::SQLite, "x IN ?", {List{}}, "x IN (NULL)"},
      // A trailing ";" (and blanks or comments after it) is dropped.
      {Dialect::Postgres, "SELECT 1;  ", {}, "SELECT 1"},
      {Dialect::SQLite, "SELECT 1; -- done\n;", {}, "SELECT 1"},
      {Dialect::Postgres, "SELECT ';'", {}, "SELECT ';'"},
  };
  for (const auto& c : cases) {
    auto st = Rewrite(c.d, c.in, c.args);
    ASSERT_TRUE(st) << c.in << ": " << st.error()->Error();
    EXPECT_EQ(st->sql, c.want) << c.in;
  }
}

TEST(RewriteTest, ListValuesAreFlattenedInOrder) {
  Args args{List{"a", "b"}, 7};
  auto st = Rewrite(Dialect::Postgres, "x IN ? AND y = ?", args);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(*st->values[1]), "b");
  EXPECT_EQ(std::get<int64_t>(*st->values[2]), 7);
}

TEST(RewriteTest, RefusesSecondStatementEverywhere) {
  const char* inputs[] = {"SELECT 1; DROP TABLE x", "SELECT 1;DROP TABLE x;", "SELECT 1; /* c */ SELECT 2"};
  for (Dialect d : {Dialect::SQLite, Dialect::Postgres, Dialect::MySQL}) {
    for (const char* in : inputs) {
      auto st = Rewrite(d, in, {});
      ASSERT_FALSE(st) << in;
      EXPECT_TRUE(Is(st.error(), ErrMultipleStatements()));
    }
  }
  // MySQL reads "--1" as minus minus one, not as a comment hiding the rest.
  EXPECT_FALSE(Rewrite(Dialect::MySQL, "SELECT 1--1; DROP TABLE x", {}));
}

TEST(RewriteTest, RefusesCountMismatchAndEmptyStatements) {
  auto few = Rewrite(Dialect::SQLite, "SELECT ?, ?", {1});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error()->Error(), "db: statement has 2 placeholders but 1 arguments");
  EXPECT_FALSE(Rewrite(Dialect::SQLite, "SELECT 1", {1}));
  EXPECT_FALSE(Rewrite(Dialect::Postgres, "  -- nothing\n", {}));
  EXPECT_FALSE(Rewrite(Dialect::Postgres, ";", {}));
}

TEST(ArgTest, ConvertsCallerTypes) {
  EXPECT_EQ(std::get<int64_t>(Arg(uint64_t{7}).value()), 7);
  EXPECT_EQ(std::get<int64_t>(Arg(int32_t{-2}).value()), -2);
  EXPECT_TRUE(std::holds_alternative<bool>(Arg(true).value()));
  EXPECT_TRUE(std::holds_alternative<std::string>(Arg("x").value()));
  EXPECT_TRUE(IsNull(Arg(std::optional<int>()).value()));
  EXPECT_EQ(std::get<int64_t>(Arg(std::optional<int>(4)).value()), 4);
  EXPECT_TRUE(Arg(List{1}).IsList());
}

}  // namespace
}  // namespace vantri::db::detail

namespace vantri::db {
namespace {

// A TCP server that accepts connections and never answers.
class SilentServer {
 public:
  ~SilentServer() { ::close(listener_.fd); }
  int port() const { return listener_.port; }

 private:
  vantri::testing::Listener listener_ = vantri::testing::ListenOnLoopback();
};

TEST(PostgresConnect, AServerThatNeverAnswersTimesOut) {
  SilentServer server;
  const std::string base = "postgresql://u:p@127.0.0.1:" + std::to_string(server.port()) + "/d";
  for (const std::string& url : {base + "?connect_timeout=1", base}) {
    auto db = Database::Open(url);
    ASSERT_FALSE(db) << url;
    EXPECT_NE(db.error()->Error().find("timeout expired"), std::string::npos) << db.error()->Error();
  }
}

}  // namespace
}  // namespace vantri::db
