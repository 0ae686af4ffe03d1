// Draft versions: opening, editing, review, approval, merge, rollback and
// deletion.
#include <map>
#include <set>

#include "platform/text/text.h"
#include "products/caldrin/ontology/diff.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/ontology/service.h"

namespace vantri::caldrin::ontology {

namespace {

std::string D(uint64_t v) { return std::to_string(v); }

// Unwraps a version lookup in one step: a repository error passes through unchanged, and an empty
// result becomes NotFound naming the id. Callers can then use the row without a null check.
Result<OntologyVersion> MustVersion(const Result<std::optional<OntologyVersion>>& v, uint64_t id) {
  if (!v) return Fail(v.error());
  if (!*v) return Fail(NotFound("version " + D(id) + " not found"));
  return **v;
}

}  // namespace

// A version returns to draft only through a rejection, so these are the
// rows after the last "reject".
std::vector<OntologyApproval> CurrentApprovals(const std::vector<OntologyApproval>& all) {
  // The list must be in the order the decisions were made. For approve, reject, approve, start
  // becomes 2 and only the last approval is returned; with a reject at the end the result is
  // empty, and with none start stays 0.
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].Decision == "reject") start = i + 1;
  std::vector<OntologyApproval> out;
  for (size_t i = start; i < all.size(); ++i)
    if (all[i].Decision == "approve") out.push_back(all[i]);
  return out;
}

// Opens a draft holding a copy of the type's current definition. The base number recorded with it
// is what UpdateDraft later compares against and what Merge uses to see whether main has moved on;
// 0 means the type has no merged version yet.
Result<uint64_t> ontologyService::CreateDraft(const ctx::Context& ctx, uint64_t type_id,
                                              const std::string& requester) {
  VT_TRY(auto def, repo_->GetFullDefinition(ctx, type_id));
  VT_TRY(auto latest, repo_->GetLatestMergedVersion(ctx, type_id));
  int64_t base = latest ? latest->Version : 0;
  // The change diff starts empty. Until UpdateDraft fills it, the draft conflicts with nothing,
  // and merging it onto a newer main keeps main's state.
  VT_TRY(auto number, repo_->CreateDraftVersion(ctx, type_id, EncodeSnapshot(def), "", base, requester));
  // Creation returns the version number, which counts within one type, while callers address
  // versions by row ID. The row is read back to translate one into the other.
  VT_TRY(auto row, repo_->GetVersionByNumber(ctx, type_id, number));
  if (!row)
    return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "draft version " + std::to_string(number) + " not found after create"));
  return row->ID;
}

// Builds the draft's new content from the base version plus the request, not from what the draft
// held before. A list left out of the request comes from the base, while a list that is present
// replaces it, even when empty. So if one update sends properties and the next sends only links,
// the properties are the base's again.
Result<ObjectSnapshot> ontologyService::buildNextSnapshot(const ctx::Context& ctx, const OntologyVersion& v,
                                                          const std::optional<ObjectSnapshot>& base,
                                                          const UpdateDraftRequest& req) {
  ObjectSnapshot next;
  if (base && base->object_type) {
    next.object_type = base->object_type;
  } else {
    // Without a usable base the header starts from the type's current row, and lists missing from
    // the request stay empty.
    VT_TRY(auto t, repo_->GetObjectTypeByID(ctx, v.ObjectTypeID));
    if (!t) return Fail(NotFound("object type " + D(v.ObjectTypeID) + " not found"));
    next.object_type = std::move(*t);
  }
  auto& t = *next.object_type;
  // A blank name means "keep the name"; a type cannot be left nameless this way. The test trims,
  // but the name is stored as it was sent.
  if (!text::TrimSpace(req.name).empty()) t.Name = req.name;
  ApplyHeader(req, t);
  if (req.properties) {
    VT_TRY(next.properties, ConvertProperties(ctx, *req.properties, t.ID));
  } else if (base) {
    next.properties = base->properties;
  }
  if (req.links) {
    // Null entries in the request are dropped here and do not reach validation. The same holds for
    // actions below.
    for (const auto& l : *req.links)
      if (l) next.links.push_back(toModel(*l, t.ID));
  } else if (base) {
    next.links = base->links;
  }
  if (req.actions) {
    for (const auto& a : *req.actions)
      if (a) next.actions.push_back(toModel(*a, t.ID));
  } else if (base) {
    next.actions = base->actions;
  }
  return next;
}

