// Generic statements over record descriptions, on a Database or a Tx.
//
//   VT_CHECK(db::Insert(ctx, db, user));                       // id and created_at written back
//   VT_TRY(auto u, db::First<User>(ctx, db, "username = ?", {name}));
//   VT_TRY(auto roles, db::Find<Role>(ctx, db, "user_roles.user_id = ?", {id},
//                                     {.joins = "JOIN user_roles ON roles.id = user_roles.role_id"}));
//   VT_TRY(auto n, db::Delete<UserRole>(ctx, tx, "role_id = ?", {role_id}));
//   auto audit = db::TableOf<AuditLog>().WithName("ostrel_audit_log");
//   VT_CHECK(db::Insert(ctx, db, entry, audit));
//
// Conditions are SQL text with `?` placeholders; the values are always
// bound. Inserts store exactly what the record holds (its member
// initialisers carry the defaults); an auto-increment key that is zero is
// left to the database and the generated key written back; a time column
// set_at_insert that is zero, and a set_at_write one, take the current time
// (UTC, whole microseconds), written back too.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"

namespace vantri::db {

// The parts of a SELECT beyond its condition.
struct Select {
  // Joined tables as SQL text ("JOIN roles ON roles.id = user_roles.role_id").
  std::string joins{};
  // ORDER BY text; empty: the database's order (First: the primary key).
  std::string order_by{};
  // Above 0: at most this many rows.
  int64_t limit = 0;
  // Above 0: skip this many rows.
  int64_t offset = 0;
};

namespace detail {

struct TableView {
  std::string_view name;
  const std::vector<ColumnDef>& columns;
};

template <class T>
TableView View(const Table<T>& t) {
  return {t.Name(), t.Columns()};
}

// What an insert does when the row collides with a unique key.
struct OnConflict {
  enum Kind { Fail, Ignore, Update } kind = Fail;
  std::vector<std::string> conflict_columns;  // Update: the unique key
  std::vector<std::string> update_columns;    // Update: the columns overwritten
};

// Inserts rows (values in column order) in as few statements as the
// dialect's parameter limit allows. For a table with an auto-increment key
// left zero in every row, the key column is left out and the generated keys
// are returned in row order (0 for a row not inserted); otherwise the result
// is empty.
// With read_keys false the generated keys are not asked for (no RETURNING)
// and the result is empty.
Result<std::vector<int64_t>> InsertRows(const ctx::Context& ctx, const Session& s, const TableView& t,
                                        const std::vector<std::vector<Value>>& rows, const OnConflict& conflict,
                                        bool read_keys = true);
// Updates every non-key column under the row's key; the number of rows matched.
Result<int64_t> UpdateByKey(const ctx::Context& ctx, const Session& s, const TableView& t,
                            const std::vector<Value>& row);
// The statement and its values behind SelectRows.
std::pair<std::string, Args> SelectSQL(Dialect d, const TableView& t, std::string_view where, const Args& args,
                                       const Select& select, bool first);
Result<Rows> SelectRows(const ctx::Context& ctx, const Session& s, const TableView& t, std::string_view where,
                        const Args& args, const Select& select, bool first);
// A scanned field as a value (bytes for Bytes, text for Text).
Value FieldValue(const FieldView& f);
Result<int64_t> DeleteRows(const ctx::Context& ctx, const Session& s, const TableView& t, std::string_view where,
                           const Args& args);
Result<int64_t> CountRows(const ctx::Context& ctx, const Session& s, const TableView& t, std::string_view where,
                          const Args& args, const Select& select);

// Zero, empty text, NULL or the zero time.
bool IsZeroValue(const Value& v);
// The current time, UTC, truncated to microseconds (what every dialect keeps).
Time NowForWrite();
int AutoKeyColumn(const std::vector<ColumnDef>& columns);
bool KeyIsZero(const std::vector<ColumnDef>& columns, const std::vector<Value>& row);
Error ColumnError(std::string_view table, std::string_view column, const Error& cause);

template <class T>
Result<std::vector<Value>> PrepareWrite(const Table<T>& table, T& rec, Time now, bool inserting) {
  const auto& cols = table.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto& o = cols[i].options;
    if (cols[i].kind != ColumnKind::Time || !(o.set_at_insert || o.set_at_write)) continue;
    bool set = o.set_at_write && !inserting;
    if (!set && inserting) set = IsZeroValue(table.Get(rec, i));
    if (set) {
      auto st = table.Set(rec, i, Value(now));
      if (!st) return Fail(ColumnError(table.Name(), cols[i].name, st.error()));
    }
  }
  std::vector<Value> row;
  row.reserve(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) row.push_back(table.Get(rec, i));
  return row;
}

template <class T>
Status WriteBackKey(const Table<T>& table, T& rec, int64_t id) {
  int k = AutoKeyColumn(table.Columns());
  if (k < 0 || id == 0) return {};
  auto st = table.Set(rec, static_cast<size_t>(k), Value(id));
  if (!st) return Fail(ColumnError(table.Name(), table.Columns()[static_cast<size_t>(k)].name, st.error()));
  return {};
}

template <class T>
Result<T> FromRow(const Table<T>& table, const Row& row) {
  T rec{};
  const auto& cols = table.Columns();
  for (size_t i = 0; i < cols.size() && i < row.size(); ++i) {
    auto st = table.Set(rec, i, row[i]);
    if (!st) return Fail(ColumnError(table.Name(), cols[i].name, st.error()));
  }
  return rec;
}

template <class T>
Status InsertWith(const ctx::Context& ctx, const Session& s, T& rec, const Table<T>& table, const OnConflict& c) {
  VT_TRY(auto row, PrepareWrite(table, rec, NowForWrite(), true));
  VT_TRY(auto ids, InsertRows(ctx, s, View(table), {std::move(row)}, c));
  return WriteBackKey(table, rec, ids.empty() ? 0 : ids[0]);
}

}  // namespace detail

