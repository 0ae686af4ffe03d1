// Opening, migrating and seeding the database of the dorvane program, and
// the pieces of its entry (configuration under the signing-key policy, the
// listen port, the stop wait).
//
//   auto cfg = server::loadEntryConfig(".", server::processEnv, logger);   // none: exit 1
//   auto db = server::Bootstrap(ctx::Background(), *cfg, logger);           // error: exit 1
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/graceful/shutdown.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::dorvane::server {

// The shared PostgreSQL database of the suite.
inline constexpr const char* kSharedDatabaseName = "lumeth_action_dev";
inline constexpr const char* kDefaultDBPath = "./data/dorvane_platform.db";
inline constexpr int kDefaultPort = 18082;

using EnvFunc = std::function<std::string(std::string_view name)>;
std::string processEnv(std::string_view name);

// Opens the database, migrates the tables, ensures the default
// administrator, the built-in roles and the default project; the first
// failure is returned. Then seeds the demonstration desired state, signer,
// channel and policy; a failure of that seed is a warning.
Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                               const EnvFunc& env = processEnv);
// PostgreSQL when database.database_url is set or DORVANE_ENABLE_PG is
// 1/on/true and the server answers; else the SQLite file (PLATFORM_DB_PATH).
Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                                    const EnvFunc& env = processEnv);
std::string buildPGDSN(const config::Config& cfg, const EnvFunc& env = processEnv);
Status AutoMigrate(const ctx::Context& c, const db::Database& db);
// Creates the administrator when missing and binds it to "admin" ("*:*");
// an existing administrator's password changes only with
// DEFAULT_ADMIN_RESET=1.
Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& db, const log::Logger& logger,
                          const EnvFunc& env = processEnv);

// config.yaml of dir, or the fallback configuration (SECRET_KEY, tokens of
// 300 minutes, port SERVER_PORT or 18082) when it cannot be loaded. None when the signing
// key is empty, built-in or shorter than 16 bytes and DORVANE_DEMO is not
// exactly "1" (then the built-in key, with a warning).
std::optional<config::Config> loadEntryConfig(const std::string& dir, const EnvFunc& env, const log::Logger& logger);

// server.port, or 18082 when 0.
int listenPort(const config::Config& cfg);

// Blocks SIGINT and SIGTERM for the calling thread and every thread started
// after it, and starts the one thread that takes them: once *serving is
// true each sets *by_signal and raises `shutdown`; before, it ends the
// process with 128 + the signal. Call before any other thread exists.
void takeStopSignals(graceful::Shutdown& shutdown, std::atomic<bool>* by_signal, const std::atomic<bool>* serving);

}  // namespace vantri::dorvane::server
