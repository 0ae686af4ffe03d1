#include "products/brennic/fusion/entities.h"

#include <map>

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"

namespace vantri::brennic::fusion {

Result<FusedEntity> GetFusedEntity(const ctx::Context& c, const db::Session& s, uint64_t id) {
  VT_TRY(auto e, db::First<FusedEntity>(c, s, "id = ?", {id}));
  if (!e) return Fail(ierr::NewNotFoundError(fmt::format("融合实体 {} 不存在", id)));
  return std::move(*e);
}

Result<std::vector<FusedEntity>> ListFusedEntities(const ctx::Context& c, const db::Session& s,
                                                   const FusedEntityFilter& f) {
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
  if (!q.EntityType.empty()) {
    where += " AND entity_type = ?";
    args.push_back(q.EntityType);
  }
  if (!q.SchemaType.empty()) {
    where += " AND schema_type = ?";
    args.push_back(q.SchemaType);
  }
  if (q.BatchID != 0) {
    where += " AND batch_id = ?";
    args.push_back(q.BatchID);
  }
  if (!q.SourceIDs.empty()) {
    db::List ids;
    for (uint64_t id : q.SourceIDs) ids.emplace_back(static_cast<int64_t>(id));
    where += " AND source_id IN ?";
    args.emplace_back(std::move(ids));
  }
  return db::Find<FusedEntity>(c, s, where, args, {.order_by = "id ASC"});
}

Result<bool> SetFusedEntityResolution(const ctx::Context& c, const db::Session& s, uint64_t id,
                                      std::string_view resolved_entity_id, std::string_view status) {
  VT_TRY(auto res, s.Exec(c, "UPDATE fused_entities SET resolved_entity_id = ?, status = ?, updated_at = ? WHERE id = ?",
                          {resolved_entity_id, status, db::detail::NowForWrite(), id}));
  return res.rows_affected > 0;
}

Status UpsertFusedEntity(const ctx::Context& c, const db::Session& tx, FusedEntity& e) {
  VT_TRY(auto found, db::First<FusedEntity>(c, tx, "+source_id = ? AND fingerprint = ?", {e.SourceID, e.Fingerprint},
                                            {.order_by = "id ASC"}));
  if (!found) return db::Insert(c, tx, e);
  FusedEntity stored = *found;
  stored.BatchID = e.BatchID;
  stored.Properties = std::move(e.Properties);
  stored.Raw = std::move(e.Raw);
  stored.Status = "pending";
  // The columns of the record alone: its resolution stays as others set it.
  VT_TRY(auto n, db::UpdateChanged(c, tx, *found, stored));
  if (n == 0) return db::Insert(c, tx, e);
  e = std::move(stored);
  return {};
}

Status UpsertFusedEntities(const ctx::Context& c, const db::Session& tx, std::vector<FusedEntity>& es) {
  if (es.empty()) return {};
  const uint64_t source_id = es[0].SourceID;
  db::List fps;
  std::map<std::string, size_t> seen;
  for (const auto& e : es) {
    if (e.SourceID != source_id) return Fail(NewError("entities of several sources in one write"));
    if (seen.emplace(e.Fingerprint, 0).second) fps.emplace_back(e.Fingerprint);
  }
  // Looked up by fingerprint ("+source_id" keeps the planner off the
  // source's index, which holds every row of a source); the lowest ID of
  // a fingerprint is kept here.
  VT_TRY(auto found, db::Find<FusedEntity>(c, tx, "+source_id = ? AND fingerprint IN ?", {source_id, std::move(fps)}));
  std::map<std::string, FusedEntity> existing;
  for (auto& f : found) {
    auto [it, fresh_fp] = existing.try_emplace(f.Fingerprint, f);
    if (!fresh_fp && f.ID < it->second.ID) it->second = std::move(f);
  }
  std::map<std::string, size_t> fresh;  // fingerprint -> index in inserts
  std::vector<FusedEntity> inserts;
  std::map<std::string, bool> updated;
  for (auto& e : es) {
    if (auto it = existing.find(e.Fingerprint); it != existing.end()) {
      it->second.BatchID = e.BatchID;
      it->second.Properties = e.Properties;
      it->second.Raw = e.Raw;
      it->second.Status = "pending";
      updated[e.Fingerprint] = true;
    } else if (auto n = fresh.find(e.Fingerprint); n != fresh.end()) {
      auto& ins = inserts[n->second];
      ins.BatchID = e.BatchID;
      ins.Properties = e.Properties;
      ins.Raw = e.Raw;
    } else {
      fresh.emplace(e.Fingerprint, inserts.size());
      inserts.push_back(e);
    }
  }
  VT_CHECK(db::InsertMany(c, tx, inserts));
  const Time now = db::detail::NowForWrite();
  for (const auto& [fp, _] : updated) {
    const auto& u = existing.at(fp);
    VT_CHECK(tx.Exec(c,
                     "UPDATE fused_entities SET batch_id = ?, properties = ?, raw = ?, status = ?, updated_at = ? "
                     "WHERE id = ?",
                     {u.BatchID, u.Properties.ToColumnValue(), u.Raw.ToColumnValue(), u.Status, now, u.ID}));
  }
  // Written back in input order: each entity as its row now stands.
  for (auto& e : es) {
    if (auto it = existing.find(e.Fingerprint); it != existing.end()) {
      e = it->second;
    } else {
      e = inserts[fresh.at(e.Fingerprint)];
    }
  }
  return {};
}

}  // namespace vantri::brennic::fusion
