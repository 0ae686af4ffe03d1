/*
 * Writes synced rows into a dataset's row table, either replacing all of them or appending those
 * whose key is not stored yet, and counts them. Rows arrive as JSON cells in column order and are
 * inserted one by one in a single transaction. To skip known rows, append turns both the stored
 * fields and the incoming cells into key strings, so the two ways of building a key must agree
 * exactly. The table has to exist before rows are written, which is what EnsureTable is for.
 */
#include "products/caldrin/sync/writer.h"

#include <charconv>
#include <cmath>
#include <map>
#include <span>
#include <unordered_set>

#include "platform/ierr/ierr.h"
#include "platform/text/number.h"
#include "platform/text/text.h"

namespace vantri::caldrin::sync {

namespace {


// Stops at the first bad name. An empty list passes, so a caller that needs columns checks for
// that itself.
Status validateColumnDefs(const std::vector<ColumnDef>& cols) {
  for (const auto& c : cols) VT_CHECK(validateColumnName(c.Name));
  return {};
}


// Measures a row as the JSON array of its cells, before they are coerced for the database. Missing
// cells count as null and extra ones are left out, just as the insert treats them.
int64_t rowBytes(const RowValues& row, size_t ncols) {
  Json arr = Json::array();
  for (size_t i = 0; i < ncols; ++i) arr.push_back(i < row.size() ? row[i] : Json(nullptr));
  return static_cast<int64_t>(json::Write(arr).size());
}

Result<int64_t> insertRowsTx(const ctx::Context& c, db::Tx& tx, const std::string& sql,
                             const std::vector<const RowValues*>& rows, const std::vector<ColumnDef>& cols) {
  const size_t ncols = cols.size();
  int64_t bytes = 0;
  // One argument list serves all rows. Every slot is assigned again for each row, so a short row
  // cannot keep a value from the one before it.
  db::Args args(ncols);
  for (const RowValues* row : rows) {
    for (size_t i = 0; i < ncols; ++i)
      args[i] = i < row->size() ? db::Arg(dataset::coerceForInsert((*row)[i], cols[i].Type)) : db::Arg();
    VT_CHECK(tx.Exec(c, sql, args));
    bytes += rowBytes(*row, ncols);
  }
  return bytes;
}

// Joins the key cells with a separator, so that "ab" and "c" differ from "a" and "bc". Positions
// and numeric run in parallel, in the order in which loadExistingKeys selects its columns.
std::string rowKeyString(const RowValues& row, const std::vector<size_t>& positions,
                         const std::vector<bool>& numeric) {
  std::string key;
  for (size_t k = 0; k < positions.size(); ++k) {
    if (k) key.push_back('\x1f');
    key += keyPartString(positions[k] < row.size() ? row[positions[k]] : Json(nullptr), numeric[k]);
  }
  return key;
}

class databaseWriter final : public DatasetWriter {
 public:
  explicit databaseWriter(db::Database db) : db_(std::move(db)) {}

  std::string q(std::string_view name) const { return db::QuoteIdent(db_.GetDialect(), name); }

  // Runs on a background context, so a cancelled caller does not stop it halfway. A table that
  // exists is accepted as it is; its columns are not compared with cols.
  Status EnsureTable(const ctx::Context&, const std::string& table, const std::vector<ColumnDef>& cols) override {
    VT_CHECK(validateColumnDefs(cols));
    if (cols.empty()) return Fail(ierr::New(ierr::ErrValidation, "列定义为空，无法创建行数据表"));
    const ctx::Context bg = ctx::Background();
    VT_TRY(bool exists, dataset::rowTableExists(bg, db_, table));
    if (exists) return {};
    return dataset::createRowTable(bg, db_, table, cols);
  }

  Result<WriteCount> ReplaceRows(const ctx::Context& c, const std::string& table, const std::vector<ColumnDef>& cols,
                                 const std::vector<RowValues>& rows) override {
    VT_CHECK(validateColumnDefs(cols));
    const std::string sql = buildInsertSQL(table, cols, db_.GetDialect());
    std::vector<const RowValues*> all;
    all.reserve(rows.size());
    for (const auto& r : rows) all.push_back(&r);
    int64_t bytes = 0;
    // Delete and inserts share one transaction: if a row fails, the old rows stay. With no rows
    // given, the table ends up empty and the count is 0.
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_CHECK(tx.Exec(c, "DELETE FROM " + q(table)));
      VT_TRY(bytes, insertRowsTx(c, tx, sql, all, cols));
      return {};
    });
    if (!st) return Fail(ierr::New(ierr::ErrSQLExecution, "全量重写行数据失败: " + table, st.error()));
    return WriteCount{static_cast<int64_t>(rows.size()), bytes};
  }

