#include "products/ostrel/server/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/config/testenv.h"
#include "platform/db/crud.h"
#include "platform/model/migrate.h"
#include "platform/model/model.h"
#include "platform/security/password.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBootstrapVars[] = {"OSTREL_ENABLE_PG",       "DB_USER",
                                          "DB_PASSWORD",            "DB_HOST",
                                          "DB_PORT",                "PLATFORM_DB_PATH",
                                          "DEFAULT_ADMIN_USERNAME", "DEFAULT_ADMIN_PASSWORD",
                                          "DEFAULT_ADMIN_RESET"};

// A clean environment and a temp working folder for each test.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kBootstrapVars) env.Unset(name);
    ASSERT_FALSE(dir.path().empty());
    previous_cwd = fs::current_path();
    fs::current_path(dir.path());
  }
  void TearDown() override { fs::current_path(previous_cwd); }

  const log::Record* Find(std::string_view message) const {
    records = sink->Records();
    for (const auto& r : records)
      if (r.message == message) return &r;
    return nullptr;
  }
  static std::string Attr(const log::Record& r, std::string_view key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return log::FormatValue(a.value);
    return "<missing>";
  }
  bool AnyLineHas(std::string_view needle) const {
    for (const auto& line : sink->Lines())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Tables(const db::Database& d) const {
    std::vector<std::string> out;
    auto rows = d.Query(ctx, "SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(rows) << ErrorText(rows.error());
    if (rows)
      for (const auto& r : *rows) out.emplace_back(r.Text(0));
    return out;
  }

  config::testing::EnvGuard env;
  config::testing::TempDir dir;
  fs::path previous_cwd;
  ctx::Context ctx = ctx::Background();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
  config::Config cfg;
  mutable std::vector<log::Record> records;
};

TEST_F(BootstrapTest, PGSwitchTakesOnlyOneOnTrue) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},   {"on", true},  {" TRUE ", true}, {"\tOn\n", true}, {"true", true},
      {"yes", false}, {"2", false}, {"", false},      {"truee", false}, {std::nullopt, false},
  };
  for (const auto& [value, want] : cases) {
    if (value)
      env.Set("OSTREL_ENABLE_PG", *value);
    else
      env.Unset("OSTREL_ENABLE_PG");
    EXPECT_EQ(pgEnabled(), want) << (value ? *value : "<unset>");
  }
}

config::DatabaseConfig Settings(std::string host, std::int64_t port, std::string user, std::string password,
                                std::string url = "") {
  config::DatabaseConfig d;
  d.Host = std::move(host);
  d.Port = port;
  d.User = std::move(user);
  d.Password = std::move(password);
  d.DatabaseURL = std::move(url);
  return d;
}

TEST_F(BootstrapTest, ConnectionStringFromSettings) {
  struct Case {
    std::string name;
    config::DatabaseConfig db;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"url verbatim", Settings("h", 1, "", "", "  postgres://a:b@c:1/other?x=y "), {},
       "postgres://a:b@c:1/other?x=y"},
      {"configured", Settings("db", 5433, "user", "pw"), {},
       "postgresql://user:pw@db:5433/lumeth_action_dev?sslmode=disable"},
      {"defaults for blank host and zero port", Settings("  ", 0, "user", "pw"), {},
       "postgresql://user:pw@localhost:5432/lumeth_action_dev?sslmode=disable"},
      {"escaped user information", Settings("db", 5432, "a b", "p@ss w/rd:%"), {},
       "postgresql://a%20b:p%40ss%20w%2Frd%3A%25@db:5432/lumeth_action_dev?sslmode=disable"},
      {"environment wins",
       Settings("db", 5433, "user", "pw"),
       {{"DB_USER", "u2"}, {"DB_PASSWORD", "p2"}, {"DB_HOST", "h2"}, {"DB_PORT", "6543"}},
       "postgresql://u2:p2@h2:6543/lumeth_action_dev?sslmode=disable"},
      {"port not a number", Settings("db", 5433, "u", "p"), {{"DB_PORT", "54x"}},
       "postgresql://u:p@db:5433/lumeth_action_dev?sslmode=disable"},
      {"port with a plus sign", Settings("db", 5433, "u", "p"), {{"DB_PORT", "+6543"}},
       "postgresql://u:p@db:6543/lumeth_action_dev?sslmode=disable"},
      {"port with blanks", Settings("db", 5433, "u", "p"), {{"DB_PORT", " 6543"}},
       "postgresql://u:p@db:5433/lumeth_action_dev?sslmode=disable"},
      {"port with two signs", Settings("db", 5433, "u", "p"), {{"DB_PORT", "+-6543"}},
       "postgresql://u:p@db:5433/lumeth_action_dev?sslmode=disable"},
      {"port zero", Settings("db", 5433, "u", "p"), {{"DB_PORT", "0"}},
       "postgresql://u:p@db:5433/lumeth_action_dev?sslmode=disable"},
      {"configured port zero", Settings("db", 0, "u", "p"), {{"DB_PORT", "-3"}},
       "postgresql://u:p@db:5432/lumeth_action_dev?sslmode=disable"},
  };
  for (const auto& tc : cases) {
    config::testing::EnvGuard scoped;
    for (const char* name : kBootstrapVars) scoped.Unset(name);
    for (const auto& [k, v] : tc.env) scoped.Set(k, v);
    config::Config c;
    c.Database = tc.db;
    EXPECT_EQ(buildPGDSN(c), tc.want) << tc.name;
  }
}

