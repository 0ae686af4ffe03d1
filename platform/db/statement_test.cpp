/*
 * Exercises Rewrite and its cache, the conversions of Arg, and connecting to a PostgreSQL server
 * that stays silent. The cache is shared by the whole process and is not cleared between tests, so
 * they check its counters as differences or against bounds, not as fixed totals. Tests that need
 * an exact count of misses use a text that appears nowhere else. Those comparisons also rely on no
 * other thread calling Rewrite at the time, which holds because the threaded test joins its
 * threads before it ends.
 */
#include "platform/db/statement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/db/db.h"
#include "platform/db/rewrite_cache.h"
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
  // The second round reads each text from the cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // A mark wrongly counted inside a quote or comment fails here already, as the number of
      // arguments would no longer fit.
      auto st = Rewrite(c.d, c.in, c.args);
      ASSERT_TRUE(st) << c.in << ": " << st.error()->Error();
      EXPECT_EQ(st->sql, c.want) << c.in;
    }
  }
}

TEST(RewriteTest, ListValuesAreFlattenedInOrder) {
  // Kept in a variable because st->values points into it and is read after Rewrite has returned.
  Args args{List{"a", "b"}, 7};
  auto st = Rewrite(Dialect::Postgres, "x IN ? AND y = ?", args);
  ASSERT_TRUE(st);
  // Two list items and the 7 make three values, although only two arguments were passed.
  ASSERT_EQ(st->values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(*st->values[1]), "b");
  EXPECT_EQ(std::get<int64_t>(*st->values[2]), 7);
}

TEST(RewriteTest, RefusesSecondStatementEverywhere) {
  const char* inputs[] = {"SELECT 1; DROP TABLE x", "SELECT 1;DROP TABLE x;", "SELECT 1; /* c */ SELECT 2"};
  // The refusal is part of the cached reading, so the second round must meet it again on a hit.
  for (int round = 0; round < 2; ++round) {
    for (Dialect d : {Dialect::SQLite, Dialect::Postgres, Dialect::MySQL}) {
      for (const char* in : inputs) {
        // Keeping marks changes how `?` is read, not the rule of one statement per text.
        for (bool keep_marks : {false, true}) {
          auto st = Rewrite(d, in, {}, keep_marks);
          ASSERT_FALSE(st) << in;
          EXPECT_TRUE(Is(st.error(), ErrMultipleStatements()));
        }
      }
    }
  }
  // MySQL reads "--1" as minus minus one, not as a comment hiding the rest.
  EXPECT_FALSE(Rewrite(Dialect::MySQL, "SELECT 1--1; DROP TABLE x", {}));
}

TEST(RewriteTest, RefusesCountMismatchAndEmptyStatements) {
  auto few = Rewrite(Dialect::SQLite, "SELECT ?, ?", {1});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error()->Error(), "db: statement has 2 placeholders but 1 arguments");
  // An argument without a mark is refused as well as a mark without an argument.
  EXPECT_FALSE(Rewrite(Dialect::SQLite, "SELECT 1", {1}));
  EXPECT_FALSE(Rewrite(Dialect::Postgres, "  -- nothing\n", {}));
  // A lone semicolon ends a statement that has nothing in it, so it counts as empty, not as two.
  EXPECT_FALSE(Rewrite(Dialect::Postgres, ";", {}));
}

