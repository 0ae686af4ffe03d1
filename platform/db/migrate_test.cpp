/*
 * Runs migrations against a test database in each dialect and reads back from the catalogs what
 * they produced. One table is described in two stages, the second built on the first, so a test
 * can create it, fill it, widen it and go back to the older description. A second pair of tables
 * adds a reference and a composite key. The fixture turns the dialects' different catalogs into
 * plain sets of names, so the same expectations serve all of them. The last test needs no database
 * and checks the column type rules directly.
 */
#include "platform/db/migrate.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::db {
namespace {

struct Widget {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Email;
  bool Enabled = true;
  double Score = 0;
  Time CreatedAt;
  std::string Note;
  std::string Kind;
};

// The first description of the table.
Table<Widget> WidgetV1() {
  // Single-column indexes get derived names: indexed on name gives idx_widgets_name, unique on
  // email gives idx_widgets_email. default_value is SQL text, hence the bare true here and the
  // quoted 'plain' in WidgetV2.
  return Table<Widget>("widgets")
      .Column("id", &Widget::ID, {.primary_key = true, .auto_increment = true})
      .Column("name", &Widget::Name, {.not_null = true, .indexed = true})
      .Column("email", &Widget::Email, {.unique = true})
      .Column("enabled", &Widget::Enabled, {.default_value = "true"})
      .Column("score", &Widget::Score)
      .Column("created_at", &Widget::CreatedAt, {.set_at_insert = true});
}

// The same table later: two more columns, an index on score, a composite one.
Table<Widget> WidgetV2() {
  // Starts from a fresh WidgetV1, so both share their first six columns. note is NOT NULL without
  // a default, the hard case for a table that already has rows. The last argument true makes the
  // index on (name, kind) unique, and its name is taken as written.
  return WidgetV1()
      .Column("note", &Widget::Note, {.not_null = true})
      .Column("kind", &Widget::Kind, {.size = 32, .default_value = "'plain'"})
      .Index("idx_widgets_score", {"score"})
      .Index("idx_widget_name_kind", {"name", "kind"}, true);
}

struct Parent {
  int64_t ID = 0;
};
// The unnamed pointer parameter only selects the overload for the type. The table is a
// function-local static, so the returned reference stays valid after the call.
const Table<Parent>& DescribeTable(const Parent*) {
  static const auto t = Table<Parent>("parents").Column("id", &Parent::ID, {.primary_key = true, .auto_increment = true});
  return t;
}

struct Link {
  int64_t ParentID = 0;
  std::string Code;
};
const Table<Link>& DescribeTable(const Link*) {
  // Two columns marked primary_key make one composite key, (parent_id, code). code declares
  // varchar(64) because MySQL cannot put a text column in a key without a length.
  static const auto t = Table<Link>("links")
                            .Column("parent_id", &Link::ParentID, {.primary_key = true, .references = "parents.id"})
                            .Column("code", &Link::Code, {.type = "varchar(64)", .primary_key = true});
  return t;
}

class MigrateTest : public vantri::testing::DialectTest {
 protected:
  // Gathers the first column of the result as a set, so row order does not matter. A failed query
  // is recorded as a test failure and yields an empty set instead of ending the test.
  std::set<std::string> Names(const std::string& sql) {
    std::set<std::string> out;
    auto rows = db.Query(ctx, sql);
    EXPECT_TRUE(rows) << rows.error()->Error();
    if (rows)
      for (const auto& r : *rows) out.insert(std::string(r.Text(0)));
    return out;
  }
  // The table name is pasted into the SQL, so pass plain names without quotes. PostgreSQL and
  // MySQL are limited to the current schema or database, since a table of the same name elsewhere
  // would add its columns.
  std::set<std::string> Columns(const std::string& table) {
    switch (dialect()) {
      case Dialect::SQLite:
        return Names("SELECT name FROM pragma_table_info('" + table + "')");
      case Dialect::Postgres:
        return Names("SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = '" + table + "'");
      case Dialect::MySQL:
        return Names("SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = '" + table + "'");
    }
    return {};
  }
  // The idx filter leaves out indexes the databases make for a primary key, such as PRIMARY on
  // MySQL. MySQL lists one row per indexed column, so idx_widget_name_kind would come twice
  // without DISTINCT.
  std::set<std::string> Indexes(const std::string& table) {
    std::set<std::string> all;
    switch (dialect()) {
      case Dialect::SQLite:
        all = Names("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + table + "' AND name LIKE 'idx%'");
        break;
      case Dialect::Postgres:
        all = Names("SELECT indexname FROM pg_indexes WHERE tablename = '" + table + "' AND indexname LIKE 'idx%'");
        break;
      case Dialect::MySQL:
        all = Names("SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = '" + table + "' AND index_name LIKE 'idx%'");
        break;
    }
    return all;
  }
};

TEST_P(MigrateTest, CreatesThenAddsColumnsAndIndexesIdempotently) {
  ASSERT_TRUE(Migrate(ctx, db, WidgetV1()));
  EXPECT_EQ(Columns("widgets"), (std::set<std::string>{"id", "name", "email", "enabled", "score", "created_at"}));
  EXPECT_EQ(Indexes("widgets"), (std::set<std::string>{"idx_widgets_name", "idx_widgets_email"}));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO widgets (name, score, created_at) VALUES (?, ?, ?)", {"old", 1.5, Time{}}));
  auto again = Migrate(ctx, db, WidgetV1());
  ASSERT_TRUE(again) << again.error()->Error();

  // A table that already holds rows gets the new NOT NULL column too.
  for (int i = 0; i < 2; ++i) {
    // The first pass adds the columns and indexes; the second must find nothing left to do and
    // still succeed.
    auto st = Migrate(ctx, db, WidgetV2());
    ASSERT_TRUE(st) << st.error()->Error();
  }
  EXPECT_EQ(Columns("widgets"),
            (std::set<std::string>{"id", "name", "email", "enabled", "score", "created_at", "note", "kind"}));
  EXPECT_EQ(Indexes("widgets"), (std::set<std::string>{"idx_widgets_name", "idx_widgets_email", "idx_widgets_score",
                                                       "idx_widget_name_kind"}));
  auto row = db.QueryRow(ctx, "SELECT note, kind, enabled, score FROM widgets WHERE name = ?", {"old"});
  ASSERT_TRUE(row) << row.error()->Error();
  // The row was inserted before note existed; adding the NOT NULL column gave it an empty string.
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Text(1), "plain");
  EXPECT_TRUE(vantri::testing::Must(ToBool((*row)[2])));  // the declared default
  EXPECT_EQ(vantri::testing::Must(ToReal((*row)[3])), 1.5);
  // Going back to the older description drops nothing.
  ASSERT_TRUE(Migrate(ctx, db, WidgetV1()));
  EXPECT_EQ(Columns("widgets").size(), 8u);
}

// A table is there once migrated, by its exact name only, also inside a
// transaction.
TEST_P(MigrateTest, HasTableOnlyOnceMigrated) {
  EXPECT_FALSE(vantri::testing::Must(HasTable(ctx, db, "widgets")));
  ASSERT_TRUE(Migrate(ctx, db, WidgetV1()));
  EXPECT_TRUE(vantri::testing::Must(HasTable(ctx, db, "widgets")));
  EXPECT_FALSE(vantri::testing::Must(HasTable(ctx, db, "widget")));
  ASSERT_TRUE(db.Transaction(ctx, [&](Tx& tx) -> Status {
    EXPECT_TRUE(vantri::testing::Must(HasTable(ctx, tx, "widgets")));
    return {};
  }));
}

TEST_P(MigrateTest, UniqueIndexAdmitsManyNulls) {
  ASSERT_TRUE(Migrate(ctx, db, WidgetV2()));
  // kind is left to its default, so the composite index sees (a, plain), (b, plain) and so on.
  // note has to be given, being NOT NULL with no declared default.
  const char* insert = "INSERT INTO widgets (name, email, note, created_at) VALUES (?, ?, '', ?)";
  ASSERT_TRUE(db.Exec(ctx, insert, {"a", Value(), Time{}}));
  ASSERT_TRUE(db.Exec(ctx, insert, {"b", Value(), Time{}}));
  ASSERT_TRUE(db.Exec(ctx, insert, {"c", "x@example.com", Time{}}));
  // The name is new, so only the email can collide.
  EXPECT_FALSE(db.Exec(ctx, insert, {"d", "x@example.com", Time{}}));
  // The composite unique index: (name, kind) once.
  EXPECT_FALSE(db.Exec(ctx, insert, {"a", Value(), Time{}}));
}

TEST_P(MigrateTest, CompositeKeyAndForeignKeysWhenAsked) {
  // parents has to exist before links can reference it.
  ASSERT_TRUE(Migrate<Parent>(ctx, db, {.foreign_keys = true}));
  auto st = Migrate<Link>(ctx, db, {.foreign_keys = true});
  ASSERT_TRUE(st) << st.error()->Error();
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO parents (id) VALUES (1)"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO links (parent_id, code) VALUES (1, 'a')"));
  EXPECT_FALSE(db.Exec(ctx, "INSERT INTO links (parent_id, code) VALUES (1, 'a')"));  // primary key
  EXPECT_FALSE(db.Exec(ctx, "INSERT INTO links (parent_id, code) VALUES (2, 'a')"));  // no parent 2

  // The same description under another name, migrated with default options, so its reference to
  // parents produces no constraint.
  auto plain = TableOf<Link>().WithName("links_plain");
  ASSERT_TRUE(Migrate(ctx, db, plain));
  EXPECT_TRUE(db.Exec(ctx, "INSERT INTO links_plain (parent_id, code) VALUES (2, 'a')"));  // no constraint
}