TEST_F(BootstrapTest, EnsureDirCreatesOnlyTheParentFolders) {
  for (const std::string path : {"", "plain.db", "./here.db"}) EXPECT_TRUE(ensureDir(path)) << path;
  EXPECT_TRUE(fs::is_empty(dir.path()));

  ASSERT_TRUE(ensureDir("a/b/c.db"));
  EXPECT_TRUE(fs::is_directory("a/b"));
  EXPECT_FALSE(fs::exists("a/b/c.db"));
  struct stat st {};
  ASSERT_EQ(::stat("a/b", &st), 0);
  EXPECT_EQ(st.st_mode & 07022, 0u) << "writable by group or others";
  EXPECT_TRUE(ensureDir("a/b/c.db"));  // already there

  std::ofstream("file") << "x";
  auto blocked = ensureDir("file/sub/x.db");
  ASSERT_FALSE(blocked);
  EXPECT_NE(ErrorText(blocked.error()).find("file"), std::string::npos);
}

TEST_F(BootstrapTest, SQLiteWhenPGIsOff) {
  env.Set("PLATFORM_DB_PATH", "one/two/platform.db");
  auto d = initPlatformDB(ctx, cfg, logger);
  ASSERT_TRUE(d) << ErrorText(d.error());
  EXPECT_EQ(d->GetDialect(), db::Dialect::SQLite);
  EXPECT_TRUE(fs::exists("one/two/platform.db"));
  EXPECT_TRUE(Find("OSTREL PostgreSQL 共库默认禁用（当前走 SQLite 降级路径）；确认已完成 ostrel_ 前缀隔离（agent_tasks / "
                   "ontology_* 与 dorvane/caldrin 版同名互斥）后，可设置环境变量 OSTREL_ENABLE_PG=true|1|on 启用 PG"));
  const auto* used = Find("OSTREL platform database using SQLite");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->level, log::Level::Warn);
  EXPECT_EQ(Attr(*used, "path"), "one/two/platform.db");
  // The handle waits on a locked database instead of failing at once.
  auto timeout = d->QueryRow(ctx, "PRAGMA busy_timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->Text(0), "5000");
  auto mode = d->QueryRow(ctx, "PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(text::ToLower(mode->Text(0)), "wal");
}

TEST_F(BootstrapTest, SQLiteDefaultPathAndOpenFailure) {
  auto d = initPlatformDB(ctx, cfg, logger);
  ASSERT_TRUE(d) << ErrorText(d.error());
  EXPECT_TRUE(fs::exists("data/platform.db"));

  fs::create_directories("taken/platform.db/inside");
  env.Set("PLATFORM_DB_PATH", "taken/platform.db");
  EXPECT_FALSE(initPlatformDB(ctx, cfg, logger));
}

TEST_F(BootstrapTest, RefusedPGFallsBackToSQLiteWithoutShowingThePassword) {
  env.Set("OSTREL_ENABLE_PG", " TRUE ");
  env.Set("PLATFORM_DB_PATH", "fallback.db");
  cfg.Database.DatabaseURL = "postgresql://ostrel:Wq7%25zSecret@127.0.0.1:1/x?sslmode=disable&connect_timeout=2";
  auto d = initPlatformDB(ctx, cfg, logger);
  ASSERT_TRUE(d) << ErrorText(d.error());
  EXPECT_EQ(d->GetDialect(), db::Dialect::SQLite);

  const auto* create = Find("确保 PG 数据库存在失败（继续尝试直接连接，失败则降级 SQLite）");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->level, log::Level::Warn);
  EXPECT_EQ(Attr(*create, "dbname"), "lumeth_action_dev");
  const auto* down = Find("PostgreSQL unavailable, falling back to SQLite");
  ASSERT_TRUE(down);
  EXPECT_NE(Attr(*down, "error"), "<missing>");
  EXPECT_TRUE(Find("OSTREL platform database using SQLite"));
  EXPECT_FALSE(AnyLineHas("Wq7"));
  EXPECT_FALSE(AnyLineHas("zSecret"));
}

