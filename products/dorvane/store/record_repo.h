// The generic record repository of the delivery domains: the five
// operations every record type with an auto-increment `id` gets, over the
// server's shared database handle.
//
//   // the typed interface lists the generic operations and its own
//   class ArtifactRepository : public store::RecordOperations<Artifact> {
//    public:
//     virtual Result<std::vector<Artifact>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
//   };
//   // the implementation takes the generic ones from recordRepo
//   class artifactRepository final : public store::recordRepo<Artifact, ArtifactRepository> {
//    public:
//     using recordRepo::recordRepo;
//     Result<std::vector<Artifact>> ListByProject(const ctx::Context& c, uint64_t project_id) const override;
//   };
//
// The record type is described by DescribeTable (platform/db/record.h)
// with its key column "id". Every operation runs under the caller's
// context; errors of the database come back unchanged (a unique-key
// violation is tested with repository::IsDuplicateKey by the caller). No
// cache and no state beyond the handle.
//
// An update writes only what the caller changed: it passes the record as it
// read it beside the changed one, and only the columns that differ (and the
// update time) are written, so that what another writer changed meanwhile
// in the other columns stays.
//
//   VT_TRY(auto found, repo->GetByID(ctx, id));
//   Artifact a = *found;                   // `*found` stays the read image
//   a.Name = "web";
//   VT_CHECK(repo->Update(ctx, a, *found));   // writes name and updated_at
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"

namespace vantri::dorvane::store {

// One UPDATE meant for the row of one id: NOT_FOUND with `not_found` as
// detail when it matched no row (a row that matched counts, also when its
// values stay the same).
inline Status UpdateOne(const ctx::Context& c, const db::Session& db, std::string_view sql, const db::Args& args,
                        std::string not_found) {
  VT_TRY(auto res, db.Exec(c, sql, args));
  if (res.rows_affected == 0) return Fail(ierr::NewNotFoundError(std::move(not_found)));
  return {};
}

// The columns whose values in `changed` differ from those in `read`, with
// the values of `changed`; the key and the columns kept at every write
// (updated_at) are left out.
template <class T>
db::ColumnValues ChangedColumns(const T& read, const T& changed, const db::Table<T>& table = db::TableOf<T>()) {
  db::ColumnValues out;
  const auto& cols = table.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].options.primary_key || cols[i].options.set_at_write) continue;
    db::Value now = table.Get(changed, i);
    if (now != table.Get(read, i)) out.emplace_back(cols[i].name, std::move(now));
  }
  return out;
}

// Writes the columns of `rec` that differ from `read` (the row as the caller
// read it), and updated_at where the table keeps it, to the row of rec's id,
// only where `condition` also holds (empty: always); afterwards rec holds the
// row as stored. False when no row matched: it is gone, or the condition
// failed.
template <class T>
Result<bool> UpdateChanged(const ctx::Context& c, const db::Session& s, const T& read, T& rec,
                           std::string_view condition = {}, const db::Args& args = {}) {
  const auto& table = db::TableOf<T>();
  const auto& cols = table.Columns();
  const int key = db::detail::AutoKeyColumn(cols);
  if (key < 0) return Fail(NewError(table.Name() + ": no auto-increment key"));
  VT_TRY(const int64_t id, db::ToInt(table.Get(rec, static_cast<size_t>(key))));
  bool timed = false;
  for (const auto& col : cols) timed = timed || (col.options.set_at_write && col.name == "updated_at");
  const db::ColumnValues changes = store::ChangedColumns(read, rec, table);
  const std::string where = cols[static_cast<size_t>(key)].name + " = ?";
  if (changes.empty() && !timed) {
    db::Args all{id};
    all.insert(all.end(), args.begin(), args.end());
    VT_TRY(auto n, db::Count<T>(c, s, condition.empty() ? where : where + " AND (" + std::string(condition) + ")",
                                all));
    return n > 0;
  }
  VT_TRY(auto n, db::UpdateColumnsWhere(c, s, table.Name(), static_cast<uint64_t>(id), changes, condition, args,
                                        timed));
  if (n == 0) return false;
  VT_TRY(auto stored, db::First<T>(c, s, where, {id}));
  if (stored) rec = std::move(*stored);
  return true;
}

// Inside a transaction: holds the row of `id` for writing until the
// transaction ends (a write that changes nothing), so that a read, change
// and write of a column built from its stored value (a list of tags) runs
// after every other such change of that row, never beside one. NOT_FOUND
// with `not_found` when no row has the id.
inline Status LockRow(const ctx::Context& c, const db::Tx& tx, std::string_view table, uint64_t id,
                      std::string not_found) {
  return UpdateOne(c, tx, "UPDATE " + std::string(table) + " SET id = id WHERE id = ?", {id}, std::move(not_found));
}

template <class T>
class RecordOperations {
 public:
  virtual ~RecordOperations() = default;
  // Inserts rec; the assigned id and the kept times are written back.
  virtual Status Create(const ctx::Context& c, T& rec) const = 0;
  // The row of that id, or none (no error) when there is none.
  virtual Result<std::optional<T>> GetByID(const ctx::Context& c, uint64_t id) const = 0;
  // Writes the columns of rec that differ from `read` (the record as the
  // caller read it before changing it), zero values included, to the row of
  // rec's id; the update time is refreshed and rec then holds the stored
  // row. NOT_FOUND when that row is gone.
  virtual Status Update(const ctx::Context& c, T& rec, const T& read) const = 0;
  // Removes the row of that id; no row is no error.
  virtual Status Delete(const ctx::Context& c, uint64_t id) const = 0;
  // Every row by id ascending; a limit or offset of 0 or below applies none.
  virtual Result<std::vector<T>> List(const ctx::Context& c, int64_t limit, int64_t offset) const = 0;
};

template <class T, class Interface = RecordOperations<T>>
class recordRepo : public Interface {
 public:
  explicit recordRepo(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& c, T& rec) const override { return db::Insert(c, db_, rec); }

  Result<std::optional<T>> GetByID(const ctx::Context& c, uint64_t id) const override {
    return db::First<T>(c, db_, "id = ?", {id});
  }

  Status Update(const ctx::Context& c, T& rec, const T& read) const override {
    // Only the row that is there: a record whose row was deleted meanwhile
    // is not inserted again.
    VT_TRY(bool found, store::UpdateChanged(c, db_, read, rec));
    if (!found)
      return Fail(ierr::NewNotFoundError(db::TableOf<T>().Name() + " " + std::to_string(rec.ID) + " not found"));
    return {};
  }

  Status Delete(const ctx::Context& c, uint64_t id) const override {
    VT_TRY(auto n, db::Delete<T>(c, db_, "id = ?", {id}));
    (void)n;
    return {};
  }

  Result<std::vector<T>> List(const ctx::Context& c, int64_t limit, int64_t offset) const override {
    return db::Find<T>(c, db_, "", {}, {.order_by = "id", .limit = limit, .offset = offset});
  }

 protected:
  const db::Database& database() const { return db_; }

 private:
  db::Database db_;
};

}  // namespace vantri::dorvane::store