TEST_P(MigrateTest, ColumnTypesFollowTheDialect) {
  ASSERT_TRUE(Migrate(ctx, db, WidgetV2()));
  // What the server reports for a few columns.
  std::string sql;
  // Each query returns the columns in table order (id, enabled, created_at, kind), whatever the
  // order of the IN list; the want rows follow that order.
  switch (dialect()) {
    case Dialect::SQLite:
      sql = "SELECT lower(type) FROM pragma_table_info('widgets') WHERE name IN ('id', 'enabled', 'created_at', 'kind') ORDER BY cid";
      break;
    case Dialect::Postgres:
      sql = "SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = 'widgets' AND column_name IN ('id', 'enabled', 'created_at', 'kind') ORDER BY ordinal_position";
      break;
    case Dialect::MySQL:
      sql = "SELECT column_type FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'widgets' AND column_name IN ('id', 'enabled', 'created_at', 'kind') ORDER BY ordinal_position";
      break;
  }
  auto rows = db.Query(ctx, sql);
  ASSERT_TRUE(rows) << rows.error()->Error();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.emplace_back(r.Text(0));
  const std::vector<std::string> want[] = {
      {"integer", "numeric", "datetime", "text"},
      {"bigint", "boolean", "timestamp with time zone", "character varying"},
      {"bigint(20)", "tinyint(1)", "datetime(6)", "varchar(32)"},
  };
  // The dialect's numeric value picks the row, so the rows must stand in the order of the Dialect
  // enumerators.
  EXPECT_EQ(got, want[static_cast<int>(dialect())]);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MigrateTest, ::testing::ValuesIn(vantri::testing::AllDialects()),
                         vantri::testing::DialectParamName);