// Replaces a draft's content after checking it as a whole: name clash, validation, then the guard
// if one is set. Nothing is written until all of them pass, so a refused update leaves the draft
// as it was.
Status ontologyService::UpdateDraft(const ctx::Context& ctx, uint64_t version_id, const UpdateDraftRequest& req,
                                    const std::string&) {
  VT_TRY(auto v, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
  if (v.Status != "draft")
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + v.Status + ", only draft can be updated"));
  // Stays empty when the draft has no base version, or when that version is missing or holds no
  // snapshot. No differences can be computed then, and the stored diff lists no changes.
  std::optional<ObjectSnapshot> base;
  if (v.BaseVersion > 0) {
    VT_TRY(auto bv, repo_->GetVersionByNumber(ctx, v.ObjectTypeID, v.BaseVersion));
    if (bv && !bv->Snapshot.empty()) {
      VT_TRY(auto s, DecodeSnapshot(bv->Snapshot));
      base = std::move(s);
    }
  }
  VT_TRY(auto next, buildNextSnapshot(ctx, v, base, req));
  const auto& name = next.object_type->Name;
  if (!text::TrimSpace(name).empty()) {
    VT_TRY(auto other, repo_->GetObjectTypeByName(ctx, name));
    // The type's own row is found too when the name is unchanged, so only a hit with another ID is
    // a clash.
    if (other && other->ID != v.ObjectTypeID)
      return Fail(Duplicate("object type " + text::Quote(name) + " already exists"));
  }
  VT_TRY(auto vc, buildValidateContext(ctx));
  auto findings = ValidateObjectTypeEx(&*next.object_type, next.properties, next.links, &vc, next.actions);
  if (!findings.empty()) return Fail(validationError(findings));
  if (draftGuard_) {
    VT_TRY(auto main, repo_->GetFullDefinition(ctx, v.ObjectTypeID));
    // The flag is false for an edit and true when Merge calls the guard, so one guard can treat
    // the two differently. It gets main's current definition next to the proposed one.
    VT_CHECK(draftGuard_(ctx, v, false, main, next));
  }
  ChangeDiff diff{.changes = base ? computeChangeDiff(&*base, &next) : std::vector<ChangeItem>{}};
  VT_TRY(auto updated, repo_->UpdateDraftContent(ctx, version_id, EncodeSnapshot(next), EncodeChangeDiff(diff)));
  // The status was checked on an earlier read, and the draft may have been submitted or deleted
  // since. The row is read again so that the error names the present status, or reports that the
  // version is gone.
  if (!updated) {
    VT_TRY(auto now, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + now.Status + ", only draft can be updated"));
  }
  return {};
}

Status ontologyService::SubmitReview(const ctx::Context& ctx, uint64_t version_id, const std::string&) {
  VT_TRY(auto v, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
  if (v.Status != "draft")
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + v.Status +
                                    ", only draft can be submitted to review"));
  // The policy is worked out anew from the snapshot at each submission. A single action with
  // RequiresApproval is enough to demand one approval by someone other than the creator.
  ApprovalPolicy policy;
  if (auto snap = DecodeSnapshot(v.Snapshot))
    for (const auto& a : snap->actions)
      if (a.RequiresApproval) {
        policy.min_approvals = 1;
        policy.self_approval = false;
      }
  // Just the reviewer list carries over from an earlier submission. The approval count and the
  // self-approval rule are not copied, so a draft that has since dropped its approval-bound action
  // is not held to the old demand.
  if (!v.ApprovalPolicy.empty())
    if (auto old = DecodeApprovalPolicy(v.ApprovalPolicy)) policy.required_reviewers = old->required_reviewers;
  return repo_->SubmitVersion(ctx, version_id, json::Write(ToJson(policy)));
}

