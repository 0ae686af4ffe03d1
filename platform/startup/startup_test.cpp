// The shared start-up steps: connection texts, the password kept out of
// logged errors, folders, the shared database and the default administrator.
#include "platform/startup/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <thread>

#include "platform/config/config.h"
#include "platform/config/testenv.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/identity.h"
#include "platform/security/password.h"
#include "platform/util/uuid.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::startup {
namespace {

const ctx::Context kCtx = ctx::Background();

TEST(BuildPGDSN, Cases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url, user, password, host;
    int64_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"url wins, trimmed", {{"DB_USER", "x"}}, "  postgres://a:b@h:1/other  ", "u", "p", "h", 1,
       "postgres://a:b@h:1/other"},
      {"credentials encoded", {}, "", "u@x", "p:/w d", "db", 6000,
       "postgresql://u%40x:p%3A%2Fw%20d@db:6000/shared?sslmode=disable"},
      {"environment over configuration", {{"DB_USER", "eu"}, {"DB_PASSWORD", "ep"}, {"DB_HOST", "eh"}, {"DB_PORT", "7"}},
       "", "u", "p", "h", 1, "postgresql://eu:ep@eh:7/shared?sslmode=disable"},
      {"bad DB_PORT keeps the configured one", {{"DB_PORT", "abc"}}, "", "u", "p", "h", 6543,
       "postgresql://u:p@h:6543/shared?sslmode=disable"},
      {"defaults for blank host and port 0", {{"DB_PORT", "-3"}}, "", "u", "p", "  ", 0,
       "postgresql://u:p@localhost:5432/shared?sslmode=disable"},
      {"a host cannot move the rest of the URL", {{"DB_HOST", "evil.example/x?host=a@b"}}, "", "u", "p", "h", 1,
       "postgresql://u:p@evil.example%2Fx%3Fhost%3Da%40b:1/shared?sslmode=disable"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config cfg;
    cfg.Database.DatabaseURL = k.url;
    cfg.Database.User = k.user;
    cfg.Database.Password = k.password;
    cfg.Database.Host = k.host;
    cfg.Database.Port = k.port;
    auto env = [&](std::string_view name) {
      auto it = k.env.find(std::string(name));
      return it == k.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(BuildPGDSN(cfg, "shared", env), k.want);
  }
}

TEST(WithDatabase, Cases) {
  struct Case {
    std::string url;
    std::optional<std::string> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"postgresql://u:p@h:5432/app?sslmode=disable", "postgresql://u:p@h:5432/postgres?sslmode=disable"},
      {"postgres://h", "postgres://h/postgres"},
      {"postgres://u:p%2F@h/app#frag", "postgres://u:p%2F@h/postgres#frag"},
      {"postgres://h?x=1", "postgres://h/postgres?x=1"},
      {"h:5432/app", std::nullopt},
      {"://h/app", std::nullopt},
      {"1pg://h/app", std::nullopt},
      {"postgres://h/app\nx", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto got = WithDatabase(k.url, "postgres");
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *k.want);
    }
  }
}

TEST(ScrubbedErrorText, HidesThePasswordAsWrittenAndDecoded) {
  const std::string dsn = "postgresql://svc:s%40cret%2Fx@db:5432/app";
  auto err = NewError("connect to postgresql://svc:s%40cret%2Fx@db failed: password s@cret/x rejected");
  EXPECT_EQ(ScrubbedErrorText(err, dsn), "connect to postgresql://svc:***@db failed: password *** rejected");
  // Nothing to hide: the text as it is.
  EXPECT_EQ(ScrubbedErrorText(NewError("refused svc"), "postgresql://svc@db/app"), "refused svc");
  EXPECT_EQ(ScrubbedErrorText(NewError("refused"), "not a url"), "refused");
}

