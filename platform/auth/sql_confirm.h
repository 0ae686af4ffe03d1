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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Passes of confirmations kept for a short time, so that a statement that
// repeats is confirmed once:
//
//   VT_CHECK(cache.Confirm({db.Identity(), db.GetDialect(), access, sql}, [&] { return confirm(sql); }));
//
// Only a pass is kept (a refusal, or a confirmation that could not be
// made, is made again next time), dated from when its confirmation began,
// so a relation that changes kind afterwards (a table replaced by a view)
// is seen at the latest `lifetime` later. Bounded by entries and by bytes
// of statement text, the least recently used going first. Safe for
// concurrent use.
class confirmationCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Everything a verdict depends on.
  struct Key {
    uint64_t source = 0;  // db::Database::Identity() of the data source; 0 for PostgreSQL's parser alone
    db::Dialect dialect = db::Dialect::SQLite;
    uint64_t access = 0;  // the access state (repository::IdentityVersion)
    std::string_view sql;  // the exact text confirmed
  };
  static constexpr size_t kEntries = 4096;
  static constexpr size_t kBytes = 8 << 20;
  static constexpr std::chrono::steady_clock::duration kLifetime = std::chrono::seconds(60);

  // A null clock reads std::chrono::steady_clock.
  explicit confirmationCache(Clock clock = {}, size_t entries = kEntries, size_t bytes = kBytes,
                             std::chrono::steady_clock::duration lifetime = kLifetime);

  // OK when a pass for `key` younger than the lifetime is kept; otherwise
  // what `confirm` answers, kept when it passes.
  Status Confirm(const Key& key, const std::function<Status()>& confirm);
  // How many times `confirm` was called.
  uint64_t Confirmations() const { return confirmations_.load(std::memory_order_relaxed); }
  // How many passes are kept.
  size_t Kept() const;
  // Replaces the clock; only before the first use (tests).
  void SetClock(Clock clock);

 private:
  using time_point = std::chrono::steady_clock::time_point;
  struct entry {
    std::string key;
    time_point confirmed_at;
  };
  struct shard {
    mutable std::mutex mu;
    std::list<entry> recent;  // most recently used first
    std::unordered_map<std::string_view, std::list<entry>::iterator> index;  // views into recent's keys
    size_t bytes = 0;
  };
  static constexpr size_t kShards = 16;
  time_point Now() const;

  Clock clock_;
  size_t entries_per_shard_, bytes_per_shard_;
  std::chrono::steady_clock::duration lifetime_;
  std::atomic<uint64_t> confirmations_{0};
  shard shards_[kShards];
};

// Strict reading and the database's reading of the statement, which must agree.
Status confirmOnSQLite(sqlite3* db, std::string_view sql);
Status confirmOnMySQL(const ctx::Context& ctx, const db::Session& session, std::string_view sql);

}  // namespace vantri::auth