TEST_F(BootstrapTest, MigratesEveryTableTwice) {
  auto t = testing::TempSQLite();
  ASSERT_TRUE(t);
  ASSERT_TRUE(AutoMigrate(ctx, t->db()));
  ASSERT_TRUE(AutoMigrate(ctx, t->db()));
  const auto tables = Tables(t->db());
  std::vector<std::string> want = model::PlatformTableNames();
  for (const auto& n : model::AIProductTableNames())
    if (n != "message_feedback") want.push_back(n);
  for (const char* n : {"auth_mfa_secrets", "ostrel_audit_log", "audit_archives", "scheduler_jobs", "scheduler_runs",
                        "tasks", "cdc_watchers", "cdc_events", "feishu_channel_sessions", "feishu_contacts",
                        "feishu_user_bindings"})
    want.emplace_back(n);
  for (const auto& n : want) EXPECT_NE(std::ranges::find(tables, n), tables.end()) << n;
}

TEST_F(BootstrapTest, OlderOntologyPropertiesGetsDataType) {
  auto t = testing::TempSQLite();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->db().Exec(ctx, "CREATE TABLE ontology_properties (id varchar(255) PRIMARY KEY, name text)"));
  ASSERT_TRUE(t->db().Exec(ctx, "INSERT INTO ontology_properties (id, name) VALUES ('p1', 'amount')"));
  ASSERT_TRUE(AutoMigrate(ctx, t->db()));
  auto row = t->db().QueryRow(ctx, "SELECT data_type FROM ontology_properties WHERE id = 'p1'");
  ASSERT_TRUE(row) << ErrorText(row.error());
  EXPECT_EQ(row->Text(0), "text");
}

// Knowledge documents stored before documents had authors served everyone:
// after the upgrade they still do (shared), and the start says so; later
// documents keep their author's choice, and a second start changes nothing.
TEST_F(BootstrapTest, DocumentsFromBeforeAuthorshipStayReadableByEveryone) {
  for (db::Dialect d : testing::AllDialects()) {
    if (d == db::Dialect::MySQL) continue;
    SCOPED_TRACE(db::DialectName(d));
    auto t = testing::OpenTestDB(d);
    if (!t) {
      if (!testing::InCI() && Is(t.error(), testing::ErrServerUnavailable())) continue;
      FAIL() << ErrorText(t.error());
    }
    const std::string key = d == db::Dialect::SQLite ? "id integer PRIMARY KEY" : "id bigserial PRIMARY KEY";
    ASSERT_TRUE(t->db().Exec(ctx, "CREATE TABLE knowledge_documents (" + key +
                                      ", title text NOT NULL, directory_id bigint, format text NOT NULL DEFAULT 'text', "
                                      "content_hash varchar(64), status text NOT NULL DEFAULT 'active', tags text, "
                                      "version bigint NOT NULL DEFAULT 1, created_at timestamp, updated_at timestamp)"));
    ASSERT_TRUE(t->db().Exec(ctx, "INSERT INTO knowledge_documents (title, tags) VALUES ('销售口径', '[]'), ('退货规则', '[]')"));
    log::ScopedSink scoped(sink);
    const size_t logged_before = sink->Records().size();
    ASSERT_TRUE(AutoMigrate(ctx, t->db()));
    ASSERT_TRUE(t->db().Exec(ctx, "INSERT INTO knowledge_documents (title, tags, created_by, shared) "
                                  "VALUES ('私人笔记', '[]', '7', false)"));
    ASSERT_TRUE(AutoMigrate(ctx, t->db()));
    auto rows = t->db().Query(ctx, "SELECT title, shared FROM knowledge_documents ORDER BY id");
    ASSERT_TRUE(rows) << ErrorText(rows.error());
    ASSERT_EQ(rows->size(), 3u);
    std::vector<bool> shared;
    for (const auto& row : *rows) shared.push_back(db::ToBool(row[1]).value_or(false));
    EXPECT_EQ(shared, (std::vector<bool>{true, true, false}));
    int logged = 0;
    const auto records = sink->Records();
    for (size_t i = logged_before; i < records.size(); ++i)
      if (const auto& r = records[i]; r.message == "升级：作者字段出现前存储的知识文档已标记为共享") {
        ++logged;
        EXPECT_EQ(Attr(r, "documents"), "2");
      }
    EXPECT_EQ(logged, 1);
  }
}