TEST(EnsureDir, CreatesTheParentOnly) {
  config::testing::TempDir dir;
  ASSERT_TRUE(EnsureDir(dir.path() + "/data/x/y.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/data/x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/x/y.db"));
  ASSERT_TRUE(EnsureDir(dir.path() + "/data/x/y.db"));  // present already
  EXPECT_TRUE(EnsureDir("mydb.db"));
  EXPECT_TRUE(EnsureDir("./mydb.db"));
  // A file where a folder must go.
  std::ofstream(dir.path() + "/plain") << "x";
  EXPECT_FALSE(EnsureDir(dir.path() + "/plain/y.db"));
}

// A demonstration file is written anew only over a file of ours; any other
// file at the path is refused and stays byte for byte as it was.
TEST(RecreateDemoFile, ReplacesOnlyItsOwnFiles) {
  const DemoSchema schema = [](const db::Database& file) -> Status {
    VT_CHECK(file.Exec(kCtx, "CREATE TABLE demo_a (id INTEGER PRIMARY KEY, v TEXT)"));
    VT_CHECK(file.Exec(kCtx, "CREATE TABLE demo_b (id INTEGER PRIMARY KEY AUTOINCREMENT, w INTEGER)"));
    return {};
  };
  // A plain SQLite file (no mark) built by `sql`.
  auto database = [](std::vector<std::string> sql) {
    return [sql = std::move(sql)](const std::string& path) {
      auto file = db::Database::Open("sqlite://" + path);
      ASSERT_TRUE(file);
      for (const auto& s : sql) ASSERT_TRUE(file->Exec(kCtx, s)) << s;
    };
  };
  const std::string a = "CREATE TABLE demo_a (id INTEGER PRIMARY KEY, v TEXT)";
  const std::string b = "CREATE TABLE demo_b (id INTEGER PRIMARY KEY AUTOINCREMENT, w INTEGER)";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"no file", [](const std::string&) {}, true},
      {"ours, changed since",
       [&](const std::string& path) {
         auto file = RecreateDemoFile(path, schema);
         ASSERT_TRUE(file);
         ASSERT_TRUE(file->Exec(kCtx, "INSERT INTO demo_a VALUES (1, 'x')"));
         ASSERT_TRUE(file->Exec(kCtx, "CREATE TABLE added (x INTEGER)"));
       },
       true},
      {"written before the mark", database({a, b, "INSERT INTO demo_b (w) VALUES (7)"}), true},
      {"written before the mark, in part", database({a}), true},
      {"a table name of ours, other columns", database({"CREATE TABLE demo_a (id INTEGER PRIMARY KEY, secret TEXT)"}),
       false},
      {"our tables and one more", database({a, b, "CREATE TABLE users (name TEXT)"}), false},
      {"a database without tables", database({"PRAGMA user_version = 3"}), false},
      {"an empty file", [](const std::string& path) { std::ofstream{path}; }, false},
      {"a text file", [](const std::string& path) { std::ofstream(path) << "notes\n"; }, false},
      {"a folder",
       [](const std::string& path) {
         std::filesystem::create_directories(path);
         std::ofstream(path + "/inside") << "x";
       },
       false},
  };
  auto contents = [](const std::string& path) {
    if (std::filesystem::is_directory(path)) return std::string("<folder>");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config::testing::TempDir dir;
    const std::string path = dir.path() + "/data/demo.db";
    std::filesystem::create_directories(dir.path() + "/data");
    k.prepare(path);
    const bool existed = std::filesystem::exists(path);
    const std::string before = contents(path);
    auto file = RecreateDemoFile(path, schema);
    if (!k.replaced) {
      ASSERT_FALSE(file);
      EXPECT_NE(ErrorText(file.error()).find(path), std::string::npos) << ErrorText(file.error());
      EXPECT_EQ(std::filesystem::exists(path), existed);
      EXPECT_EQ(contents(path), before);
      continue;
    }
    ASSERT_TRUE(file) << ErrorText(file.error());
    auto id = file->QueryRow(kCtx, "PRAGMA application_id");
    ASSERT_TRUE(id);
    EXPECT_EQ(db::ToInt((*id)[0]).value_or(0), kDemoFileApplicationID);
    auto tables = file->Query(kCtx, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    ASSERT_TRUE(tables);
    std::vector<std::string> names;
    for (const auto& r : *tables) names.emplace_back(r.Text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"demo_a", "demo_b", "sqlite_sequence"}));
    auto rows = file->QueryRow(kCtx, "SELECT (SELECT COUNT(*) FROM demo_a) + (SELECT COUNT(*) FROM demo_b)");
    ASSERT_TRUE(rows);
    EXPECT_EQ(db::ToInt((*rows)[0]).value_or(-1), 0);
  }
}

