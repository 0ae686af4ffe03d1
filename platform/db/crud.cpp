#include "platform/db/crud.h"

#include <algorithm>
#include <bit>

namespace vantri::db::detail {

namespace {

// Bound values per statement, below every dialect's limit (SQLite 32766).
constexpr size_t kMaxParams = 30000;
// Rows per multi-row statement. Each connection keeps the statements it
// prepared, and one of hundreds of rows holds close to a megabyte: a batch
// goes out in chunks of a power of two up to this many rows, so that
// batches of any size share a few statements.
constexpr size_t kMaxRowsPerStatement = 64;

std::string Q(Dialect d, std::string_view name) { return QuoteIdent(d, name); }

std::vector<size_t> KeyColumns(const std::vector<ColumnDef>& cols) {
  std::vector<size_t> pk;
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i].options.primary_key || cols[i].options.auto_increment) pk.push_back(i);
  return pk;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string WhereClause(std::string_view where) {
  if (text::TrimSpace(where).empty()) return "";
  return " WHERE (" + std::string(where) + ")";
}

std::string ConflictClause(Dialect d, const TableView& t, const std::vector<size_t>& written, int auto_key,
                           bool key_generated, const OnConflict& c) {
  if (c.kind == OnConflict::Fail) return "";
  std::vector<std::string> update;
  if (c.kind == OnConflict::Update) {
    if (!c.update_columns.empty()) {
      update = c.update_columns;
    } else {
      for (size_t i : written) {
        const auto& col = t.columns[i];
        if (col.options.primary_key || col.options.auto_increment || col.options.set_at_insert) continue;
        if (Contains(c.conflict_columns, col.name)) continue;
        update.push_back(col.name);
      }
    }
  }
  const std::string auto_name = auto_key >= 0 ? t.columns[static_cast<size_t>(auto_key)].name : "";
  if (d == Dialect::MySQL) {
    std::vector<std::string> sets;
    for (const auto& u : update) sets.push_back(Q(d, u) + " = VALUES(" + Q(d, u) + ")");
    if (c.kind == OnConflict::Update && key_generated) {
      // Makes the existing row's key the insert id.
      sets.push_back(Q(d, auto_name) + " = LAST_INSERT_ID(" + Q(d, auto_name) + ")");
    }
    if (sets.empty()) {
      std::string any = t.columns[written.empty() ? 0 : written[0]].name;
      sets.push_back(Q(d, any) + " = " + Q(d, any));
    }
    return " ON DUPLICATE KEY UPDATE " + text::Join(sets, ", ");
  }
  std::vector<std::string> cc;
  for (const auto& x : c.conflict_columns) cc.push_back(Q(d, x));
  if (cc.empty() && c.kind == OnConflict::Update)
    for (size_t i : KeyColumns(t.columns)) cc.push_back(Q(d, t.columns[i].name));
  std::string target = cc.empty() ? "" : " (" + text::Join(cc, ", ") + ")";
  if (update.empty() || target.empty()) return " ON CONFLICT" + target + " DO NOTHING";
  std::vector<std::string> sets;
  for (const auto& u : update) sets.push_back(Q(d, u) + " = excluded." + Q(d, u));
  return " ON CONFLICT" + target + " DO UPDATE SET " + text::Join(sets, ", ");
}

}  // namespace

bool IsZeroValue(const Value& v) {
  if (IsNull(v)) return true;
  if (auto i = std::get_if<int64_t>(&v)) return *i == 0;
  if (auto d = std::get_if<double>(&v)) return *d == 0;
  if (auto b = std::get_if<bool>(&v)) return !*b;
  if (auto s = std::get_if<std::string>(&v)) return s->empty();
  if (auto t = std::get_if<Time>(&v)) return *t == Time{};
  return std::get<Bytes>(v).empty();
}

Time NowForWrite() { return std::chrono::time_point_cast<std::chrono::microseconds>(text::Now()); }

int AutoKeyColumn(const std::vector<ColumnDef>& columns) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].options.auto_increment) return static_cast<int>(i);
  return -1;
}

