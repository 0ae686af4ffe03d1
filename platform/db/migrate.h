// Tables from record descriptions.
//
//   VT_CHECK(db::Migrate<User>(ctx, db, {.foreign_keys = true}));
//   VT_CHECK(db::Migrate(ctx, db, db::TableOf<AuditLog>().WithName("ostrel_audit_log")));
//
// A missing table is created with its columns, primary key (composite too),
// NOT NULL, defaults, indexes and, when asked, foreign keys. An existing
// table gets its missing columns and indexes; nothing is ever dropped or
// changed. Rows without the value of a derived column (Table::Derived) get
// it, but for a value another row holds under a unique index: that row
// keeps NULL, so rows stored before the index never stop a start. Running
// it again does nothing more. Tables that others reference are
// migrated first when foreign keys are asked for.
//
// Column types (PostgreSQL / SQLite / MySQL):
//   auto-increment key  bigserial / integer PRIMARY KEY AUTOINCREMENT / bigint AUTO_INCREMENT
//   integer             bigint / integer / bigint
//   text                text / text / text, varchar(255) when indexed, unique, a key or a reference
//   declared size       varchar(size) / text / varchar(size)
//   declared type       as declared (MySQL: jsonb becomes json)
//   real                decimal / real / double
//   boolean             boolean / numeric / boolean
//   time                timestamptz / datetime / datetime(6)
//   bytes               bytea / blob / longblob
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/db/record.h"

namespace vantri::db {

struct MigrateOptions {
  // A foreign-key constraint for each column with `references`, named
  // fk_<table>_<column>.
  bool foreign_keys = false;
};

Status MigrateTable(const ctx::Context& ctx, const Session& s, std::string_view table,
                    const std::vector<ColumnDef>& columns, const std::vector<IndexDef>& indexes,
                    const MigrateOptions& options = {});

// Whether the table exists in the session's schema (the current schema on
// PostgreSQL, the database on MySQL).
Result<bool> HasTable(const ctx::Context& ctx, const Session& s, std::string_view table);

namespace detail {

// Writes the derived column `column` of the rows that hold NULL there, one
// row at a time and only while it still holds NULL; a value taken already
// (by a row or, under a unique index, by another process meanwhile) is
// left out.
template <class T>
Status FillDerived(const ctx::Context& ctx, const Session& s, const Table<T>& table, size_t column) {
  const auto key = table.PrimaryKey();
  const auto d = s.GetDialect();
  const std::string name = QuoteIdent(d, table.Columns()[column].name);
  if (key.empty()) return {};
  VT_TRY(auto missing, Find<T>(ctx, s, name + " IS NULL", {}, {}, table));
  if (missing.empty()) return {};
  std::set<std::string> taken;
  VT_TRY(auto held, s.Query(ctx, "SELECT " + name + " FROM " + QuoteIdent(d, table.Name()) + " WHERE " + name +
                                     " IS NOT NULL"));
  for (const auto& row : held)
    if (auto v = ToText(row[0])) taken.insert(*v);
  std::string sql = "UPDATE " + QuoteIdent(d, table.Name()) + " SET " + name + " = ? WHERE " + name + " IS NULL";
  for (size_t k : key) sql += " AND " + QuoteIdent(d, table.Columns()[k].name) + " = ?";
  for (const auto& rec : missing) {
    Value v = table.Get(rec, column);
    if (IsNull(v)) continue;
    if (auto text = ToText(v); text && !taken.insert(*text).second) continue;
    Args args{v};
    for (size_t k : key) args.emplace_back(table.Get(rec, k));
    if (auto r = s.Exec(ctx, sql, args); !r && !IsUniqueViolation(r.error())) return Fail(r.error());
  }
  return {};
}

}  // namespace detail

template <class T>
Status Migrate(const ctx::Context& ctx, const Session& s, const Table<T>& table, const MigrateOptions& options = {}) {
  VT_CHECK(MigrateTable(ctx, s, table.Name(), table.Columns(), table.Indexes(), options));
  for (size_t i = 0; i < table.Columns().size(); ++i) {
    if (table.Columns()[i].derived_from.empty()) continue;
    if (auto st = detail::FillDerived(ctx, s, table, i); !st)
      return Fail(Wrap("db: migrating " + table.Name() + ": filling " + table.Columns()[i].name + ": ", st.error()));
  }
  return {};
}

template <class T>
Status Migrate(const ctx::Context& ctx, const Session& s, const MigrateOptions& options = {}) {
  return Migrate(ctx, s, TableOf<T>(), options);
}

// The column's type in the dialect, as the table above says.
std::string ColumnTypeSQL(Dialect d, const ColumnDef& column, bool indexed);

}  // namespace vantri::db
