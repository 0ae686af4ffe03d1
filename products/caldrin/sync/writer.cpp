#include "products/caldrin/sync/writer.h"

#include <map>
#include <set>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::caldrin::sync {

namespace {


Status validateColumnDefs(const std::vector<ColumnDef>& cols) {
  for (const auto& c : cols) VT_CHECK(validateColumnName(c.name));
  return {};
}

db::Arg toArg(const Json& v) {
  if (v.is_null()) return db::Arg();
  if (v.is_boolean()) return db::Arg(v.get<bool>());
  if (v.is_number_integer()) return db::Arg(v.get<int64_t>());
  if (v.is_number_unsigned()) return db::Arg(static_cast<int64_t>(v.get<uint64_t>()));
  if (v.is_number_float()) return db::Arg(v.get<double>());
  if (v.is_string()) return db::Arg(v.get<std::string>());
  return db::Arg(json::Write(v));
}

Json fromValue(const db::Value& v) {
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto t = std::get_if<Time>(&v)) return text::FormatRFC3339(*t);
  if (auto by = std::get_if<db::Bytes>(&v)) return std::string(by->begin(), by->end());
  return nullptr;
}

int64_t rowBytes(const RowValues& row, size_t ncols) {
  Json arr = Json::array();
  for (size_t i = 0; i < ncols; ++i) arr.push_back(i < row.size() ? row[i] : Json(nullptr));
  return static_cast<int64_t>(json::Write(arr).size());
}

Result<int64_t> insertRowsTx(const ctx::Context& c, db::Tx& tx, const std::string& sql,
                             const std::vector<const RowValues*>& rows, size_t ncols) {
  int64_t bytes = 0;
  db::Args args(ncols);
  for (const RowValues* row : rows) {
    for (size_t i = 0; i < ncols; ++i) args[i] = i < row->size() ? toArg((*row)[i]) : db::Arg();
    VT_CHECK(tx.Exec(c, sql, args));
    bytes += rowBytes(*row, ncols);
  }
  return bytes;
}

std::string rowKeyString(const RowValues& row, const std::vector<size_t>& positions) {
  std::string key;
  for (size_t k = 0; k < positions.size(); ++k) {
    if (k) key.push_back('\x1f');
    key += keyPartString(positions[k] < row.size() ? row[positions[k]] : Json(nullptr));
  }
  return key;
}

class databaseWriter final : public DatasetWriter {
 public:
  explicit databaseWriter(db::Database db) : db_(std::move(db)) {}

  std::string q(std::string_view name) const { return quoteIdent(name, db_.GetDialect()); }

  Status EnsureTable(const ctx::Context&, const std::string& table, const std::vector<ColumnDef>& cols) override {
    VT_CHECK(validateColumnDefs(cols));
    if (cols.empty()) return Fail(ierr::New(ierr::ErrValidation, "列定义为空，无法创建行数据表"));
    const ctx::Context bg = ctx::Background();
    VT_TRY(bool exists, TableExists(bg, db_, table));
    if (exists) return {};
    std::string sql = "CREATE TABLE IF NOT EXISTS " + q(table) + " (";
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + q(cols[i].name) + " " + colTypeToSQL(cols[i].type);
    sql += ")";
    if (auto st = db_.Exec(bg, sql); !st)
      return Fail(ierr::New(ierr::ErrInternalServer, "创建行数据表失败: " + table, st.error()));
    return {};
  }

