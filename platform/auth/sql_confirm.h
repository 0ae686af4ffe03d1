// The database's own reading of a statement, set against the strict
// reading: a statement runs under row or column policies only when the two
// agree on what it reads.
//
//   VT_TRY(auto strict, readStrictSQL(sql, db::Dialect::Postgres));
//   VT_TRY(auto pg, postgresReading(sql));          // libpg_query's parse tree
//   VT_CHECK(confirmReading(strict, pg));
//
// SQLite confirms through its authorizer while it prepares the statement,
// MariaDB and MySQL through the tables of EXPLAIN FORMAT=JSON (nothing runs
// either way).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/auth/sql_strict.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

struct sqlite3;

namespace vantri::auth {

// What a database reads, names in lower case.
struct sqlObjects {
  std::set<std::string> tables;
  // (qualifier as written or the real table, column); column "*" for a whole row.
  std::set<std::pair<std::string, std::string>> columns;
  std::set<std::string> functions;
  bool columns_by_table = false;  // qualifiers are real table names (SQLite)
  bool tables_by_alias = false;   // tables named by their alias where they have one (EXPLAIN)
};

// PostgreSQL's parse of the statement: every relation, column reference and
// function call. A node outside the supported SELECT forms is an error.
Result<sqlObjects> postgresReading(std::string_view sql);

// SQLite's reading of the statement prepared on `db` under an authorizer:
// every table and column read and every function called. Any other action
// (a write, a pragma, an attach) is an error.
Result<sqlObjects> sqliteReading(sqlite3* db, std::string_view sql);

// The same through the authorizer of a connection of `session` (SQLite).
Result<sqlObjects> sqliteReading(const ctx::Context& ctx, const db::Session& session, std::string_view sql);

// Refuses ("the database reads the statement otherwise: ...") when the
// database reads a table, column or function that the strict reading does
// not account for, or does not read a table that the strict reading has.
Status confirmReading(const sqlReading& strict, const sqlObjects& database);

// The tables of MariaDB's or MySQL's plan of the statement (EXPLAIN
// FORMAT=JSON on `session`), by alias where they have one; a derived table
// or subquery in the plan is an error.
Result<sqlObjects> mysqlReading(const ctx::Context& ctx, const db::Session& session, std::string_view sql);

// Refuses ("it reads x, which is not a plain table of the data source")
// unless every table of the strict reading is a plain table on `source`: a
// stored table of its own, not a view, materialised view, foreign, virtual
// or merge table, no partition and no table with inheritance parents or
// children (each of these reads rows that a policy on another name
// protects), nor a name the source does not know.
Status confirmPlainTables(const ctx::Context& ctx, const db::Session& source, const sqlReading& strict);

// The database's own reading of the statement on `source` (PostgreSQL's
// parser, SQLite's authorizer, MariaDB's and MySQL's plan) set against its
// strict reading `strict`: a disagreement is refused.
Status confirmOnDatabase(const ctx::Context& ctx, const db::Session& source, const sqlReading& strict,
                         std::string_view sql);

// Strict reading and the database's reading of the statement, which must agree.
Status confirmOnSQLite(sqlite3* db, std::string_view sql);
Status confirmOnMySQL(const ctx::Context& ctx, const db::Session& session, std::string_view sql);

}  // namespace vantri::auth
