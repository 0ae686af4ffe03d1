#include "platform/db/migrate.h"

#include <algorithm>
#include <set>

namespace vantri::db {

namespace {

bool InAnyIndex(const ColumnDef& c, const std::vector<IndexDef>& indexes) {
  const auto& o = c.options;
  if (o.primary_key || o.unique || o.indexed || !o.references.empty() || !o.index_name.empty()) return true;
  for (const auto& ix : indexes)
    if (std::find(ix.columns.begin(), ix.columns.end(), c.name) != ix.columns.end()) return true;
  return false;
}

// The literal of the kind's zero value, for a NOT NULL column added to a
// table that may already hold rows.
std::string ZeroDefault(Dialect d, ColumnKind k) {
  switch (k) {
    case ColumnKind::Integer:
    case ColumnKind::Real:
      return "0";
    case ColumnKind::Boolean:
      return d == Dialect::Postgres ? "false" : "0";
    case ColumnKind::Text:
      return "''";
    case ColumnKind::Time:
      return d == Dialect::MySQL ? "'0001-01-01 00:00:00'" : "'0001-01-01 00:00:00+00:00'";
    case ColumnKind::Bytes:
      return "";
  }
  return "";
}

struct Reference {
  std::string table, column;
};

Result<Reference> ParseReference(const ColumnDef& c) {
  auto dot = c.options.references.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == c.options.references.size())
    return Fail(NewError("db: column " + c.name + ": references " + text::Quote(c.options.references) +
                         " is not \"table.column\""));
  return Reference{c.options.references.substr(0, dot), c.options.references.substr(dot + 1)};
}

class Migration {
 public:
  Migration(const ctx::Context& ctx, const Session& s, std::string_view table, const std::vector<ColumnDef>& columns,
            const std::vector<IndexDef>& indexes, const MigrateOptions& options)
      : ctx_(ctx), s_(s), d_(s.GetDialect()), table_(table), columns_(columns), indexes_(indexes), options_(options) {}

  Status Run() {
    if (columns_.empty()) return Fail(NewError("db: table " + table_ + " has no columns"));
    VT_TRY(auto existing, ExistingColumns());
    if (existing.empty()) {
      VT_CHECK(CreateTable());
    } else {
      for (const auto& c : columns_)
        if (!existing.count(c.name)) VT_CHECK(AddColumn(c));
    }
    return CreateIndexes();
  }

 private:
  std::string Q(std::string_view name) const { return QuoteIdent(d_, name); }

  bool AutoInline(const ColumnDef& c) const { return d_ == Dialect::SQLite && c.options.auto_increment; }

  std::string Definition(const ColumnDef& c, bool adding) const {
    const auto& o = c.options;
    std::string def = Q(c.name) + " " + ColumnTypeSQL(d_, c, InAnyIndex(c, indexes_));
    if (AutoInline(c) && !adding) return def + " PRIMARY KEY AUTOINCREMENT";
    if (d_ == Dialect::MySQL && o.auto_increment && !adding) def += " NOT NULL AUTO_INCREMENT";
    bool not_null = o.not_null || (o.primary_key && !adding);
    if (not_null && !(d_ == Dialect::MySQL && o.auto_increment && !adding)) def += " NOT NULL";
    if (!o.default_value.empty()) {
      def += " DEFAULT " + o.default_value;
    } else if (adding && not_null) {
      std::string zero = ZeroDefault(d_, c.kind);
      if (!zero.empty()) def += " DEFAULT " + zero;
    }
    if (!o.check.empty()) def += " CHECK (" + o.check + ")";
    return def;
  }

  Result<std::string> ForeignKey(const ColumnDef& c) const {
    VT_TRY(auto ref, ParseReference(c));
    return "CONSTRAINT " + Q("fk_" + table_ + "_" + c.name) + " FOREIGN KEY (" + Q(c.name) + ") REFERENCES " +
           Q(ref.table) + " (" + Q(ref.column) + ")";
  }

