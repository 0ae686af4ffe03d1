// SQLite schema statements whose text holds statements of their own (a
// trigger's body), which Session::Exec refuses as more than one: run as
// written, in one transaction, on a connection of their own to the
// database's file (a database in memory has none: an error).
//
//   VT_CHECK(db::ExecSQLiteSchema(ctx, db, {"CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN ...; END"}));
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::db {

inline Status ExecSQLiteSchema(const ctx::Context& c, const Database& db, const std::vector<std::string>& statements,
                               int busy_timeout_ms = 5000) {
  if (db.GetDialect() != Dialect::SQLite) return Fail(NewError("db: schema statements as written are SQLite's"));
  VT_TRY(auto rows, db.Query(c, "SELECT file FROM pragma_database_list WHERE name = ?", {"main"}));
  const std::string file = rows.empty() || rows[0].IsNull(0) ? std::string() : std::string(rows[0].Text(0));
  if (file.empty()) return Fail(NewError("db: a SQLite database in memory has no file to open"));
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close_v2);
  auto failed = [&](std::string_view what) {
    return Fail(NewError("db: " + std::string(what) + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened))));
  };
  if (opened != SQLITE_OK) return failed("opening " + file);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return failed("BEGIN");
  for (const auto& sql : statements) {
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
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
