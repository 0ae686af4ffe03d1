// The review queue and its three actions: confirm, reject and split.
#include <chrono>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/brennic/fusion/entities.h"
#include "products/brennic/fusion/routes.h"
#include "products/brennic/resolution/resolver.h"

namespace vantri::brennic::resolution {

namespace {

using namespace std::chrono_literals;

// The outer parentheses matter because claimPair appends this text after "id = ? AND". Without
// them the OR would bind last, and the update would also hit every other AI-reviewed pair that
// still waits for a person.
constexpr std::string_view kAwaiting = "(status = ? OR (status = ? AND decision = ?))";

// The order follows the placeholders in kAwaiting; change both together.
db::Args awaitingArgs() { return {kStatusReview, kStatusAIReviewed, kDecisionReview}; }

Error stateInvalid(const ResolutionPair& p, std::string_view action) {
  return ierr::New(ErrReviewStateInvalid,
                   fmt::format("匹配对 {} 当前状态 {}/{}，仅待审对可{}", p.ID, p.Status, p.Decision, action));
}

Error entityNotFound(uint64_t id) { return ierr::New(ErrEntityNotFound, fmt::format("融合实体 {} 不存在", id)); }

constexpr std::string_view kConfirm = "确认合并";
constexpr std::string_view kReject = "拒绝";

}  // namespace

// A stored ResolvedEntityID wins, so an entity merged earlier leads to the node it was merged
// into. Otherwise the id is derived: a person with external id "a" gives "resolved:person:a", and
// with neither external id nor fingerprint, entity 17 gives "resolved:person:e17".
std::string resolvedNodeID(const fusion::FusedEntity& e) {
  if (!e.ResolvedEntityID.empty()) return e.ResolvedEntityID;
  return representativeNodeID(e.EntityType, e.ExternalID, e.Fingerprint, e.ID);
}

// Unparsable or non-object properties become an empty object, so callers can look up and count
// keys without checking the type first.
Json propertiesOf(const fusion::FusedEntity& e) {
  auto doc = e.Properties.Parse();
  return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

// Falls back from a non-empty string "label" to the external id, then to the row id. A label of
// another type is passed over: {"label":5} with external id "E-9" shows as "E-9".
std::string fusedEntityDisplayLabel(const fusion::FusedEntity& e) {
  const Json props = propertiesOf(e);
  if (auto it = props.find("label"); it != props.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  if (!e.ExternalID.empty()) return e.ExternalID;
  return fmt::format("entity:{}", e.ID);
}

Result<std::vector<ResolutionPair>> Resolver::ListPendingReviews(const ctx::Context& c) {
  return db::Find<ResolutionPair>(c, db_, kAwaiting, awaitingArgs(), {.order_by = "id ASC"});
}

// A failed query returns its own error; an empty result becomes ErrReviewNotFound.
Result<ResolutionPair> Resolver::GetPair(const ctx::Context& c, uint64_t pair_id) {
  VT_TRY(auto p, db::First<ResolutionPair>(c, db_, "id = ?", {pair_id}));
  if (!p) return Fail(ierr::New(ErrReviewNotFound, fmt::format("待审匹配对 {} 不存在", pair_id)));
  return std::move(*p);
}

// Takes the session from the caller, so the row can commit or roll back with the claim or the
// entity updates it records.
Status Resolver::writeMergeLog(const ctx::Context& c, const db::Session& s, uint64_t job_id, uint64_t primary,
                               const std::vector<uint64_t>& secondary, const std::string& decision,
                               const std::string& reviewer, const std::string& reason) {
  EntityMergeLog row{.JobID = job_id, .PrimaryEntityID = primary, .SecondaryEntityIDs = fusion::ToJSON(Json(secondary)),
                     .Decision = decision, .ReviewerID = reviewer, .Reason = reason};
  return db::Insert(c, s, row);
}

Result<fusion::FusedEntity> Resolver::loadVisibleEntity(const ctx::Context& c, uint64_t id,
                                                        const ReviewAccess& access) {
  VT_TRY(auto e, db::First<fusion::FusedEntity>(c, db_, "id = ?", {id}));
  // An entity the caller may not read answers as a missing one.
  if (!e || (access.entity_visible && !access.entity_visible(*e))) return Fail(entityNotFound(id));
  return std::move(*e);
}

// Moves the pair out of review with one conditional UPDATE. The awaiting test is repeated in its
// WHERE clause, because the caller's earlier check may be stale by now: of several reviewers, one
// changes the row and the others see zero rows affected.
Result<ResolutionPair> Resolver::claimPair(const ctx::Context& c, const db::Session& s, const ResolutionPair& pair,
                                           std::string_view status,
                                           std::string_view decision, const std::string& reviewer,
                                           const std::string& reason, std::string_view action) {
  // The caller's pair stays unchanged, since ConfirmMerge needs its old values to undo the claim.
  ResolutionPair claimed = pair;
  claimed.Status = status;
  claimed.Decision = decision;
  claimed.ReviewerID = reviewer;
  claimed.ReviewedAt = db::detail::NowForWrite();
  // The reviewer's words go in front of the earlier reason: "duplicate" on a pair with "R" gives
  // "duplicate | R". An empty reason leaves "R" as it was.
  if (!reason.empty()) claimed.Reason = reason + " | " + pair.Reason;
  // Nine values for nine placeholders: five columns to set, the pair id, then the three of
  // kAwaiting.
  db::Args args{claimed.Status, claimed.Decision, claimed.ReviewerID, *claimed.ReviewedAt, claimed.Reason, pair.ID};
  for (auto& a : awaitingArgs()) args.push_back(std::move(a));
  VT_TRY(auto res, s.Exec(c,
                            "UPDATE resolution_pairs SET status = ?, decision = ?, reviewer_id = ?, reviewed_at = ?, "
                            "reason = ? WHERE id = ? AND " + std::string(kAwaiting),
                            args));
  if (res.rows_affected == 0) {
    // Another reviewer decided it first: the state it has now.
    VT_TRY(auto now, GetPair(c, pair.ID));
    return Fail(stateInvalid(now, action));
  }
  return claimed;
}

// Checks come first and write nothing; then the pair is claimed, the graph is changed, and last
// the entities and the log are updated. The graph is outside the database transaction, so a
// failure after the claim is undone by a separate update.
Status Resolver::ConfirmMerge(const ctx::Context& c, uint64_t pair_id, const std::string& reviewer,
                              const std::string& reason, const ReviewAccess& access) {
  VT_TRY(auto pair, GetPair(c, pair_id));
  if (!pair.AwaitingReview()) return Fail(stateInvalid(pair, kConfirm));
  VT_TRY(auto a, loadVisibleEntity(c, pair.EntityAID, access));
  VT_TRY(auto b, loadVisibleEntity(c, pair.EntityBID, access));
  const Json props_a = propertiesOf(a), props_b = propertiesOf(b);
  // The entity with more non-empty properties becomes primary and its node survives. With one
  // property on A and three on B the sides swap; on a tie A stays primary.
  const bool swap = nonEmptyProps(props_a) < nonEmptyProps(props_b);
  // Holds references to the locals above, which must outlive the merge lambda that uses them.
  struct Side {
    const fusion::FusedEntity& entity;
    const Json& props;
  };
  const Side primary = swap ? Side{b, props_b} : Side{a, props_a};
  const Side secondary = swap ? Side{a, props_a} : Side{b, props_b};
  const std::string P = resolvedNodeID(primary.entity), S = resolvedNodeID(secondary.entity);
  // The confirm rewrites and merges both nodes: an existing node the caller
  // may not read hides its entity.
  if (access.node_visible) {
    for (const Side& side : {primary, secondary}) {
      auto node = graph_->GetNode(c, resolvedNodeID(side.entity));
      // A missing node is no obstacle here, as the merge step creates it; any other graph error
      // stops the confirm.
      if (!node && !graph::IsCode(node.error(), graph::ErrNodeNotFound)) return Fail(node.error());
      if (node && !access.node_visible(*node)) return Fail(entityNotFound(side.entity.ID));
    }
  }
  // Merging a node into itself is refused before the claim, so the pair keeps its state.
  if (P == S)
    return Fail(ierr::New(ErrReviewStateInvalid,
                          fmt::format("匹配对 {} 的两个实体已解析到同一图节点 {}，无需确认合并", pair.ID, P)));
  // The claim precedes the first graph write, so a reviewer who loses the race never touches the
  // graph.
  VT_CHECK(claimPair(c, db_, pair, kStatusManualMerged, kDecisionMerge, reviewer, reason, kConfirm));

  auto merge = [&]() -> Status {
    for (const Side& side : {primary, secondary}) {
      const std::string id = resolvedNodeID(side.entity);
      // An existing node keeps what runs and earlier merges gave it; only
      // a missing one is written from its entity.
      auto existing = graph_->GetNode(c, id);
      if (existing) continue;
      if (!graph::IsCode(existing.error(), graph::ErrNodeNotFound))
        return Fail(Wrap("写入图节点 " + id + ": ", existing.error()));
      // With the entity's classification, wherever its record holds it.
      Json props = side.props;
      // Without this, a classification held outside the properties would not reach the node, and
      // readers barred from the entity could see it.
      CarryClassifications(props, fusion::FusedEntityClassifications(side.entity));
      graph::GraphNode node{.ID = id, .Type = side.entity.EntityType, .Label = fusedEntityDisplayLabel(side.entity),
                            .Properties = std::move(props)};
      if (auto st = graph_->UpsertNode(c, std::move(node)); !st) return Fail(Wrap("写入图节点 " + id + ": ", st.error()));
    }
    if (auto st = graph_->MergeNode(c, P, {S}); !st) return Fail(Wrap("图合并 " + P + " <- " + S + ": ", st.error()));
    // Runs after the graph merge, so entities point at P only once S has been merged into it. Both
    // updates and the log row commit together.
    return db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_CHECK(fusion::SetFusedEntityResolution(c, tx, primary.entity.ID, P, "resolved"));
      VT_CHECK(fusion::SetFusedEntityResolution(c, tx, secondary.entity.ID, P, "resolved"));
      return writeMergeLog(c, tx, pair.JobID, primary.entity.ID, {secondary.entity.ID}, "approved", reviewer, reason);
    });
  };
  // WithoutCancel lets the undo run even when the request was cancelled, which may be why the
  // merge failed, and the timeout bounds it. The status test limits it to a pair still marked as
  // merged. The caller gets the merge error whatever the undo returns.
  if (auto st = merge(); !st) {
    // The pair waits for review again, so that a retry can finish the merge.
    (void)db_.Exec(c.WithoutCancel().WithTimeout(10s),
                   "UPDATE resolution_pairs SET status = ?, decision = ?, reviewer_id = ?, reviewed_at = ?, reason = ? "
                   "WHERE id = ? AND status = ?",
                   {pair.Status, pair.Decision, pair.ReviewerID, pair.ReviewedAt, pair.Reason, pair.ID,
                    kStatusManualMerged});
    return st;
  }
  return {};
}

// Here a missing entity is no bar, unlike in ConfirmMerge: a rejection needs nothing from the
// entity, and the pair can still be closed. An existing one the caller may not read still answers
// as missing.
Status Resolver::RejectMerge(const ctx::Context& c, uint64_t pair_id, const std::string& reviewer,
                             const std::string& reason, const ReviewAccess& access) {
  VT_TRY(auto pair, GetPair(c, pair_id));
  if (!pair.AwaitingReview()) return Fail(stateInvalid(pair, kReject));
  if (access.entity_visible) {
    for (uint64_t id : {pair.EntityAID, pair.EntityBID}) {
      VT_TRY(auto e, db::First<fusion::FusedEntity>(c, db_, "id = ?", {id}));
      if (e && !access.entity_visible(*e)) return Fail(entityNotFound(id));
    }
  }
  // The claim and its log row stand or fall together.
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(claimPair(c, tx, pair, kStatusRejected, kDecisionReject, reviewer, reason, kReject));
    return writeMergeLog(c, tx, pair.JobID, pair.EntityAID, {pair.EntityBID}, "rejected", reviewer, reason);
  });
}

