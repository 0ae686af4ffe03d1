// Writes of chosen columns of one row, so that what another writer changed
// in the other columns meanwhile stays.
//
//   VT_TRY(auto n, db::UpdateColumns(ctx, db, "charts", id, {{"name", name}}));
//   if (n == 0) ...;  // no row has the id (any more)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::db {

using ColumnValues = std::vector<std::pair<std::string, Arg>>;

// Sets only these columns, and updated_at to the current time, of the row
// `id = ?` of the table; the number of rows matched. Table and column names
// are the caller's own constants; the values are bound.
Result<int64_t> UpdateColumns(const ctx::Context& ctx, const Session& s, std::string_view table, uint64_t id,
                              const ColumnValues& columns);

// As UpdateColumns, but only where `condition` (SQL over the row, values as
// `?` bound from condition_args) also holds: a state change on the state it
// expects, `UpdateColumnsWhere(..., {{"status", "resolved"}}, "status = ?",
// {"acknowledged"})`. Zero rows matched means the row is gone or no longer in
// that state; the caller re-reads to tell which. touch_updated_at = false
// leaves updated_at alone (for tables without it).
Result<int64_t> UpdateColumnsWhere(const ctx::Context& ctx, const Session& s, std::string_view table, uint64_t id,
                                   const ColumnValues& columns, std::string_view condition,
                                   const Args& condition_args, bool touch_updated_at = true);

// As UpdateColumnsWhere, for a table whose `id` is a text (a UUID).
Result<int64_t> UpdateColumnsWhere(const ctx::Context& ctx, const Session& s, std::string_view table,
                                   const std::string& id, const ColumnValues& columns, std::string_view condition,
                                   const Args& condition_args, bool touch_updated_at = true);

}  // namespace vantri::db