TEST(EnsureDatabaseExists, CreatesAMissingDatabaseOnce) {
  VT_TEST_DB(tdb, db::Dialect::Postgres);
  const std::string name = "vt_startup_" + util::NewUUID().substr(0, 8);
  ASSERT_TRUE(EnsureDatabaseExists(kCtx, tdb.url(), name));
  ASSERT_TRUE(EnsureDatabaseExists(kCtx, tdb.url(), name));
  auto row = tdb.db().QueryRow(kCtx, "SELECT COUNT(*) FROM pg_database WHERE datname = ?", {name});
  ASSERT_TRUE(row);
  EXPECT_EQ(db::ToInt((*row)[0]).value_or(-1), 1);
  EXPECT_TRUE(tdb.db().Exec(kCtx, "DROP DATABASE \"" + name + "\""));
}

// Nothing answers: an error for the fall-back, and the warning of the
// failed creation without the password.
TEST(OpenSharedPostgres, UnreachableServerIsAnErrorWithoutThePassword) {
  auto sink = std::make_shared<log::MemorySink>();
  const std::string dsn = "postgresql://svc:Hidden-Pass-9@127.0.0.1:1/shared?sslmode=disable";
  auto pg = OpenSharedPostgres(kCtx, dsn, "shared", log::Logger(sink));
  EXPECT_FALSE(pg);
  bool warned = false;
  for (const auto& line : sink->Lines()) {
    warned = warned || line.find("确保 PG 数据库存在失败") != std::string::npos;
    EXPECT_EQ(line.find("Hidden-Pass-9"), std::string::npos) << line;
  }
  EXPECT_TRUE(warned);
}

class DefaultAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE((db::Migrate<model::User>(kCtx, db())));
    ASSERT_TRUE((db::Migrate<model::Role>(kCtx, db())));
    ASSERT_TRUE((db::Migrate<model::UserRole>(kCtx, db())));
  }
  const db::Database& db() const { return tdb_->db(); }
  bool Logged(const std::string& text) const {
    for (const auto& line : sink->Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::optional<model::User> Admin() {
    auto u = db::First<model::User>(kCtx, db(), "username = ?", {"ops"});
    EXPECT_TRUE(u);
    return u && *u ? std::optional<model::User>(**u) : std::nullopt;
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_F(DefaultAdminTest, KeptUnlessResetWithTheProgramsOwnLines) {
  DefaultAdmin spec{.username = "ops", .password = "first-pass", .builtin_password = "built-in",
                    .name = "Admin User", .email = "ops@example.com",
                    .kept_message = "kept as it is", .written_message = "written now"};
  ASSERT_TRUE(EnsureDefaultAdmin(kCtx, db(), spec, log::Logger(sink)));
  EXPECT_TRUE(Logged("written now"));
  auto admin = Admin();
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->ID, util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, "ops")));
  EXPECT_EQ(admin->Email.value_or(""), "ops@example.com");

  spec.password = "second-pass";
  ASSERT_TRUE(EnsureDefaultAdmin(kCtx, db(), spec, log::Logger(sink)));
  EXPECT_TRUE(Logged("kept as it is"));
  EXPECT_TRUE(security::CheckPasswordHash("first-pass", Admin()->HashedPassword));

  spec.reset = true;
  ASSERT_TRUE(EnsureDefaultAdmin(kCtx, db(), spec, log::Logger(sink)));
  EXPECT_TRUE(security::CheckPasswordHash("second-pass", Admin()->HashedPassword));
  auto links = db().QueryRow(kCtx, "SELECT COUNT(*) FROM user_roles WHERE user_id = ?", {admin->ID});
  ASSERT_TRUE(links);
  EXPECT_EQ(db::ToInt((*links)[0]).value_or(-1), 1);
}