// Undoes the mark of a merge, not the merge itself: absorbed ids and properties stay on the node,
// and entities keep their resolution.
Status Resolver::SplitEntities(const ctx::Context& c, const std::string& node_id, const std::string& reviewer,
                               const ReviewAccess& access) {
  auto node = graph_->GetNode(c, node_id);
  const bool hidden = node && access.node_visible && !access.node_visible(*node);
  // A hidden node gets the same answer as an absent one, so the reply does not reveal that it
  // exists.
  if ((!node && graph::IsCode(node.error(), graph::ErrNodeNotFound)) || hidden)
    return Fail(ierr::New(graph::ErrNodeNotFound, "拆分目标图节点不存在: " + node_id));
  if (!node) return Fail(node.error());
  graph::GraphNode copy = std::move(*node);
  const Json* merged = copy.Properties.is_object() && copy.Properties.contains("merged") ? &copy.Properties["merged"]
                                                                                           : nullptr;
  // The mark must be the boolean true; a missing key, false or the text "true" is refused.
  if (!merged || !merged->is_boolean() || !merged->get<bool>()) return Fail(ErrNotMergedEntity);

  std::vector<std::string> ids;
  Json secondary = nullptr;
  // Entries that are not strings are skipped: ["a", 5, "b"] is logged as a and b. With no usable
  // id the log column gets an empty JSON value instead of an empty array.
  if (auto it = copy.Properties.find("merged_entity_ids"); it != copy.Properties.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) ids.push_back(v.get<std::string>());
    if (!ids.empty()) secondary = Json(ids);
  }
  std::string why = "拆分已合并图节点 " + node_id + "（merged_entity_ids=" + text::FormatList(ids) + "）";
  if (!reviewer.empty()) why += "（审核人: " + reviewer + "）";
  EntityMergeLog row{.SecondaryEntityIDs = secondary.is_null() ? JSON{} : fusion::ToJSON(secondary),
                     .Decision = "split", .ReviewerID = reviewer, .Reason = std::move(why)};
  // Written before the mark is cleared, so a failed insert leaves the node marked as merged.
  VT_CHECK(db::Insert(c, db_, row));
  // The mark alone: a merge into the node since it was read keeps what it
  // brought (absorbed ids, properties).
  auto st = graph_->SetNodeProperty(c, node_id, "merged", false);
  // The node may have vanished since it was read; that answers like one that was missing from the
  // start.
  if (!st && graph::IsCode(st.error(), graph::ErrNodeNotFound))
    return Fail(ierr::New(graph::ErrNodeNotFound, "拆分目标图节点不存在: " + node_id));
  return st;
}

}  // namespace vantri::brennic::resolution