TEST_F(BootstrapTest, FailedOntologyRepairIsOnlyAWarning) {
  auto t = testing::TempSQLite();
  ASSERT_TRUE(t);
  // A view cannot be altered.
  ASSERT_TRUE(t->db().Exec(ctx, "CREATE VIEW ontology_properties AS SELECT 'p1' AS id, 'amount' AS name"));
  log::ScopedSink scoped(sink);
  auto st = AutoMigrate(ctx, t->db());
  const auto* warned = Find("旧库补列 ontology_properties.data_type 失败，交由 AutoMigrate 处理");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_EQ(Attr(*warned, "err"), "\"Cannot add a column to a view\"");
  // The run went on to the table migration, which reports its own failure.
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorText(st.error()).starts_with("db: migrating ontology_properties")) << ErrorText(st.error());
  const auto tables = Tables(t->db());
  EXPECT_NE(std::ranges::find(tables, "knowledge_chunks"), tables.end());
}

struct StoredAdmin {
  model::User user;
  std::vector<model::UserRole> links;
  uint64_t admin_role = 0;
};

class DefaultAdminTest : public BootstrapTest {
 protected:
  void SetUp() override {
    BootstrapTest::SetUp();
    auto t = testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(ctx, tdb->db()));
  }
  StoredAdmin Load(const std::string& username) {
    StoredAdmin out;
    auto u = db::First<model::User>(ctx, tdb->db(), "username = ?", {username});
    EXPECT_TRUE(u && *u);
    if (u && *u) out.user = **u;
    auto links = db::Find<model::UserRole>(ctx, tdb->db(), "");
    EXPECT_TRUE(links);
    if (links) out.links = *links;
    auto roles = db::Find<model::Role>(ctx, tdb->db(), "");
    EXPECT_TRUE(roles && roles->size() == 1);
    if (roles && !roles->empty()) {
      EXPECT_EQ((*roles)[0].RoleName, "admin");
      out.admin_role = (*roles)[0].ID;
    }
    return out;
  }
  std::optional<testing::TestDB> tdb;
};

TEST_F(DefaultAdminTest, CreatesAdministratorRoleAndLink) {
  ASSERT_TRUE(ensureDefaultAdmin(ctx, tdb->db(), logger));
  auto a = Load("admin");
  EXPECT_EQ(a.user.ID, "397d7c28-06d4-382d-8854-4af3f143d945");  // the same on every installation
  EXPECT_TRUE(security::CheckPasswordHash("gnomz4", a.user.HashedPassword));
  EXPECT_TRUE(a.user.HashedPassword.starts_with("$2b$10$"));
  EXPECT_FALSE(a.user.Email);
  EXPECT_FALSE(a.user.Name);
  EXPECT_FALSE(a.user.IsLocked);
  ASSERT_EQ(a.links.size(), 1u);
  EXPECT_EQ(a.links[0].UserID, a.user.ID);
  EXPECT_EQ(a.links[0].RoleID, a.admin_role);
  ASSERT_TRUE(Find("默认管理员用户已就绪"));
  EXPECT_EQ(Attr(vantri::testing::Must(Find("admin 角色已就绪")), "role_id"), std::to_string(a.admin_role));
  const auto* bound = Find("默认管理员用户已绑定 admin 角色");
  ASSERT_TRUE(bound);
  EXPECT_EQ(Attr(*bound, "user_id"), a.user.ID);
  EXPECT_FALSE(AnyLineHas("gnomz4"));
}

