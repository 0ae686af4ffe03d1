/*
 * Opens the server's database and brings it to a usable state. PostgreSQL is tried first and a
 * local SQLite file is the fallback; then, under a migration lock, the tables are migrated, the
 * administrator role name is recorded and the default administrator is ensured. That order
 * matters, because the later steps write to tables the migration creates. Connection, locking and
 * account work is delegated to the startup library, and this code supplies the names, defaults and
 * table list.
 */
#include "products/pellory/server/bootstrap.h"

#include <cstdlib>
#include <string_view>

#include "platform/auth/session.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/role_names.h"
#include "platform/startup/startup.h"
#include "platform/text/text.h"
#include "products/pellory/server/tables.h"

namespace vantri::pellory::server {
namespace {

// Appended to the file path when SQLite is opened. A connection waits up to 5000 ms for a lock
// before it reports busy, and write-ahead logging lets readers go on while another connection
// writes.
constexpr std::string_view kSQLitePragmas = "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";

std::string Env(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null. Unset
  // and empty therefore look the same to callers.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A string_view need not end in a null byte, so the name is copied into a string before getenv
// sees it.
std::string envLookup(std::string_view name) { return Env(std::string(name).c_str()); }

std::string EnvOr(const char* name, std::string_view fallback) {
  std::string v = Env(name);
  return v.empty() ? std::string(fallback) : v;
}

template <class... T>
Status MigrateAll(const ctx::Context& c, const db::Session& s) {
  // The fold migrates the types from left to right and stops at the first failure, so st ends up
  // holding that error, or the status of the last type when all succeed.
  Status st;
  (void)((st = db::Migrate<T>(c, s)) && ...);
  return st;
}

}  // namespace

Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  VT_TRY(auto database, initPlatformDB(c, cfg, logger));
  // Under the database's migration lock: programs and instances starting
  // together on one database migrate and seed one after the other.
  VT_CHECK(startup::UnderMigrationLock(c, database, [&]() -> Status {
    VT_CHECK(AutoMigrate(c, database));
    VT_CHECK(repository::RecordAdministratorRoleName(c, database, "pellory", cfg.App.AdminRoleName));
    return ensureDefaultAdmin(c, database, logger);
  }));
  return database;
}

std::string buildPGDSN(const config::Config& cfg) {
  return startup::BuildPGDSN(cfg, kSharedDatabaseName, envLookup);
}

Status ensureDatabaseExists(const ctx::Context& c, const std::string& dsn, const std::string& name) {
  return startup::EnsureDatabaseExists(c, dsn, name);
}

Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  const std::string dsn = buildPGDSN(cfg);
  // A blank DSN skips PostgreSQL without a warning. A failed connection is logged and falls
  // through to SQLite, so only a SQLite failure makes this function return an error.
  if (!text::TrimUnicodeSpace(dsn).empty()) {
    auto pg = startup::OpenSharedPostgres(c, dsn, kSharedDatabaseName, logger);
    if (pg) {
      logger.Info(c, "Pellory platform database connected",
                  {{"dialect", "postgresql"}, {"dbname", kSharedDatabaseName}});
      return std::move(*pg);
    }
    // The DSN can contain the password, so the error text is scrubbed against it before it is
    // logged.
    logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite",
                {{"error", startup::ScrubbedErrorText(pg.error(), dsn)}});
  }
  const std::string path = EnvOr("PLATFORM_DB_PATH", kDefaultSQLitePath);
  // SQLite creates a missing database file but not its parent folder, so the folder has to exist
  // before the open.
  VT_CHECK(ensureDir(path));
  VT_TRY(auto sqlite, db::Database::Open("sqlite://" + path + std::string(kSQLitePragmas)));
  logger.Warn(c, "Pellory platform database using SQLite", {{"path", path}});
  return sqlite;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& database) {
  using namespace model;
  // The extra parentheses keep the commas of the template list from being read as separate macro
  // arguments.
  VT_CHECK((MigrateAll<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy, Setting,
                       DataSource, TableSchema, ColumnSchema, GuardedRoleName, auth::AuthSession>(c, database)));
  // Audit rows use the shared AuditLog layout under this server's own table name, so this table is
  // migrated apart from the list above.
  VT_CHECK(db::Migrate(c, database, db::TableOf<AuditLog>().WithName(kAuditTable)));
  return MigrateAll<PelloryAccount, PellorySettlement, PelloryJournalEntry, PelloryPayment>(c, database);
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger) {
  return startup::EnsureDefaultAdmin(c, database,
                                     {.username = EnvOr("DEFAULT_ADMIN_USERNAME", "admin"),
                                      .password = EnvOr("DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword),
                                      .builtin_password = kBuiltInAdminPassword,
                                      .name = "Admin User",
                                      .email = "admin@pellory.example.com",
                                      .kept_message = "默认管理员用户已存在，保留既有密码不覆盖",
                                      .written_message = "默认管理员用户已创建",
                                      .check_file = "data/.default_admin_check"},
                                     logger);
}

Status ensureDir(const std::string& path) { return startup::EnsureDir(path); }

}  // namespace vantri::pellory::server