  Result<WriteCount> ReplaceRows(const ctx::Context& c, const std::string& table, const std::vector<ColumnDef>& cols,
                                 const std::vector<RowValues>& rows) override {
    VT_CHECK(validateColumnDefs(cols));
    const std::string sql = buildInsertSQL(table, cols, db_.GetDialect());
    std::vector<const RowValues*> all;
    all.reserve(rows.size());
    for (const auto& r : rows) all.push_back(&r);
    int64_t bytes = 0;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_CHECK(tx.Exec(c, "DELETE FROM " + q(table)));
      VT_TRY(bytes, insertRowsTx(c, tx, sql, all, cols.size()));
      return {};
    });
    if (!st) return Fail(ierr::New(ierr::ErrSQLExecution, "全量重写行数据失败: " + table, st.error()));
    return WriteCount{static_cast<int64_t>(rows.size()), bytes};
  }

  Result<WriteCount> AppendRows(const ctx::Context& c, const std::string& table, const std::vector<ColumnDef>& cols,
                                const std::vector<RowValues>& rows, const std::vector<std::string>& key_cols) override {
    VT_CHECK(validateColumnDefs(cols));
    std::map<std::string, size_t> pos;
    for (size_t i = 0; i < cols.size(); ++i) pos.emplace(cols[i].name, i);
    std::vector<size_t> key_pos;
    std::vector<std::string> key_names;
    for (const auto& k : key_cols) {
      std::string n = normalizeColumnName(k);
      auto it = pos.find(n);
      if (it == pos.end()) return Fail(ierr::New(ierr::ErrValidation, "幂等键列 " + text::Quote(k) + " 不在目标 schema 内"));
      key_pos.push_back(it->second);
      key_names.push_back(n);
    }
    std::vector<const RowValues*> kept;
    if (!key_pos.empty() && !rows.empty()) {
      VT_TRY(auto seen, loadExistingKeys(c, table, key_names));
      for (const auto& r : rows)
        if (seen.insert(rowKeyString(r, key_pos)).second) kept.push_back(&r);
    } else {
      for (const auto& r : rows) kept.push_back(&r);
    }
    if (kept.empty()) return WriteCount{};
    const std::string sql = buildInsertSQL(table, cols, db_.GetDialect());
    int64_t bytes = 0;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_TRY(bytes, insertRowsTx(c, tx, sql, kept, cols.size()));
      return {};
    });
    if (!st) return Fail(ierr::New(ierr::ErrSQLExecution, "追加写入行数据失败: " + table, st.error()));
    return WriteCount{static_cast<int64_t>(kept.size()), bytes};
  }

  Result<int64_t> CountRows(const ctx::Context&, const std::string& table) override {
    const ctx::Context bg = ctx::Background();
    VT_TRY(bool exists, TableExists(bg, db_, table));
    if (!exists) return int64_t{0};
    auto row = db_.QueryRow(bg, "SELECT COUNT(*) FROM " + q(table));
    if (!row) return Fail(ierr::New(ierr::ErrSQLExecution, "统计行数据行数失败: " + table, row.error()));
    auto n = db::ToInt((*row)[0]);
    if (!n) return Fail(ierr::New(ierr::ErrSQLExecution, "统计行数据行数失败: " + table, n.error()));
    return *n;
  }

 private:
  Result<std::set<std::string>> loadExistingKeys(const ctx::Context& c, const std::string& table,
                                                 const std::vector<std::string>& key_names) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < key_names.size(); ++i) sql += (i ? ", " : "") + q(key_names[i]);
    sql += " FROM " + q(table);
    auto rows = db_.Query(c, sql);
    if (!rows) return Fail(ierr::New(ierr::ErrSQLExecution, "读取已有幂等键失败: " + table, rows.error()));
    std::set<std::string> keys;
    std::vector<size_t> all(key_names.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (const auto& row : *rows) {
      RowValues vals;
      for (size_t i = 0; i < row.size(); ++i) vals.push_back(fromValue(row[i]));
      keys.insert(rowKeyString(vals, all));
    }
    return keys;
  }

  db::Database db_;
};

}  // namespace

std::shared_ptr<DatasetWriter> NewDatabaseWriter(db::Database db) {
  return std::make_shared<databaseWriter>(std::move(db));
}

std::string colTypeToSQL(std::string_view type) {
  if (type == "number") return "REAL";
  if (type == "bool") return "INTEGER";
  return "TEXT";
}

std::string buildInsertSQL(const std::string& table, const std::vector<ColumnDef>& cols, db::Dialect d) {
  auto q = [d](std::string_view n) { return quoteIdent(n, d); };
  std::string names, marks;
  for (size_t i = 0; i < cols.size(); ++i) {
    names += (i ? ", " : "") + q(cols[i].name);
    marks += i ? ",?" : "?";
  }
  return "INSERT INTO " + q(table) + " (" + names + ") VALUES (" + marks + ")";
}

std::string keyPartString(const Json& v) {
  if (v.is_null()) return std::string("\0NIL", 4);
  return valueText(v);
}

Result<bool> TableExists(const ctx::Context& c, const db::Session& s, std::string_view table) {
  std::string sql;
  switch (s.GetDialect()) {
    case db::Dialect::SQLite:
      sql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
      break;
    case db::Dialect::Postgres:
      sql = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?";
      break;
    case db::Dialect::MySQL:
      sql = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
      break;
  }
  VT_TRY(auto row, s.QueryRow(c, sql, {std::string(table)}));
  VT_TRY(int64_t n, db::ToInt(row[0]));
  return n > 0;
}

}  // namespace vantri::caldrin::sync
