#include "products/dorvane/server/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/db/crud.h"
#include "platform/model/identity.h"
#include "platform/security/password.h"
#include "platform/util/uuid.h"
#include "products/dorvane/access/access.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::dorvane::server {
namespace {

using vantri::testing::Must;

EnvFunc Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(BuildPGDSNTest, Cases) {
  config::Config cfg;
  cfg.Database.User = "file-user";
  cfg.Database.Password = "p@ss word";
  cfg.Database.Port = 6543;
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "postgresql://file-user:p%40ss%20word@localhost:6543/lumeth_action_dev?sslmode=disable"},
      {{{"DB_USER", "u"}, {"DB_HOST", "db"}, {"DB_PORT", "7000"}},
       "postgresql://u:p%40ss%20word@db:7000/lumeth_action_dev?sslmode=disable"},
      {{{"DB_PORT", "abc"}}, "postgresql://file-user:p%40ss%20word@localhost:6543/lumeth_action_dev?sslmode=disable"},
      {{{"DB_PORT", "-1"}}, "postgresql://file-user:p%40ss%20word@localhost:6543/lumeth_action_dev?sslmode=disable"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildPGDSN(cfg, Env(c.env)), c.want);
  cfg.Database.Port = 0;
  EXPECT_EQ(buildPGDSN(cfg, Env({})), "postgresql://file-user:p%40ss%20word@localhost:5432/lumeth_action_dev?sslmode=disable");
  cfg.Database.DatabaseURL = "  postgres://x@y/z  ";
  EXPECT_EQ(buildPGDSN(cfg, Env({{"DB_USER", "ignored"}})), "postgres://x@y/z");
}

TEST(EntryConfigTest, SigningKeyPolicy) {
  const auto dir = std::filesystem::temp_directory_path() / ("dorvane-cfg-" + util::NewUUID());
  std::filesystem::create_directories(dir);
  struct Case {
    std::map<std::string, std::string> env;
    bool starts;
    std::string key;
  };
  const Case cases[] = {
      {{}, false, ""},
      {{{"SECRET_KEY", "short"}}, false, ""},
      {{{"SECRET_KEY", "short"}, {"DORVANE_DEMO", "true"}}, false, ""},
      {{{"DORVANE_DEMO", "1"}}, true, std::string(config::kDefaultSecretKey)},
      {{{"SECRET_KEY", "a-strong-key-of-enough-bytes"}}, true, "a-strong-key-of-enough-bytes"},
  };
  for (const auto& c : cases) {
    auto cfg = loadEntryConfig(dir.string(), Env(c.env), log::Default());
    ASSERT_EQ(cfg.has_value(), c.starts);
    if (!cfg) continue;
    EXPECT_EQ(cfg->Security.SecretKey, c.key);
    EXPECT_EQ(cfg->Security.AccessTokenExpireMinutes, 300);
    EXPECT_EQ(listenPort(*cfg), 18082);
  }
  std::filesystem::remove_all(dir);
}

TEST(InitPlatformDBTest, SQLiteFileAndItsFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("dorvane-db-" + util::NewUUID());
  const auto file = dir / "a" / "b" / "platform.db";
  auto db = initPlatformDB(ctx::Background(), config::Config{}, log::Default(), Env({{"PLATFORM_DB_PATH", file}}));
  ASSERT_TRUE(db) << ErrorText(db.error());
  EXPECT_EQ(db->GetDialect(), db::Dialect::SQLite);
  EXPECT_TRUE(std::filesystem::exists(file));

  // A configured PostgreSQL that does not answer: the SQLite file.
  config::Config pg;
  pg.Database.DatabaseURL = "postgresql://u:pw@127.0.0.1:1/x?sslmode=disable&connect_timeout=2";
  const auto other = dir / "fallback.db";
  auto fallback = initPlatformDB(ctx::Background(), pg, log::Default(), Env({{"PLATFORM_DB_PATH", other}}));
  ASSERT_TRUE(fallback) << ErrorText(fallback.error());
  EXPECT_EQ(fallback->GetDialect(), db::Dialect::SQLite);
  EXPECT_TRUE(std::filesystem::exists(other));
  std::filesystem::remove_all(dir);
}

class BootstrapTest : public vantri::testing::DialectTest {};

