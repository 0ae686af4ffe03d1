// Writes of chosen columns of one row, so that what another writer changed
// in the other columns meanwhile stays.
//
//   VT_TRY(auto n, db::UpdateColumns(ctx, db, "charts", id, {{"name", name}}));
//   if (n == 0) ...;  // no row has the id (any more)
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"

namespace vantri::db {

using ColumnValues = std::vector<std::pair<std::string, Arg>>;

// Sets only these columns, and updated_at to the current time, of the row
// `id = ?` of the table; the number of rows matched. Table and column names
// are the caller's own constants; the values are bound.
Result<int64_t> UpdateColumns(const ctx::Context& ctx, const Session& s, std::string_view table, const Arg& id,
                              const ColumnValues& columns);

// As UpdateColumns, but only where `condition` (SQL over the row, values as
// `?` bound from condition_args) also holds: a state change on the state it
// expects, `UpdateColumnsWhere(..., {{"status", "resolved"}}, "status = ?",
// {"acknowledged"})`. Zero rows matched means the row is gone or no longer in
// that state; the caller re-reads to tell which. touch_updated_at = false
// leaves updated_at alone (for tables without it).
Result<int64_t> UpdateColumnsWhere(const ctx::Context& ctx, const Session& s, std::string_view table, const Arg& id,
                                   const ColumnValues& columns, std::string_view condition,
                                   const Args& condition_args, bool touch_updated_at = true);

// The named columns of a stored record (and updated_at, where its table has
// one and the list does not name it) written under its id, optionally only where `condition` holds; the
// number of rows matched. The record holds the values the request changed:
//
//   a.Status = "published";
//   VT_TRY(auto n, db::UpdateFields(ctx, db, a, {"status"}, "status = ?", {"draft"}));
template <class T>
Result<int64_t> UpdateFields(const ctx::Context& ctx, const Session& s, const T& rec,
                             const std::vector<std::string>& columns, std::string_view condition = {},
                             const Args& condition_args = {}, const Table<T>& table = TableOf<T>()) {
  ColumnValues values;
  for (const auto& column : columns) {
    const int i = table.Find(column);
    if (i < 0) return Fail(NewError("db: table " + table.Name() + " has no column " + column));
    values.emplace_back(column, table.Get(rec, static_cast<size_t>(i)));
  }
  const int key = table.Find("id");
  if (key < 0) return Fail(NewError("db: table " + table.Name() + " has no id column"));
  const bool touch = table.Find("updated_at") >= 0 &&
                     std::find(columns.begin(), columns.end(), "updated_at") == columns.end();
  return UpdateColumnsWhere(ctx, s, table.Name(), table.Get(rec, static_cast<size_t>(key)), values, condition,
                            condition_args, touch);
}

}  // namespace vantri::db
