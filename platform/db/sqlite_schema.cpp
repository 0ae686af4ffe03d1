/*
 * Runs the given texts through sqlite3_exec in one transaction on a second connection, opened on
 * the file behind the given Database and released on return. The dialect, the file's path and the
 * open are settled before BEGIN, so a failure there has changed nothing; a statement that fails
 * later undoes those before it.
 */
#include "platform/db/sqlite_schema.h"

#include <sqlite3.h>

#include <chrono>

#include "platform/db/sqlite_checkpoint.h"
#include "platform/db/statement.h"

namespace vantri::db {

Status ExecSQLiteSchema(const ctx::Context& c, const Database& db, const std::vector<std::string>& statements,
                        int busy_timeout_ms) {
  if (db.GetDialect() != Dialect::SQLite) return Fail(NewError("db: schema statements as written are SQLite's"));
  VT_TRY(auto rows, db.Query(c, "SELECT file FROM pragma_database_list WHERE name = ?", {"main"}));
  // SQLite reports an empty path for a database without a file.
  const std::string file = rows.empty() || rows[0].IsNull(0) ? std::string() : std::string(rows[0].Text(0));
  if (file.empty()) return Fail(NewError("db: a SQLite database in memory has no file to open"));
  VT_TRY(auto conn, detail::OpenSQLite({.path = file,
                                        .busy_timeout = std::chrono::milliseconds(busy_timeout_ms),
                                        .existing_only = true}));
  sqlite3* raw = detail::SQLiteHandle(*conn);
  auto failed = [&](std::string_view what) {
    return Fail(NewError("db: " + std::string(what) + ": " + sqlite3_errmsg(raw)));
  };
  if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return failed("BEGIN");
  for (const auto& sql : statements) {
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The message is taken before ROLLBACK, because sqlite3_errmsg describes the latest call on
      // the handle and would lose the cause.
      auto err = failed(sql);
      sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
      return err;
    }
  }
  if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    auto err = failed("COMMIT");
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  return {};
}

}  // namespace vantri::db