TEST_P(BootstrapTest, RepeatedStartsKeepWhatTheFirstMade) {
  const auto env1 = Env({{"DEFAULT_ADMIN_PASSWORD", "first-password"}});
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(ensureDefaultAdmin(ctx, db, log::Default(), env1));
  ASSERT_TRUE(access::SeedRoles(ctx, db));
  ASSERT_TRUE(access::SeedDefaultProject(ctx, db));
  auto admin = Must(db::First<model::User>(ctx, db, "username = ?", {"admin"}));
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->ID, util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, "admin")));

  // Again, with another password: nothing changes.
  const auto env2 = Env({{"DEFAULT_ADMIN_PASSWORD", "second-password"}});
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(ensureDefaultAdmin(ctx, db, log::Default(), env2));
  ASSERT_TRUE(access::SeedRoles(ctx, db));
  ASSERT_TRUE(access::SeedDefaultProject(ctx, db));
  auto again = Must(db::First<model::User>(ctx, db, "username = ?", {"admin"}));
  EXPECT_TRUE(vantri::security::CheckPasswordHash("first-password", again->HashedPassword));
  EXPECT_EQ(Must(db::Count<model::UserRole>(ctx, db, "user_id = ?", {admin->ID})), 2);  // admin, platform_admin
  EXPECT_EQ(Must(db::Count<access::Project>(ctx, db, "")), 1);
  auto admin_role = Must(db::First<model::Role>(ctx, db, "role_name = ?", {"admin"}));
  EXPECT_EQ(Must(db::Count<model::RolePermission>(ctx, db, "role_id = ?", {admin_role->ID})), 1);

  // Only the explicit switch resets it.
  ASSERT_TRUE(ensureDefaultAdmin(ctx, db, log::Default(),
                                 Env({{"DEFAULT_ADMIN_PASSWORD", "second-password"}, {"DEFAULT_ADMIN_RESET", "1"}})));
  auto reset = Must(db::First<model::User>(ctx, db, "username = ?", {"admin"}));
  EXPECT_TRUE(vantri::security::CheckPasswordHash("second-password", reset->HashedPassword));
}

TEST_P(BootstrapTest, AnExistingAdministratorKeepsItsID) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  model::User u{.ID = "custom-id", .Username = "admin", .HashedPassword = Must(vantri::security::HashPassword("kept"))};
  ASSERT_TRUE(db::Insert(ctx, db, u));
  model::Role admin_role;
  admin_role.RoleName = "admin";
  ASSERT_TRUE(db::Insert(ctx, db, admin_role));
  auto role = Must(db::First<model::Role>(ctx, db, "role_name = ?", {"admin"}));
  model::UserRole link{.UserID = "custom-id", .RoleID = role->ID};
  ASSERT_TRUE(db::Insert(ctx, db, link));
  ASSERT_TRUE(ensureDefaultAdmin(ctx, db, log::Default(), Env({})));
  EXPECT_EQ(Must(db::Count<model::UserRole>(ctx, db, "user_id = ?", {"custom-id"})), 1);
  EXPECT_EQ(Must(db::Count<model::User>(ctx, db, "username = ?", {"admin"})), 1);
  EXPECT_EQ(Must(db::Count<model::RolePermission>(ctx, db, "role_id = ?", {role->ID})), 1);
}

// A user that registered the administrator's name while it was free is
// never made administrator, nor is its password touched.
TEST_P(BootstrapTest, ANameHeldByAnotherUserIsNotMadeAdministrator) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  model::User u{.ID = "someone", .Username = "admin", .HashedPassword = Must(vantri::security::HashPassword("theirs"))};
  ASSERT_TRUE(db::Insert(ctx, db, u));
  ASSERT_TRUE(ensureDefaultAdmin(ctx, db, log::Default(), Env({{"DEFAULT_ADMIN_RESET", "1"}})));
  EXPECT_EQ(Must(db::Count<model::UserRole>(ctx, db, "user_id = ?", {"someone"})), 0);
  auto kept = Must(db::First<model::User>(ctx, db, "username = ?", {"admin"}));
  EXPECT_TRUE(vantri::security::CheckPasswordHash("theirs", kept->HashedPassword));
}

VT_INSTANTIATE_DIALECTS(BootstrapTest);

}  // namespace
}  // namespace vantri::dorvane::server