TEST_F(DefaultAdminTest, KeepsAChangedPasswordUnlessReset) {
  env.Set("DEFAULT_ADMIN_USERNAME", "root");
  env.Set("DEFAULT_ADMIN_PASSWORD", "Configured-Pass-1");
  ASSERT_TRUE(ensureDefaultAdmin(ctx, tdb->db(), logger));
  const std::string id = Load("root").user.ID;

  auto changed = security::HashPassword("changed-since");
  ASSERT_TRUE(changed);
  ASSERT_TRUE(tdb->db().Exec(ctx,
                             "UPDATE users SET hashed_password = ?, email = 'r@example.com', name = 'Root', "
                             "failed_login_attempts = 2, is_locked = true WHERE username = 'root'",
                             {*changed}));

  // Neither a second start nor a switch other than exactly "1" resets it.
  for (const auto& reset : {std::optional<std::string>(), std::optional<std::string>(" 1")}) {
    if (reset) env.Set("DEFAULT_ADMIN_RESET", *reset);
    sink->Clear();
    ASSERT_TRUE(ensureDefaultAdmin(ctx, tdb->db(), logger));
    auto kept = Load("root");
    EXPECT_TRUE(security::CheckPasswordHash("changed-since", kept.user.HashedPassword));
    EXPECT_EQ(kept.user.Email, "r@example.com");
    EXPECT_TRUE(Find("默认管理员用户已存在，跳过创建（不覆盖既有密码）"));
    EXPECT_EQ(kept.links.size(), 1u);
  }

  env.Set("DEFAULT_ADMIN_RESET", "1");
  sink->Clear();
  ASSERT_TRUE(ensureDefaultAdmin(ctx, tdb->db(), logger));
  auto reset = Load("root");
  EXPECT_EQ(reset.user.ID, id);
  EXPECT_TRUE(security::CheckPasswordHash("Configured-Pass-1", reset.user.HashedPassword));
  EXPECT_FALSE(reset.user.Email);
  EXPECT_FALSE(reset.user.Name);
  // The reset also lifts the lock and clears the count.
  EXPECT_EQ(reset.user.FailedLoginAttempts, 0);
  EXPECT_FALSE(reset.user.IsLocked);
  EXPECT_EQ(reset.links.size(), 1u);
  const auto* warned = Find("DEFAULT_ADMIN_RESET=1：重置既有管理员密码");
  ASSERT_TRUE(warned);
  EXPECT_EQ(Attr(*warned, "username"), "root");
  EXPECT_FALSE(AnyLineHas("Configured-Pass-1"));
}

// A user that registered the administrator's name while it was free (the
// administrator renamed, or a name configured later) gets nothing from a
// start-up, a reset neither; an administrator renamed to it stays one.
TEST_F(DefaultAdminTest, TheNameHeldByAnotherAccountIsNotMadeAdministrator) {
  auto hash = security::HashPassword("Squatter-pass-1");
  ASSERT_TRUE(hash);
  model::User squatter;
  squatter.ID = "b1d6a1d2-5f3c-4c8e-9d7a-000000000001";
  squatter.Username = "admin";
  squatter.HashedPassword = *hash;
  ASSERT_TRUE(db::Insert(ctx, tdb->db(), squatter));
  for (const char* reset : {"", "1"}) {
    SCOPED_TRACE(std::string("DEFAULT_ADMIN_RESET=") + reset);
    env.Set("DEFAULT_ADMIN_RESET", reset);
    sink->Clear();
    ASSERT_TRUE(ensureDefaultAdmin(ctx, tdb->db(), logger));
    auto links = db::Find<model::UserRole>(ctx, tdb->db(), "user_id = ?", {squatter.ID});
    ASSERT_TRUE(links);
    EXPECT_TRUE(links->empty()) << "the squatter was made administrator";
    auto kept = db::First<model::User>(ctx, tdb->db(), "username = ?", {"admin"});
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->ID, squatter.ID);
    EXPECT_TRUE(security::CheckPasswordHash("Squatter-pass-1", (*kept)->HashedPassword));
    EXPECT_TRUE(Find("默认管理员用户名已被其他账号占用，未授予 admin 角色"));
  }

  // The administrator renamed to a configured name keeps its role.
  env.Set("DEFAULT_ADMIN_RESET", "");
  env.Set("DEFAULT_ADMIN_USERNAME", "root");
  ASSERT_TRUE(ensureDefaultAdmin(ctx, tdb->db(), logger));
  const std::string root_id = Load("root").user.ID;
  ASSERT_TRUE(tdb->db().Exec(ctx, "UPDATE users SET username = 'chief' WHERE id = ?", {root_id}));
  env.Set("DEFAULT_ADMIN_USERNAME", "chief");
  sink->Clear();
  ASSERT_TRUE(ensureDefaultAdmin(ctx, tdb->db(), logger));
  EXPECT_FALSE(Find("默认管理员用户名已被其他账号占用，未授予 admin 角色"));
  auto links = db::Find<model::UserRole>(ctx, tdb->db(), "user_id = ?", {root_id});
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 1u);
}

