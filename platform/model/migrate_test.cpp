/*
 * Runs the migrations on real databases, once per dialect that the closing macro supplies, and
 * judges them by the resulting columns and indexes and by which inserts succeed. Most tests begin
 * with MigrateAll on an empty database; the tests of older tables create the old form by hand
 * first and migrate afterwards. Constraints are checked through db::Insert, so the record
 * descriptions, the created tables and the writing of records are tested together.
 */
#include "platform/model/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/model/model.h"
#include "testing/testdb.h"

namespace vantri::model {
namespace {

// Fixture with the catalogue queries and the full migration that the tests share; db, ctx and
// dialect() come from DialectTest.
class MigrateTest : public vantri::testing::DialectTest {
 protected:
  // The columns of a table in the database's order.
  std::vector<std::string> Columns(const std::string& table) {
    // The false condition fetches no rows but still yields the column list. For a missing table
    // the query itself fails, which is reported here, and the caller gets an empty list.
    auto rows = db.Query(ctx, "SELECT * FROM " + db::QuoteIdent(dialect(), table) + " WHERE 1 = 0");
    EXPECT_TRUE(rows) << table << ": " << ErrorText(rows ? nullptr : rows.error());
    return rows ? rows->Columns() : std::vector<std::string>{};
  }

  std::set<std::string> IndexNames() {
    // Each dialect keeps its indexes in a different catalogue. MySQL lists one row per indexed
    // column, so a two-column index such as idx_llm_route_task_alias comes twice; the set folds
    // the repeats.
    std::string_view sql;
    switch (dialect()) {
      case db::Dialect::SQLite:
        sql = "SELECT name FROM sqlite_master WHERE type = 'index'";
        break;
      case db::Dialect::Postgres:
        sql = "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()";
        break;
      case db::Dialect::MySQL:
        sql = "SELECT index_name FROM information_schema.statistics WHERE table_schema = DATABASE()";
        break;
    }
    std::set<std::string> names;
    auto rows = db.Query(ctx, sql);
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) names.insert(*db::ToText(row[0]));
    return names;
  }

