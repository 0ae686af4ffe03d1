// Where a data source may point. The platform's own database is never a
// data source (its password hashes and every other product table would be
// readable through it), and SQLite sources are existing files under the
// configured folders only.
//
//   VT_TRY(auto policy, datasource::PlatformTargetPolicy(ctx, platform_db, cfg));
//   svc->SetTargetPolicy(policy);                          // create, update, test
//   cache_options.factory = datasource::GuardedFactory(policy, {});
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/datasource/connector_cache.h"
#include "platform/db/db.h"
#include "platform/domain/datasource.h"
#include "platform/ierr/error.h"

namespace vantri::datasource {

struct TargetPolicy {
  // Folders (links resolved) a SQLite source's file must lie under.
  std::vector<std::filesystem::path> sqlite_dirs;
  // The platform database when it is a SQLite file (links resolved).
  std::optional<std::filesystem::path> platform_sqlite_file;
  // The platform database when it is on a PostgreSQL server.
  struct Server {
    std::vector<std::string> addresses;  // numeric, as the server sees itself
    int64_t port = 5432;
    std::string database;
  };
  std::optional<Server> platform_postgres;
};

// INVALID_REQUEST (400) when the connector dialect ("sqlite",
// "postgresql", ...) and settings reach what the policy forbids; null
// otherwise. The platform's SQLite file is refused by any name (links,
// hard links, the files SQLite keeps beside it). Host names are resolved
// to compare servers, each entry of a host list; the addresses of this
// machine and its local sockets are one server, and a name that does not
// resolve is refused where the database and port are the platform's.
Error CheckTarget(const TargetPolicy& policy, std::string_view dialect, const domain::ConnectionConfigSchema& settings);
// The same for a data source whose dialect its connector tells; a type
// without a connector is left to the connector's own refusal.
Error CheckDataSourceTarget(const TargetPolicy& policy, const domain::DataSource& ds);

// A factory that refuses what the policy forbids before `inner` (empty:
// connector::CreateConnector) builds the connector.
ConnectorFactory GuardedFactory(std::shared_ptr<const TargetPolicy> policy, ConnectorFactory inner);

// The policy of a program over its platform database: the folders of
// app.sqlite_data_source_dirs (relative to the working folder; "data" when
// empty) and the platform database read from the handle itself.
Result<std::shared_ptr<const TargetPolicy>> PlatformTargetPolicy(const ctx::Context& ctx, const db::Database& platform,
                                                                  const config::Config& cfg);

// Refuses a SQLite file that a program removes and writes anew (a demo
// file) when it is the platform database by any name of it; a path that
// does not exist yet passes.
Status RefusePlatformDatabaseFile(const ctx::Context& ctx, const db::Database& platform, const config::Config& cfg,
                                  const std::string& path);

}  // namespace vantri::datasource
