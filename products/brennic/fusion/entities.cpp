/*
 * Reads and writes fused entities in the database. The two list reads build a WHERE text and its
 * arguments side by side, then differ in paging. Writes meet in UpsertFusedEntities, which first
 * folds entities of the same source and fingerprint in memory and then leaves clashes with stored
 * rows to the conflict clause from onFingerprint.
 */
#include "products/brennic/fusion/entities.h"

#include <map>

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"

namespace vantri::brennic::fusion {

Result<FusedEntity> GetFusedEntity(const ctx::Context& c, const db::Session& s, uint64_t id) {
  VT_TRY(auto e, db::First<FusedEntity>(c, s, "id = ?", {id}));
  // A query error has already returned above, so an empty result here means the ID has no row.
  if (!e) return Fail(ierr::NewNotFoundError(fmt::format("融合实体 {} 不存在", id)));
  return std::move(*e);
}

Result<std::vector<FusedEntity>> ListFusedEntities(const ctx::Context& c, const db::Session& s,
                                                   const FusedEntityFilter& f) {
  // A condition that is true for every row lets each filter be appended with AND, and keeps the
  // statement valid when no filter is set. Values go into args, in the same order as their
  // placeholders.
  std::string where = "1 = 1";
  db::Args args;
  auto add = [&](const char* cond, db::Arg a) {
    where += " AND ";
    where += cond;
    args.push_back(std::move(a));
  };
  if (f.SourceID != 0) add("source_id = ?", f.SourceID);
  if (f.BatchID != 0) add("batch_id = ?", f.BatchID);
  if (!f.EntityType.empty()) add("entity_type = ?", f.EntityType);
  if (!f.SchemaType.empty()) add("schema_type = ?", f.SchemaType);
  if (!f.Status.empty()) add("status = ?", f.Status);
  return db::Find<FusedEntity>(c, s, where, args,
                               {.order_by = "id ASC", .limit = f.Limit > 0 ? f.Limit : 100,
                                .offset = f.Offset > 0 ? f.Offset : 0});
}

Result<std::vector<FusedEntity>> FindFusedEntities(const ctx::Context& c, const db::Session& s,
                                                   const FusedEntityQuery& q) {
  std::string where = "1 = 1";
  db::Args args;
  auto add = [&](const char* cond, db::Arg a) {
    where += " AND ";
    where += cond;
    args.push_back(std::move(a));
  };
  if (!q.EntityType.empty()) add("entity_type = ?", q.EntityType);
  if (!q.SchemaType.empty()) add("schema_type = ?", q.SchemaType);
  if (q.BatchID != 0) add("batch_id = ?", q.BatchID);
  // One placeholder takes the whole list. An empty list adds no condition, so it means any source
  // and not none.
  if (!q.SourceIDs.empty()) {
    db::List ids;
    for (uint64_t id : q.SourceIDs) ids.emplace_back(static_cast<int64_t>(id));
    add("source_id IN ?", std::move(ids));
  }
  // No limit is set, so the filters alone bound how many rows are loaded.
  return db::Find<FusedEntity>(c, s, where, args, {.order_by = "id ASC"});
}

Result<bool> SetFusedEntityResolution(const ctx::Context& c, const db::Session& s, uint64_t id,
                                      std::string_view resolved_entity_id, std::string_view status) {
  VT_TRY(auto res, s.Exec(c, "UPDATE fused_entities SET resolved_entity_id = ?, status = ?, updated_at = ? WHERE id = ?",
                          {resolved_entity_id, status, db::detail::NowForWrite(), id}));
  return res.rows_affected > 0;
}

namespace {

// What a write of a fingerprint already stored changes: the record's own
// columns; its external ID, types and resolution stay as others set them.
db::detail::OnConflict onFingerprint() {
  // The conflict columns rely on the fingerprint being unique per source. A column missing from
  // update_columns keeps its stored value, so a new column that should follow the latest record
  // has to be listed there.
  return {.kind = db::detail::OnConflict::Update,
          .conflict_columns = {"source_id", "fingerprint"},
          .update_columns = {"batch_id", "properties", "raw", "status", "updated_at"}};
}

}  // namespace

Status UpsertFusedEntity(const ctx::Context& c, const db::Session& tx, FusedEntity& e) {
  // Works on a copy: e comes back unchanged, with no stored ID filled in.
  std::vector<FusedEntity> one{e};
  VT_CHECK(UpsertFusedEntities(c, tx, one));
  return {};
}

Status UpsertFusedEntities(const ctx::Context& c, const db::Session& tx, std::vector<FusedEntity>& es) {
  if (es.empty()) return {};
  // One row per source and fingerprint (a statement may not touch a row
  // twice): the first entity's identity with the last one's record.
  std::map<std::pair<uint64_t, std::string>, size_t> at;
  std::vector<FusedEntity> rows;
  for (const auto& e : es) {
    // rows.size() is the index the new row is about to get. Indexes are kept and not pointers,
    // since rows may move as it grows.
    auto [it, fresh] = at.try_emplace({e.SourceID, e.Fingerprint}, rows.size());
    if (fresh) {
      rows.push_back(e);
      // The caller's status is ignored; both a new row and an updated one start as "pending".
      rows.back().Status = "pending";
      continue;
    }
    auto& r = rows[it->second];
    // If batches 1 and 2 bring the same fingerprint, the row keeps the types and external ID of
    // the first and takes batch, properties and raw record from the second.
    r.BatchID = e.BatchID;
    r.Properties = e.Properties;
    r.Raw = e.Raw;
  }
  const auto& table = db::TableOf<FusedEntity>();
  // Taken once, so all rows of the call are prepared with the same time.
  const Time now = db::detail::NowForWrite();
  std::vector<std::vector<db::Value>> values;
  values.reserve(rows.size());
  for (auto& r : rows) {
    // Drops any ID the caller's entity carried, so an existing row is found by its fingerprint and
    // not by that ID.
    r.ID = 0;
    VT_TRY(auto v, db::detail::PrepareWrite(table, r, now, true));
    values.push_back(std::move(v));
  }
  VT_CHECK(db::detail::InsertRows(c, tx, db::detail::View(table), values, onFingerprint(), false));
  return {};
}

}  // namespace vantri::brennic::fusion