// Inserts the record; fails on any constraint (a duplicate key too).
template <class T>
Status Insert(const ctx::Context& ctx, const Session& s, T& rec, const Table<T>& table = TableOf<T>()) {
  return detail::InsertWith(ctx, s, rec, table, {});
}

namespace detail {

template <class T>
Status InsertManyRows(const ctx::Context& ctx, const Session& s, std::vector<T>& recs, const Table<T>& table,
                      bool read_keys) {
  if (recs.empty()) return {};
  Time now = NowForWrite();
  std::vector<std::vector<Value>> rows;
  rows.reserve(recs.size());
  size_t zero_keys = 0;
  int k = AutoKeyColumn(table.Columns());
  for (auto& rec : recs) {
    VT_TRY(auto row, PrepareWrite(table, rec, now, true));
    if (k >= 0 && IsZeroValue(row[static_cast<size_t>(k)])) ++zero_keys;
    rows.push_back(std::move(row));
  }
  if (k >= 0 && zero_keys != 0 && zero_keys != recs.size()) {
    // Given and generated keys mixed: one statement each.
    for (size_t i = 0; i < recs.size(); ++i) {
      VT_TRY(auto ids, InsertRows(ctx, s, View(table), {rows[i]}, {}, read_keys));
      VT_CHECK(WriteBackKey(table, recs[i], ids.empty() ? 0 : ids[0]));
    }
    return {};
  }
  VT_TRY(auto ids, InsertRows(ctx, s, View(table), rows, {}, read_keys));
  for (size_t i = 0; i < recs.size() && i < ids.size(); ++i) VT_CHECK(WriteBackKey(table, recs[i], ids[i]));
  return {};
}

}  // namespace detail

// Inserts all records, in one statement where the dialect's parameter limit
// allows; generated keys and times are written back into each.
template <class T>
Status InsertMany(const ctx::Context& ctx, const Session& s, std::vector<T>& recs,
                  const Table<T>& table = TableOf<T>()) {
  return detail::InsertManyRows(ctx, s, recs, table, true);
}

// As InsertMany for rows whose generated keys no one reads (a trail of
// events): the keys are not asked for and stay zero in the records;
// generated times are still written back.
template <class T>
Status InsertManyWithoutKeys(const ctx::Context& ctx, const Session& s, std::vector<T>& recs,
                             const Table<T>& table = TableOf<T>()) {
  return detail::InsertManyRows(ctx, s, recs, table, false);
}

// Inserts the record, or skips it without error when it collides with a
// unique key (primary key included). A generated key is written back only
// when the row was inserted.
template <class T>
Status InsertOrIgnore(const ctx::Context& ctx, const Session& s, T& rec, const Table<T>& table = TableOf<T>()) {
  detail::OnConflict c;
  c.kind = detail::OnConflict::Ignore;
  return detail::InsertWith(ctx, s, rec, table, c);
}

// Inserts the record or, when it collides on conflict_columns (a unique
// key), overwrites update_columns of the existing row (empty: every column
// but the keys, the conflict columns and the set_at_insert times). The key
// of the inserted or updated row is written back.
template <class T>
Status Upsert(const ctx::Context& ctx, const Session& s, T& rec, const std::vector<std::string>& conflict_columns,
              const std::vector<std::string>& update_columns = {}, const Table<T>& table = TableOf<T>()) {
  detail::OnConflict c;
  c.kind = detail::OnConflict::Update;
  c.conflict_columns = conflict_columns;
  c.update_columns = update_columns;
  return detail::InsertWith(ctx, s, rec, table, c);
}