// Records an approval without merging: the version stays in review until Merge is called, and the
// approvals are counted there.
Status ontologyService::Approve(const ctx::Context& ctx, uint64_t version_id, const std::string& approver_id,
                                const std::string& approver_name, const std::string& comment) {
  VT_TRY(auto v, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
  if (v.Status != "review")
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + v.Status + ", only review can be approved"));
  if (!v.ApprovalPolicy.empty() && !approver_id.empty() && !v.CreatedBy.empty()) {
    VT_TRY(auto p, DecodeApprovalPolicy(v.ApprovalPolicy));
    // Turns the creator away at once when the policy forbids self-approval. enforceApprovalGate
    // applies the same rule to the recorded approvals at merge time.
    if (!p.self_approval && approver_id == v.CreatedBy)
      return Fail(Coded("APPROVAL_DENIED", 409,
                        "self-approval not allowed by approval policy (creator " + v.CreatedBy + ")"));
  }
  OntologyApproval a{.VersionID = version_id, .ApproverID = approver_id, .ApproverName = approver_name,
                     .Decision = "approve", .Comment = comment};
  // A rejection that won meanwhile leaves no approval for the next submission.
  VT_TRY(auto recorded, repo_->CreateReviewDecision(ctx, a));
  // False means the version had left review by the time of the write. The second read finds out
  // which state it is in now.
  if (!recorded) {
    VT_TRY(auto now, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + now.Status + ", only review can be approved"));
  }
  return {};
}

// Unlike Approve, this does not consult the policy, so creators may reject their own version. The
// rejection also ends the current round: CurrentApprovals ignores approvals recorded before it.
Status ontologyService::Reject(const ctx::Context& ctx, uint64_t version_id, const std::string& approver_id,
                               const std::string& approver_name, const std::string& comment) {
  VT_TRY(auto v, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
  if (v.Status != "review")
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + v.Status + ", only review can be rejected"));
  OntologyApproval a{.VersionID = version_id, .ApproverID = approver_id, .ApproverName = approver_name,
                     .Decision = "reject", .Comment = comment};
  // Conditional: a merge that won meanwhile is never turned back into a
  // draft; an approval landing meanwhile comes before the rejection.
  VT_TRY(auto moved, repo_->CreateReviewDecision(ctx, a));
  if (!moved) {
    VT_TRY(auto now, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + now.Status + ", only review can be rejected"));
  }
  return {};
}

// Decides whether the recorded approvals allow a merge. A version with no policy, or one asking
// for no approvals, passes at once and its approvals are not read.
Status ontologyService::enforceApprovalGate(const ctx::Context& ctx, const OntologyVersion& v) {
  if (v.ApprovalPolicy.empty()) return {};
  VT_TRY(auto p, DecodeApprovalPolicy(v.ApprovalPolicy));
  if (p.min_approvals <= 0) return {};
  VT_TRY(auto all, repo_->ListApprovals(ctx, v.ID));
  // Approvals from before a rejection do not count. With min_approvals 1 and the history approve,
  // reject, the count is 0 and the merge is refused with APPROVAL_REQUIRED.
  auto approvals = CurrentApprovals(all);
  if (static_cast<int64_t>(approvals.size()) < p.min_approvals)
    return Fail(Coded("APPROVAL_REQUIRED", 409,
                      "merge requires " + std::to_string(p.min_approvals) + " approval(s), got " +
                          std::to_string(approvals.size())));
  if (p.self_approval) return {};
  // One approval by the creator blocks the merge even if others have approved as well. With
  // creator u1 and approvals from u1 and u2, a minimum of 1 is met but the result is still
  // APPROVAL_DENIED.
  if (!v.CreatedBy.empty())
    for (const auto& a : approvals)
      if (a.ApproverID == v.CreatedBy)
        return Fail(Coded("APPROVAL_DENIED", 409, "merge rejected: self-approval not allowed"));
  return {};
}