  Result<std::set<std::string>> Names(std::string_view sql) const {
    VT_TRY(auto rows, s_.Query(ctx_, sql, {table_}));
    std::set<std::string> out;
    for (const Row& r : rows) out.insert(std::string(r.Text(0)));
    return out;
  }

  Result<std::set<std::string>> ExistingColumns() const {
    switch (d_) {
      case Dialect::SQLite:
        return Names("SELECT name FROM pragma_table_info(?)");
      case Dialect::Postgres:
        return Names(
            "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
            "table_name = ?");
      case Dialect::MySQL:
        return Names(
            "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ?");
    }
    return std::set<std::string>();
  }

  Result<std::set<std::string>> ExistingIndexes() const {
    switch (d_) {
      case Dialect::SQLite:
        return Names("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?");
      case Dialect::Postgres:
        return Names("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ?");
      case Dialect::MySQL:
        return Names(
            "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
            "table_name = ?");
    }
    return std::set<std::string>();
  }

  Status CreateTable() const {
    std::vector<std::string> parts;
    std::vector<std::string> pk;
    bool inline_pk = false;
    for (const auto& c : columns_) {
      parts.push_back(Definition(c, false));
      if (AutoInline(c)) inline_pk = true;
      if (c.options.primary_key || c.options.auto_increment) pk.push_back(Q(c.name));
    }
    if (!pk.empty() && !inline_pk) parts.push_back("PRIMARY KEY (" + text::Join(pk, ", ") + ")");
    if (options_.foreign_keys) {
      for (const auto& c : columns_) {
        if (c.options.references.empty()) continue;
        VT_TRY(auto fk, ForeignKey(c));
        parts.push_back(std::move(fk));
      }
    }
    std::string sql = "CREATE TABLE IF NOT EXISTS " + Q(table_) + " (" + text::Join(parts, ", ") + ")";
    if (d_ == Dialect::MySQL) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
    VT_CHECK(s_.Exec(ctx_, sql));
    return {};
  }

  // Another process may have added it first.
  bool AlreadyThere(const Error& err) const {
    auto de = As<DatabaseError>(err);
    if (!de) return false;
    if (d_ == Dialect::MySQL) return de->code == "1060" || de->code == "1061" || de->code == "1826";
    if (d_ == Dialect::SQLite) return de->message.find("duplicate column name") != std::string::npos;
    return de->code == "42701" || de->code == "42P07" || de->code == "42710";
  }

  Status Tolerant(const std::string& sql) const {
    auto r = s_.Exec(ctx_, sql);
    if (!r && !AlreadyThere(r.error())) return Fail(r.error());
    return {};
  }

  Status AddColumn(const ColumnDef& c) const {
    std::string def = Definition(c, true);
    bool fk = options_.foreign_keys && !c.options.references.empty();
    if (fk && d_ == Dialect::SQLite) {
      VT_TRY(auto ref, ParseReference(c));
      def += " REFERENCES " + Q(ref.table) + " (" + Q(ref.column) + ")";
    }
    std::string add = d_ == Dialect::Postgres ? "ADD COLUMN IF NOT EXISTS " : "ADD COLUMN ";
    VT_CHECK(Tolerant("ALTER TABLE " + Q(table_) + " " + add + def));
    if (fk && d_ != Dialect::SQLite) {
      VT_TRY(auto constraint, ForeignKey(c));
      VT_CHECK(Tolerant("ALTER TABLE " + Q(table_) + " ADD " + constraint));
    }
    return {};
  }