// The text is read once; what each call gets follows its own arguments.
TEST(RewriteTest, CachedTextFollowsEachCallsArguments) {
  // The trailing comment makes the text unique to this test, so its first use is certain to be a
  // miss.
  const std::string sql = "SELECT * FROM t WHERE a = ? AND b IN ? -- cached follows arguments";
  const auto before = GetRewriteCacheStats();
  struct Case {
    Args args;
    std::string want;  // empty: refused
  };
  // Lists of different lengths and refused calls alternate, so anything one call left in the
  // shared reading would show in the next. The last case puts a plain value after IN: Rewrite
  // fills in marks and does not judge the SQL around them.
  const Case cases[] = {
      {{1, List{"x", "y"}}, "SELECT * FROM t WHERE a = $1 AND b IN ($2, $3) -- cached follows arguments"},
      {{1}, ""},
      {{1, List{}}, "SELECT * FROM t WHERE a = $1 AND b IN (NULL) -- cached follows arguments"},
      {{1, 2, 3}, ""},
      {{List{1, 2}, List{"z"}}, "SELECT * FROM t WHERE a = ($1, $2) AND b IN ($3) -- cached follows arguments"},
      {{1, 2}, "SELECT * FROM t WHERE a = $1 AND b IN $2 -- cached follows arguments"},
  };
  for (const auto& c : cases) {
    auto st = Rewrite(Dialect::Postgres, sql, c.args);
    if (c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error()->Error(),
                "db: statement has 2 placeholders but " + std::to_string(c.args.size()) + " arguments");
      continue;
    }
    ASSERT_TRUE(st) << st.error()->Error();
    EXPECT_EQ(st->sql, c.want);
    size_t values = 0;
    // An empty list adds 0, matching the "(NULL)" that carries no value.
    for (const Arg& a : c.args) values += a.IsList() ? a.list().size() : 1;
    EXPECT_EQ(st->values.size(), values);
  }
  const auto after = GetRewriteCacheStats();
  // Six calls give one miss and five hits. The two refused ones count as hits too, because the
  // number of arguments is compared only after the cache has answered.
  EXPECT_EQ(after.misses - before.misses, 1u);
  EXPECT_EQ(after.hits - before.hits, std::size(cases) - 1);
}

// One text read differently by dialect, and with marks kept or not.
TEST(RewriteTest, CacheKeepsDialectsAndMarksApart) {
  const std::string sql = "SELECT 'a\\', ? -- apart";
  for (int round = 0; round < 2; ++round) {
    // SQLite and PostgreSQL end the quote at the second '; MySQL reads \' as a quote inside.
    auto lite = Rewrite(Dialect::SQLite, sql, {1});
    ASSERT_TRUE(lite) << lite.error()->Error();
    EXPECT_EQ(lite->sql, sql);
    auto pg = Rewrite(Dialect::Postgres, sql, {1});
    ASSERT_TRUE(pg) << pg.error()->Error();
    EXPECT_EQ(pg->sql, "SELECT 'a\\', $1 -- apart");
    // For MySQL the quote never closes and swallows the `?`, so the text has no marks and takes no
    // arguments.
    auto my = Rewrite(Dialect::MySQL, sql, {});
    ASSERT_TRUE(my) << my.error()->Error();
    EXPECT_EQ(my->sql, sql);
    EXPECT_FALSE(Rewrite(Dialect::MySQL, sql, {1}));
    // With marks kept, the same text and dialect take no arguments, while the call below still
    // wants one; a shared entry would make one of the two fail.
    auto kept = Rewrite(Dialect::Postgres, sql, {}, true);
    ASSERT_TRUE(kept) << kept.error()->Error();
    EXPECT_EQ(kept->sql, sql);
    EXPECT_FALSE(Rewrite(Dialect::Postgres, sql, {}));
  }
}

TEST(RewriteTest, CacheStaysWithinItsBounds) {
  // Three times as many distinct texts as the cache may hold, so entries have to be dropped along
  // the way.
  for (size_t i = 0; i < 3 * kRewriteCacheEntries; ++i) {
    const std::string sql = "SELECT ? FROM bound_" + std::to_string(i);
    auto st = Rewrite(Dialect::Postgres, sql, {int64_t(i)});
    ASSERT_TRUE(st);
    ASSERT_EQ(st->sql, "SELECT $1 FROM bound_" + std::to_string(i));
  }
  auto stats = GetRewriteCacheStats();
  EXPECT_LE(stats.entries, kRewriteCacheEntries);
  // Each shard has its own limit, so passing half of the total shows that the hash spreads texts
  // over the shards.
  EXPECT_GT(stats.entries, kRewriteCacheEntries / 2);
  // Long texts fill it by bytes before entries.
  const std::string pad(kRewriteCacheLongest - 64, 'x');
  // The texts alone come to about twice the byte limit, and each entry is charged for its
  // rewritten text as well.
  for (size_t i = 0; i < kRewriteCacheBytes / kRewriteCacheLongest * 2; ++i) {
    const std::string sql = "SELECT ? AS \"" + pad + "\" FROM long_" + std::to_string(i);
    // The 64 characters left out of pad cover the 25 fixed ones around it and the digits of i.
    ASSERT_LE(sql.size(), kRewriteCacheLongest);
    ASSERT_TRUE(Rewrite(Dialect::SQLite, sql, {1}));
  }
  stats = GetRewriteCacheStats();
  EXPECT_LE(stats.bytes, kRewriteCacheBytes);
  EXPECT_GT(stats.bytes, kRewriteCacheBytes / 2);
  // A text longer than that is read on each call and never kept.
  const std::string longer = "SELECT ? AS \"" + std::string(kRewriteCacheLongest, 'y') + "\"";
  for (int round = 0; round < 2; ++round) {
    auto st = Rewrite(Dialect::Postgres, longer, {1});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->sql.substr(0, 10), "SELECT $1 ");
    // Skipping the cache does not skip the check for a second statement.
    EXPECT_TRUE(Is(Rewrite(Dialect::Postgres, longer + "; DROP TABLE x", {1}).error(), ErrMultipleStatements()));
  }
  const auto after = GetRewriteCacheStats();
  // Both counters stand still because Rewrite turns to ParseStatement before it reaches the cache.
  EXPECT_EQ(after.hits, stats.hits);
  EXPECT_EQ(after.misses, stats.misses);
}

