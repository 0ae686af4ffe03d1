#include "products/caldrin/server/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/ai_ontology.h"
#include "platform/model/identity.h"
#include "platform/repository/catalog_repository.h"
#include "platform/security/password.h"
#include "testing/testdb.h"

namespace vantri::caldrin::server {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

EnvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(BuildPGDSNTest, Cases) {
  config::Config cfg;
  cfg.Database.User = "cfg_user";
  cfg.Database.Port = 6000;
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, "postgresql://cfg_user:@localhost:6000/lumeth_action_dev?sslmode=disable"},
      {{{"DB_USER", "a b"}, {"DB_PASSWORD", "p@ss:w/rd+ x"}, {"DB_HOST", "db.local"}, {"DB_PORT", "5433"}},
       "postgresql://a%20b:p%40ss%3Aw%2Frd%2B%20x@db.local:5433/lumeth_action_dev?sslmode=disable"},
      {{{"DB_PORT", "zero"}}, "postgresql://cfg_user:@localhost:6000/lumeth_action_dev?sslmode=disable"},
      {{{"DB_PORT", "0"}}, "postgresql://cfg_user:@localhost:6000/lumeth_action_dev?sslmode=disable"},
  };
  for (const auto& tc : cases) EXPECT_EQ(buildPGDSN(cfg, envOf(tc.env)), tc.want);
  cfg.Database.Port = 0;
  EXPECT_EQ(buildPGDSN(cfg, envOf({})), "postgresql://cfg_user:@localhost:5432/lumeth_action_dev?sslmode=disable");
  cfg.Database.DatabaseURL = "  postgresql://u@h/other  ";
  EXPECT_EQ(buildPGDSN(cfg, envOf({{"DB_USER", "x"}})), "postgresql://u@h/other");
}

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("caldrin-bootstrap-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg.Security.SecretKey = "bootstrap-test-signing-key-0123";
    cfg.App.SQLiteDataSourceDirs = {dir.string()};
  }
  void TearDown() override { fs::remove_all(dir); }

  // A start against the platform file with the demo file at `demo`.
  Result<db::Database> Start(const std::string& demo, std::map<std::string, std::string> extra = {}) {
    extra["PLATFORM_DB_PATH"] = (dir / "nested" / "platform.db").string();
    extra["CALDRIN_DEMO_DB_PATH"] = demo;
    extra["DB_HOST"] = "127.0.0.1";
    extra["DB_PORT"] = "1";  // nothing listens: SQLite
    return Bootstrap(ctx::Background(), cfg, logger, envOf(extra));
  }

  std::string StoredDemoPath(const db::Database& db) {
    auto row = repository::NewDataSourceRepository(db)->GetByName(ctx::Background(), kDemoDataSourceName);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->ConnectionConfig : std::string();
  }

  fs::path dir;
  config::Config cfg;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
};