bool KeyIsZero(const std::vector<ColumnDef>& columns, const std::vector<Value>& row) {
  auto pk = KeyColumns(columns);
  if (pk.empty()) return true;
  for (size_t i : pk)
    if (IsZeroValue(row[i])) return true;
  return false;
}

Error ColumnError(std::string_view table, std::string_view column, const Error& cause) {
  return Wrap("db: column " + std::string(table) + "." + std::string(column) + ": ", cause);
}

Result<std::vector<int64_t>> InsertRows(const ctx::Context& ctx, const Session& s, const TableView& t,
                                        const std::vector<std::vector<Value>>& rows, const OnConflict& conflict,
                                        bool read_keys) {
  std::vector<int64_t> ids;
  if (rows.empty()) return ids;
  const Dialect d = s.GetDialect();
  const int k = AutoKeyColumn(t.columns);
  bool key_generated = k >= 0;
  for (const auto& r : rows)
    if (k >= 0 && !IsZeroValue(r[static_cast<size_t>(k)])) key_generated = false;
  std::vector<size_t> written;
  std::vector<std::string> names;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (key_generated && static_cast<int>(i) == k) continue;
    written.push_back(i);
    names.push_back(Q(d, t.columns[i].name));
  }
  std::string head = "INSERT INTO " + Q(d, t.name) + " (" + text::Join(names, ", ") + ") VALUES ";
  std::string one = "(";
  for (size_t j = 0; j < written.size(); ++j) one += j ? ", ?" : "?";
  one += ")";
  if (written.empty()) {
    // Only a generated key: every column takes its default.
    head = "INSERT INTO " + Q(d, t.name) + (d == Dialect::MySQL ? " () VALUES " : " DEFAULT VALUES");
    one = d == Dialect::MySQL ? "()" : "";
  }
  const std::string tail = ConflictClause(d, t, written, k, key_generated, conflict);
  const bool returning = read_keys && key_generated && d != Dialect::MySQL;
  const std::string ret = returning ? " RETURNING " + Q(d, t.columns[static_cast<size_t>(k)].name) : "";

  size_t per = written.empty() ? 1 : std::clamp<size_t>(kMaxParams / written.size(), 1, kMaxRowsPerStatement);
  if (written.empty() && d != Dialect::MySQL) per = 1;
  for (size_t start = 0, end = 0; start < rows.size(); start = end) {
    end = start + std::bit_floor(std::min(rows.size() - start, per));
    std::string sql = head;
    Args args;
    args.reserve((end - start) * written.size());
    for (size_t r = start; r < end; ++r) {
      if (r > start) sql += ", ";
      sql += one;
      for (size_t i : written) args.emplace_back(rows[r][i]);
    }
    sql += tail;
    sql += ret;
    if (returning) {
      VT_TRY(auto res, s.Query(ctx, sql, args));
      size_t n = end - start;
      for (size_t r = 0; r < n; ++r) {
        if (r < res.size()) {
          VT_TRY(int64_t id, ToInt(res[r][0]));
          ids.push_back(id);
        } else {
          ids.push_back(0);
        }
      }
    } else {
      VT_TRY(auto res, s.Exec(ctx, sql, args));
      if (key_generated && read_keys) {
        for (size_t r = start; r < end; ++r)
          ids.push_back(res.last_insert_id == 0 ? 0 : res.last_insert_id + static_cast<int64_t>(r - start));
      }
    }
  }
  return ids;
}

Result<int64_t> UpdateByKey(const ctx::Context& ctx, const Session& s, const TableView& t,
                            const std::vector<Value>& row) {
  const Dialect d = s.GetDialect();
  auto pk = KeyColumns(t.columns);
  if (pk.empty()) return Fail(NewError("db: table " + std::string(t.name) + " has no primary key"));
  std::vector<std::string> sets, conds;
  Args args;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (std::find(pk.begin(), pk.end(), i) != pk.end()) continue;
    sets.push_back(Q(d, t.columns[i].name) + " = ?");
    args.emplace_back(row[i]);
  }
  Args key_args;
  for (size_t i : pk) {
    conds.push_back(Q(d, t.columns[i].name) + " = ?");
    key_args.emplace_back(row[i]);
  }
  const std::string where = " WHERE " + text::Join(conds, " AND ");
  if (sets.empty()) {
    // Nothing but the key: the row either exists or not.
    VT_TRY(auto rows, s.Query(ctx, "SELECT 1 FROM " + Q(d, t.name) + where, key_args));
    return static_cast<int64_t>(rows.empty() ? 0 : 1);
  }
  for (auto& a : key_args) args.push_back(std::move(a));
  VT_TRY(auto res, s.Exec(ctx, "UPDATE " + Q(d, t.name) + " SET " + text::Join(sets, ", ") + where, args));
  return res.rows_affected;
}