// Names the resources changed both by the draft and by the versions merged since its base. An
// empty result lets Merge combine the two sides; a draft without recorded changes cannot conflict.
Result<std::vector<std::string>> ontologyService::conflictResources(const ctx::Context& ctx,
                                                                    const OntologyVersion& draft,
                                                                    const OntologyVersion& latest) {
  std::vector<std::string> out;
  if (draft.ChangeDiff.empty()) return out;
  VT_TRY(auto diff, DecodeChangeDiff(draft.ChangeDiff));
  if (diff.changes.empty()) return out;
  VT_TRY(auto versions, repo_->MergedVersionsBetween(ctx, draft.ObjectTypeID, draft.BaseVersion, latest.Version));
  // Keyed by kind and name together, so a property and an action of the same name are different
  // resources and do not clash.
  std::map<std::pair<std::string, std::string>, std::string> main_ops;
  for (const auto& v : versions) {
    auto d = DecodeChangeDiff(v.ChangeDiff);
    if (!d) continue;
    for (const auto& c : d->changes) main_ops.emplace(std::make_pair(c.kind, c.api_name), c.op);  // lowest wins
  }
  std::set<std::string> reported;
  for (const auto& c : diff.changes) {
    auto it = main_ops.find({c.kind, c.api_name});
    if (it == main_ops.end()) continue;
    // The same resource on both sides conflicts as soon as either side modified or deleted it. Two
    // adds do not: a draft adding property x when main's recorded op for x is "add" passes, but if
    // that op is "modify" it is a conflict.
    bool conflict = c.op == "modify" || c.op == "delete" || it->second == "modify" || it->second == "delete";
    // The report goes by name alone, so a property and a link that share a name and both conflict
    // are listed once.
    if (conflict && reported.insert(c.api_name).second) out.push_back(c.api_name);
  }
  return out;
}

// Replays the draft's recorded changes on top of main's latest snapshot, so that what others
// merged in the meantime survives. If the draft changed property p on base 3 and version 4 added
// link l, the result has the draft's p and keeps l. Merge calls this after conflictResources has
// found nothing.
Result<std::string> ontologyService::mergeSnapshotForAutoMerge(const OntologyVersion& draft,
                                                               const OntologyVersion& latest) {
  // With no snapshot on main there is nothing to build on, and the draft's own is taken whole.
  if (latest.Snapshot.empty()) return draft.Snapshot;
  VT_TRY(auto result, DecodeSnapshot(latest.Snapshot));
  // A draft that records no change merges as no change: main's state.
  if (draft.ChangeDiff.empty()) return latest.Snapshot;
  VT_TRY(auto mine, DecodeSnapshot(draft.Snapshot));
  VT_TRY(auto diff, DecodeChangeDiff(draft.ChangeDiff));
  // Changes are sorted by kind because names are unique only within a kind; mixed together, a
  // change to link x could be applied to property x.
  std::vector<ChangeItem> props, links, actions;
  bool header = false;
  for (const auto& c : diff.changes) {
    if (c.kind == "object_type" && c.op == "modify") header = true;
    if (c.kind == "property") props.push_back(c);
    if (c.kind == "link") links.push_back(c);
    if (c.kind == "action") actions.push_back(c);
  }
  // The header is taken over as a unit, not field by field, and only if the draft recorded a
  // change to it. Otherwise main's header stands.
  if (header && mine.object_type) result.object_type = mine.object_type;
  result.properties = applyNamedListChanges(result.properties, mine.properties, props);
  result.links = applyNamedListChanges(result.links, mine.links, links);
  result.actions = applyNamedListChanges(result.actions, mine.actions, actions);
  return EncodeSnapshot(result);
}

