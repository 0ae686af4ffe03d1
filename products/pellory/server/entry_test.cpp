// The secret-key policy, the port, the configuration fallback, the seed and
// the bootstrap pieces.
#include "products/pellory/server/entry.h"

#include <gtest/gtest.h>

#include "platform/config/testenv.h"
#include "platform/db/crud.h"
#include "platform/model/model.h"
#include "platform/security/password.h"
#include "platform/util/uuid.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/server/bootstrap.h"
#include "products/pellory/server/seed.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/settlement/account.h"
#include "testing/testdb.h"

namespace vantri::pellory::server {
namespace {

const ctx::Context kCtx = ctx::Background();

TEST(SecretKeyPolicy, Table) {
  const std::string builtin(config::kDefaultSecretKey);
  struct Case {
    std::string key;
    const char* demo;  // null: unset
    bool fill;
    std::optional<std::string> want;
  } cases[] = {
      {"0123456789abcdef", nullptr, false, "0123456789abcdef"},
      {"0123456789abcde", nullptr, false, std::nullopt},
      {"", nullptr, true, std::nullopt},
      {builtin, nullptr, false, std::nullopt},
      {"", "true", true, std::nullopt},
      {"", " 1", true, std::nullopt},
      {"", "1", true, builtin},
      {"", "1", false, ""},
      {"short", "1", true, "short"},
  };
  for (const auto& tc : cases) {
    config::testing::EnvGuard env;
    if (tc.demo) env.Set("PELLORY_DEMO", tc.demo);
    auto sink = std::make_shared<log::MemorySink>();
    EXPECT_EQ(enforceSecretKeyPolicy(log::Logger(sink), tc.key, tc.fill), tc.want)
        << "key " << tc.key << " demo " << (tc.demo ? tc.demo : "-");
  }
}

TEST(ResolvePort, Table) {
  struct Case {
    const char* env;
    std::int64_t configured;
    int want;
  } cases[] = {{"19001", 0, 19001}, {"0", 19002, 19002}, {"-3", 0, 18084}, {"abc", 19003, 19003}, {nullptr, 0, 18084}};
  for (const auto& tc : cases) {
    config::testing::EnvGuard env;
    if (tc.env) env.Set("PELLORY_PORT", tc.env);
    config::Config cfg;
    cfg.Server.Port = tc.configured;
    EXPECT_EQ(resolvePort(cfg), tc.want) << (tc.env ? tc.env : "-");
  }
}

// A config.yaml that does not decode: the fallback configuration.
TEST(LoadConfig, BrokenFileFallsBackUnderThePolicy) {
  config::testing::TempDir dir;
  dir.Write("config.yaml", "server: [unclosed\n");
  {
    config::testing::EnvGuard env;
    EXPECT_FALSE(loadConfig(log::Logger(std::make_shared<log::MemorySink>()), dir.path()));
  }
  config::testing::EnvGuard env;
  env.Set("PELLORY_DEMO", "1");
  auto cfg = loadConfig(log::Logger(std::make_shared<log::MemorySink>()), dir.path());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Security.SecretKey, config::kDefaultSecretKey);
  EXPECT_EQ(cfg->Server.Port, 18084);
  EXPECT_EQ(cfg->LLM.Models.DeepSeekText, "deepseek-v4-flash");
  EXPECT_EQ(cfg->LLM.MaxTokens, 3000);
  EXPECT_TRUE(cfg->Database.Host.empty());
}

TEST(BuildPGDSN, EncodesCredentialsAndNamesTheSharedDatabase) {
  config::testing::EnvGuard env;
  config::Config cfg;
  cfg.Database.User = "u@x";
  cfg.Database.Password = "p:/w d";
  env.Set("DB_PORT", "abc");
  cfg.Database.Port = 0;
  EXPECT_EQ(buildPGDSN(cfg), "postgresql://u%40x:p%3A%2Fw%20d@localhost:5432/lumeth_action_dev?sslmode=disable");
  cfg.Database.DatabaseURL = "  postgres://a:b@h:1/other  ";
  EXPECT_EQ(buildPGDSN(cfg), "postgres://a:b@h:1/other");
}

TEST(Bootstrap, AdministratorKeepsItsPasswordAndRoleLinkIsNotDuplicated) {
  config::testing::EnvGuard env;
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto& db = tdb->db();
  ASSERT_TRUE(AutoMigrate(kCtx, db));
  auto sink = std::make_shared<log::MemorySink>();
  env.Set("DEFAULT_ADMIN_USERNAME", "ops");
  env.Set("DEFAULT_ADMIN_PASSWORD", "first-pass");
  ASSERT_TRUE(ensureDefaultAdmin(kCtx, db, log::Logger(sink)));
  env.Set("DEFAULT_ADMIN_PASSWORD", "second-pass");
  ASSERT_TRUE(ensureDefaultAdmin(kCtx, db, log::Logger(sink)));
  auto user = db::First<model::User>(kCtx, db, "username = ?", {"ops"});
  ASSERT_TRUE(user && *user);
  // The same id on every machine: the name-based UUID of the user name.
  EXPECT_EQ((*user)->ID, util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, "ops")));
  EXPECT_TRUE(vantri::security::CheckPasswordHash("first-pass", (*user)->HashedPassword));
  auto links = db.QueryRow(kCtx, "SELECT COUNT(*) FROM user_roles WHERE user_id = ?", {(*user)->ID});
  ASSERT_TRUE(links);
  EXPECT_EQ(db::ToInt((*links)[0]).value_or(-1), 1);
}

