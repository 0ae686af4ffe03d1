#include "products/brennic/server/bootstrap.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/auth/mfa_service.h"
#include "platform/auth/session.h"
#include "platform/cdc/cdc.h"
#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/scheduler/scheduler.h"
#include "platform/security/password.h"
#include "platform/task/task.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/analysis/models_partition.h"
#include "products/brennic/ops/ops.h"

namespace vantri::brennic::server {

namespace {

constexpr const char* kBuiltInAdminPassword = "gnomz4";
constexpr const char* kAdminEmail = "admin@brennic.local";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string envOr(const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

Status ensureDir(const std::string& path) {
  const auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty() || dir == ".") return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(NewError(fmt::format("mkdir {}: {}", dir.string(), ec.message())));
  return {};
}

}  // namespace

std::string buildPGDSN(const config::Config& cfg) {
  if (auto url = text::TrimUnicodeSpace(cfg.Database.DatabaseURL); url.starts_with("postgres")) return std::string(url);
  const std::string type = text::ToLower(text::TrimUnicodeSpace(cfg.Database.Type));
  if (type != "postgres" && type != "postgresql") return "";
  std::string host = envOr("DB_HOST", cfg.Database.Host);
  if (text::TrimUnicodeSpace(host).empty()) host = "localhost";
  std::string user = envOr("DB_USER", cfg.Database.User);
  std::string password = envOr("DB_PASSWORD", cfg.Database.Password);
  int64_t port = cfg.Database.Port;
  if (auto n = text::ParseInt(env("DB_PORT")); n && *n > 0) port = *n;
  if (port <= 0) port = 5432;
  return fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode=disable", connector::EscapeURLComponent(user),
                     connector::EscapeURLComponent(password), connector::EscapeURLComponent(host), port,
                     kSharedDatabaseName);
}

Result<Bootstrapped> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  if (const std::string dsn = buildPGDSN(cfg); !dsn.empty()) {
    auto pg = db::Database::Open(dsn);
    Error unavailable;
    if (!pg) {
      unavailable = pg.error();
    } else if (auto ping = pg->Exec(c.WithTimeout(std::chrono::seconds(5)), "SELECT 1"); !ping) {
      unavailable = ping.error();
    }
    if (!unavailable) {
      logger.Info(c, "Brennic platform database connected", {{"dialect", "postgresql"}});
      return Bootstrapped{std::move(*pg), ""};
    }
    // The driver's text may quote the connection URL: never logged.
    logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite", {{"error", "connection refused or failed"}});
  }
  const std::string path = envOr("PLATFORM_DB_PATH", kDefaultSQLitePath);
  VT_CHECK(ensureDir(path));
  VT_TRY(auto sqlite, db::Database::Open("sqlite://" + path + "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)"));
  logger.Warn(c, "Brennic platform database using SQLite", {{"path", path}});
  return Bootstrapped{std::move(sqlite), path};
}

Status AutoMigrate(const ctx::Context& c, const db::Database& database) {
  VT_CHECK(model::MigratePlatformTables(c, database, {.foreign_keys = false, .audit_table = kAuditTable}));
  VT_CHECK(db::Migrate<auth::AuthSession>(c, database));
  VT_CHECK(db::Migrate<auth::MFAConfig>(c, database));
  VT_CHECK(db::Migrate<analysis::PartitionCache>(c, database));
  VT_CHECK(abac::AutoMigrate(c, database));
  VT_CHECK(ops::AutoMigrate(c, database));
  VT_CHECK(scheduler::AutoMigrate(c, database));
  VT_CHECK(task::AutoMigrate(c, database));
  VT_CHECK(cdc::AutoMigrate(c, database));
  return {};
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger) {
  const std::string username = envOr("DEFAULT_ADMIN_USERNAME", "admin");
  const std::string password = envOr("DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword);
  const bool reset = env("DEFAULT_ADMIN_RESET") == "1";
  const std::string builtin_id = util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, username));

  auto existing = db::First<model::User>(c, database, "username = ?", {username});
  if (!existing) return Fail(Wrap("查询默认管理员用户失败: ", existing.error()));
  if (*existing && (*existing)->ID != builtin_id) {
    // A name registered by someone else while it was free is never made
    // administrator here.
    VT_TRY(bool holds, repository::NewUserRoleRepository(database)->IsUserAdmin(c, (*existing)->ID, "admin"));
    if (!holds) {
      logger.Error(c, "默认管理员用户名已被其他账号占用，未授予 admin 角色", {{"username", username}});
      return {};
    }
  }
  if (!*existing || reset) {
    auto hashed = security::HashPassword(password);
    if (!hashed) return Fail(Wrap("bcrypt 哈希 admin 密码失败: ", hashed.error()));
    model::User admin;
    admin.ID = builtin_id;
    admin.Username = username;
    admin.HashedPassword = std::move(*hashed);
    admin.Name = "Admin User";
    admin.Email = kAdminEmail;
    if (auto st = db::Upsert(c, database, admin, {"username"},
                             {"hashed_password", "is_locked", "locked_until", "failed_login_attempts"});
        !st)
      return Fail(Wrap("创建/更新默认管理员用户失败: ", st.error()));
    repository::IdentityChanged();
    logger.Info(c, "默认管理员用户已就绪", {{"username", username}});
  } else {
    logger.Info(c, "默认管理员用户已存在，跳过创建（不覆盖既有密码）", {{"username", username}});
  }
  auto user = db::First<model::User>(c, database, "username = ?", {username});
  if (!user) return Fail(Wrap("查询默认管理员用户失败: ", user.error()));
  if (!*user) return Fail(Wrap("查询默认管理员用户失败: ", db::ErrNoRows()));

  model::Role role;
  role.RoleName = "admin";
  if (auto st = db::InsertOrIgnore(c, database, role); !st) return Fail(Wrap("创建 admin 角色失败: ", st.error()));
  auto stored_role = db::First<model::Role>(c, database, "role_name = ?", {std::string("admin")});
  if (!stored_role) return Fail(Wrap("查询 admin 角色失败: ", stored_role.error()));
  if (!*stored_role) return Fail(Wrap("查询 admin 角色失败: ", db::ErrNoRows()));
  logger.Info(c, "admin 角色已就绪", {{"role_id", (*stored_role)->ID}});

  model::UserRole link;
  link.UserID = (*user)->ID;
  link.RoleID = (*stored_role)->ID;
  if (auto st = db::InsertOrIgnore(c, database, link); !st)
    return Fail(Wrap("绑定 admin 角色到管理员用户失败: ", st.error()));
  repository::IdentityChanged();
  logger.Info(c, "默认管理员用户已绑定 admin 角色", {{"user_id", link.UserID}, {"role_id", link.RoleID}});
  return {};
}

Result<Bootstrapped> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  VT_TRY(auto opened, initPlatformDB(c, cfg, logger));
  VT_CHECK(AutoMigrate(c, opened.db));
  VT_CHECK(ensureDefaultAdmin(c, opened.db, logger));
  return opened;
}

}  // namespace vantri::brennic::server
