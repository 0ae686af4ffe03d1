// The identity version kept in the database, so that processes sharing one
// database (instances of a program behind a proxy) see each other's changes
// of users, roles, role links and role permissions.
//
//   auto watch = repository::WatchIdentityVersion(ctx, db);  // keep it alive
//
// Triggers on those tables bump one row of vantri_identity_version in the
// transaction of every change. While a watch lives, IdentityVersion reads
// that row at most once a second per process and counts a change when it
// moved, so a lock, a deletion or a role change made by another process is
// seen within about a second.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::repository {

inline constexpr std::string_view kIdentityVersionTable = "vantri_identity_version";

class IdentityWatch;

// Creates the row and the triggers when missing and watches db until the
// answer is released; PostgreSQL and MySQL (a SQLite file is one process's:
// null, nothing is watched). An error (the triggers cannot be made) leaves
// the process with its own changes only.
Result<std::shared_ptr<IdentityWatch>> WatchIdentityVersion(const ctx::Context& ctx, db::Database db);

// The database's instance id: a random UUID stored once in the one row of
// vantri_instance, made by the first process that asks; every process on
// the database (programs sharing a PostgreSQL database, instances of one
// program) reads the same id. Access tokens name it, so that a token signed
// by a program on another database is no account here.
inline constexpr std::string_view kInstanceTable = "vantri_instance";
Result<std::string> DatabaseInstance(const ctx::Context& ctx, const db::Session& db);

// The stored version; none before the table exists.
Result<std::optional<int64_t>> StoredIdentityVersion(const ctx::Context& ctx, const db::Session& db);

// The same form for other tables: row 1 of version_table is bumped in the
// transaction of every change of the watched tables, the table and the
// triggers made when missing; PostgreSQL and MySQL (nothing on SQLite).
Status InstallVersionTriggers(const ctx::Context& ctx, const db::Session& db, std::string_view version_table,
                              std::span<const std::string_view> watched);
Result<std::optional<int64_t>> StoredVersion(const ctx::Context& ctx, const db::Session& db,
                                             std::string_view version_table);

namespace detail {
// True when a watched database's version moved since the last read; reads
// at most once a second.
bool PollIdentityVersions();
}  // namespace detail

}  // namespace vantri::repository
