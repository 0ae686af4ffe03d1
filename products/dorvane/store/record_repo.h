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
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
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

template <class T>
class RecordOperations {
 public:
  virtual ~RecordOperations() = default;
  // Inserts rec; the assigned id and the kept times are written back.
  virtual Status Create(const ctx::Context& c, T& rec) const = 0;
  // The row of that id, or none (no error) when there is none.
  virtual Result<std::optional<T>> GetByID(const ctx::Context& c, uint64_t id) const = 0;
  // Writes every column of rec, zero values included, to the row of its id;
  // the update time is refreshed. NOT_FOUND when that row is gone.
  virtual Status Update(const ctx::Context& c, T& rec) const = 0;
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

  Status Update(const ctx::Context& c, T& rec) const override {
    // Only the row that is there: a record whose row was deleted meanwhile
    // is not inserted again.
    const auto& table = db::TableOf<T>();
    VT_TRY(auto row, db::detail::PrepareWrite(table, rec, db::detail::NowForWrite(), false));
    VT_TRY(auto n, db::detail::UpdateByKey(c, db_, db::detail::View(table), row));
    if (n == 0) return Fail(ierr::NewNotFoundError(table.Name() + " " + std::to_string(rec.ID) + " not found"));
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
