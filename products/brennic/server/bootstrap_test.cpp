// The platform database of the brennic program: the connection text, the
// SQLite default, PostgreSQL when configured, and an administrator whose
// password a later start never sets back.
#include "products/brennic/server/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/auth/session.h"
#include "platform/db/crud.h"
#include "platform/model/model.h"
#include "products/brennic/abac/abac.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::brennic::server {
namespace {

log::Logger quiet() { return log::Logger(std::make_shared<log::MemorySink>()); }

TEST(BuildPGDSNTest, Cases) {
  ::unsetenv("DB_USER");
  ::unsetenv("DB_PASSWORD");
  ::unsetenv("DB_HOST");
  config::Config cfg;
  cfg.Database.Type = "SQLite";
  EXPECT_EQ(buildPGDSN(cfg), "");
  cfg.Database.DatabaseURL = "  postgresql://u:p@h:1/db  ";
  EXPECT_EQ(buildPGDSN(cfg), "postgresql://u:p@h:1/db");
  cfg.Database.DatabaseURL = "";
  cfg.Database.Type = " PostgreSQL ";
  cfg.Database.User = "a b";
  cfg.Database.Password = "p@ss/w:rd";
  cfg.Database.Host = "   ";
  cfg.Database.Port = 0;
  ::setenv("DB_PORT", "abc", 1);
  EXPECT_EQ(buildPGDSN(cfg), "postgresql://a%20b:p%40ss%2Fw%3Ard@localhost:5432/lumeth_action_dev?sslmode=disable");
  ::setenv("DB_PORT", "6543", 1);
  EXPECT_EQ(buildPGDSN(cfg), "postgresql://a%20b:p%40ss%2Fw%3Ard@localhost:6543/lumeth_action_dev?sslmode=disable");
  ::unsetenv("DB_PORT");
}

TEST(BootstrapTest, SQLiteByDefaultAndTheAdministratorKeepsItsPassword) {
  const auto dir = std::filesystem::temp_directory_path() / ("brennic-boot-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "data" / "platform.db").string();
  ::setenv("PLATFORM_DB_PATH", path.c_str(), 1);
  ::unsetenv("DEFAULT_ADMIN_RESET");
  ::setenv("DEFAULT_ADMIN_PASSWORD", "first-password", 1);
  config::Config cfg;
  auto first = Bootstrap(ctx::Background(), cfg, quiet());
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_EQ(first->sqlite_path, path);
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(first->db.Exec(ctx::Background(), "UPDATE users SET hashed_password = 'changed' WHERE username = 'admin'"));
  ::setenv("DEFAULT_ADMIN_PASSWORD", "second-password", 1);
  auto second = Bootstrap(ctx::Background(), cfg, quiet());
  ASSERT_TRUE(second) << ErrorText(second.error());
  auto admin = db::First<model::User>(ctx::Background(), second->db, "username = ?", {std::string("admin")});
  ASSERT_TRUE(admin && *admin);
  EXPECT_EQ((*admin)->HashedPassword, "changed");
  auto links = db::Count<model::UserRole>(ctx::Background(), second->db, "");
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, 1);
  ::unsetenv("PLATFORM_DB_PATH");
  ::unsetenv("DEFAULT_ADMIN_PASSWORD");
  std::filesystem::remove_all(dir);
}

TEST(BootstrapTest, PostgreSQLWhenConfigured) {
  VT_TEST_DB(pg, db::Dialect::Postgres);
  config::Config cfg;
  cfg.Database.DatabaseURL = pg.url();
  auto boot = Bootstrap(ctx::Background(), cfg, quiet());
  ASSERT_TRUE(boot) << ErrorText(boot.error());
  EXPECT_EQ(boot->sqlite_path, "");
  ASSERT_EQ(boot->db.GetDialect(), db::Dialect::Postgres);
  ctx::Context c;
  // Rotations race on PostgreSQL too: one wins.
  auto sessions = auth::NewSessionManager(boot->db);
  auto token = sessions->CreateSession(c, "u1");
  ASSERT_TRUE(token) << ErrorText(token.error());
  std::vector<Result<std::string>> out(6, Fail(NewError("not run")));
  vantri::testing::AtOnce(6, [&](int i) { out[static_cast<size_t>(i)] = sessions->RotateSession(c, *token); });
  int wins = 0;
  for (const auto& r : out) wins += r ? 1 : 0;
  EXPECT_EQ(wins, 1);
  auto policies = abac::NewAccessControlService(boot->db);
  abac::PolicyCreateRequest deny{.Name = "pg-deny", .Effect = "deny", .ResourceAttrs = Json{{"type", "graph.node"}},
                                 .Action = "execute:write"};
  ASSERT_TRUE(policies->CreatePolicy(c, deny));
  auto r = policies->EvaluatePolicies(c, {.UserID = "u", .ResourceAttrs = Json{{"type", "graph.node"}},
                                          .Action = "execute:write"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Decision, "deny");
}

}  // namespace
}  // namespace vantri::brennic::server
