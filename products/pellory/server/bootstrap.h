// Opening and migrating the payment server's database and ensuring its
// default administrator.
//
//   auto db = server::Bootstrap(ctx::Background(), cfg, logger);
//   if (!db) ... "Failed to bootstrap pellory server", exit 1
#pragma once

#include <string>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::pellory::server {

// The suite's shared PostgreSQL database.
inline constexpr const char* kSharedDatabaseName = "lumeth_action_dev";
inline constexpr const char* kDefaultSQLitePath = "data/pellory_platform.db";
inline constexpr const char* kAuditTable = "pellory_audit_log";
// The administrator's password when DEFAULT_ADMIN_PASSWORD is not set.
inline constexpr const char* kBuiltInAdminPassword = "gnomz4";

// initPlatformDB, AutoMigrate, ensureDefaultAdmin; the first error.
Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger);
// The shared PostgreSQL database when it answers within 5 s, else the SQLite
// file (PLATFORM_DB_PATH, default data/pellory_platform.db).
Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger);
// database.database_url trimmed, or a URL from DB_* / database.* with user
// and password percent-encoded, always naming the shared database.
std::string buildPGDSN(const config::Config& cfg);
Status ensureDatabaseExists(const ctx::Context& c, const std::string& dsn, const std::string& name);
Status AutoMigrate(const ctx::Context& c, const db::Database& db);
// Creates the administrator when missing (an existing one keeps its
// password), the role "admin" and their link.
Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& db, const log::Logger& logger);
// Creates the parent folder of `path` unless it is empty or ".".
Status ensureDir(const std::string& path);

}  // namespace vantri::pellory::server