// Puts a reviewed version on main: status, approvals, conflicts and guard are checked in turn, and
// the write comes last. The impact report is computed afterwards and so describes the type as
// merged.
Result<ImpactReport> ontologyService::Merge(const ctx::Context& ctx, uint64_t version_id,
                                            const std::string& requester) {
  VT_TRY(auto v, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
  if (v.Status == "merged") return Fail(InvalidVersionState("version " + D(version_id) + " already merged"));
  if (v.Status != "review")
    return Fail(InvalidVersionState("version " + D(version_id) + " is " + v.Status + ", must be review before merge"));
  VT_CHECK(enforceApprovalGate(ctx, v));
  VT_TRY(auto latest, repo_->GetLatestMergedVersion(ctx, v.ObjectTypeID));
  std::string snapshot = v.Snapshot;
  // If main is still at the draft's base, or has no merged version, the draft's snapshot is used
  // as it is. Base 3 with latest 5 needs the conflict check and then a combined snapshot.
  if (latest && latest->Version != v.BaseVersion) {
    VT_TRY(auto conflicts, conflictResources(ctx, v, *latest));
    if (!conflicts.empty())
      return Fail(Conflict("merge conflict on resource(s): " + text::Join(conflicts, ", ") +
                           "; main latest merged version is " + std::to_string(latest->Version) +
                           ", draft base_version is " + std::to_string(v.BaseVersion)));
    VT_TRY(snapshot, mergeSnapshotForAutoMerge(v, *latest));
  }
  // This comes after the automatic merge on purpose: the guard must see what will stand on main,
  // which can differ from the draft's own snapshot.
  if (draftGuard_ && !snapshot.empty()) {
    VT_TRY(auto main, repo_->GetFullDefinition(ctx, v.ObjectTypeID));
    VT_TRY(auto next, DecodeSnapshot(snapshot));
    VT_CHECK(draftGuard_(ctx, v, true, main, next));
  }
  // The snapshot stands on main as read above; a merge that lands in
  // between is refused there rather than overwritten.
  VT_CHECK(repo_->MergeSnapshotToMain(ctx, v.ObjectTypeID, snapshot, v.ChangeDiff, v.BaseVersion, requester, v.ID,
                                      latest ? latest->Version : 0));
  return AnalyzeImpact(ctx, v.ObjectTypeID);
}

// Returns a type to the content of one of its earlier merged versions. Drafts and versions in
// review are refused as targets, since their content was never on main.
Result<ImpactReport> ontologyService::Rollback(const ctx::Context& ctx, uint64_t type_id, int64_t target,
                                               const std::string& requester) {
  VT_TRY(auto t, repo_->GetObjectTypeByID(ctx, type_id));
  if (!t) return Fail(NotFound("object type " + D(type_id) + " not found"));
  VT_TRY(auto v, repo_->GetVersionByNumber(ctx, type_id, target));
  if (!v) return Fail(NotFound("version " + std::to_string(target) + " not found for object type " + D(type_id)));
  if (v->Status != "merged")
    return Fail(InvalidVersionState("rollback target version " + std::to_string(target) + " is " + v->Status +
                                    ", only merged versions can be rolled back"));
  if (!v->Snapshot.empty()) {
    VT_TRY(auto snap, DecodeSnapshot(v->Snapshot));
    if (snap.object_type && !text::TrimSpace(snap.object_type->Name).empty()) {
      // Another type may have taken the old name since the target version was merged. Going back
      // would then give two types the same name, so it is refused before anything is written.
      VT_TRY(auto other, repo_->GetObjectTypeByName(ctx, snap.object_type->Name));
      if (other && other->ID != type_id)
        return Fail(Duplicate("object type " + text::Quote(snap.object_type->Name) + " already exists, rollback rejected"));
    }
  }
  VT_CHECK(repo_->RollbackToVersion(ctx, type_id, target, requester));
  return AnalyzeImpact(ctx, type_id);
}

Result<std::vector<OntologyVersion>> ontologyService::ListVersions(const ctx::Context& ctx, uint64_t type_id) {
  return repo_->ListVersions(ctx, type_id);
}

// Deletes a version that has not been merged. The two helpers build the same errors for the checks
// before the delete and for the case where the delete finds no matching row.
Status ontologyService::DeleteVersion(const ctx::Context& ctx, uint64_t type_id, uint64_t version_id) {
  VT_TRY(auto v, MustVersion(repo_->GetVersionByID(ctx, version_id), version_id));
  auto not_here = [&] {
    return NotFound("version " + D(version_id) + " not found for object type " + D(type_id));
  };
  auto immutable = [&](const std::string& status) {
    return Coded("VERSION_NOT_DELETABLE", 409,
                 "version " + D(version_id) + " is " + status +
                     ", only draft/review versions can be deleted (merged history is immutable)");
  };
  // A version of another type is reported as not found, and this is tested before the status so
  // that the caller learns nothing about it.
  if (v.ObjectTypeID != type_id) return Fail(not_here());
  if (v.Status != "draft" && v.Status != "review") return Fail(immutable(v.Status));
  VT_TRY(auto deleted, repo_->DeleteVersion(ctx, type_id, version_id));
  if (deleted) return {};
  // The delete removed nothing, so the row changed after the first read. It may be gone by now,
  // which is why this read accepts a missing row: a merged version is reported as immutable,
  // anything else as not found.
  VT_TRY(auto now, repo_->GetVersionByID(ctx, version_id));
  if (now && now->Status == "merged") return Fail(immutable(now->Status));
  return Fail(not_here());
}

}  // namespace vantri::caldrin::ontology
