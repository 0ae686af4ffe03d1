// Opening and migrating the platform database of the brennic program and
// the default administrator.
//
//   auto db = server::Bootstrap(ctx::Background(), cfg, logger);
//   if (!db) ... "Failed to bootstrap brennic server", exit 1
#pragma once

#include <string>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::brennic::server {

inline constexpr const char* kSharedDatabaseName = "lumeth_action_dev";
inline constexpr const char* kDefaultSQLitePath = "./data/brennic_platform.db";
inline constexpr const char* kAuditTable = "brennic_audit_log";

struct Bootstrapped {
  db::Database db;
  // The SQLite file opened; empty on PostgreSQL.
  std::string sqlite_path;
};

// initPlatformDB, AutoMigrate, ensureDefaultAdmin; the first error.
Result<Bootstrapped> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger);
// PostgreSQL when configured (database.database_url naming a PostgreSQL
// server, or database.type "postgresql" with host, port, user and password
// from DB_* or the configuration), else the SQLite file (PLATFORM_DB_PATH or
// ./data/brennic_platform.db).
Result<Bootstrapped> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger);
// Empty when PostgreSQL is not configured.
std::string buildPGDSN(const config::Config& cfg);
Status AutoMigrate(const ctx::Context& c, const db::Database& db);
// Creates the administrator when missing; an existing one keeps its
// password unless DEFAULT_ADMIN_RESET is "1".
Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& db, const log::Logger& logger);

}  // namespace vantri::brennic::server