TEST_F(BootstrapTest, SecondStartKeepsAdministratorAndOntologyAndFollowsTheDemoPath) {
  const ctx::Context c = ctx::Background();
  const std::string first = (dir / "demo1.db").string();
  auto db = Start(first, {{"DEFAULT_ADMIN_PASSWORD", "first-password"}});
  ASSERT_TRUE(db) << ErrorText(db.error());
  EXPECT_TRUE(fs::exists(dir / "nested" / "platform.db"));
  EXPECT_NE(StoredDemoPath(*db).find(first), std::string::npos);
  auto count = [&](const char* sql) {
    auto row = db->QueryRow(c, sql);
    EXPECT_TRUE(row);
    return row ? db::ToInt((*row)[0]).value_or(-1) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM ontology_object_types"), 14);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ontology_links"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ontology_actions"), 15);

  // An edited action schema is restored; nothing else is added again.
  ASSERT_TRUE(db->Exec(c, "UPDATE ontology_actions SET param_schema = '{}' WHERE name = 'update_inventory'"));
  const std::string second = (dir / "demo2.db").string();
  auto again = Start(second, {{"DEFAULT_ADMIN_PASSWORD", "second-password"}});
  ASSERT_TRUE(again) << ErrorText(again.error());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ontology_object_types"), 14);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ontology_links"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_roles"), 1);
  auto schema = again->QueryRow(c, "SELECT param_schema FROM ontology_actions WHERE name = 'update_inventory'");
  ASSERT_TRUE(schema);
  EXPECT_NE(std::string(schema->Text(0)).find("\"maximum\":1000000"), std::string::npos) << schema->Text(0);
  // The stored data source follows the moved demo file.
  EXPECT_NE(StoredDemoPath(*again).find(second), std::string::npos);

  auto admin = db::First<model::User>(c, *again, "username = ?", {"admin"});
  ASSERT_TRUE(admin && *admin);
  EXPECT_TRUE(security::CheckPasswordHash("first-password", (*admin)->HashedPassword));
}

// A stored type that lost a seeded property gets it back, and its edited
// action schema is restored after that addition; an untouched type keeps
// its properties as they are.
TEST_F(BootstrapTest, SecondStartAddsAMissingPropertyAndRestoresTheSchemasOfThatType) {
  const ctx::Context c = ctx::Background();
  const std::string demo = (dir / "demo.db").string();
  auto db = Start(demo);
  ASSERT_TRUE(db) << ErrorText(db.error());
  auto text = [&](const char* sql) {
    auto row = db->QueryRow(c, sql);
    EXPECT_TRUE(row) << sql;
    return row ? std::string(row->Text(0)) : std::string();
  };
  const char* customer_props =
      "SELECT group_concat(name, ',') FROM (SELECT p.name FROM ontology_properties p JOIN ontology_object_types t "
      "ON t.id = p.object_type_id WHERE t.name = 'customer' ORDER BY p.ordinal, p.id)";
  const char* product_props =
      "SELECT group_concat(name || ':' || ordinal, ',') FROM (SELECT p.name, p.ordinal FROM ontology_properties p "
      "JOIN ontology_object_types t ON t.id = p.object_type_id WHERE t.name = 'product' ORDER BY p.ordinal, p.id)";
  const std::string products_before = text(product_props);
  ASSERT_TRUE(db->Exec(c,
                       "DELETE FROM ontology_properties WHERE name = 'region' AND object_type_id = "
                       "(SELECT id FROM ontology_object_types WHERE name = 'customer')"));
  // Still a valid schema, so that the property can be added beside it.
  ASSERT_TRUE(db->Exec(c,
                       "UPDATE ontology_actions SET param_schema = replace(param_schema, "
                       "'\"credit_score\":{\"type\":\"number\"}', '\"credit_score\":{\"type\":\"integer\"}') "
                       "WHERE name = 'update_customer_credit'"));
  ASSERT_NE(text("SELECT param_schema FROM ontology_actions WHERE name = 'update_customer_credit'")
                .find("\"credit_score\":{\"type\":\"integer\"}"),
            std::string::npos);
  ASSERT_EQ(text(customer_props), "customer_id,name,credit_score,credit_limit,updated_at");

  auto again = Start(demo);
  ASSERT_TRUE(again) << ErrorText(again.error());
  EXPECT_EQ(text(customer_props), "customer_id,name,credit_score,credit_limit,updated_at,region");
  EXPECT_EQ(text(product_props), products_before);
  const std::string schema = text("SELECT param_schema FROM ontology_actions WHERE name = 'update_customer_credit'");
  EXPECT_NE(schema.find("\"credit_score\":{\"type\":\"number\"}"), std::string::npos) << schema;
  int added = 0;
  for (const auto& r : sink->Records()) added += r.message == "Demo property added to a stored object type";
  EXPECT_EQ(added, 1);
  EXPECT_EQ(text("SELECT COUNT(*) FROM ontology_actions WHERE name = 'update_customer_credit'"), "1");
}

// The last migration of the set stands for one a newer build adds: a
// database marked by this build runs no migration, so the dropped table
// stays missing; one marked by an older build migrates and gets it back.
TEST(MigrateUnlessCurrentTest, ACurrentDatabaseRunsNoMigrationAndOneBehindMigrates) {
  const ctx::Context c = ctx::Background();
  auto test_db = vantri::testing::TempSQLite();
  ASSERT_TRUE(test_db) << ErrorText(test_db.error());
  const db::Database& db = test_db->db();
  auto has_table = [&] {
    auto row = db.QueryRow(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'cx_search_stats'");
    EXPECT_TRUE(row);
    return row && db::ToInt((*row)[0]).value_or(0) == 1;
  };
  auto ran = migrateUnlessCurrent(c, db, "build-1");
  ASSERT_TRUE(ran) << ErrorText(ran.error());
  EXPECT_TRUE(*ran);
  ASSERT_TRUE(has_table());

  ASSERT_TRUE(db.Exec(c, "DROP TABLE cx_search_stats"));
  ran = migrateUnlessCurrent(c, db, "build-1");
  ASSERT_TRUE(ran) << ErrorText(ran.error());
  EXPECT_FALSE(*ran);
  EXPECT_FALSE(has_table());

  ran = migrateUnlessCurrent(c, db, "build-2");
  ASSERT_TRUE(ran) << ErrorText(ran.error());
  EXPECT_TRUE(*ran);
  EXPECT_TRUE(has_table());
}

// The demo file is removed and written anew at each start: a demo path
// that names the platform database refuses to start and loses nothing.
TEST_F(BootstrapTest, DemoPathNamingThePlatformDatabaseIsRefused) {
  {
    auto first = Start((dir / "demo.db").string());
    ASSERT_TRUE(first) << ErrorText(first.error());
    ASSERT_TRUE(first->Exec(ctx::Background(), "CREATE TABLE kept (x INTEGER)"));
  }
  const fs::path platform = dir / "nested" / "platform.db";
  fs::create_hard_link(platform, dir / "hard-link.db");
  for (const fs::path& demo : {dir / "nested" / "." / "platform.db", dir / "hard-link.db"}) {
    auto refused = Start(demo.string());
    EXPECT_FALSE(refused) << demo;
    if (!refused) {
      EXPECT_NE(ErrorText(refused.error()).find("platform database"), std::string::npos) << demo;
    }
  }
  auto reopened = db::Database::Open("sqlite://" + platform.string());
  ASSERT_TRUE(reopened);
  auto kept = reopened->QueryRow(ctx::Background(), "SELECT COUNT(*) FROM kept");
  EXPECT_TRUE(kept) << ErrorText(kept.error());
}

// Only a demo file of ours is removed: a user's database or any other file
// at the demo path stops the start and stays as it was.
TEST_F(BootstrapTest, DemoPathNamingAnotherFileIsRefusedAndKept) {
  const fs::path shop = dir / "shop.db";
  {
    auto user = db::Database::Open("sqlite://" + shop.string());
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->Exec(ctx::Background(), "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT)"));
    ASSERT_TRUE(user->Exec(ctx::Background(), "INSERT INTO customers VALUES (1, 'kept')"));
  }
  const fs::path notes = dir / "notes.txt";
  std::ofstream(notes) << "not a database\n";
  for (const fs::path& path : {shop, notes}) {
    const std::string before = readAll(path);
    ASSERT_FALSE(before.empty()) << path;
    auto refused = Start(path.string());
    EXPECT_FALSE(refused) << path;
    if (!refused) {
      EXPECT_NE(ErrorText(refused.error()).find(path.string()), std::string::npos) << ErrorText(refused.error());
    }
    EXPECT_EQ(readAll(path), before) << path;
  }
}

TEST_F(BootstrapTest, DemoFileHasTheJoinTableOfOrderToProduct) {
  const std::string path = (dir / "demo.db").string();
  ASSERT_TRUE(createDemoDataFileAt(path, text::Now(), logger));
  auto demo = db::Database::Open("sqlite://" + path);
  ASSERT_TRUE(demo);
  // Each order's products through order_items.
  auto rows = demo->Query(ctx::Background(),
                          "SELECT o.order_id, p.name FROM orders o JOIN order_items i ON i.order_id = o.order_id "
                          "JOIN products p ON p.product_id = i.product_id ORDER BY o.order_id, p.product_id");
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  EXPECT_EQ(rows->size(), 6u);
  // Rebuilt at every start: a changed row is back to its seed.
  ASSERT_TRUE(demo->Exec(ctx::Background(), "UPDATE inventory SET stock_level = 0"));
  demo = db::Database();
  ASSERT_TRUE(createDemoDataFileAt(path, text::Now(), logger));
  auto reopened = db::Database::Open("sqlite://" + path);
  ASSERT_TRUE(reopened);
  auto stock = reopened->QueryRow(ctx::Background(), "SELECT stock_level FROM inventory WHERE inventory_id = 1");
  ASSERT_TRUE(stock);
  EXPECT_EQ(db::ToInt((*stock)[0]).value_or(-1), 120);
}

// A demo file written before files were marked as ours is still rebuilt.
TEST_F(BootstrapTest, AnUnmarkedDemoFileOfOursIsRebuilt) {
  const std::string path = (dir / "demo.db").string();
  ASSERT_TRUE(createDemoDataFileAt(path, text::Now(), logger));
  {
    auto old = db::Database::Open("sqlite://" + path);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->Exec(ctx::Background(), "PRAGMA application_id = 0"));
    ASSERT_TRUE(old->Exec(ctx::Background(), "DROP TABLE order_items"));
  }
  auto rebuilt = createDemoDataFileAt(path, text::Now(), logger);
  EXPECT_TRUE(rebuilt) << ErrorText(rebuilt.error());
}