// The built-in password is judged once per stored hash: the verdict is kept
// in the check file (readable by its owner only) and read back while the
// hash is the same; a new hash is judged again.
TEST_F(DefaultAdminTest, BuiltinPasswordVerdictIsKeptPerStoredHash) {
  const std::string file = ::testing::TempDir() + "/admin-check-" + std::to_string(::getpid());
  std::filesystem::remove(file);
  DefaultAdmin spec{.username = "ops", .password = "built-in", .builtin_password = "built-in", .check_file = file};
  const std::string warning = "管理员仍在使用内置默认密码，请立即修改（或设置 DEFAULT_ADMIN_PASSWORD 并以 DEFAULT_ADMIN_RESET=1 启动）";
  auto warnings = [&] {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.message == warning;
    return n;
  };
  ASSERT_TRUE(EnsureDefaultAdmin(kCtx, db(), spec, log::Logger(sink)));
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string key, verdict;
  std::ifstream(file) >> key >> verdict;
  EXPECT_EQ(verdict, "builtin");

  // The kept verdict decides while the hash stays: a forged "own" silences
  // the warning, which shows that no second check ran.
  std::ofstream(file, std::ios::trunc) << key << " own\n";
  ASSERT_TRUE(EnsureDefaultAdmin(kCtx, db(), spec, log::Logger(sink)));
  EXPECT_EQ(warnings(), 1);

  // A reset writes a new hash, which is judged afresh.
  spec.reset = true;
  ASSERT_TRUE(EnsureDefaultAdmin(kCtx, db(), spec, log::Logger(sink)));
  EXPECT_EQ(warnings(), 2);
  ASSERT_TRUE(EnsureDefaultAdmin(kCtx, db(), {.username = "ops", .password = "own-pass", .builtin_password = "built-in",
                                              .reset = true, .check_file = file},
                                 log::Logger(sink)));
  EXPECT_EQ(warnings(), 2);
  std::ifstream(file) >> key >> verdict;
  EXPECT_EQ(verdict, "own");
  std::filesystem::remove(file);
}

// A user who registered the name while it was free is neither made
// administrator nor given the configured password.
TEST_F(DefaultAdminTest, ARegisteredNameIsLeftAlone) {
  // The name itself, or one that reads as it, registered while it was free:
  // the start goes on, no administrator is made and that account is left.
  for (const char* name : {"OPS", "ops"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM users", {}));
    model::User squatter;
    squatter.ID = util::NewUUID();
    squatter.Username = name;
    squatter.HashedPassword = "no-hash";
    ASSERT_TRUE(db::Insert(kCtx, db(), squatter));
    auto st = EnsureDefaultAdmin(kCtx, db(), {.username = "ops", .password = "pw", .builtin_password = "", .reset = true},
                                 log::Logger(sink));
    ASSERT_TRUE(st) << ErrorText(st.error());
    auto users = db::Find<model::User>(kCtx, db(), "", {});
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].HashedPassword, "no-hash");
    auto links = db().QueryRow(kCtx, "SELECT COUNT(*) FROM user_roles", {});
    ASSERT_TRUE(links);
    EXPECT_EQ(db::ToInt((*links)[0]).value_or(-1), 0);
  }
}