// Updates every column of the record under its primary key, empty values
// included (set_at_write times take the current time); inserts it when the
// key is empty or zero, or when no row has it.
template <class T>
Status Save(const ctx::Context& ctx, const Session& s, T& rec, const Table<T>& table = TableOf<T>()) {
  Time now = detail::NowForWrite();
  {
    VT_TRY(auto row, detail::PrepareWrite(table, rec, now, false));
    if (!detail::KeyIsZero(table.Columns(), row)) {
      VT_TRY(auto n, detail::UpdateByKey(ctx, s, detail::View(table), row));
      if (n > 0) return {};
    }
  }
  return Insert(ctx, s, rec, table);
}

// Updates every column of a stored record under its primary key (set_at_write
// times take the current time) and never inserts: ErrNoRows() when no row
// has the key any more. For a record whose every column this writer owns
// (read and written under one lock or transaction); a change of the fields
// a request names writes only those (UpdateColumns).
template <class T>
Status Update(const ctx::Context& ctx, const Session& s, T& rec, const Table<T>& table = TableOf<T>()) {
  VT_TRY(auto row, detail::PrepareWrite(table, rec, detail::NowForWrite(), false));
  if (detail::KeyIsZero(table.Columns(), row)) return Fail(ErrNoRows());
  VT_TRY(auto n, detail::UpdateByKey(ctx, s, detail::View(table), row));
  if (n == 0) return Fail(ErrNoRows());
  return {};
}

// The first row under `where` (empty: any row) in primary-key order, or none.
template <class T>
Result<std::optional<T>> First(const ctx::Context& ctx, const Session& s, std::string_view where,
                               const Args& args = {}, const Select& select = {},
                               const Table<T>& table = TableOf<T>()) {
  VT_TRY(auto rows, detail::SelectRows(ctx, s, detail::View(table), where, args, select, true));
  if (rows.empty()) return std::optional<T>();
  VT_TRY(auto rec, detail::FromRow(table, rows[0]));
  return std::optional<T>(std::move(rec));
}

// Every row under `where` (empty: all rows).
template <class T>
Result<std::vector<T>> Find(const ctx::Context& ctx, const Session& s, std::string_view where,
                            const Args& args = {}, const Select& select = {},
                            const Table<T>& table = TableOf<T>()) {
  VT_TRY(auto rows, detail::SelectRows(ctx, s, detail::View(table), where, args, select, false));
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    VT_TRY(auto rec, detail::FromRow(table, row));
    out.push_back(std::move(rec));
  }
  return out;
}

// Every row under `where`, handed to fn as the database gives it (one
// record held at a time, nothing collected). A failure of fn ends the scan
// and is returned; so is a result the driver starts anew after rows were
// handed on.
template <class T>
Status Each(const ctx::Context& ctx, const Database& db, std::string_view where, const Args& args,
            const Select& select, const std::function<Status(T&&)>& fn, const Table<T>& table = TableOf<T>()) {
  class sink final : public RowSink {
   public:
    sink(const Table<T>& t, const std::function<Status(T&&)>& fn, const ctx::Context& scan) : t_(t), fn_(fn), scan_(scan) {}
    void Columns(std::vector<std::string>, std::vector<std::string>) override {
      if (handed_ && failure_) failure_ = Fail(NewError("db: result restarted after rows were handed on"));
    }
    void Row(std::span<const FieldView> fields) override {
      if (!failure_) return;
      T rec{};
      const auto& cols = t_.Columns();
      for (size_t i = 0; i < cols.size() && i < fields.size(); ++i) {
        if (auto st = t_.Set(rec, i, detail::FieldValue(fields[i])); !st) {
          failure_ = Fail(detail::ColumnError(t_.Name(), cols[i].name, st.error()));
          scan_.Cancel();
          return;
        }
      }
      handed_ = true;
      if (auto st = fn_(std::move(rec)); !st) {
        failure_ = std::move(st);
        scan_.Cancel();
      }
    }
    Status failure_;

   private:
    const Table<T>& t_;
    const std::function<Status(T&&)>& fn_;
    const ctx::Context& scan_;
    bool handed_ = false;
  };
  const ctx::Context scan = ctx.WithCancel();
  auto [sql, all] = detail::SelectSQL(db.GetDialect(), detail::View(table), where, args, select, false);
  sink s(table, fn, scan);
  Status ran = db.Scan(scan, sql, all, s);
  if (!s.failure_) return s.failure_;
  return ran;
}

// Deletes the rows under `where`; the number deleted. An empty condition is
// refused (write "1 = 1" to empty a table).
template <class T>
Result<int64_t> Delete(const ctx::Context& ctx, const Session& s, std::string_view where, const Args& args = {},
                       const Table<T>& table = TableOf<T>()) {
  return detail::DeleteRows(ctx, s, detail::View(table), where, args);
}

// The number of rows under `where` (empty: all), with select.joins applied.
template <class T>
Result<int64_t> Count(const ctx::Context& ctx, const Session& s, std::string_view where, const Args& args = {},
                      const Select& select = {}, const Table<T>& table = TableOf<T>()) {
  return detail::CountRows(ctx, s, detail::View(table), where, args, select);
}

}  // namespace vantri::db