  std::vector<IndexDef> WantedIndexes() const {
    std::vector<IndexDef> out;
    auto add = [&](const std::string& name, const std::string& column, bool unique) {
      for (auto& ix : out) {
        if (ix.name == name) {  // columns sharing an index name form one index
          ix.columns.push_back(column);
          ix.unique = ix.unique || unique;
          return;
        }
      }
      out.push_back({name, {column}, unique});
    };
    for (const auto& c : columns_) {
      const auto& o = c.options;
      if (!o.unique && !o.indexed && o.index_name.empty()) continue;
      add(o.index_name.empty() ? "idx_" + table_ + "_" + c.name : o.index_name, c.name, o.unique);
    }
    for (const auto& ix : indexes_) out.push_back(ix);
    return out;
  }

  Status CreateIndexes() const {
    auto wanted = WantedIndexes();
    if (wanted.empty()) return {};
    VT_TRY(auto existing, ExistingIndexes());
    for (const auto& ix : wanted) {
      if (existing.count(ix.name)) continue;
      std::vector<std::string> cols;
      for (const auto& c : ix.columns) cols.push_back(Q(c));
      std::string sql = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                        (d_ == Dialect::MySQL ? "" : "IF NOT EXISTS ") + Q(ix.name) + " ON " + Q(table_) + " (" +
                        text::Join(cols, ", ") + ")";
      VT_CHECK(Tolerant(sql));
    }
    return {};
  }

  const ctx::Context& ctx_;
  const Session& s_;
  Dialect d_;
  std::string table_;
  const std::vector<ColumnDef>& columns_;
  const std::vector<IndexDef>& indexes_;
  MigrateOptions options_;
};

}  // namespace

std::string ColumnTypeSQL(Dialect d, const ColumnDef& c, bool indexed) {
  const auto& o = c.options;
  if (o.auto_increment) return d == Dialect::Postgres ? "bigserial" : d == Dialect::SQLite ? "integer" : "bigint";
  if (!o.type.empty()) {
    if (d == Dialect::MySQL) {
      std::string t = text::ToLower(o.type);
      if (t == "jsonb") return "json";
      if (t == "text" && indexed) return "varchar(255)";  // MySQL cannot index text
    }
    return o.type;
  }
  auto pick = [d](const char* pg, const char* lite, const char* my) {
    return std::string(d == Dialect::Postgres ? pg : d == Dialect::SQLite ? lite : my);
  };
  switch (c.kind) {
    case ColumnKind::Integer:
      return pick("bigint", "integer", "bigint");
    case ColumnKind::Real:
      return pick("decimal", "real", "double");
    case ColumnKind::Boolean:
      return pick("boolean", "numeric", "boolean");
    case ColumnKind::Time:
      return pick("timestamptz", "datetime", "datetime(6)");
    case ColumnKind::Bytes:
      return pick("bytea", "blob", "longblob");
    case ColumnKind::Text:
      if (o.size > 0) return d == Dialect::SQLite ? "text" : "varchar(" + std::to_string(o.size) + ")";
      if (d == Dialect::MySQL) return indexed ? "varchar(255)" : "longtext";  // MySQL's text holds 64 KiB
      return "text";
  }
  return "text";
}

Result<bool> HasTable(const ctx::Context& ctx, const Session& s, std::string_view table) {
  std::string_view sql;
  switch (s.GetDialect()) {
    case Dialect::SQLite:
      sql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
      break;
    case Dialect::Postgres:
      sql = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?";
      break;
    case Dialect::MySQL:
      sql = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
      break;
  }
  VT_TRY(auto row, s.QueryRow(ctx, sql, {std::string(table)}));
  VT_TRY(auto n, ToInt(row[0]));
  return n > 0;
}

Status MigrateTable(const ctx::Context& ctx, const Session& s, std::string_view table,
                    const std::vector<ColumnDef>& columns, const std::vector<IndexDef>& indexes,
                    const MigrateOptions& options) {
  auto st = Migration(ctx, s, table, columns, indexes, options).Run();
  if (!st) return Fail(Wrap("db: migrating " + std::string(table) + ": ", st.error()));
  return {};
}

}  // namespace vantri::db