  // Switches on every option, so foreign keys and both audit tables exist in the tests that call
  // it. A failed ASSERT leaves only this helper, not the calling test, which then goes on with
  // what was created.
  void MigrateAll() {
    const MigrateOptions o{.foreign_keys = true, .audit_table = "caldrin_audit_logs",
                           .audit_archives = true};
    auto st = MigratePlatformTables(ctx, db, o);
    ASSERT_TRUE(st) << st.error()->Error();
    st = MigrateAIProductTables(ctx, db);
    ASSERT_TRUE(st) << st.error()->Error();
  }
};

// Takes the names in description order, by default from the record's own table.
template <class T>
std::vector<std::string> DescribedColumns(const db::Table<T>& t = db::TableOf<T>()) {
  std::vector<std::string> names;
  for (const auto& c : t.Columns()) names.push_back(c.name);
  return names;
}

TEST_P(MigrateTest, CreatesTablesWithTheirColumnsAndIndexes) {
  MigrateAll();
  MigrateAll();  // a second run changes nothing and does not fail

  // Most expected lists come from the descriptions themselves. Those of roles and user_roles are
  // spelled out, which pins that members such as a role's times and permissions get no column.
  struct Case {
    std::string table;
    std::vector<std::string> columns;
  } cases[] = {
      {"users", DescribedColumns<User>()},
      {"roles", {"id", "role_name"}},
      {"user_roles", {"user_id", "role_id"}},
      {"role_permissions", DescribedColumns<RolePermission>()},
      {"cls_policies", DescribedColumns<ColumnLevelSecurityPolicy>()},
      {"table_schemas", DescribedColumns<TableSchema>()},
      {"caldrin_audit_logs", DescribedColumns<AuditLog>()},
      {"audit_archives", DescribedColumns<AuditArchive>()},
      {"llm_providers", DescribedColumns<LlmProvider>()},
      {"conversation_history", DescribedColumns<ConversationHistory>()},
      {"agent_step_logs", DescribedColumns<AgentStepLog>()},
      {"sensitive_columns", DescribedColumns<SensitiveColumn>()},
  };
  // Comparing vectors checks the order of the columns as well as their names.
  for (const auto& c : cases) EXPECT_EQ(Columns(c.table), c.columns) << c.table;
  for (const auto& t : PlatformTableNames()) EXPECT_FALSE(Columns(t).empty()) << t;
  for (const auto& t : AIProductTableNames()) EXPECT_FALSE(Columns(t).empty()) << t;

  // Covers index names given explicitly, such as idx_llm_route_task_alias, and names built from
  // table and column, such as idx_llm_routes_task_type. The audit index follows the product's
  // table name. Extra indexes do not fail the test.
  const auto indexes = IndexNames();
  for (const char* name :
       {"idx_users_username", "idx_users_email", "idx_role_permissions_role_id",
        "idx_data_source_table", "idx_table_column", "idx_llm_route_task_alias",
        "idx_llm_routes_task_type", "idx_caldrin_audit_logs_hash", "idx_abac_policies_priority",
        "idx_kv_doc_version", "idx_prompt_name_version", "idx_conversation_history_message_id",
        "idx_sensitive_columns_table_name"})
    EXPECT_TRUE(indexes.count(name)) << name;
}

// The unique e-mail index must still admit many users without one: the first two inserts leave
// Email absent, which has to be stored as NULL, since two empty texts would collide. Only the
// repeated real address is refused.
TEST_P(MigrateTest, UniqueUsersAndNullEmails) {
  MigrateAll();
  User a{.ID = "u1", .Username = "alice", .HashedPassword = "h"};
  User b{.ID = "u2", .Username = "bob", .HashedPassword = "h"};
  ASSERT_TRUE(db::Insert(ctx, db, a));
  ASSERT_TRUE(db::Insert(ctx, db, b)) << "two NULL e-mails collided";

  User same_name{.ID = "u3", .Username = "alice", .HashedPassword = "h"};
  EXPECT_FALSE(db::Insert(ctx, db, same_name));

  User c{.ID = "u4", .Username = "carol", .HashedPassword = "h", .Email = "x@example.com"};
  User d{.ID = "u5", .Username = "dave", .HashedPassword = "h", .Email = "x@example.com"};
  ASSERT_TRUE(db::Insert(ctx, db, c));
  EXPECT_FALSE(db::Insert(ctx, db, d));

  auto back = db::First<User>(ctx, db, "id = ?", {"u1"});
  // Two checks: the first is for a failed query, the second for a query that found no row.
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->Email.has_value());
  // The record never set CreatedAt, so a non-zero time shows that the insert stamped it.
  EXPECT_FALSE(text::IsZero((*back)->CreatedAt));
  EXPECT_EQ((*back)->FailedLoginAttempts, 0);

  // References hold for the products that create foreign keys.
  UserRole dangling{.UserID = "nobody", .RoleID = 99};
  // Neither the user "nobody" nor role 99 exists, so the insert must be refused.
  EXPECT_FALSE(db::Insert(ctx, db, dangling));
}

TEST_P(MigrateTest, InsertStoresWhatTheRecordHolds) {
  MigrateAll();
  // The enabled column defaults to true in the database, so a false in the record survives only if
  // the insert writes it and does not treat it as unset.
  LlmRoute off{.TaskType = "nlq", .ModelAlias = "main", .Enabled = false};
  ASSERT_TRUE(db::Insert(ctx, db, off));
  LlmRoute unset{.TaskType = "nlq", .ModelAlias = "backup"};
  ASSERT_TRUE(db::Insert(ctx, db, unset));
  // Repeats the (task_type, model_alias) pair of the first route, so the unique index refuses it
  // and two rows remain.
  LlmRoute dup{.TaskType = "nlq", .ModelAlias = "main"};
  EXPECT_FALSE(db::Insert(ctx, db, dup));

  auto routes = db::Find<LlmRoute>(ctx, db, "", {}, {.order_by = "id"});
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_FALSE((*routes)[0].Enabled);
  EXPECT_TRUE((*routes)[1].Enabled);

  ToolDefinition tool{.Name = "t", .Description = "d", .ParametersJSON = "{}", .Builtin = false};
  ASSERT_TRUE(db::Insert(ctx, db, tool));
  auto tool_back = db::First<ToolDefinition>(ctx, db, "name = ?", {"t"});
  ASSERT_TRUE(tool_back && *tool_back);
  EXPECT_FALSE((*tool_back)->Builtin);
  EXPECT_EQ((*tool_back)->ExecutorType, "function");

  EvalTestCase tc{.ID = "c1", .Category = "c", .Question = "q", .ExpectedSQL = "SELECT 1"};
  ASSERT_TRUE(db::Insert(ctx, db, tc));
  auto tc_back = db::First<EvalTestCase>(ctx, db, "id = ?", {"c1"});
  ASSERT_TRUE(tc_back && *tc_back);
  EXPECT_EQ((*tc_back)->DataSource, "ostrel_demo_warehouse");
  EXPECT_EQ((*tc_back)->Difficulty, "easy");
}

