/*
 * Builds and runs the SQL that updates chosen columns of one row, locks a row, or counts rows
 * under a lock. UpdateColumns is the unconditional form of UpdateColumnsWhere. LockRow and
 * CountLocked take a transaction, since their locks last until it ends, and they choose their SQL
 * by dialect.
 */
#include "platform/db/columns.h"

#include "platform/db/crud.h"

namespace vantri::db {

Result<int64_t> UpdateColumns(const ctx::Context& ctx, const Session& s, std::string_view table, const Arg& id,
                              const ColumnValues& columns) {
  return UpdateColumnsWhere(ctx, s, table, id, columns, {}, {});
}

Result<int64_t> UpdateColumnsWhere(const ctx::Context& ctx, const Session& s, std::string_view table, const Arg& id,
                                   const ColumnValues& columns, std::string_view condition,
                                   const Args& condition_args, bool touch_updated_at) {
  // Arguments are pushed in the order their placeholders appear: values, time, id, condition.
  // Setting status with the condition "status = ?" gives "SET status = ?, updated_at = ? WHERE id
  // = ? AND (status = ?)" with four arguments.
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  Args args;
  bool first = true;
  for (const auto& [column, value] : columns) {
    if (!first) sql += ", ";
    first = false;
    sql += column + " = ?";
    args.push_back(value);
  }
  if (touch_updated_at) {
    if (!first) sql += ", ";
    first = false;
    sql += "updated_at = ?";
    args.emplace_back(detail::NowForWrite());
  }
  // Still true when there are no columns and no time to write, which would leave SET empty.
  if (first) return Fail(NewError("db: an update names no column"));
  sql += " WHERE id = ?";
  args.emplace_back(id);
  if (!condition.empty()) {
    // The parentheses keep an OR in the condition from reaching rows with another id.
    sql += " AND (" + std::string(condition) + ")";
    args.insert(args.end(), condition_args.begin(), condition_args.end());
  }
  VT_TRY(auto res, s.Exec(ctx, sql, args));
  return res.rows_affected;
}

Status LockRow(const ctx::Context& ctx, const Tx& tx, std::string_view table, const Arg& id) {
  if (tx.GetDialect() == Dialect::SQLite) return {};
  // The rows read are dropped. An id that matches nothing locks nothing and is still a success.
  VT_CHECK(tx.Query(ctx, "SELECT id FROM " + std::string(table) + " WHERE id = ? FOR UPDATE", {id}));
  return {};
}

Result<int64_t> CountLocked(const ctx::Context& ctx, const Tx& tx, std::string_view table, std::string_view where,
                            const Args& args) {
  // The condition must not be empty, as WHERE is written regardless.
  const std::string rows = std::string(table) + " WHERE " + std::string(where);
  std::string sql;
  switch (tx.GetDialect()) {
    case Dialect::SQLite:
      sql = "SELECT COUNT(*) FROM " + rows;
      break;
    case Dialect::MySQL:
      sql = "SELECT COUNT(*) FROM " + rows + " FOR UPDATE";
      break;
    case Dialect::Postgres:
      sql = "SELECT COUNT(*) FROM (SELECT 1 FROM " + rows + " FOR UPDATE) AS locked";
      break;
  }
  VT_TRY(auto row, tx.QueryRow(ctx, sql, args));
  // COUNT returns a row even when nothing matches, so row[0] exists.
  return ToInt(row[0]);
}

}  // namespace vantri::db