std::pair<std::string, Args> SelectSQL(Dialect d, const TableView& t, std::string_view where, const Args& args,
                                       const Select& select, bool first) {
  // Written in one string: the table's quoted name once, each column after it.
  const std::string table = Q(d, t.name);
  std::string sql;
  sql.reserve(64 + t.columns.size() * (table.size() + 24) + where.size() + select.joins.size() +
              select.order_by.size());
  sql += "SELECT ";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += table;
    sql += '.';
    AppendQuotedIdent(sql, d, t.columns[i].name);
  }
  sql += " FROM ";
  sql += table;
  if (!select.joins.empty()) {
    sql += ' ';
    sql += select.joins;
  }
  if (!text::TrimSpace(where).empty()) {
    sql += " WHERE (";
    sql += where;
    sql += ')';
  }
  if (!select.order_by.empty()) {
    sql += " ORDER BY ";
    sql += select.order_by;
  } else if (first) {
    bool any = false;
    for (size_t i : KeyColumns(t.columns)) {
      sql += any ? ", " : " ORDER BY ";
      any = true;
      sql += table;
      sql += '.';
      AppendQuotedIdent(sql, d, t.columns[i].name);
    }
  }
  int64_t limit = first ? 1 : select.limit;
  Args all = args;
  if (limit > 0) {
    sql += " LIMIT ?";
    all.emplace_back(limit);
  }
  if (select.offset > 0 && !first) {
    if (limit <= 0 && d == Dialect::SQLite) sql += " LIMIT -1";
    if (limit <= 0 && d == Dialect::MySQL) sql += " LIMIT 18446744073709551615";
    sql += " OFFSET ?";
    all.emplace_back(select.offset);
  }
  return {std::move(sql), std::move(all)};
}

Result<Rows> SelectRows(const ctx::Context& ctx, const Session& s, const TableView& t, std::string_view where,
                        const Args& args, const Select& select, bool first) {
  auto [sql, all] = SelectSQL(s.GetDialect(), t, where, args, select, first);
  return s.Query(ctx, sql, all);
}

Value FieldValue(const FieldView& f) {
  switch (f.kind) {
    case FieldView::Kind::Null: return Value();
    case FieldView::Kind::Integer: return Value(f.integer);
    case FieldView::Kind::Real: return Value(f.real);
    case FieldView::Kind::Text: return Value(std::string(f.text));
    case FieldView::Kind::Bytes: return Value(Bytes(f.text.begin(), f.text.end()));
  }
  return Value();
}

Result<int64_t> DeleteRows(const ctx::Context& ctx, const Session& s, const TableView& t, std::string_view where,
                           const Args& args) {
  if (text::TrimSpace(where).empty())
    return Fail(NewError("db: delete from " + std::string(t.name) + " without a condition"));
  VT_TRY(auto res, s.Exec(ctx, "DELETE FROM " + Q(s.GetDialect(), t.name) + WhereClause(where), args));
  return res.rows_affected;
}

Result<int64_t> CountRows(const ctx::Context& ctx, const Session& s, const TableView& t, std::string_view where,
                          const Args& args, const Select& select) {
  std::string sql = "SELECT COUNT(*) FROM " + Q(s.GetDialect(), t.name);
  if (!select.joins.empty()) sql += " " + select.joins;
  sql += WhereClause(where);
  VT_TRY(auto row, s.QueryRow(ctx, sql, args));
  return ToInt(row[0]);
}

}  // namespace vantri::db::detail
