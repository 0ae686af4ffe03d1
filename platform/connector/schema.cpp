// Schema discovery: the tables and columns of the live database.
#include <map>

#include "platform/connector/internal.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::connector::detail {

namespace {

// InformationSchema reads the seven columns by position, so their number and order must match it.
// The placeholder takes the configured database name. Missing comments come back as empty text
// instead of null.
constexpr const char* kMySQLSchemaSQL = R"(
		SELECT
			c.table_name,
			c.column_name,
			c.data_type,
			c.is_nullable,
			COALESCE(c.column_comment, '') AS column_description,
			(SELECT EXISTS(SELECT 1 FROM information_schema.key_column_usage kcu WHERE kcu.table_schema = c.table_schema AND kcu.table_name = c.table_name AND kcu.column_name = c.column_name AND kcu.constraint_name = 'PRIMARY')) AS is_primary_key,
			COALESCE(t.table_comment, '') AS table_description
		FROM
			information_schema.columns c
		JOIN
			information_schema.tables t ON c.table_schema = t.table_schema AND c.table_name = t.table_name
		WHERE
			c.table_schema = ? -- configured database as the schema
		ORDER BY
			c.table_name, c.ordinal_position;
	)";

// Yields the same seven columns in the same order as the MySQL query, so one loop can read both.
// It has no placeholder, since the schema name is fixed in the text.
constexpr const char* kPostgresSchemaSQL = R"(
		SELECT
			c.table_name,
			c.column_name,
			c.data_type,
			c.is_nullable,
			COALESCE(pg_catalog.col_description(pg_catalog.to_regclass(c.table_schema || '.' || c.table_name), c.ordinal_position), '') AS column_description,
			EXISTS (SELECT 1 FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name WHERE kcu.table_schema = c.table_schema AND kcu.table_name = c.table_name AND kcu.column_name = c.column_name AND tc.constraint_type = 'PRIMARY KEY') AS is_primary_key,
			COALESCE(obj_description(pg_class.oid, 'pg_class'), '') AS table_description
		FROM
			information_schema.columns c
		JOIN
			pg_catalog.pg_class ON pg_class.relname = c.table_name AND pg_class.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = c.table_schema)
		WHERE
			c.table_schema = 'public'
		ORDER BY
			c.table_name, c.ordinal_position;
	)";

// The cause's message is appended directly, so detail brings its own ": " at the end. cause must
// not be null, as it is dereferenced.
Error DBConn(std::string detail, const Error& cause) {
  return ierr::New(ierr::ErrDatabaseConnection, std::move(detail) + cause->Error(), cause);
}

// Turns the empty text that the queries give for a missing comment into an absent description.
std::optional<std::string> NonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A name as a quoted identifier: in double quotes, inner quotes doubled.
std::string QuoteAny(std::string_view name) {
  // Names that ValidateIdent would refuse work too: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::vector<model::TableSchema>> SQLConnector::GetTableSchemas(const ctx::Context& ctx) {
  VT_TRY(auto db, ConnectedDB(ctx));
  if (traits_.dialect == db::Dialect::SQLite) return SQLiteSchemas(ctx, db);
  return InformationSchema(ctx, db);
}

Result<std::vector<model::TableSchema>> SQLConnector::InformationSchema(const ctx::Context& ctx,
                                                                        const db::Database& db) {
  db::Args args;
  // The argument count has to match the placeholders: one for MySQL, none for PostgreSQL.
  if (traits_.dialect == db::Dialect::MySQL) args.emplace_back(config_.Database);
  auto rows = Query(ctx, db, traits_.dialect == db::Dialect::MySQL ? kMySQLSchemaSQL : kPostgresSchemaSQL, args);
  if (!rows) return Fail(DBConn("failed to query information_schema: ", rows.error()));
  std::vector<model::TableSchema> tables;
  // Holds positions in tables rather than pointers, because push_back may move the elements.
  std::map<std::string, size_t> index;
  for (const db::Row& row : *rows) {
    // The lambda lets every early return inside it end in the one error wrapper below; a single
    // bad row fails the whole call.
    auto scan = [&]() -> Status {
      if (row.size() != 7) return Fail(NewError("expected 7 columns, got " + std::to_string(row.size())));
      std::string texts[7];
      // Column 5 is left out because it is the primary-key flag, read as a boolean below.
      for (size_t i : {0, 1, 2, 3, 4, 6}) {
        VT_TRY(texts[i], db::ToText(row[i]));
      }
      VT_TRY(bool pk, db::ToBool(row[5]));
      // tables.size() is taken before the push, so it is the index the new table will get. Later
      // rows of the same table find that entry and only add a column.
      auto [it, fresh] = index.try_emplace(texts[0], tables.size());
      if (fresh) {
        model::TableSchema t;
        t.TableName = texts[0];
        t.Description = NonEmpty(texts[6]);
        tables.push_back(std::move(t));
      }
      model::ColumnSchema c;
      c.ColumnName = texts[1];
      c.DataType = texts[2];
      c.IsNullable = text::ToUpper(texts[3]) == "YES";
      c.IsPrimaryKey = pk;
      c.Description = NonEmpty(texts[4]);
      tables[it->second].Columns.push_back(std::move(c));
      return {};
    };
    if (auto st = scan(); !st) return Fail(DBConn("failed to scan row from information_schema: ", st.error()));
  }
  return tables;
}

Result<std::vector<model::TableSchema>> SQLConnector::SQLiteSchemas(const ctx::Context& ctx,
                                                                    const db::Database& db) {
  auto names = Query(ctx, db, "SELECT name FROM sqlite_master WHERE type='table';");
  if (!names) return Fail(DBConn("failed to query table names: ", names.error()));
  std::vector<model::TableSchema> tables;
  for (const db::Row& name_row : *names) {
    auto name = db::ToText(name_row[0]);
    if (!name) return Fail(DBConn("failed to scan table name: ", name.error()));
    auto info = Query(ctx, db, "PRAGMA table_info(" + QuoteAny(*name) + ");");
    if (!info) return Fail(DBConn("failed to query column info for table " + *name + ": ", info.error()));
    model::TableSchema t;
    t.TableName = *name;
    for (const db::Row& row : *info) {
      auto scan = [&]() -> Status {
        // Checked before any index is used; the columns are cid, name, type, notnull, dflt_value
        // and pk.
        if (row.size() < 6) return Fail(NewError("expected 6 columns, got " + std::to_string(row.size())));
        // The column number is read only to make sure that it is an integer.
        VT_TRY(int64_t cid, db::ToInt(row[0]));
        (void)cid;
        model::ColumnSchema c;
        VT_TRY(c.ColumnName, db::ToText(row[1]));
        VT_TRY(c.DataType, db::ToText(row[2]));
        VT_TRY(int64_t notnull, db::ToInt(row[3]));
        // A null here means that the column declares no default, and DefaultValue then stays
        // untouched.
        if (!row.IsNull(4)) {
          VT_TRY(auto dflt, db::ToText(row[4]));
          c.DefaultValue = std::move(dflt);
        }
        VT_TRY(int64_t pk, db::ToInt(row[5]));
        c.IsNullable = notnull == 0;
        // SQLite gives the column's place in the key, counted from 1: in a two-column key the
        // second one has 2, so the test is against 0.
        c.IsPrimaryKey = pk != 0;
        t.Columns.push_back(std::move(c));
        return {};
      };
      if (auto st = scan(); !st)
        return Fail(DBConn("failed to scan column info for table " + *name + ": ", st.error()));
    }
    tables.push_back(std::move(t));
  }
  return tables;
}

}  // namespace vantri::connector::detail
