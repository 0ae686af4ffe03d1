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
#include "platform/db/crud.h"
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

// Holds the row `id = ?` of the table (the caller's constant) against other
// writers until the transaction ends (SELECT ... FOR UPDATE; SQLite's write
// transaction holds the whole database already), so that what the
// transaction reads of it next is what it writes over.
Status LockRow(const ctx::Context& ctx, const Tx& tx, std::string_view table, const Arg& id);

// The number of rows of the table (the caller's constant) under `where`,
// read as they stand now and held against writers until the transaction
// ends: for a count that guards a rule (a role keeps a holder). A plain
// read in a MySQL transaction sees the snapshot of its first read, taken
// perhaps before a lock it waited for; PostgreSQL locks the rows in a
// subquery (FOR UPDATE cannot stand beside an aggregate); SQLite's write
// transaction holds the whole database already.
Result<int64_t> CountLocked(const ctx::Context& ctx, const Tx& tx, std::string_view table, std::string_view where,
                            const Args& args);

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
  // A derived column goes with the columns it is computed from.
  const auto& defs = table.Columns();
  for (size_t i = 0; i < defs.size(); ++i) {
    const auto& from = defs[i].derived_from;
    if (from.empty() || std::find(columns.begin(), columns.end(), defs[i].name) != columns.end()) continue;
    if (std::find_first_of(from.begin(), from.end(), columns.begin(), columns.end()) != from.end())
      values.emplace_back(defs[i].name, table.Get(rec, i));
  }
  const int key = table.Find("id");
  if (key < 0) return Fail(NewError("db: table " + table.Name() + " has no id column"));
  const bool touch = table.Find("updated_at") >= 0 &&
                     std::find(columns.begin(), columns.end(), "updated_at") == columns.end();
  return UpdateColumnsWhere(ctx, s, table.Name(), table.Get(rec, static_cast<size_t>(key)), values, condition,
                            condition_args, touch);
}

// The columns whose values differ between two states of one record (the
// row as read and the copy a request changed), for UpdateColumns: the key
// and the times set at insert or at every write are left out.
template <class T>
ColumnValues ChangedColumns(const T& before, const T& after, const Table<T>& table = TableOf<T>()) {
  ColumnValues out;
  const auto& cols = table.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto& o = cols[i].options;
    if (o.primary_key || o.set_at_insert || o.set_at_write) continue;
    Value now = table.Get(after, i);
    if (now != table.Get(before, i)) out.emplace_back(cols[i].name, Arg(std::move(now)));
  }
  return out;
}

// Writes what `after` changed from `before` (ChangedColumns) to the row of
// the record's key, with updated_at (written back into `after`) when the
// table keeps one, where `condition` (if any) holds; the number of rows
// matched (0: the row is gone, or no longer in the state the condition
// names).
template <class T>
Result<int64_t> UpdateChanged(const ctx::Context& ctx, const Session& s, const T& before, T& after,
                              std::string_view condition = {}, const Args& condition_args = {},
                              const Table<T>& table = TableOf<T>()) {
  const auto& cols = table.Columns();
  uint64_t id = 0;
  int touched = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].options.primary_key) {
      const Value key = table.Get(after, i);
      if (const auto* n = std::get_if<int64_t>(&key)) id = static_cast<uint64_t>(*n);
    }
    if (cols[i].options.set_at_write && cols[i].name == "updated_at") touched = static_cast<int>(i);
  }
  if (id == 0) return Fail(ErrNoRows());
  ColumnValues changed = ChangedColumns(before, after, table);
  if (touched < 0) {
    if (changed.empty()) {
      std::string where = "id = ?";
      Args args{id};
      if (!condition.empty()) {
        where += " AND (" + std::string(condition) + ")";
        args.insert(args.end(), condition_args.begin(), condition_args.end());
      }
      return detail::CountRows(ctx, s, detail::View(table), where, args, {});
    }
    return UpdateColumnsWhere(ctx, s, table.Name(), id, changed, condition, condition_args, false);
  }
  const Time now = detail::NowForWrite();
  changed.emplace_back("updated_at", now);
  VT_TRY(auto n, UpdateColumnsWhere(ctx, s, table.Name(), id, changed, condition, condition_args, false));
  if (n > 0) {
    if (auto st = table.Set(after, static_cast<size_t>(touched), Value(now)); !st) return Fail(st.error());
  }
  return n;
}

}  // namespace vantri::db
