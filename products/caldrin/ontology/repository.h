// The one persistence layer of the ontology: the main definition tables,
// versions with snapshots and change lists, approvals, action runs, edit
// records and the change-event feed.
//
// Version numbers: a new merged version (direct edit, rollback, revival)
// takes the largest number of any version of the type plus one, so an open
// draft never blocks it; a draft merge takes over its own row, found by its
// id, and claims it with a conditional status update inside the merge
// transaction so that two merges cannot both succeed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::ontology {

bool isDuplicateKeyErr(const Error& err);

class OntologyRepository {
 public:
  explicit OntologyRepository(db::Database db) : db_(std::move(db)) {}
  const db::Database& DB() const { return db_; }
  // Action runs created from now on carry this process's registry id; set
  // before any run.
  void SetRunOwner(std::string owner_id) { run_owner_ = std::move(owner_id); }

  // Object type records.
  Status Create(const ctx::Context& ctx, OntologyObjectType& t);
  // Moves a type to `status` from any other; false when it is gone or
  // already there.
  Result<bool> SetStatus(const ctx::Context& ctx, uint64_t id, const std::string& status);
  Status Delete(const ctx::Context& ctx, uint64_t id);
  Result<std::optional<OntologyObjectType>> GetObjectTypeByID(const ctx::Context& ctx, uint64_t id);
  // The id as a signed or unsigned 64-bit integer (word-size types
  // included); an id of any other type, text or a narrower integer, finds
  // nothing.
  template <class I>
  Result<std::optional<OntologyObjectType>> GetByID(const ctx::Context& ctx, const I& id) {
    if constexpr (std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) == 8) {
      if constexpr (std::is_signed_v<I>)
        if (id < 0) return std::optional<OntologyObjectType>();
      return GetObjectTypeByID(ctx, static_cast<uint64_t>(id));
    } else {
      return std::optional<OntologyObjectType>();
    }
  }
  Result<std::optional<OntologyObjectType>> GetObjectTypeByName(const ctx::Context& ctx, const std::string& name);
  Result<std::vector<OntologyObjectType>> ListObjectTypes(const ctx::Context& ctx, const std::string& status,
                                                          int64_t limit, int64_t offset);
  Result<std::vector<OntologyObjectType>> List(const ctx::Context& ctx, int64_t limit, int64_t offset) {
    return ListObjectTypes(ctx, "", limit, offset);
  }

  // Definition reads.
  Result<std::vector<OntologyProperty>> GetPropertiesByObjectType(const ctx::Context& ctx, uint64_t id);
  Result<std::vector<OntologyLink>> GetLinksByObjectType(const ctx::Context& ctx, uint64_t id);
  Result<std::vector<OntologyAction>> GetActionsByObjectType(const ctx::Context& ctx, uint64_t id);
  Result<ObjectSnapshot> GetFullDefinition(const ctx::Context& ctx, uint64_t id);
  // The stored definition version (kDefinitionVersionTable); none where
  // the database keeps none (SQLite).
  Result<std::optional<int64_t>> DefinitionVersion(const ctx::Context& ctx);

  // Versions.
  Result<int64_t> CreateObjectTypeWithSnapshot(const ctx::Context& ctx, OntologyObjectType& t,
                                               std::vector<OntologyProperty>& props, std::vector<OntologyLink>& links,
                                               std::vector<OntologyAction>& actions);
  Result<int64_t> CreateDraftVersion(const ctx::Context& ctx, uint64_t type_id, const std::string& snapshot,
                                     const std::string& diff, int64_t base_version, const std::string& created_by);
  Status UpdateVersionStatus(const ctx::Context& ctx, uint64_t version_id, const std::string& status);
  // Moves a version from one status to another; false when it no longer
  // has the first (a concurrent request moved it).
  Result<bool> TransitionVersionStatus(const ctx::Context& ctx, uint64_t version_id, const std::string& from,
                                       const std::string& to);
  // Sets the policy and the status "review" in one update.
  Status SubmitVersion(const ctx::Context& ctx, uint64_t version_id, const std::string& policy);
  // Stores a draft's snapshot and diff while it is still a draft; false when
  // it no longer is.
  Result<bool> UpdateDraftContent(const ctx::Context& ctx, uint64_t version_id, const std::string& snapshot,
                                  const std::string& diff);
  Result<std::optional<OntologyVersion>> GetVersionByID(const ctx::Context& ctx, uint64_t id);
  Result<std::optional<OntologyVersion>> GetVersionByNumber(const ctx::Context& ctx, uint64_t type_id,
                                                            int64_t number);
  Result<std::optional<OntologyVersion>> GetLatestMergedVersion(const ctx::Context& ctx, uint64_t type_id);
  // Merged versions numbered above `after` and at most `upto`, ascending.
  Result<std::vector<OntologyVersion>> MergedVersionsBetween(const ctx::Context& ctx, uint64_t type_id,
                                                              int64_t after, int64_t upto);
  Result<std::vector<OntologyVersion>> ListVersions(const ctx::Context& ctx, uint64_t type_id);
  // Deletes a draft or review version of that type with its approvals;
  // false when no such version is (still) deletable.
  Result<bool> DeleteVersion(const ctx::Context& ctx, uint64_t type_id, uint64_t version_id);
  // The lenient merge of a reviewed draft, which must still be in review.
  // built_on, when given, is main's latest merged number that the snapshot
  // was built from: a merge that landed since then is a conflict.
  Result<int64_t> MergeSnapshotToMain(const ctx::Context& ctx, uint64_t type_id, const std::string& snapshot,
                                      const std::string& diff, int64_t base_version, const std::string& created_by,
                                      uint64_t version_id, std::optional<int64_t> built_on = std::nullopt);
  // The strict merge of a direct edit: base_version must be main's latest.
  Result<int64_t> MergeSnapshotToMainStrict(const ctx::Context& ctx, uint64_t type_id, const std::string& snapshot,
                                            const std::string& diff, int64_t base_version,
                                            const std::string& created_by);
  Result<int64_t> RollbackToVersion(const ctx::Context& ctx, uint64_t type_id, int64_t number,
                                    const std::string& created_by);
  // Revival of a deprecated type: applies the snapshot, sets "merged" and
  // records the version, in one transaction.
  Result<int64_t> ReviveWithSnapshot(const ctx::Context& ctx, uint64_t type_id, const std::string& snapshot,
                                     const std::string& diff);

  // Approvals.
  Status CreateApproval(const ctx::Context& ctx, OntologyApproval& a);
  // The decision recorded only while its version is in review, in one
  // transaction that first writes the version row (so a concurrent decision
  // waits): a rejection also moves the version back to draft. False when
  // the version was no longer in review.
  Result<bool> CreateReviewDecision(const ctx::Context& ctx, OntologyApproval& a);
  Result<int64_t> CountApprovals(const ctx::Context& ctx, uint64_t version_id, const std::string& decision);
  Result<std::vector<OntologyApproval>> ListApprovals(const ctx::Context& ctx, uint64_t version_id);

  // Action runs, edit records and change events.
  // A new pending run; with `claim`, stored in one transaction with what
  // claim writes (its error stores nothing and is returned).
  using RunClaim = std::function<Status(const ctx::Context&, const db::Session&)>;
  Status CreateActionRun(const ctx::Context& ctx, ActionRun& run, const RunClaim& claim = {});
  Result<std::optional<ActionRun>> GetActionRunByIdempotencyKey(const ctx::Context& ctx, const std::string& key);
  Result<std::optional<ActionRun>> GetActionRunByID(const ctx::Context& ctx, uint64_t id);
  Status MarkActionRunSuccess(const ctx::Context& ctx, uint64_t id, const std::string& result_json);
  // At start: runs an earlier process left "pending" (registered before
  // `before`) become "failed" with code "RUN_INTERRUPTED", so a replay of
  // their key is answered instead of staying in progress. The number marked.
  Result<int64_t> FailInterruptedActionRuns(const ctx::Context& ctx, Time before);
  // The same for the pending runs that `gone` matches (those of processes
  // that are gone).
  Result<int64_t> FailInterruptedActionRuns(const ctx::Context& ctx, const instance::Filter& gone);
  Status MarkActionRunFailed(const ctx::Context& ctx, uint64_t id, const std::string& code,
                             const std::string& result_json);
  // The edit record and the latest value of its (object, property), in
  // one transaction with the type's edit version.
  Status CreateEditRecord(const ctx::Context& ctx, OntologyEdit& e);
  // The success mark of a run with its edit records and its change event
  // (when given) in one transaction. On failure nothing is written and the
  // records are left unnumbered, to be written again.
  Status CompleteActionRun(const ctx::Context& ctx, uint64_t id, const std::string& result_json,
                           std::vector<OntologyEdit>& edits, ObjectChangeEvent* event);
  Result<std::optional<OntologyEdit>> GetLatestEdit(const ctx::Context& ctx, uint64_t type_id);
  // The latest edit of each (object, property) of the objects, by object
  // then property, from ontology_edit_latest; only ID, ObjectTypeID,
  // ObjectID, PropertyAPIName and NewValue are set.
  Result<std::vector<OntologyEdit>> GetLatestEditValues(const ctx::Context& ctx, uint64_t type_id,
                                                        const std::vector<std::string>& object_ids);
  // The same for every object of the type, at most limit rows, in no order.
  Result<std::vector<OntologyEdit>> GetLatestEditValuesOfType(const ctx::Context& ctx, uint64_t type_id,
                                                              int64_t limit);
  // The type's edit version (ontology_edit_versions): it moves with every
  // write of the type's latest values, by any process; 0 before the first.
  Result<int64_t> GetEditVersion(const ctx::Context& ctx, uint64_t type_id);
  Status PublishObjectChange(const ctx::Context& ctx, ObjectChangeEvent& e);
  Result<std::vector<ObjectChangeEvent>> ListObjectChangeEvents(const ctx::Context& ctx, uint64_t after_id,
                                                                int64_t limit);

  // Inside a caller's transaction.
  // Folds into ontology_edit_latest the edit records above the highest one
  // it holds (every record when it is empty), moving their types' edit
  // versions.
  static Status CatchUpLatestEdits(const ctx::Context& ctx, const db::Session& s);
  static Result<int64_t> nextVersionForObjectType(const ctx::Context& ctx, const db::Session& s, uint64_t type_id);
  static Result<std::optional<OntologyVersion>> getLatestMergedVersionInTx(const ctx::Context& ctx,
                                                                           const db::Session& s, uint64_t type_id);
  static Status applySnapshotToMain(const ctx::Context& ctx, const db::Session& s, uint64_t type_id,
                                    const ObjectSnapshot& snap, int64_t number, const char* status = nullptr);

 private:
  // Under the edit numbering lock.
  static Status createEditRecordIn(const ctx::Context& ctx, const db::Session& s, OntologyEdit& e);
  Result<int64_t> Merge(const ctx::Context& ctx, uint64_t type_id, const std::string& snapshot,
                        const std::string& diff, int64_t base_version, const std::string& created_by, bool strict,
                        uint64_t version_id, std::optional<int64_t> built_on);

  db::Database db_;
  std::string run_owner_;  // set before any run
};

std::shared_ptr<OntologyRepository> NewOntologyRepository(db::Database db);

}  // namespace vantri::caldrin::ontology