// Threads sharing texts, more of them than the cache holds, so that entries
// are read, added and dropped side by side.
TEST(RewriteTest, CacheServesThreadsSideBySide) {
  constexpr int kThreads = 8, kCalls = 4000;
  constexpr int kTexts = static_cast<int>(kRewriteCacheEntries) + 500;
  // Threads only count mismatches; the verdict comes once, after all have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The shifts below would keep a zero state at zero forever, so the seed must not be 0.
      // Adding t gives each thread a sequence of its own that repeats from run to run.
      uint32_t x = 2463534242u + static_cast<uint32_t>(t);
      for (int i = 0; i < kCalls; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const int k = static_cast<int>(x % kTexts);
        const std::string name = "race_" + std::to_string(k);
        // One text in seven holds a second statement, so cached refusals are read and evicted
        // among the good ones.
        if (k % 7 == 0) {
          auto st = Rewrite(Dialect::Postgres, "SELECT 1 FROM " + name + "; SELECT 2", {});
          if (st || !Is(st.error(), ErrMultipleStatements())) ++wrong;
          continue;
        }
        // k is the remainder of x and n comes from the quotient, so the same text turns up with
        // lists of 0, 1 or 2 items.
        const int n = static_cast<int>(x / kTexts % 3);
        List list;
        std::string want = "SELECT c FROM " + name + " WHERE a = $1 AND b IN ";
        if (n == 0) want += "(NULL)";
        for (int j = 0; j < n; ++j) {
          list.push_back(int64_t{j});
          // Numbers start at 2 because $1 belongs to a: n = 2 gives "($2, $3)".
          want += (j ? ", $" : "($") + std::to_string(j + 2);
        }
        if (n) want += ")";
        // The arguments are a temporary, so afterwards only the number of values may be read, not
        // what they point to.
        auto st = Rewrite(Dialect::Postgres, "SELECT c FROM " + name + " WHERE a = ? AND b IN ?", {k, list});
        if (!st || st->sql != want || st->values.size() != static_cast<size_t>(n) + 1) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(GetRewriteCacheStats().entries, kRewriteCacheEntries);
}

TEST(ArgTest, ConvertsCallerTypes) {
  EXPECT_EQ(std::get<int64_t>(Arg(uint64_t{7}).value()), 7);
  EXPECT_EQ(std::get<int64_t>(Arg(int32_t{-2}).value()), -2);
  EXPECT_TRUE(std::holds_alternative<bool>(Arg(true).value()));
  // A literal converts to bool by a standard conversion, which C++ prefers to one through
  // std::string, so this catches text stored as true.
  EXPECT_TRUE(std::holds_alternative<std::string>(Arg("x").value()));
  // An empty optional becomes NULL; a filled one becomes its value.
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
  // The system completes the TCP handshake for a listening socket by itself, so a client connects
  // and then waits for a reply that never comes.
  vantri::testing::Listener listener_ = vantri::testing::ListenOnLoopback();
};

TEST(PostgresConnect, AServerThatNeverAnswersTimesOut) {
  SilentServer server;
  const std::string base = "postgresql://u:p@127.0.0.1:" + std::to_string(server.port()) + "/d";
  // The second URL names no limit, so it can only pass if one is applied by default.
  for (const std::string& url : {base + "?connect_timeout=1", base}) {
    auto db = Database::Open(url);
    ASSERT_FALSE(db) << url;
    EXPECT_NE(db.error()->Error().find("timeout expired"), std::string::npos) << db.error()->Error();
  }
}

}  // namespace
}  // namespace vantri::db