TEST_F(DefaultAdminTest, UnhashablePasswordFails) {
  env.Set("DEFAULT_ADMIN_PASSWORD", std::string(80, 'x'));
  auto st = ensureDefaultAdmin(ctx, tdb->db(), logger);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorText(st.error()).starts_with("bcrypt 哈希 admin 密码失败: ")) << ErrorText(st.error());
  auto n = db::Count<model::User>(ctx, tdb->db(), "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(BootstrapTest, BootstrapOpensMigratesAndSeeds) {
  env.Set("PLATFORM_DB_PATH", "state/platform.db");
  auto d = Bootstrap(ctx, cfg, logger);
  ASSERT_TRUE(d) << ErrorText(d.error());
  auto admin = db::First<model::User>(ctx, *d, "username = ?", {"admin"});
  ASSERT_TRUE(admin && *admin);
  auto demo = db::First<model::DataSource>(ctx, *d, "name = ?", {"ostrel_demo_warehouse"});
  ASSERT_TRUE(demo && *demo);
  auto tables = db::Count<model::TableSchema>(ctx, *d, "data_source_id = ?", {(*demo)->ID});
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, 3);
  EXPECT_TRUE(fs::exists(kDemoDataFile));
  auto prompts = db::Count<model::Prompt>(ctx, *d, "active = ?", {true});
  ASSERT_TRUE(prompts);
  EXPECT_EQ(*prompts, 3);
}

// A failed seeding of the prompt templates stops the start before the
// demonstration data.
TEST_F(BootstrapTest, ASeedingFailureStopsTheStart) {
  env.Set("PLATFORM_DB_PATH", "state/platform.db");
  {
    auto first = db::Database::Open("sqlite://state/platform.db");
    ASSERT_TRUE(first) << ErrorText(first.error());
    // A column of its own that no insert fills.
    ASSERT_TRUE(first->Exec(ctx, "CREATE TABLE prompts (id integer PRIMARY KEY AUTOINCREMENT, name text NOT NULL, "
                                 "version integer NOT NULL, content text NOT NULL, active boolean, model_family text, "
                                 "description text, created_at datetime, updated_at datetime, owner text NOT NULL)"));
  }
  auto d = Bootstrap(ctx, cfg, logger);
  ASSERT_FALSE(d);
  EXPECT_TRUE(ErrorText(d.error()).starts_with("DB_ERROR: 初始化模板 text2sql_main 失败: ")) << ErrorText(d.error());
  auto reopened = db::Database::Open("state/platform.db");
  ASSERT_TRUE(reopened);
  auto demo = db::First<model::DataSource>(ctx, *reopened, "name = ?", {"ostrel_demo_warehouse"});
  ASSERT_TRUE(demo);
  EXPECT_FALSE(*demo);
}

// The demo file is removed and written anew at each start: a platform
// database at its path refuses to start and loses nothing.
TEST_F(BootstrapTest, PlatformDatabaseAtTheDemoPathIsRefused) {
  env.Set("PLATFORM_DB_PATH", kDemoDataFile);
  {
    auto first = db::Database::Open(std::string("sqlite://") + kDemoDataFile);
    ASSERT_TRUE(first) << ErrorText(first.error());
    ASSERT_TRUE(first->Exec(ctx, "CREATE TABLE kept (x INTEGER)"));
  }
  auto d = Bootstrap(ctx, cfg, logger);
  ASSERT_FALSE(d);
  EXPECT_NE(ErrorText(d.error()).find("platform database"), std::string::npos) << ErrorText(d.error());
  auto reopened = db::Database::Open(std::string("sqlite://") + kDemoDataFile);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->QueryRow(ctx, "SELECT COUNT(*) FROM kept"));
}