  // Every key column must be in cols, and this is checked before anything is read or written.
  // Without key columns all rows are appended. The count covers the rows kept, not those given.
  Result<WriteCount> AppendRows(const ctx::Context& c, const std::string& table, const std::vector<ColumnDef>& cols,
                                const std::vector<RowValues>& rows, const std::vector<std::string>& key_cols) override {
    VT_CHECK(validateColumnDefs(cols));
    std::map<std::string, size_t> pos;
    for (size_t i = 0; i < cols.size(); ++i) pos.emplace(cols[i].Name, i);
    std::vector<size_t> key_pos;
    std::vector<std::string> key_names;
    std::vector<bool> numeric;
    for (const auto& k : key_cols) {
      std::string n = normalizeColumnName(k);
      auto it = pos.find(n);
      if (it == pos.end()) return Fail(ierr::New(ierr::ErrValidation, "幂等键列 " + text::Quote(k) + " 不在目标 schema 内"));
      key_pos.push_back(it->second);
      key_names.push_back(n);
      numeric.push_back(cols[it->second].Type == "number");
    }
    std::vector<const RowValues*> kept;
    if (!key_pos.empty() && !rows.empty()) {
      VT_TRY(auto seen, loadExistingKeys(c, table, key_names, numeric));
      for (const auto& r : rows)
        if (seen.insert(rowKeyString(r, key_pos, numeric)).second) kept.push_back(&r);
    } else {
      for (const auto& r : rows) kept.push_back(&r);
    }
    // Nothing new means no transaction at all and a count of zero.
    if (kept.empty()) return WriteCount{};
    const std::string sql = buildInsertSQL(table, cols, db_.GetDialect());
    int64_t bytes = 0;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_TRY(bytes, insertRowsTx(c, tx, sql, kept, cols));
      return {};
    });
    if (!st) return Fail(ierr::New(ierr::ErrSQLExecution, "追加写入行数据失败: " + table, st.error()));
    return WriteCount{static_cast<int64_t>(kept.size()), bytes};
  }

  Result<int64_t> CountRows(const ctx::Context&, const std::string& table) override {
    const ctx::Context bg = ctx::Background();
    VT_TRY(bool exists, dataset::rowTableExists(bg, db_, table));
    // A table not created yet counts as 0 rows, not as an error.
    if (!exists) return int64_t{0};
    auto row = db_.QueryRow(bg, "SELECT COUNT(*) FROM " + q(table));
    if (!row) return Fail(ierr::New(ierr::ErrSQLExecution, "统计行数据行数失败: " + table, row.error()));
    auto n = db::ToInt((*row)[0]);
    if (!n) return Fail(ierr::New(ierr::ErrSQLExecution, "统计行数据行数失败: " + table, n.error()));
    return *n;
  }

 private:
  // Every stored key, read as the driver gives the fields: integers as
  // digits, reals in the printed number form, text as it stands.
  Result<std::unordered_set<std::string>> loadExistingKeys(const ctx::Context& c, const std::string& table,
                                                           const std::vector<std::string>& key_names,
                                                           const std::vector<bool>& numeric) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < key_names.size(); ++i) sql += (i ? ", " : "") + q(key_names[i]);
    sql += " FROM " + q(table);
    struct keySink final : db::RowSink {
      explicit keySink(const std::vector<bool>& n) : numeric(n) {}
      const std::vector<bool>& numeric;
      std::unordered_set<std::string> keys;
      // A new result set starts from an empty set of keys.
      void Columns(std::vector<std::string>, std::vector<std::string>) override { keys.clear(); }
      void Row(std::span<const db::FieldView> fields) override {
        std::string key;
        for (size_t k = 0; k < fields.size(); ++k) {
          if (k) key.push_back('\x1f');
          const db::FieldView& f = fields[k];
          switch (f.kind) {
            // The length is given because the text begins with a zero byte, where a plain C string
            // would end. This keeps null apart from an empty text, and keyPartString must use the
            // same four bytes.
            case db::FieldView::Kind::Null: key.append("\0NIL", 4); break;
            case db::FieldView::Kind::Integer: key += std::to_string(f.integer); break;
            case db::FieldView::Kind::Real: key += numberKey(f.real); break;
            case db::FieldView::Kind::Text:
            case db::FieldView::Kind::Bytes:
              // In a number column the stored text "5.0" becomes "5" and matches an incoming 5.
              // Text that is no number, or stands in another column, is taken as it is.
              if (auto d = k < numeric.size() && numeric[k] ? numberText(f.text) : std::nullopt) key += *d;
              else key.append(f.text);
              break;
          }
        }
        keys.insert(std::move(key));
      }
    } sink(numeric);
    if (auto st = db_.Scan(c, sql, {}, sink); !st)
      return Fail(ierr::New(ierr::ErrSQLExecution, "读取已有幂等键失败: " + table, st.error()));
    // The move is needed: returning a member by name would copy the whole set.
    return std::move(sink.keys);
  }

  db::Database db_;
};

}  // namespace

std::shared_ptr<DatasetWriter> NewDatabaseWriter(db::Database db) {
  return std::make_shared<databaseWriter>(std::move(db));
}

// For columns id and note this gives two quoted names and "?,?". The arguments must follow the
// same column order, so callers pass the same cols here and to insertRowsTx.
std::string buildInsertSQL(const std::string& table, const std::vector<ColumnDef>& cols, db::Dialect d) {
  auto q = [d](std::string_view n) { return db::QuoteIdent(d, n); };
  std::string names, marks;
  for (size_t i = 0; i < cols.size(); ++i) {
    names += (i ? ", " : "") + q(cols[i].Name);
    marks += i ? ",?" : "?";
  }
  return "INSERT INTO " + q(table) + " (" + names + ") VALUES (" + marks + ")";
}

std::string numberKey(double d) {
  // Integral values as their digits, whatever the storage class.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
  return dataset::PrintValue(Json(d));
}

std::optional<std::string> numberText(std::string_view t) {
  t = text::TrimSpace(t);
  if (t.empty()) return std::nullopt;
  // Integers are tried first, so 9007199254740993 keeps its last digit, which a double would lose.
  if (auto i = text::ParseInt(t)) return std::to_string(*i);
  const auto d = text::ParseFloat(t);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return numberKey(*d);
}

// Numbers are brought to one form only in number columns: there "5.0" and 5.0 both give "5", while
// in a text column "007" stays apart from "7".
std::string keyPartString(const Json& v, bool numeric) {
  if (v.is_null()) return std::string("\0NIL", 4);
  if (numeric) {
    if (v.is_number_float()) return numberKey(v.get<double>());
    if (v.is_string())
      if (auto n = numberText(v.get_ref<const std::string&>())) return *n;
  }
  return dataset::PrintValue(v);
}

}  // namespace vantri::caldrin::sync
