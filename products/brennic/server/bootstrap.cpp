#include "products/brennic/server/bootstrap.h"

#include <cstdlib>

#include "platform/auth/mfa_service.h"
#include "platform/auth/session.h"
#include "platform/cdc/cdc.h"
#include "platform/db/migrate.h"
#include "platform/model/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/role_names.h"
#include "platform/scheduler/scheduler.h"
#include "platform/startup/startup.h"
#include "platform/task/task.h"
#include "platform/text/text.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/analysis/models_partition.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/ops/ops.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/timeline/timeline.h"
#include "products/brennic/geo/model.h"
#include "products/brennic/pattern/model.h"
#include "products/brennic/report/model.h"
#include "products/brennic/collab/model.h"
#include "products/brennic/views/model.h"

namespace vantri::brennic::server {

namespace {

constexpr const char* kBuiltInAdminPassword = "gnomz4";
constexpr const char* kAdminEmail = "admin@brennic.local";

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string envOr(const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

}  // namespace

std::string buildPGDSN(const config::Config& cfg) {
  if (text::TrimUnicodeSpace(cfg.Database.DatabaseURL).starts_with("postgres"))
    return startup::BuildPGDSN(cfg, kSharedDatabaseName, env);
  const std::string type = text::ToLower(text::TrimUnicodeSpace(cfg.Database.Type));
  if (type != "postgres" && type != "postgresql") return "";
  // A URL of another kind (SQLite, MySQL) is not this one: the parts build it.
  config::Config parts = cfg;
  parts.Database.DatabaseURL.clear();
  return startup::BuildPGDSN(parts, kSharedDatabaseName, env);
}

Result<Bootstrapped> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  if (const std::string dsn = buildPGDSN(cfg); !dsn.empty()) {
    auto pg = startup::OpenPostgres(c, dsn);
    if (pg) {
      logger.Info(c, "Brennic platform database connected", {{"dialect", "postgresql"}});
      return Bootstrapped{std::move(*pg), ""};
    }
    // The driver's text may quote the connection URL: never logged.
    logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite", {{"error", "connection refused or failed"}});
  }
  const std::string path = envOr("PLATFORM_DB_PATH", kDefaultSQLitePath);
  VT_CHECK(startup::EnsureDir(path));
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
  VT_CHECK(fusion::AutoMigrate(c, database));
  VT_CHECK(eventbus::AutoMigrate(c, database));
  VT_CHECK(timeline::AutoMigrate(c, database));
  VT_CHECK(geo::AutoMigrate(c, database));
  VT_CHECK(pattern::AutoMigrate(c, database));
  VT_CHECK(report::AutoMigrate(c, database));
  VT_CHECK(collab::AutoMigrate(c, database));
  VT_CHECK(views::AutoMigrate(c, database));
  return {};
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger) {
  return startup::EnsureDefaultAdmin(c, database,
                                     {.username = envOr("DEFAULT_ADMIN_USERNAME", "admin"),
                                      .password = envOr("DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword),
                                      .builtin_password = kBuiltInAdminPassword,
                                      .reset = env("DEFAULT_ADMIN_RESET") == "1",
                                      .name = "Admin User",
                                      .email = kAdminEmail,
                                      .check_file = "data/.default_admin_check"},
                                     logger);
}

Result<Bootstrapped> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  VT_TRY(auto opened, initPlatformDB(c, cfg, logger));
  // Under the database's migration lock: programs and instances starting
  // together on one database migrate and seed one after the other.
  VT_CHECK(startup::UnderMigrationLock(c, opened.db, [&]() -> Status {
    VT_CHECK(AutoMigrate(c, opened.db));
    VT_CHECK(repository::RecordAdministratorRoleName(c, opened.db, "brennic", cfg.App.AdminRoleName));
    return ensureDefaultAdmin(c, opened.db, logger);
  }));
  return opened;
}

}  // namespace vantri::brennic::server