TEST(ColumnTypeTest, RulesPerDialect) {
  auto col = [](ColumnKind k, ColumnOptions o = {}) { return ColumnDef{"c", k, false, std::move(o)}; };
  struct Case {
    ColumnDef c;
    bool indexed;
    std::string pg, lite, my;
  };
  // Cases that differ in one input show what takes precedence: on MySQL plain text becomes
  // varchar(255) once indexed, a size of 50 gives varchar(50), and a declared varchar(64) is kept
  // even when indexed.
  const Case cases[] = {
      {col(ColumnKind::Integer, {.auto_increment = true}), false, "bigserial", "integer", "bigint"},
      {col(ColumnKind::Integer), false, "bigint", "integer", "bigint"},
      {col(ColumnKind::Text), false, "text", "text", "longtext"},
      {col(ColumnKind::Text), true, "text", "text", "varchar(255)"},
      {col(ColumnKind::Text, {.size = 50}), false, "varchar(50)", "text", "varchar(50)"},
      {col(ColumnKind::Text, {.type = "jsonb"}), false, "jsonb", "jsonb", "json"},
      {col(ColumnKind::Text, {.type = "varchar(64)"}), true, "varchar(64)", "varchar(64)", "varchar(64)"},
      {col(ColumnKind::Real), false, "decimal", "real", "double"},
      {col(ColumnKind::Boolean), false, "boolean", "numeric", "boolean"},
      {col(ColumnKind::Time), false, "timestamptz", "datetime", "datetime(6)"},
      {col(ColumnKind::Bytes), false, "bytea", "blob", "longblob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColumnTypeSQL(Dialect::Postgres, c.c, c.indexed), c.pg);
    EXPECT_EQ(ColumnTypeSQL(Dialect::SQLite, c.c, c.indexed), c.lite);
    EXPECT_EQ(ColumnTypeSQL(Dialect::MySQL, c.c, c.indexed), c.my);
  }
}

}  // namespace
}  // namespace vantri::db