TEST_F(BootstrapTest, BootstrapStopsAtTheFirstFailedStep) {
  env.Set("PLATFORM_DB_PATH", "state/platform.db");
  fs::create_directories(fs::path(kDemoDataFile) / "held");
  auto d = Bootstrap(ctx, cfg, logger);
  ASSERT_FALSE(d);
  // The steps before it ran.
  auto reopened = db::Database::Open("state/platform.db");
  ASSERT_TRUE(reopened);
  auto admin = db::First<model::User>(ctx, *reopened, "username = ?", {"admin"});
  ASSERT_TRUE(admin);
  EXPECT_TRUE(*admin);
}

// ---- PostgreSQL

std::string TestPGDSN() {
  const char* v = std::getenv("VANTRI_TEST_PG_DSN");
  return v ? v : "";
}

#define VT_NEED_PG()                                                              \
  do {                                                                            \
    if (TestPGDSN().empty()) {                                                    \
      if (testing::InCI()) FAIL() << "VANTRI_TEST_PG_DSN is not set";             \
      GTEST_SKIP() << "PostgreSQL server not available: run through scripts/test"; \
    }                                                                             \
  } while (0)

std::string ThrowawayName() {
  static std::atomic<int> n{0};
  return "ostrel_bootstrap_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

Result<bool> DatabaseExists(const db::Database& maintenance, const std::string& name) {
  VT_TRY(auto row, maintenance.QueryRow(ctx::Background(), "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = ?)",
                                        {name}));
  return db::ToBool(row[0]);
}

TEST_F(BootstrapTest, PGEnsureDatabaseExistsCreatesOnce) {
  VT_NEED_PG();
  auto maintenance = db::Database::Open(TestPGDSN());
  ASSERT_TRUE(maintenance) << ErrorText(maintenance.error());
  const std::string name = ThrowawayName();
  // The DSN's own database part is replaced by the maintenance database.
  std::string dsn = TestPGDSN();
  dsn.replace(dsn.rfind("/postgres"), 9, "/no_such_database");

  ASSERT_TRUE(ensureDatabaseExists(ctx, dsn, name));
  auto exists = DatabaseExists(*maintenance, name);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_TRUE(ensureDatabaseExists(ctx, dsn, name)) << "second call";
  ASSERT_TRUE(maintenance->Exec(ctx, "DROP DATABASE " + db::QuoteIdent(db::Dialect::Postgres, name)));

  EXPECT_FALSE(ensureDatabaseExists(ctx, "host=localhost dbname=x", name));
}

TEST_F(BootstrapTest, PGSharedTableConflicts) {
  VT_TEST_DB(t, db::Dialect::Postgres);
  struct Case {
    std::string ddl;  // empty: nothing created
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"CREATE TABLE ontology_object_types (id text PRIMARY KEY, rid text)",
       "ontology_object_types 已被 caldrin 版本占据（检测到 caldrin 特有列 rid/category/pk_columns 共 1 列）"},
      {"CREATE TABLE ontology_object_types (id text PRIMARY KEY, rid text, category text, pk_columns text)",
       "ontology_object_types 已被 caldrin 版本占据（检测到 caldrin 特有列 rid/category/pk_columns 共 3 列）"},
      {"CREATE TABLE ontology_object_types (id text PRIMARY KEY, name text)", ""},
      {"CREATE TABLE agent_tasks (id bigserial PRIMARY KEY)",
       "agent_tasks 主键为整型自增（bigint），已被 dorvane 版本占据；OSTREL 版为 string 主键，共表互改即互毁数据"},
      {"CREATE TABLE agent_tasks (id integer PRIMARY KEY)",
       "agent_tasks 主键为整型自增（integer），已被 dorvane 版本占据；OSTREL 版为 string 主键，共表互改即互毁数据"},
      {"CREATE TABLE agent_tasks (id varchar(64) PRIMARY KEY)", ""},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(t.db().Exec(ctx, "DROP TABLE IF EXISTS ontology_object_types"));
    ASSERT_TRUE(t.db().Exec(ctx, "DROP TABLE IF EXISTS agent_tasks"));
    if (!tc.ddl.empty()) {
      ASSERT_TRUE(t.db().Exec(ctx, tc.ddl));
    }
    auto st = checkPGSharedTableConflicts(ctx, t.db());
    if (tc.want_error.empty()) {
      EXPECT_TRUE(st) << tc.ddl << ": " << ErrorText(st.error());
    } else {
      ASSERT_FALSE(st) << tc.ddl;
      EXPECT_EQ(ErrorText(st.error()), tc.want_error);
    }
  }
}