// A user who took the name while it was free does not become administrator.
TEST(Bootstrap, ARegisteredNameIsNotMadeAdministrator) {
  config::testing::EnvGuard env;
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto& db = tdb->db();
  ASSERT_TRUE(AutoMigrate(kCtx, db));
  model::User squatter;
  squatter.ID = util::NewUUID();
  squatter.Username = "admin";
  squatter.HashedPassword = "no-hash";
  ASSERT_TRUE(db::Insert(kCtx, db, squatter));
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(ensureDefaultAdmin(kCtx, db, log::Logger(sink)));
  auto links = db.QueryRow(kCtx, "SELECT COUNT(*) FROM user_roles WHERE user_id = ?", {squatter.ID});
  ASSERT_TRUE(links);
  EXPECT_EQ(db::ToInt((*links)[0]).value_or(-1), 0);
}

// PostgreSQL that does not answer: the SQLite file, its folder created.
TEST(InitPlatformDB, FallsBackToSQLite) {
  config::testing::EnvGuard env;
  config::testing::TempDir dir;
  env.Set("DB_HOST", "127.0.0.1");
  env.Set("DB_PORT", "1");
  env.Set("PLATFORM_DB_PATH", dir.path() + "/data/x/pellory.db");
  auto sink = std::make_shared<log::MemorySink>();
  auto db = initPlatformDB(kCtx, config::Config{}, log::Logger(sink));
  ASSERT_TRUE(db) << ErrorText(db.error());
  EXPECT_EQ(db->GetDialect(), db::Dialect::SQLite);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/x/pellory.db"));
  bool warned = false;
  for (const auto& line : sink->Lines()) warned = warned || line.find("PostgreSQL unavailable, falling back to SQLite") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(EnsureDir, CreatesTheParentOnly) {
  config::testing::TempDir dir;
  ASSERT_TRUE(ensureDir(dir.path() + "/data/x/y.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/data/x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/x/y.db"));
  EXPECT_TRUE(ensureDir("mydb.db"));
}

// The seed opens what is missing and never resets what exists, in memory
// and in the table.
TEST(DemoSeed, LeavesExistingAccountsAlone) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  std::optional<db::Database> db = tdb->db();
  ASSERT_TRUE(AutoMigrate(kCtx, *db));
  PelloryAccount changed{.ID = "QX-CN-0001-BJ", .Owner = "Someone", .Type = "INTERNAL", .Currency = "EUR",
                         .Balance = 7, .Frozen = true, .Status = "FROZEN", .CreatedAt = text::Now()};
  ASSERT_TRUE(db::Insert(kCtx, *db, changed));
  auto pki = security::DefaultPKI();
  ASSERT_TRUE(pki);
  auto store = settlement::NewMemoryAccountStore();
  auto sink = std::make_shared<log::MemorySink>();
  for (int round = 0; round < 2; ++round) {
    auto r = DemoSeed(kCtx, db, log::Logger(sink), *store, pki->get());
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Accounts, 5);
    EXPECT_EQ(r->Certs, 3);
    EXPECT_EQ(r->TopologySats, 6);
    EXPECT_EQ(r->TopologyStations, 3);
    EXPECT_EQ(r->SanctionEntries, 7);
    EXPECT_EQ(r->CreditLimits, 3);
  }
  EXPECT_EQ(store->GetAccount(kCtx, "QX-CN-0001-BJ")->Balance, 100000000);
  EXPECT_EQ(store->GetAccount(kCtx, "GL-NET")->Balance, -100000000);
  auto row = db::First<PelloryAccount>(kCtx, *db, "id = ?", {"QX-CN-0001-BJ"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Owner, "Someone");
  EXPECT_EQ((*row)->Balance, 7);
  EXPECT_EQ((*row)->Status, "FROZEN");
  auto count = db->QueryRow(kCtx, "SELECT COUNT(*) FROM accounts");
  ASSERT_TRUE(count);
  EXPECT_EQ(db::ToInt((*count)[0]).value_or(-1), 5);
}

TEST(BackupDocument, EmptyTablesGiveEmptyLists) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  ASSERT_TRUE(AutoMigrate(kCtx, tdb->db()));
  auto doc = backupDocument(kCtx, tdb->db(), log::Logger(std::make_shared<log::MemorySink>()));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "exported_at", "journal_entries", "payments", "product",
                                            "settlements"}));
  EXPECT_EQ((*doc)["accounts"], Json::array());
  EXPECT_EQ((*doc)["payments"], Json::array());
}

}  // namespace
}  // namespace vantri::pellory::server