// The name, or one that reads as it, registered (here or by another
// program of the database) after the start looked for it and while it
// hashes the password, before its own insert: the start goes on as when
// that account was there first, no administrator is made and the account
// is left as it is.
TEST_F(DefaultAdminTest, ANameRegisteredDuringTheStartIsLeftAlone) {
  // A hash takes the start long enough to register in between: a third of
  // one hash's time after the start begins lands there.
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(security::HashPassword("pw"));
  const auto hash_time = std::chrono::steady_clock::now() - begun;
  for (const char* name : {"OPS", "ops"}) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      SCOPED_TRACE(std::string(name) + " #" + std::to_string(attempt));
      ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM user_roles", {}));
      ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM users", {}));
      Status st;
      vantri::testing::AtOnce(2, [&](int i) {
        if (i == 0) {
          st = EnsureDefaultAdmin(kCtx, db(), {.username = "ops", .password = "pw", .builtin_password = ""},
                                  log::Logger(sink));
          return;
        }
        std::this_thread::sleep_for(hash_time / 3);
        model::User squatter;
        squatter.ID = "squatter";
        squatter.Username = name;
        squatter.HashedPassword = "no-hash";
        (void)db::Insert(kCtx, db(), squatter);  // refused when the start stored its row first
      });
      ASSERT_TRUE(st) << ErrorText(st.error());
      auto squatter = db::First<model::User>(kCtx, db(), "id = ?", {"squatter"});
      ASSERT_TRUE(squatter);
      if (!*squatter) continue;  // the start was first: its administrator stands
      EXPECT_EQ((*squatter)->HashedPassword, "no-hash");
      auto users = db::Find<model::User>(kCtx, db(), "", {});
      ASSERT_TRUE(users);
      EXPECT_EQ(users->size(), 1u);
      auto links = db().QueryRow(kCtx, "SELECT COUNT(*) FROM user_roles", {});
      ASSERT_TRUE(links);
      EXPECT_EQ(db::ToInt((*links)[0]).value_or(-1), 0);
    }
  }
}

}  // namespace
}  // namespace vantri::startup

namespace vantri::startup {
namespace {

struct Shared {
  int64_t ID = 0;
  std::string Name{};
  std::string Note{};
};

db::Table<Shared> sharedTable(const std::string& name) {
  return db::Table<Shared>(name)
      .Column("id", &Shared::ID, {.primary_key = true, .auto_increment = true})
      .Column("name", &Shared::Name, {.size = 64, .indexed = true})
      .Column("note", &Shared::Note);
}

// Programs starting together on an empty database (a handle, and so a pool
// of connections, each) all migrate the same tables.
TEST(UnderMigrationLock, ProgramsStartingTogetherAllMigrate) {
  for (db::Dialect d : {db::Dialect::Postgres, db::Dialect::MySQL}) {
    auto test_db = vantri::testing::OpenServerDB(d);
    if (!test_db) {
      if (vantri::testing::InCI()) ADD_FAILURE() << ErrorText(test_db.error());
      continue;
    }
    constexpr int kPrograms = 4;
    std::vector<db::Database> programs;
    for (int i = 0; i < kPrograms; ++i) programs.push_back(*db::Database::Open(test_db->url()));
    for (int attempt = 0; attempt < 6; ++attempt) {
      std::vector<Status> out(kPrograms);
      vantri::testing::AtOnce(kPrograms, [&](int i) {
        out[i] = UnderMigrationLock(ctx::Background(), programs[i], [&]() -> Status {
          for (int t = 0; t < 4; ++t)
            VT_CHECK(db::Migrate(ctx::Background(), programs[i],
                                 sharedTable("shared_" + std::to_string(attempt) + "_" + std::to_string(t))));
          return {};
        });
      });
      for (int i = 0; i < kPrograms; ++i)
        EXPECT_TRUE(out[i]) << db::DialectName(d) << " attempt " << attempt << ": " << ErrorText(out[i].error());
    }
  }
}

}  // namespace
}  // namespace vantri::startup