TEST_F(BootstrapTest, PGChosenUnlessATableClashes) {
  VT_TEST_DB(t, db::Dialect::Postgres);
  auto maintenance = db::Database::Open(TestPGDSN());
  ASSERT_TRUE(maintenance);
  auto shared_before = DatabaseExists(*maintenance, kSharedDatabaseName);
  ASSERT_TRUE(shared_before);

  env.Set("OSTREL_ENABLE_PG", "on");
  env.Set("PLATFORM_DB_PATH", "fallback.db");
  cfg.Database.DatabaseURL = t.url();
  ASSERT_TRUE(t.db().Exec(ctx, "CREATE TABLE ontology_object_types (id text PRIMARY KEY, rid text)"));
  auto refused = initPlatformDB(ctx, cfg, logger);
  ASSERT_TRUE(refused) << ErrorText(refused.error());
  EXPECT_EQ(refused->GetDialect(), db::Dialect::SQLite);
  const auto* rejected = Find(
      "OSTREL 启用 PG 被拒绝：检测到共库冲突，回退 SQLite。需先对 agent_tasks / ontology_object_types / "
      "ontology_properties 做 ostrel_ 前缀隔离后再启用");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->level, log::Level::Error);
  EXPECT_EQ(Attr(*rejected, "dbname"), "lumeth_action_dev");
  EXPECT_NE(Attr(*rejected, "conflict").find("共 1 列"), std::string::npos);

  ASSERT_TRUE(t.db().Exec(ctx, "DROP TABLE ontology_object_types"));
  sink->Clear();
  auto chosen = initPlatformDB(ctx, cfg, logger);
  ASSERT_TRUE(chosen) << ErrorText(chosen.error());
  EXPECT_EQ(chosen->GetDialect(), db::Dialect::Postgres);
  const auto* connected = Find("OSTREL platform database connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(Attr(*connected, "dialect"), "postgresql");
  EXPECT_FALSE(Find("OSTREL platform database using SQLite"));
  // The configured URL is used as it stands; the shared database is still
  // ensured on that server.
  auto shared_after = DatabaseExists(*maintenance, kSharedDatabaseName);
  ASSERT_TRUE(shared_after);
  EXPECT_TRUE(*shared_after);
  if (!*shared_before) {
    EXPECT_TRUE(maintenance->Exec(ctx, std::string("DROP DATABASE IF EXISTS ") + kSharedDatabaseName));
  }
}

TEST_F(BootstrapTest, PGMigrationAndAdministrator) {
  VT_TEST_DB(t, db::Dialect::Postgres);
  ASSERT_TRUE(t.db().Exec(ctx, "CREATE TABLE ontology_properties (id varchar(255) PRIMARY KEY, name text)"));
  ASSERT_TRUE(t.db().Exec(ctx, "INSERT INTO ontology_properties (id, name) VALUES ('p1', 'amount')"));
  auto first = AutoMigrate(ctx, t.db());
  ASSERT_TRUE(first) << ErrorText(first.error());
  ASSERT_TRUE(AutoMigrate(ctx, t.db()));
  auto repaired = t.db().QueryRow(ctx, "SELECT data_type FROM ontology_properties WHERE id = 'p1'");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->Text(0), "text");
  // Our own tables pass the shared-table check.
  EXPECT_TRUE(checkPGSharedTableConflicts(ctx, t.db()));

  ASSERT_TRUE(ensureDefaultAdmin(ctx, t.db(), logger));
  env.Set("DEFAULT_ADMIN_RESET", "1");
  auto again = ensureDefaultAdmin(ctx, t.db(), logger);
  ASSERT_TRUE(again) << ErrorText(again.error());
  auto links = db::Count<model::UserRole>(ctx, t.db(), "user_id = ?", {"397d7c28-06d4-382d-8854-4af3f143d945"});
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, 1);
}

}  // namespace
}  // namespace vantri::ostrel::server