// On a database shared with ostrel, ostrel's ontology tables of the same
// names are recognised before caldrin migrates over them.
TEST(SharedDatabaseTest, OstrelOntologyTablesAreAClash) {
  auto pg = vantri::testing::PostgresDB();
  if (!pg) {
    if (Is(pg.error(), vantri::testing::ErrServerUnavailable()) && !vantri::testing::InCI())
      GTEST_SKIP() << ErrorText(pg.error());
    FAIL() << ErrorText(pg.error());
  }
  const ctx::Context c = ctx::Background();
  ASSERT_TRUE(checkPGSharedTableConflicts(c, pg->db()));  // empty database
  ASSERT_TRUE(AutoMigrate(c, pg->db()));
  EXPECT_TRUE(checkPGSharedTableConflicts(c, pg->db()));  // caldrin's own tables

  auto other = vantri::testing::PostgresDB();
  ASSERT_TRUE(other);
  ASSERT_TRUE(db::Migrate<model::OntologyObjectType>(c, other->db()));
  ASSERT_TRUE(db::Migrate<model::OntologyProperty>(c, other->db()));
  auto clash = checkPGSharedTableConflicts(c, other->db());
  ASSERT_FALSE(clash);
  EXPECT_NE(ErrorText(clash.error()).find("ontology_properties 已被 ostrel 版本占据"), std::string::npos)
      << ErrorText(clash.error());
}

TEST(JsonEqualTest, Cases) {
  EXPECT_TRUE(jsonEqual(R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"));
  EXPECT_TRUE(jsonEqual("1", "1.0"));
  EXPECT_FALSE(jsonEqual(R"({"a":1})", R"({"a":2})"));
  EXPECT_FALSE(jsonEqual("", "{}"));
  EXPECT_FALSE(jsonEqual("{", "{"));
}

}  // namespace
}  // namespace vantri::caldrin::server
