// Tables from record descriptions.
//
//   VT_CHECK(db::Migrate<User>(ctx, db, {.foreign_keys = true}));
//   VT_CHECK(db::Migrate(ctx, db, db::TableOf<AuditLog>().WithName("ostrel_audit_log")));
//
// A missing table is created with its columns, primary key (composite too),
// NOT NULL, defaults, indexes and, when asked, foreign keys. An existing
// table gets its missing columns and indexes; nothing is ever dropped or
// changed. Running it again does nothing. Tables that others reference are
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

#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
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

template <class T>
Status Migrate(const ctx::Context& ctx, const Session& s, const Table<T>& table, const MigrateOptions& options = {}) {
  return MigrateTable(ctx, s, table.Name(), table.Columns(), table.Indexes(), options);
}

template <class T>
Status Migrate(const ctx::Context& ctx, const Session& s, const MigrateOptions& options = {}) {
  return Migrate(ctx, s, TableOf<T>(), options);
}

// The column's type in the dialect, as the table above says.
std::string ColumnTypeSQL(Dialect d, const ColumnDef& column, bool indexed);

}  // namespace vantri::db
