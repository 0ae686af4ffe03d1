// Opening, migrating and seeding the platform database of the caldrin
// program, and its demonstration data source "caldrin_demo_warehouse".
//
//   auto db = server::Bootstrap(ctx::Background(), cfg, logger);
//   if (!db) ... "Failed to bootstrap caldrin server", exit 1
#pragma once

#include <functional>
#include <string>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/instance/instance.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/server/entry.h"
#include "products/caldrin/workflow/service.h"

namespace vantri::caldrin::server {

// The shared PostgreSQL database of the suite.
inline constexpr const char* kSharedDatabaseName = "lumeth_action_dev";
inline constexpr const char* kDemoDataSourceName = "caldrin_demo_warehouse";
inline constexpr const char* kDefaultPlatformDBPath = "./data/caldrin_platform.db";
inline constexpr const char* kDefaultDemoDBPath = "./data/caldrin_demo.db";
inline constexpr const char* kAuditTable = "caldrin_audit_log";
// The administrator's password when DEFAULT_ADMIN_PASSWORD is not set.
inline constexpr const char* kBuiltInAdminPassword = "gnomz4";

// Opens the database, migrates every table, ensures the default
// administrator, the demonstration data source and ontology; the first
// failure is returned.
Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                               const EnvFunc& env = processEnv);

// PostgreSQL when the connection works and its tables do not clash with
// another program's (an error is logged), else the SQLite file
// (PLATFORM_DB_PATH, default ./data/caldrin_platform.db).
// `setup` (migrations and seeds) runs on the chosen database; on PostgreSQL
// under the migration lock, after the clash check made under the same hold.
using SetUp = std::function<Status(const db::Database&)>;
Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                                    const EnvFunc& env = processEnv, const SetUp& setup = {});
// An error naming the clash when the shared PostgreSQL database holds
// another program's ontology tables under caldrin's names (ostrel keeps
// ontology_properties with column_name, is_measure, aggregation_type):
// migrating over them would fail or break both programs.
Status checkPGSharedTableConflicts(const ctx::Context& c, const db::Database& database);
// database.database_url when set; otherwise the URL of the shared database
// from DB_USER, DB_PASSWORD, DB_HOST, DB_PORT over the configuration, user
// and password percent-encoded as user information.
std::string buildPGDSN(const config::Config& cfg, const EnvFunc& env = processEnv);
Status AutoMigrate(const ctx::Context& c, const db::Database& db);
// AutoMigrate unless this database was last migrated completely by the
// build of `fingerprint`; true when it ran. Called under the migration lock.
Result<bool> migrateUnlessCurrent(const ctx::Context& c, const db::Database& db, const std::string& fingerprint);
Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& db, const log::Logger& logger,
                          const EnvFunc& env = processEnv);

// What a gone process left under way (at start, before any request, and
// at every recovery pass): its action runs still "pending" are marked
// failed ("RUN_INTERRUPTED"), its stream deliveries still pending are
// closed, and its workflow runs left "running" with no open task are ended
// "failed" with the reason (not resumed: their next step may have been half
// done). Rows of the previous release, which name no process, go by the
// registry's cutoff. Failures are logged.
void recoverInterruptedRuns(const ctx::Context& c, ontology::OntologyRepository& runs,
                            workflow::WorkflowService& workflows, const instance::Registry& process,
                            const log::Logger& logger);

// ---- demonstration data source (demo.cpp)
// CALDRIN_DEMO_DB_PATH, else ./data/caldrin_demo.db.
std::string demoDataPath(const EnvFunc& env = processEnv);
Status EnsureDemoDataSource(const ctx::Context& c, const db::Database& db, const config::Config& cfg,
                            const log::Logger& logger, const EnvFunc& env = processEnv);
// Rebuilds the demonstration file at `path` with dates relative to `now`.
Status createDemoDataFileAt(const std::string& path, Time now, const log::Logger& logger);

// ---- demonstration ontology (seed.cpp)
Status SeedDemoOntology(const ctx::Context& c, const db::Database& db, const log::Logger& logger);
// Both texts parse as JSON and hold equal values (key order aside).
bool jsonEqual(std::string_view a, std::string_view b);

}  // namespace vantri::caldrin::server
