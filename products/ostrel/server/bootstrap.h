// Opening, migrating and seeding the platform database of the ostrel
// program, and the demonstration warehouse "ostrel_demo_warehouse".
//
//   auto db = server::Bootstrap(ctx::Background(), cfg, logger);
//   if (!db) ... "Failed to bootstrap server", exit 1
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::model {
struct TableSchema;
}

namespace vantri::ostrel::server {

// The shared PostgreSQL database of the suite.
inline constexpr const char* kSharedDatabaseName = "lumeth_action_dev";
inline constexpr const char* kDemoDataSourceName = "ostrel_demo_warehouse";
inline constexpr const char* kDemoDataFile = "./data/ostrel_demo_datasource.db";

// Opens the database, migrates every table, ensures the default
// administrator, seeds the prompt templates, the demonstration data
// source and the golden evaluation cases; the first failure is returned.
Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger);

// What a start does to the database it chose: migrations and seeds.
using SetUp = std::function<Status(const db::Database&)>;
// PostgreSQL when OSTREL_ENABLE_PG asks for it and the shared database is
// usable, else the SQLite file (PLATFORM_DB_PATH, default data/platform.db).
// `setup` runs on the chosen database; on PostgreSQL under the migration
// lock, after the clash check made under the same hold.
Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                                    const SetUp& setup = {});
bool pgEnabled();
std::string buildPGDSN(const config::Config& cfg);
Status ensureDatabaseExists(const ctx::Context& c, const std::string& dsn, const std::string& name);
Status checkPGSharedTableConflicts(const ctx::Context& c, const db::Database& db);
Status AutoMigrate(const ctx::Context& c, const db::Database& db);
Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& db, const log::Logger& logger);

// ---- demonstration warehouse
Status EnsureDemoDataSource(const ctx::Context& c, const db::Database& db, const config::Config& cfg,
                            const log::Logger& logger);
Status CreateDemoDataFile(const log::Logger& logger);
// Rebuilds the demonstration file at `path` with order dates relative to
// `now`.
Status createDemoDataFileAt(const std::string& path, Time now, const log::Logger& logger);
// `now` moved back by whole months and days on the local calendar (an
// overflowing day rolls into the next month: 31 March less one month is
// 3 March, or 2 March in a leap year).
Time demoCalendarBack(Time now, int months, int days);
void enrichDemoSemanticMetadata(const ctx::Context& c, const db::Database& db, std::int64_t data_source_id,
                                const log::Logger& logger);
// Creates the parent folder of `path` (0755, with parents) unless it is
// empty or ".".
Status ensureDir(const std::string& path);

struct demoColumnSemantics {
  std::string Description;
  std::string Synonyms;
};
struct demoTableSemanticsEntry {
  std::string Description;
  std::string SelectionLogic;
  std::map<std::string, demoColumnSemantics> Columns;
};
const std::map<std::string, demoTableSemanticsEntry>& demoTableSemantics();

}  // namespace vantri::ostrel::server