// Some members live only in the record: they may be filled before an insert, but the table has no
// column for them, so they come back empty.
TEST_P(MigrateTest, NotStoredFieldsReadBackEmpty) {
  MigrateAll();
  Role r{.RoleName = "analyst", .CreatedAt = text::Now(), .UpdatedAt = text::Now()};
  ASSERT_TRUE(db::Insert(ctx, db, r));
  auto role = db::First<Role>(ctx, db, "role_name = ?", {"analyst"});
  ASSERT_TRUE(role && *role);
  EXPECT_TRUE(text::IsZero((*role)->CreatedAt));
  EXPECT_FALSE((*role)->Permissions.has_value());

  DataSource ds{.Name = "wh", .Type = "postgres", .ConnectionConfig = R"({"host":"h"})"};
  ASSERT_TRUE(db::Insert(ctx, db, ds));
  // Uses ds.ID straight after the insert, which has put the generated key into the record; t.ID is
  // used the same way below.
  TableSchema t{.DataSourceID = ds.ID, .TableName = "orders", .Schema = "public"};
  // Inserting the parent does not insert its children: the list reads back empty.
  t.Columns.push_back({.ColumnName = "id"});
  ASSERT_TRUE(db::Insert(ctx, db, t));
  auto back = db::First<TableSchema>(ctx, db, "id = ?", {t.ID});
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->Schema.has_value());
  EXPECT_TRUE((*back)->Columns.empty());
  // The same data source and table name as before; leaving out Schema makes no difference, as it
  // is not stored.
  TableSchema again{.DataSourceID = ds.ID, .TableName = "orders"};
  EXPECT_FALSE(db::Insert(ctx, db, again));
}

TEST_P(MigrateTest, AIProductConstraints) {
  MigrateAll();
  Conversation conv{.ID = "c1", .UserID = "not-a-user", .Title = "t"};
  ASSERT_TRUE(db::Insert(ctx, db, conv)) << "AI tables carry no foreign keys";

  // The allowed authors are matched exactly: "user" in lower case is refused just like "BOT".
  struct Case {
    std::string author;
    bool ok;
  } cases[] = {{"USER", true}, {"SYSTEM", true}, {"BOT", false}, {"user", false}};
  int n = 0;
  for (const auto& c : cases) {
    // The running number gives each message its own MessageID, so a refusal can be put down to the
    // author.
    ConversationHistory m{.ConversationID = "c1", .SessionID = "s",
                          .MessageID = "m" + std::to_string(++n), .Author = c.author,
                          .Content = "x"};
    EXPECT_EQ(db::Insert(ctx, db, m).has_value(), c.ok) << c.author;
  }
  // The check must hold for updates too. This relies on the USER and SYSTEM rows stored above: on
  // an empty table the statement would touch nothing and succeed.
  auto upd = db.Exec(ctx, "UPDATE conversation_history SET author = 'BOT'");
  EXPECT_FALSE(upd);

  // A prompt is unique by name and version, and a knowledge version by document and version;
  // different content does not make a repeat acceptable.
  Prompt p{.Name = "nlq", .Version = 1, .Content = "x"};
  ASSERT_TRUE(db::Insert(ctx, db, p));
  Prompt p2{.Name = "nlq", .Version = 1, .Content = "y"};
  EXPECT_FALSE(db::Insert(ctx, db, p2));
  KnowledgeVersion v{.DocumentID = 1, .Version = 1, .Content = "c", .ContentHash = "h"};
  ASSERT_TRUE(db::Insert(ctx, db, v));
  KnowledgeVersion v2{.DocumentID = 1, .Version = 1, .Content = "d", .ContentHash = "h"};
  EXPECT_FALSE(db::Insert(ctx, db, v2));
}

