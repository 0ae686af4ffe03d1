// Paged reads in key order and foreign-key discovery.
#include "platform/connector/internal.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::connector::detail {

namespace {

constexpr int kDefaultPageSize = 1000;

constexpr const char* kMySQLForeignKeys = R"(SELECT kcu.column_name AS from_column, kcu.referenced_table_name AS to_table,
		kcu.referenced_column_name AS to_column
		FROM information_schema.key_column_usage kcu
		WHERE kcu.table_schema = ? AND kcu.table_name = ? AND kcu.referenced_table_name IS NOT NULL
		ORDER BY kcu.ordinal_position)";

// The referenced column is matched by its position in the referenced key,
// so a two-column key gives two pairs, not every combination.
constexpr const char* kPostgresForeignKeys = R"(SELECT kcu.column_name AS from_column, ucu.table_name AS to_table,
		ucu.column_name AS to_column
		FROM information_schema.referential_constraints rc
		JOIN information_schema.key_column_usage kcu
			ON kcu.constraint_name = rc.constraint_name AND kcu.constraint_schema = rc.constraint_schema
		JOIN information_schema.key_column_usage ucu
			ON ucu.constraint_name = rc.unique_constraint_name AND ucu.constraint_schema = rc.unique_constraint_schema
			AND ucu.ordinal_position = kcu.position_in_unique_constraint
		WHERE rc.constraint_schema = 'public' AND kcu.table_name = ?
		ORDER BY kcu.constraint_name, kcu.ordinal_position)";

Error SQLExec(std::string detail, const Error& cause) {
  return ierr::New(ierr::ErrSQLExecution, std::move(detail), cause);
}

// Rows (from_column, to_table, to_column) of the information schema.
Result<std::vector<FKInfo>> ScanFKInfo(const db::Rows& rows) {
  std::vector<FKInfo> out;
  for (const db::Row& row : rows) {
    auto scan = [&]() -> Result<FKInfo> {
      if (row.size() != 3) return Fail(NewError("expected 3 columns, got " + std::to_string(row.size())));
      FKInfo fk;
      VT_TRY(fk.FromColumn, db::ToText(row[0]));
      VT_TRY(fk.ToTable, db::ToText(row[1]));
      VT_TRY(fk.ToColumn, db::ToText(row[2]));
      return fk;
    };
    auto fk = scan();
    if (!fk) return Fail(SQLExec("扫描外键信息失败", fk.error()));
    out.push_back(std::move(*fk));
  }
  return out;
}

// MySQL's field types of integers (enum_field_types): TINY, SHORT, LONG,
// LONGLONG, INT24, YEAR.
bool MySQLIntegerType(std::string_view type) {
  for (std::string_view t : {"1", "2", "3", "8", "9", "13"})
    if (type == t) return true;
  return false;
}

}  // namespace

// The last key bound as the key column compares it: a page holds keys as
// texts, which SQLite (by the column's affinity) and PostgreSQL (an untyped
// parameter takes the column's type) read in the column's own type, so a
// text key "001000" stays that text. MySQL compares a text with a number as
// doubles; there a key of an integer column is bound as its integer.
Result<db::Value> SQLConnector::KeyArg(const ctx::Context& ctx, const db::Database& db, std::string_view table,
                                       std::string_view pk_col, const db::Value& last_pk) {
  if (traits_.dialect != db::Dialect::MySQL || !std::holds_alternative<std::string>(last_pk)) return last_pk;
  const db::Dialect d = traits_.dialect;
  auto shape = Query(ctx, db, "SELECT " + QuoteName(d, pk_col) + " FROM " + QuoteName(d, table) + " WHERE 1 = 0");
  if (!shape) return Fail(SQLExec("keyset 分页读取 " + std::string(table) + " 失败: " + shape.error()->Error(), shape.error()));
  if (shape->ColumnTypes().empty() || !MySQLIntegerType(shape->ColumnTypes()[0])) return last_pk;
  db::Value n = NormalizeKeyValue(last_pk);
  return std::holds_alternative<int64_t>(n) ? n : last_pk;
}

Result<QueryResult> SQLConnector::ReadKeyset(const ctx::Context& ctx, std::string_view table,
                                             std::string_view pk_col, std::string_view watermark_col,
                                             const std::optional<db::Value>& last_pk,
                                             const std::optional<db::Value>& /*last_watermark*/, int limit) {
  VT_CHECK(ValidateIdent(table));
  VT_CHECK(ValidateIdent(pk_col));
  VT_TRY(auto db, ConnectedDB(ctx));
  const db::Dialect d = traits_.dialect;
  std::string sql = "SELECT * FROM " + QuoteName(d, table);
  db::Args args;
  if (last_pk) {
    sql += " WHERE " + QuoteName(d, pk_col) + " > ?";
    VT_TRY(auto key, KeyArg(ctx, db, table, pk_col, *last_pk));
    args.emplace_back(std::move(key));
  }
  sql += " ORDER BY " + QuoteName(d, pk_col);
  if (!text::TrimUnicodeSpace(watermark_col).empty() && watermark_col != pk_col) {
    VT_CHECK(ValidateIdent(watermark_col));
    sql += ", " + QuoteName(d, watermark_col) + " ASC";
  }
  sql += " LIMIT ?";
  args.emplace_back(static_cast<int64_t>(limit > 0 ? limit : kDefaultPageSize));
  auto page = QueryRendered(ctx, db, sql, args);
  if (!page) return Fail(SQLExec("keyset 分页读取 " + std::string(table) + " 失败: " + page.error()->Error(), page.error()));
  return page;
}

Result<std::vector<FKInfo>> SQLConnector::DetectForeignKeys(const ctx::Context& ctx, std::string_view table) {
  VT_CHECK(ValidateIdent(table));
  VT_TRY(auto db, ConnectedDB(ctx));
  const std::string name(table);
  Result<db::Rows> rows;
  switch (traits_.dialect) {
    case db::Dialect::MySQL:
      rows = Query(ctx, db, kMySQLForeignKeys, {config_.Database, name});
      break;
    case db::Dialect::Postgres:
      rows = Query(ctx, db, kPostgresForeignKeys, {name});
      break;
    case db::Dialect::SQLite:
      rows = Query(ctx, db, "PRAGMA foreign_key_list(\"" + name + "\")");
      break;
  }
  if (!rows) return Fail(SQLExec("探测 " + name + " 外键失败: " + rows.error()->Error(), rows.error()));
  if (traits_.dialect != db::Dialect::SQLite) return ScanFKInfo(*rows);

  // (id, seq, table, from, to, on_update, on_delete, match)
  std::vector<FKInfo> out;
  for (const db::Row& row : *rows) {
    auto scan = [&]() -> Result<FKInfo> {
      if (row.size() < 5) return Fail(NewError("expected 8 columns, got " + std::to_string(row.size())));
      VT_TRY(int64_t id, db::ToInt(row[0]));
      VT_TRY(int64_t seq, db::ToInt(row[1]));
      (void)id;
      (void)seq;
      FKInfo fk;
      VT_TRY(fk.ToTable, db::ToText(row[2]));
      if (!row.IsNull(3)) {
        VT_TRY(fk.FromColumn, db::ToText(row[3]));
      }
      if (!row.IsNull(4)) {
        VT_TRY(fk.ToColumn, db::ToText(row[4]));
      }
      return fk;
    };
    auto fk = scan();
    if (!fk) return Fail(SQLExec("扫描 " + name + " 外键信息失败: " + fk.error()->Error(), fk.error()));
    out.push_back(std::move(*fk));
  }
  return out;
}

}  // namespace vantri::connector::detail