TEST_P(MigrateTest, OlderOntologyPropertiesGainDataType) {
  const auto d = dialect();
  // In SQLite, integer PRIMARY KEY makes id the table's row id; the other dialects take bigint.
  const std::string key = d == db::Dialect::SQLite ? "integer PRIMARY KEY" : "bigint PRIMARY KEY";
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE ontology_properties (id " + key +
                               ", object_type_id bigint NOT NULL, name text NOT NULL, "
                               "display_name text NOT NULL, column_name text NOT NULL)"));
  // The stored row is the point of the test: a NOT NULL column can be added to a filled table only
  // with a default, and that default is read back below.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO ontology_properties (id, object_type_id, name, "
                           "display_name, column_name) VALUES (1, 1, 'n', 'N', 'c')"));
  auto st = MigrateAIProductTables(ctx, db);
  ASSERT_TRUE(st) << st.error()->Error();
  auto prop = db::First<OntologyProperty>(ctx, db, "id = ?", {1});
  ASSERT_TRUE(prop && *prop) << (prop ? "" : prop.error()->Error());
  EXPECT_EQ((*prop)->DataType, "text");
}

// A users table of an older version, holding names that read alike: the
// migration adds the folded-name key, gives it to the first of them and
// leaves the other without (the start goes on), and from then on a name
// that reads as a stored one is refused.
TEST_P(MigrateTest, AnOlderUsersTableGetsNameKeysAndKeepsItsLookAlikes) {
  // The time type is spelled differently in each dialect, while the rest of the old table is
  // common to all.
  const char* time = dialect() == db::Dialect::Postgres ? "timestamptz"
                     : dialect() == db::Dialect::MySQL  ? "datetime(6)"
                                                        : "datetime";
  // The old table has no username_key; its own UNIQUE on username does not stop Ann and ANN from
  // standing side by side.
  ASSERT_TRUE(db.Exec(ctx, std::string("CREATE TABLE users (id varchar(255) PRIMARY KEY, username varchar(255) NOT NULL "
                                       "UNIQUE, hashed_password text NOT NULL, name text, age bigint, email "
                                       "varchar(255) UNIQUE, failed_login_attempts bigint DEFAULT 0, is_locked "
                                       "boolean DEFAULT false, locked_until ") +
                                time + ", attributes text, created_at " + time + ")"));
  for (const char* row : {"('u1', 'Ann', 'h')", "('u2', 'ANN', 'h')", "('u3', 'bob', 'h')"})
    ASSERT_TRUE(db.Exec(ctx, std::string("INSERT INTO users (id, username, hashed_password) VALUES ") + row));
  MigrateAll();
  MigrateAll();  // again: nothing more to do, no failure
  auto keys = db.Query(ctx, "SELECT id, username_key FROM users ORDER BY id");
  ASSERT_TRUE(keys) << ErrorText(keys.error());
  ASSERT_EQ(keys->size(), 3u);
  // Comparing the two null flags for inequality means exactly one row has a key, without fixing
  // which.
  EXPECT_NE((*keys)[0].IsNull(1), (*keys)[1].IsNull(1)) << "one of Ann and ANN holds the key";
  EXPECT_EQ((*keys)[2].Text(1), UsernameKey("bob"));
  // U+FF41 is the full-width letter a, which folds to the plain one, so both spellings give the
  // same key.
  EXPECT_EQ(UsernameKey("Ann"), UsernameKey("\uFF41nn"));

  // No stored username has this spelling; the insert fails because its folded key is taken.
  User alike{.ID = "u4", .Username = "\uFF41nn", .HashedPassword = "h"};
  EXPECT_FALSE(db::Insert(ctx, db, alike));
  User carol{.ID = "u5", .Username = "carol", .HashedPassword = "h"};
  ASSERT_TRUE(db::Insert(ctx, db, carol));
  // A rename writes the key with the name.
  const std::string keyless = (*keys)[0].IsNull(1) ? "u1" : "u2";
  User renamed{.ID = keyless, .Username = "dora"};
  // Only username is named, yet username_key has to change with it. The row chosen is the one left
  // without a key, so this also shows that a rename gives such a user one.
  auto n = db::UpdateFields(ctx, db, renamed, {"username"});
  ASSERT_TRUE(n && *n == 1);
  auto key = db.QueryRow(ctx, "SELECT username_key FROM users WHERE id = ?", {keyless});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Text(0), UsernameKey("dora"));
  // Dora folds to the key that the rename has just stored for dora, so it is refused.
  User dora{.ID = "u6", .Username = "Dora", .HashedPassword = "h"};
  EXPECT_FALSE(db::Insert(ctx, db, dora));
}

VT_INSTANTIATE_DIALECTS(MigrateTest);

}  // namespace
}  // namespace vantri::model
