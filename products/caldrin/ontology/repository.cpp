/*
 * Stores object types, their versions, approvals, action runs and object edits through the SQL
 * database, and keeps rows that belong together consistent. A type has a main row with property,
 * link and action rows, plus a history of numbered version rows that hold encoded snapshots;
 * merge, rollback and revive all decode a snapshot, take a number and rewrite the main rows in one
 * transaction. An edit goes into a history table and into a table of latest values, and raises a
 * version counter of its type. Those counter rows also serve as locks, so writers take them in
 * ascending id order before they number edits or insert change events. Action runs start under a
 * unique idempotency key and end together with the edits and the event they caused.
 */
#include "products/caldrin/ontology/repository.h"

#include <algorithm>
#include <limits>
#include <cstdlib>
#include <span>
#include <tuple>
#include <map>
#include <mutex>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/identity_version.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::ontology {

namespace {

// The row of ontology_edit_versions that orders the change events: an
// event is inserted while its transaction holds it, so ids become visible
// to readers in order on every instance, and a reader polling after an id
// never skips a late one. Object type ids start at 1.
constexpr uint64_t kEventOrderRow = 0;

// Replaces the first "%d" in the text with the number. The text must contain one: with none, find
// gives npos and the replace throws std::out_of_range.
std::string Fmt(const char* fmt, int64_t a) {
  std::string s(fmt);
  auto p = s.find("%d");
  return s.replace(p, 2, std::to_string(a));
}
// Fills two "%d" in order: the one-number form consumes the first, and since digits never form a
// new "%d", the search here lands on the second. So ("%d to %d", 3, 5) gives "3 to 5".
std::string Fmt(const char* fmt, int64_t a, int64_t b) {
  std::string s = Fmt(fmt, a);
  auto p = s.find("%d");
  return s.replace(p, 2, std::to_string(b));
}

// Zeroes the ids that rows bring along from a decoded snapshot or a caller, so they are inserted
// as new rows rather than under ids that may already be in use.
template <class T>
void ClearIDs(std::vector<T>& v) {
  for (auto& e : v) e.ID = 0;
}

// Reads one integer from the first column of a query's row. MAX over no rows still yields a row,
// holding NULL, and that becomes 0 here; callers that add 1 therefore start counting at 1.
Result<int64_t> ScalarInt(const ctx::Context& ctx, const db::Session& s, std::string_view sql, const db::Args& a) {
  VT_TRY(auto row, s.QueryRow(ctx, sql, a));
  if (row.IsNull(0)) return int64_t{0};
  return db::ToInt(row[0]);
}

// An action name names one action (its permission is "action:<name>"): a
// name an action of another object type holds is refused.
Status ActionNamesFree(const ctx::Context& ctx, const db::Session& s, uint64_t type_id,
                       const std::vector<OntologyAction>& actions) {
  // The type's own id is left out of the search, so a merge that keeps an action's name does not
  // collide with the rows it is about to replace. The first clash ends the check, and the error
  // names the type that holds the action.
  for (const auto& a : actions) {
    VT_TRY(auto other, db::First<OntologyAction>(ctx, s, "name = ? AND object_type_id <> ?", {a.Name, type_id}));
    if (other)
      return Fail(Duplicate("action " + text::Quote(a.Name) + " already exists on object type " +
                            std::to_string(other->ObjectTypeID)));
  }
  return {};
}

}  // namespace

// Recognises a unique-key violation by its message, since the wording differs by database:
// PostgreSQL says "duplicate key", MySQL "Duplicate entry" and SQLite "UNIQUE constraint failed".
// The text is lowered first so that case does not matter. CreateActionRun relies on this to tell a
// lost race from other failures.
bool isDuplicateKeyErr(const Error& err) {
  if (!err) return false;
  std::string m = text::ToLower(ErrorText(err));
  return m.find("duplicate key") != std::string::npos || m.find("duplicate entry") != std::string::npos ||
         m.find("unique constraint") != std::string::npos;
}

std::shared_ptr<OntologyRepository> NewOntologyRepository(db::Database db) {
  return std::make_shared<OntologyRepository>(std::move(db));
}

Status OntologyRepository::Create(const ctx::Context& ctx, OntologyObjectType& t) { return db::Insert(ctx, db_, t); }
// The condition on the old status makes the result mean "this call changed it": false comes back
// both when the type already has the status and when no such id exists.
Result<bool> OntologyRepository::SetStatus(const ctx::Context& ctx, uint64_t id, const std::string& status) {
  VT_TRY(auto n, db::UpdateColumnsWhere(ctx, db_, "ontology_object_types", id, {{"status", status}}, "status <> ?",
                                        {status}));
  return n > 0;
}
// The number of deleted rows is not looked at, so an unknown id is no error. This removes the main
// row alone; version, property, link and action rows are not touched here.
Status OntologyRepository::Delete(const ctx::Context& ctx, uint64_t id) {
  VT_CHECK(db::Delete<OntologyObjectType>(ctx, db_, "id = ?", {id}));
  return {};
}

// An unknown id gives an empty optional, not an error. EnsureRID works on the returned object, and
// nothing is written back to the table here.
Result<std::optional<OntologyObjectType>> OntologyRepository::GetObjectTypeByID(const ctx::Context& ctx,
                                                                                uint64_t id) {
  VT_TRY(auto t, db::First<OntologyObjectType>(ctx, db_, "id = ?", {id}));
  if (t) t->EnsureRID();
  return t;
}

Result<std::optional<OntologyObjectType>> OntologyRepository::GetObjectTypeByName(const ctx::Context& ctx,
                                                                                  const std::string& name) {
  VT_TRY(auto t, db::First<OntologyObjectType>(ctx, db_, "name = ?", {name}));
  if (t) t->EnsureRID();
  return t;
}

Result<std::vector<OntologyObjectType>> OntologyRepository::ListObjectTypes(const ctx::Context& ctx,
                                                                            const std::string& status,
                                                                            int64_t limit, int64_t offset) {
  // Negative limits and offsets count as 0. Ordering by id keeps successive pages from overlapping
  // or changing order between calls.
  db::Select sel{.order_by = "id", .limit = limit > 0 ? limit : 0, .offset = offset > 0 ? offset : 0};
  // An empty status means no filter, so types of every status are listed.
  VT_TRY(auto v, status.empty() ? db::Find<OntologyObjectType>(ctx, db_, "", {}, sel)
                                : db::Find<OntologyObjectType>(ctx, db_, "status = ?", {status}, sel));
  for (auto& t : v) t.EnsureRID();
  return v;
}

Result<std::vector<OntologyProperty>> OntologyRepository::GetPropertiesByObjectType(const ctx::Context& ctx,
                                                                                    uint64_t id) {
  // Ordinals may repeat, so the id breaks ties and the order stays the same from one read to the
  // next.
  return db::Find<OntologyProperty>(ctx, db_, "object_type_id = ?", {id}, {.order_by = "ordinal, id"});
}
Result<std::vector<OntologyLink>> OntologyRepository::GetLinksByObjectType(const ctx::Context& ctx, uint64_t id) {
  return db::Find<OntologyLink>(ctx, db_, "source_object_type_id = ?", {id}, {.order_by = "id"});
}
Result<std::vector<OntologyAction>> OntologyRepository::GetActionsByObjectType(const ctx::Context& ctx,
                                                                              uint64_t id) {
  return db::Find<OntologyAction>(ctx, db_, "object_type_id = ?", {id}, {.order_by = "id"});
}

// Assembles the same structure that version snapshots are encoded from, but out of the current
// main rows rather than the version history. Here an unknown type is a NotFound error, unlike the
// empty optional of GetObjectTypeByID.
Result<ObjectSnapshot> OntologyRepository::GetFullDefinition(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto t, GetObjectTypeByID(ctx, id));
  if (!t) return Fail(NotFound(Fmt("object type %d not found", static_cast<int64_t>(id))));
  ObjectSnapshot s;
  s.object_type = std::move(*t);
  VT_TRY(s.properties, GetPropertiesByObjectType(ctx, id));
  VT_TRY(s.links, GetLinksByObjectType(ctx, id));
  VT_TRY(s.actions, GetActionsByObjectType(ctx, id));
  return s;
}

Result<std::optional<int64_t>> OntologyRepository::DefinitionVersion(const ctx::Context& ctx) {
  // On SQLite no stored version is consulted, and the empty optional tells the caller there is
  // none to compare, which is different from a version of 0.
  if (db_.GetDialect() == db::Dialect::SQLite) return std::optional<int64_t>();
  return repository::StoredVersion(ctx, db_, kDefinitionVersionTable);
}

// The maximum runs over versions of every status, drafts included, so a number held by an open
// draft is not handed out twice. With merged versions up to 3 and a draft numbered 4, the next is
// 5; a type with no versions gets 1. Call it in the transaction that inserts the version.
Result<int64_t> OntologyRepository::nextVersionForObjectType(const ctx::Context& ctx, const db::Session& s,
                                                             uint64_t type_id) {
  VT_TRY(auto max, ScalarInt(ctx, s, "SELECT MAX(version) FROM ontology_versions WHERE object_type_id = ?",
                             {type_id}));
  return max + 1;
}

// Takes a session so that the merge paths read inside their own transaction, while
// GetLatestMergedVersion passes the plain database. Empty means nothing has been merged yet, which
// callers treat as version 0.
Result<std::optional<OntologyVersion>> OntologyRepository::getLatestMergedVersionInTx(const ctx::Context& ctx,
                                                                                      const db::Session& s,
                                                                                      uint64_t type_id) {
  return db::First<OntologyVersion>(ctx, s, "object_type_id = ? AND status = 'merged'", {type_id},
                                    {.order_by = "version DESC"});
}

Result<int64_t> OntologyRepository::CreateObjectTypeWithSnapshot(const ctx::Context& ctx, OntologyObjectType& t,
                                                                 std::vector<OntologyProperty>& props,
                                                                 std::vector<OntologyLink>& links,
                                                                 std::vector<OntologyAction>& actions) {
  // The defaults are written into the caller's object, which is also what goes into the first
  // snapshot. A type given with the single key column "id" and no column list gets the list
  // ["id"], so both forms agree.
  if (t.Status.empty()) t.Status = "merged";
  t.Version = 1;
  if (t.CreatedBy.empty()) t.CreatedBy = "system";
  if (t.PkColumns.empty() && !t.PkColumn.empty()) t.PkColumns = json::Write(Json::array({t.PkColumn}));
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // The type goes in first because its generated id is needed by all rows below. A failure in
    // any later step rolls this insert back too.
    VT_CHECK(db::Insert(ctx, tx, t));
    ClearIDs(props);
    ClearIDs(links);
    ClearIDs(actions);
    for (auto& p : props) p.ObjectTypeID = t.ID;
    // A link that already names a source keeps it; a source of 0 means the type being created.
    // When a snapshot is applied later, applySnapshotToMain sets the source on all links
    // regardless.
    for (auto& l : links)
      if (l.SourceObjectTypeID == 0) l.SourceObjectTypeID = t.ID;
    for (auto& a : actions) a.ObjectTypeID = t.ID;
    VT_CHECK(ActionNamesFree(ctx, tx, t.ID, actions));
    VT_CHECK(db::InsertMany(ctx, tx, props));
    VT_CHECK(db::InsertMany(ctx, tx, links));
    VT_CHECK(db::InsertMany(ctx, tx, actions));
    // The snapshot is built after the inserts so that it carries the type's real id. It becomes
    // version 1 with base 0, already merged, so the main rows and the latest merged version match
    // from the start.
    ObjectSnapshot snap{t, props, links, actions};
    snap.object_type->EnsureRID();
    ChangeDiff diff;
    diff.changes.push_back({"object_type", "add", t.Name, "", ""});
    for (const auto& p : props) diff.changes.push_back({"property", "add", p.Name, "", ""});
    for (const auto& l : links) diff.changes.push_back({"link", "add", l.Name, "", ""});
    for (const auto& a : actions) diff.changes.push_back({"action", "add", a.Name, "", ""});
    OntologyVersion v{.ObjectTypeID = t.ID,
                      .Version = 1,
                      .BaseVersion = 0,
                      .Snapshot = EncodeSnapshot(snap),
                      .ChangeDiff = EncodeChangeDiff(diff),
                      .Status = "merged",
                      .CreatedBy = t.CreatedBy};
    return db::Insert(ctx, tx, v);
  }));
  return int64_t{1};
}

// Stores the snapshot and diff as given, without decoding them, and leaves the main rows alone;
// they change when the draft is merged. The returned value is the version number within the type,
// not the row id that methods such as SubmitVersion take.
Result<int64_t> OntologyRepository::CreateDraftVersion(const ctx::Context& ctx, uint64_t type_id,
                                                       const std::string& snapshot, const std::string& diff,
                                                       int64_t base_version, const std::string& created_by) {
  int64_t number = 0;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_TRY(auto t, db::First<OntologyObjectType>(ctx, tx, "id = ?", {type_id}));
    if (!t) return Fail(NotFound(Fmt("object type %d not found", static_cast<int64_t>(type_id))));
    // A base of 0 or less means "whatever is merged now". If nothing is merged either, the value
    // is stored as it was passed. A positive base is taken as it is and is compared with the main
    // state at merge time.
    if (base_version <= 0) {
      VT_TRY(auto latest, getLatestMergedVersionInTx(ctx, tx, type_id));
      if (latest) base_version = latest->Version;
    }
    VT_TRY(number, nextVersionForObjectType(ctx, tx, type_id));
    OntologyVersion v{.ObjectTypeID = type_id,
                      .Version = number,
                      .BaseVersion = base_version,
                      .Snapshot = snapshot,
                      .ChangeDiff = diff,
                      .Status = "draft",
                      .CreatedBy = created_by};
    return db::Insert(ctx, tx, v);
  }));
  return number;
}

// Sets the status whatever it was before, and fails if the id is unknown. Use
// TransitionVersionStatus where the old status matters.
Status OntologyRepository::UpdateVersionStatus(const ctx::Context& ctx, uint64_t version_id,
                                               const std::string& status) {
  VT_TRY(auto r, db_.Exec(ctx, "UPDATE ontology_versions SET status = ?, updated_at = ? WHERE id = ?",
                          {status, text::Now(), version_id}));
  if (r.rows_affected == 0) return Fail(NotFound(Fmt("version %d not found", static_cast<int64_t>(version_id))));
  return {};
}

// Compares and sets in one statement, so of two callers making the same move from one status to
// another, one gets true and the other false. False does not tell a missing version from one in
// another status.
Result<bool> OntologyRepository::TransitionVersionStatus(const ctx::Context& ctx, uint64_t version_id,
                                                        const std::string& from, const std::string& to) {
  VT_TRY(auto r, db_.Exec(ctx, "UPDATE ontology_versions SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                          {to, text::Now(), version_id, from}));
  return r.rows_affected > 0;
}

// The policy and the move to review are written by one statement, so a version never enters review
// here without its approval policy. The draft condition refuses a second submission, which would
// otherwise replace the policy during the review.
Status OntologyRepository::SubmitVersion(const ctx::Context& ctx, uint64_t version_id, const std::string& policy) {
  VT_TRY(auto r, db_.Exec(ctx,
                          "UPDATE ontology_versions SET approval_policy = ?, status = 'review', updated_at = ? "
                          "WHERE id = ? AND status = 'draft'",
                          {policy, text::Now(), version_id}));
  if (r.rows_affected == 0)
    return Fail(InvalidVersionState(Fmt("version %d is no longer a draft", static_cast<int64_t>(version_id))));
  return {};
}

// The draft condition sits in the UPDATE itself, so content cannot change under reviewers once the
// version has been submitted, even if the submission lands between the caller's read and this
// write. False means nothing was stored.
Result<bool> OntologyRepository::UpdateDraftContent(const ctx::Context& ctx, uint64_t version_id,
                                                    const std::string& snapshot, const std::string& diff) {
  VT_TRY(auto r, db_.Exec(ctx,
                          "UPDATE ontology_versions SET snapshot = ?, change_diff = ?, updated_at = ? "
                          "WHERE id = ? AND status = 'draft'",
                          {snapshot, diff, text::Now(), version_id}));
  return r.rows_affected > 0;
}

Result<std::optional<OntologyVersion>> OntologyRepository::GetVersionByID(const ctx::Context& ctx, uint64_t id) {
  return db::First<OntologyVersion>(ctx, db_, "id = ?", {id});
}

Result<std::optional<OntologyVersion>> OntologyRepository::GetVersionByNumber(const ctx::Context& ctx,
                                                                              uint64_t type_id, int64_t number) {
  return db::First<OntologyVersion>(ctx, db_, "object_type_id = ? AND version = ?", {type_id, number});
}

Result<std::optional<OntologyVersion>> OntologyRepository::GetLatestMergedVersion(const ctx::Context& ctx,
                                                                                  uint64_t type_id) {
  return getLatestMergedVersionInTx(ctx, db_, type_id);
}

// The range leaves out the lower end and includes the upper: after 3 and up to 6 gives the merged
// ones among 4, 5 and 6, oldest first. A caller can thus replay what was merged since a draft's
// base.
Result<std::vector<OntologyVersion>> OntologyRepository::MergedVersionsBetween(const ctx::Context& ctx,
                                                                               uint64_t type_id, int64_t after,
                                                                               int64_t upto) {
  return db::Find<OntologyVersion>(ctx, db_,
                                   "object_type_id = ? AND status = 'merged' AND version > ? AND version <= ?",
                                   {type_id, after, upto}, {.order_by = "version"});
}

Result<std::vector<OntologyVersion>> OntologyRepository::ListVersions(const ctx::Context& ctx, uint64_t type_id) {
  return db::Find<OntologyVersion>(ctx, db_, "object_type_id = ?", {type_id}, {.order_by = "version DESC"});
}

Result<bool> OntologyRepository::DeleteVersion(const ctx::Context& ctx, uint64_t type_id, uint64_t version_id) {
  bool deleted = false;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Merged versions do not match the condition, so the history that rollback and base checks
    // depend on stays whole. The type id must match as well, so a version cannot be deleted
    // through another type.
    VT_TRY(auto n, db::Delete<OntologyVersion>(ctx, tx,
                                               "id = ? AND object_type_id = ? AND status IN ('draft', 'review')",
                                               {version_id, type_id}));
    // Approvals are removed after the version row is known to be gone. Returning success here
    // leaves the approvals of a version that was not deletable untouched, and the caller gets
    // false.
    if (n == 0) return {};
    deleted = true;
    VT_CHECK(db::Delete<OntologyApproval>(ctx, tx, "version_id = ?", {version_id}));
    return {};
  }));
  return deleted;
}

// Makes the main rows equal to a snapshot: updates the type row in place, then replaces its
// properties, links and actions as a whole. Must run inside the caller's transaction, since
// between a delete and its insert the type has no rows of that kind. The caller also records the
// version row for the given number.
Status OntologyRepository::applySnapshotToMain(const ctx::Context& ctx, const db::Session& s, uint64_t type_id,
                                               const ObjectSnapshot& snap, int64_t number, const char* status) {
  if (!snap.object_type) return Fail(InvalidRequest("snapshot missing object_type"));
  VT_TRY(auto row, s.QueryRow(ctx, "SELECT id, status FROM ontology_object_types WHERE id = ?", {type_id}));
  VT_TRY(std::string cur, db::ToText(row[1]));
  // A null status keeps the current one, so merging into a type does not change whether it is in
  // use; an empty current status becomes "merged". ReviveWithSnapshot passes "merged" to override
  // this.
  std::string st = status ? std::string(status) : (cur.empty() ? std::string("merged") : cur);
  const auto& o = *snap.object_type;
  // The rid is derived again from the name on each apply, with outer spaces trimmed, so it follows
  // a rename; the snapshot's own rid is ignored. The row is found by the type id of the call, not
  // by the id inside the snapshot.
  VT_CHECK(s.Exec(ctx,
                  "UPDATE ontology_object_types SET name = ?, rid = ?, display_name = ?, description = ?, "
                  "category = ?, data_source_id = ?, base_table = ?, pk_column = ?, pk_columns = ?, "
                  "supplementary_sources = ?, implements_interfaces = ?, status = ?, version = ?, updated_at = ? "
                  "WHERE id = ?",
                  {o.Name, "object-type:" + std::string(text::TrimSpace(o.Name)), o.DisplayName, o.Description,
                   o.Category, o.DataSourceID, o.BaseTable, o.PkColumn, o.PkColumns, o.SupplementarySources,
                   o.ImplementsInterfaces, st, number, text::Now(), type_id}));
  // The snapshot is const, so the lists are copied before their ids and owners are rewritten.
  // Whatever owner ids the snapshot holds, the new rows belong to the type being written.
  auto props = snap.properties;
  auto links = snap.links;
  auto actions = snap.actions;
  ClearIDs(props);
  ClearIDs(links);
  ClearIDs(actions);
  for (auto& p : props) p.ObjectTypeID = type_id;
  for (auto& l : links) l.SourceObjectTypeID = type_id;
  for (auto& a : actions) a.ObjectTypeID = type_id;
  VT_CHECK(db::Delete<OntologyProperty>(ctx, s, "object_type_id = ?", {type_id}));
  VT_CHECK(db::InsertMany(ctx, s, props));
  VT_CHECK(db::Delete<OntologyLink>(ctx, s, "source_object_type_id = ?", {type_id}));
  VT_CHECK(db::InsertMany(ctx, s, links));
  // Runs in the same transaction as the deletes and inserts around it, so a name held by another
  // type rolls back the whole apply, including the type row updated above.
  VT_CHECK(ActionNamesFree(ctx, s, type_id, actions));
  VT_CHECK(db::Delete<OntologyAction>(ctx, s, "object_type_id = ?", {type_id}));
  VT_CHECK(db::InsertMany(ctx, s, actions));
  return {};
}

// Common path of both merge methods: lock the type, claim the reviewed version if one is given,
// check for conflicts, apply the snapshot, then record it as merged. A version id of 0 means a
// direct merge, which inserts a new version row. Any failure leaves both the main rows and the
// draft as they were.
Result<int64_t> OntologyRepository::Merge(const ctx::Context& ctx, uint64_t type_id, const std::string& snapshot,
                                          const std::string& diff, int64_t base, const std::string& created_by,
                                          bool strict, uint64_t version_id, std::optional<int64_t> built_on) {
  int64_t number = 0;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Merges of one type take turns from here on, so the latest merged
    // version read below stays the latest until this one commits.
    VT_CHECK(tx.Exec(ctx, "UPDATE ontology_object_types SET version = version WHERE id = ?", {type_id}));
    std::optional<OntologyVersion> pending;
    if (version_id != 0) {
      // Claim the draft first: a second merge (or a delete) of the same
      // version waits here and then finds it no longer in review.
      VT_TRY(auto claim, tx.Exec(ctx,
                                 "UPDATE ontology_versions SET status = 'review' "
                                 "WHERE id = ? AND object_type_id = ? AND status = 'review'",
                                 {version_id, type_id}));
      if (claim.rows_affected == 0) {
        // Nothing was claimed, so the row is read again just to choose the error: unknown id,
        // already merged, or another status such as draft.
        VT_TRY(auto v, db::First<OntologyVersion>(ctx, tx, "id = ?", {version_id}));
        if (!v) return Fail(NotFound(Fmt("version %d not found", static_cast<int64_t>(version_id))));
        if (v->Status == "merged")
          return Fail(InvalidVersionState(Fmt("version %d already merged", static_cast<int64_t>(version_id))));
        return Fail(InvalidVersionState("version " + std::to_string(version_id) + " is " + v->Status +
                                        ", must be review before merge"));
      }
      VT_TRY(pending, db::First<OntologyVersion>(ctx, tx, "id = ?", {version_id}));
    }
    VT_TRY(auto latest, getLatestMergedVersionInTx(ctx, tx, type_id));
    // built_on is the merged version the caller used to compute this snapshot, with 0 for none. If
    // another merge got in meanwhile, the snapshot lacks its changes and writing it would undo
    // them, so the caller has to rebuild. Leaving it empty skips the check.
    if (int64_t now = latest ? latest->Version : 0; built_on && now != *built_on)
      return Fail(Conflict(Fmt("concurrent modification conflict: main latest merged version moved from %d to %d "
                               "during the merge, refresh and retry",
                               *built_on, now)));
    // Strict demands that the base is exactly the latest merged version, or 0 when nothing is
    // merged. Otherwise an older base is accepted and just one ahead of main is refused: with main
    // at 5, base 3 passes the loose check but fails the strict one, and base 6 fails both.
    if (strict) {
      if (latest && latest->Version != base)
        return Fail(Conflict(Fmt("concurrent modification conflict: base_version %d does not match main latest "
                                 "merged %d, refresh and retry",
                                 base, latest->Version)));
      if (!latest && base != 0)
        return Fail(Conflict(Fmt("concurrent modification conflict: base_version %d does not match empty main "
                                 "(expected 0), refresh and retry",
                                 base)));
    } else if (latest && latest->Version < base) {
      return Fail(Conflict(Fmt("merge conflict: draft base_version %d is ahead of main latest merged %d", base,
                               latest->Version)));
    }
    VT_TRY(auto snap, DecodeSnapshot(snapshot));
    VT_TRY(number, nextVersionForObjectType(ctx, tx, type_id));
    // A draft keeps its own number while that is still above the latest merged one, so merged
    // numbers keep rising. With main at 4 and this draft numbered 5, it merges as 5. If 7 was
    // merged in the meantime, 5 would sort below it and not count as the latest, so the draft
    // takes the next free number, 8 or higher.
    if (pending && (!latest || pending->Version > latest->Version)) number = pending->Version;
    VT_CHECK(applySnapshotToMain(ctx, tx, type_id, snap, number));
    // A claimed version is turned into the merged one in place, so its row id and approvals stay
    // attached. The snapshot and diff are overwritten because the merged content may differ from
    // the reviewed draft. Its base and creator stay as stored; the arguments for those are used
    // just for a new row.
    if (pending) {
      VT_CHECK(tx.Exec(ctx,
                       "UPDATE ontology_versions SET status = 'merged', version = ?, snapshot = ?, change_diff = ?, "
                       "updated_at = ? WHERE id = ?",
                       {number, snapshot, diff, text::Now(), pending->ID}));
      return {};
    }
    OntologyVersion v{.ObjectTypeID = type_id,
                      .Version = number,
                      .BaseVersion = base,
                      .Snapshot = snapshot,
                      .ChangeDiff = diff,
                      .Status = "merged",
                      .CreatedBy = created_by};
    return db::Insert(ctx, tx, v);
  }));
  return number;
}

Result<int64_t> OntologyRepository::MergeSnapshotToMain(const ctx::Context& ctx, uint64_t type_id,
                                                        const std::string& snapshot, const std::string& diff,
                                                        int64_t base_version, const std::string& created_by,
                                                        uint64_t version_id, std::optional<int64_t> built_on) {
  return Merge(ctx, type_id, snapshot, diff, base_version, created_by, false, version_id, built_on);
}

// Passes version id 0, so it always adds a new merged version instead of finishing a draft. The
// exact base check does the work of built_on, which is left empty.
Result<int64_t> OntologyRepository::MergeSnapshotToMainStrict(const ctx::Context& ctx, uint64_t type_id,
                                                              const std::string& snapshot, const std::string& diff,
                                                              int64_t base_version, const std::string& created_by) {
  return Merge(ctx, type_id, snapshot, diff, base_version, created_by, true, 0, std::nullopt);
}

// Rolls back by moving forward: the old snapshot is applied and recorded again under a new number,
// and no history row is changed or removed. With 5 as the latest version, going back to 2 creates
// version 6 with the content of 2 and base 5. The diff entry keeps the target number, which the
// new row would not show otherwise.
Result<int64_t> OntologyRepository::RollbackToVersion(const ctx::Context& ctx, uint64_t type_id, int64_t target,
                                                      const std::string& created_by) {
  int64_t number = 0;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_TRY(auto v, db::First<OntologyVersion>(ctx, tx, "object_type_id = ? AND version = ?", {type_id, target}));
    if (!v) return Fail(NotFound(Fmt("version %d not found for object type %d", target, static_cast<int64_t>(type_id))));
    VT_TRY(auto snap, DecodeSnapshot(v->Snapshot));
    VT_TRY(auto latest, getLatestMergedVersionInTx(ctx, tx, type_id));
    int64_t base = latest ? latest->Version : 0;
    VT_TRY(number, nextVersionForObjectType(ctx, tx, type_id));
    VT_CHECK(applySnapshotToMain(ctx, tx, type_id, snap, number));
    ChangeDiff diff;
    diff.changes.push_back({"object_type", "rollback", snap.object_type ? snap.object_type->Name : "", "",
                            json::Write(Json::object({{"target_version", target}}))});
    OntologyVersion nv{.ObjectTypeID = type_id,
                       .Version = number,
                       .BaseVersion = base,
                       .Snapshot = v->Snapshot,
                       .ChangeDiff = EncodeChangeDiff(diff),
                       .Status = "merged",
                       .CreatedBy = created_by};
    return db::Insert(ctx, tx, nv);
  }));
  return number;
}

Result<int64_t> OntologyRepository::ReviveWithSnapshot(const ctx::Context& ctx, uint64_t type_id,
                                                       const std::string& snapshot, const std::string& diff) {
  int64_t number = 0;
  // Decoding comes before the transaction, so an unreadable snapshot fails without touching the
  // database.
  VT_TRY(auto snap, DecodeSnapshot(snapshot));
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_TRY(number, nextVersionForObjectType(ctx, tx, type_id));
    VT_TRY(auto latest, getLatestMergedVersionInTx(ctx, tx, type_id));
    // The explicit "merged" replaces the type's current status, which Merge and RollbackToVersion
    // would keep. This is what brings the type back.
    VT_CHECK(applySnapshotToMain(ctx, tx, type_id, snap, number, "merged"));
    OntologyVersion v{.ObjectTypeID = type_id,
                      .Version = number,
                      .BaseVersion = latest ? latest->Version : 0,
                      .Snapshot = snapshot,
                      .ChangeDiff = diff,
                      .Status = "merged",
                      .CreatedBy = "system"};
    return db::Insert(ctx, tx, v);
  }));
  return number;
}

// Records a decision without looking at the version's status; CreateReviewDecision is the form
// that ties the two together.
Status OntologyRepository::CreateApproval(const ctx::Context& ctx, OntologyApproval& a) {
  a.DecisionAt = Time{};
  return db::Insert(ctx, db_, a);
}

Result<bool> OntologyRepository::CreateReviewDecision(const ctx::Context& ctx, OntologyApproval& a) {
  a.DecisionAt = Time{};
  bool in_review = false;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // A rejection sends the version back to draft, where it can be edited and submitted again.
    // Other decisions leave it in review; the same UPDATE then still proves the status and holds
    // the row until the decision is stored.
    const std::string status = a.Decision == "reject" ? "draft" : "review";
    VT_TRY(auto r, tx.Exec(ctx, "UPDATE ontology_versions SET status = ?, updated_at = ? WHERE id = ? AND status = 'review'",
                           {status, text::Now(), a.VersionID}));
    in_review = r.rows_affected > 0;
    // The version has left review, perhaps through a merge or a rejection at the same moment.
    // Nothing is inserted, and the caller learns it from the false result rather than an error.
    if (!in_review) return Status{};
    return db::Insert(ctx, tx, a);
  }));
  return in_review;
}

// Counts decision rows, not distinct reviewers, so a reviewer who decided twice counts twice.
Result<int64_t> OntologyRepository::CountApprovals(const ctx::Context& ctx, uint64_t version_id,
                                                   const std::string& decision) {
  return db::Count<OntologyApproval>(ctx, db_, "version_id = ? AND decision = ?", {version_id, decision});
}

Result<std::vector<OntologyApproval>> OntologyRepository::ListApprovals(const ctx::Context& ctx,
                                                                        uint64_t version_id) {
  return db::Find<OntologyApproval>(ctx, db_, "version_id = ?", {version_id}, {.order_by = "id"});
}

// Starts a run under its idempotency key, at most once. The lookup catches ordinary repeats
// cheaply, but two callers can both pass it, so the duplicate-key error of the insert has the last
// word. Both cases end in the same code and 409 status, so callers need to handle one outcome.
Status OntologyRepository::CreateActionRun(const ctx::Context& ctx, ActionRun& run, const RunClaim& claim) {
  VT_TRY(auto existing, GetActionRunByIdempotencyKey(ctx, run.IdempotencyKey));
  if (existing)
    return Fail(Coded("ACTION_IDEMPOTENT_REPLAY", 409,
                      "idempotency key " + text::Quote(run.IdempotencyKey) + " already processed"));
  if (run.Status.empty()) run.Status = "pending";
  if (run.Owner.empty()) run.Owner = run_owner_;
  Status st;
  if (claim) {
    // With a claim, the claim's writes and the run row commit or roll back together. The insert
    // works on a copy, made afresh whenever the callback starts, so the caller's run gets its id
    // and other stored fields only after a commit.
    ActionRun stored = run;
    st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
      stored = run;
      VT_CHECK(claim(ctx, tx));
      return db::Insert(ctx, tx, stored);
    });
    if (st) run = std::move(stored);
  } else {
    st = db::Insert(ctx, db_, run);
  }
  if (st) return {};
  // A duplicate key may also come from something the claim wrote. Only if a run with this key now
  // exists is it reported as a replay; otherwise the original error goes back to the caller.
  if (!isDuplicateKeyErr(st.error())) return st;
  VT_TRY(auto again, GetActionRunByIdempotencyKey(ctx, run.IdempotencyKey));
  if (!again) return st;
  return Fail(Coded("ACTION_IDEMPOTENT_REPLAY", 409,
                    "idempotency key " + text::Quote(run.IdempotencyKey) + " already processed (concurrent)"));
}

Result<std::optional<ActionRun>> OntologyRepository::GetActionRunByIdempotencyKey(const ctx::Context& ctx,
                                                                                  const std::string& key) {
  return db::First<ActionRun>(ctx, db_, "idempotency_key = ?", {key});
}

Result<std::optional<ActionRun>> OntologyRepository::GetActionRunByID(const ctx::Context& ctx, uint64_t id) {
  return db::First<ActionRun>(ctx, db_, "id = ?", {id});
}

namespace {
// Takes a session so that it can run alone or within the transaction of CompleteActionRun. It sets
// success whatever the current status and clears the error code, so no failure code remains beside
// a success.
Status MarkSuccessIn(const ctx::Context& ctx, const db::Session& s, uint64_t id, const std::string& result_json) {
  VT_CHECK(s.Exec(ctx,
                  "UPDATE action_runs SET status = 'success', result_json = ?, error_code = '', updated_at = ? "
                  "WHERE id = ?",
                  {result_json, text::Now(), id}));
  return {};
}
}  // namespace

Status OntologyRepository::MarkActionRunSuccess(const ctx::Context& ctx, uint64_t id,
                                                const std::string& result_json) {
  return MarkSuccessIn(ctx, db_, id, result_json);
}

namespace {
// Whether such a run's write reached its database is unknown: the result
// says so rather than guess.
constexpr std::string_view kInterruptedRunResult =
    R"({"error":"the process stopped before this run finished; whether its write was done is unknown"})";
// The pending condition keeps finished runs from being overwritten. Callers append their own
// condition right after the AND, so one with an OR at its top level needs parentheses, or it would
// reach runs that are not pending.
constexpr std::string_view kFailInterruptedRuns =
    "UPDATE action_runs SET status = 'failed', error_code = 'RUN_INTERRUPTED', result_json = ?, "
    "updated_at = ? WHERE status = 'pending' AND ";
}  // namespace

// Selects by age: pending runs created before the given time are failed, and their number is
// returned.
Result<int64_t> OntologyRepository::FailInterruptedActionRuns(const ctx::Context& ctx, Time before) {
  VT_TRY(auto r, db_.Exec(ctx, std::string(kFailInterruptedRuns) + "created_at < ?",
                          {std::string(kInterruptedRunResult), text::Now(), before}));
  return r.rows_affected;
}

Result<int64_t> OntologyRepository::FailInterruptedActionRuns(const ctx::Context& ctx, const instance::Filter& gone) {
  // Argument order follows the placeholders: result and time belong to the fixed part of the
  // statement, so the filter's arguments must come after them.
  db::Args args{std::string(kInterruptedRunResult), text::Now()};
  args.insert(args.end(), gone.args.begin(), gone.args.end());
  VT_TRY(auto r, db_.Exec(ctx, std::string(kFailInterruptedRuns) + gone.sql, args));
  return r.rows_affected;
}

Status OntologyRepository::MarkActionRunFailed(const ctx::Context& ctx, uint64_t id, const std::string& code,
                                               const std::string& result_json) {
  VT_CHECK(db_.Exec(ctx,
                    "UPDATE action_runs SET status = 'failed', error_code = ?, result_json = ?, updated_at = ? "
                    "WHERE id = ?",
                    {code, result_json, text::Now(), id}));
  return {};
}

namespace {

// The upsert tail that keeps the row of the highest edit id: concurrent
// writers may commit out of id order.
std::string LatestUpsertTail(db::Dialect d) {
  // MySQL carries out these assignments from left to right, so the value must be decided before
  // edit_id is raised; in the other order the comparison would see the new id and the value would
  // never change. With edit 12 stored, a late edit 10 changes nothing, while 13 replaces both
  // columns. The other dialects get the same effect from the WHERE on the update.
  if (d == db::Dialect::MySQL)
    return " ON DUPLICATE KEY UPDATE ontology_edit_latest.new_value = IF(VALUES(edit_id) > ontology_edit_latest.edit_id, "
           "VALUES(new_value), ontology_edit_latest.new_value), "
           "ontology_edit_latest.edit_id = GREATEST(ontology_edit_latest.edit_id, VALUES(edit_id))";
  return " ON CONFLICT (object_type_id, object_id, property_api_name) DO UPDATE SET edit_id = excluded.edit_id, "
         "new_value = excluded.new_value WHERE ontology_edit_latest.edit_id < excluded.edit_id";
}

// One more edit version for each of the object types, in id order (the
// order in which concurrent writers take the rows' locks).
Status BumpEditVersions(const ctx::Context& ctx, const db::Session& s, std::vector<uint64_t> types) {
  // Sorting gives all writers the same lock order, which avoids deadlocks between them, and
  // removing repeats raises each counter once per call. Types 7, 3 and 7 with an event (row 0)
  // become 0, 3, 7.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  const std::string sql =
      s.GetDialect() == db::Dialect::MySQL
          ? "INSERT INTO ontology_edit_versions (object_type_id, version) VALUES (?, 1) "
            "ON DUPLICATE KEY UPDATE version = version + 1"
          : "INSERT INTO ontology_edit_versions (object_type_id, version) VALUES (?, 1) "
            "ON CONFLICT (object_type_id) DO UPDATE SET version = ontology_edit_versions.version + 1";
  // The upsert creates a missing counter at 1 or adds 1 to it, and either way the transaction
  // holds the row until it ends. That hold is what orders the writers.
  for (uint64_t t : types) VT_CHECK(s.Exec(ctx, sql, {t}));
  return {};
}

}  // namespace

// Writes an edit to the history and to the latest values on the caller's session. The caller must
// have bumped the type's edit version in the same transaction; without that lock, two writers
// could read the same maximum and give out the same number.
Status OntologyRepository::createEditRecordIn(const ctx::Context& ctx, const db::Session& s, OntologyEdit& e) {
  // A positive object version from the caller is kept. Otherwise the edit gets one more than the
  // highest of its object, or of the whole type when it names no object: after 1, 2 and 3 it gets
  // 4, and the first edit gets 1.
  if (e.ObjectVersion <= 0) {
    Result<int64_t> max =
        e.ObjectID.empty()
            ? ScalarInt(ctx, s, "SELECT MAX(object_version) FROM ontology_edits WHERE object_type_id = ?",
                        {e.ObjectTypeID})
            : ScalarInt(ctx, s,
                        "SELECT MAX(object_version) FROM ontology_edits WHERE object_type_id = ? AND object_id = ?",
                        {e.ObjectTypeID, e.ObjectID});
    if (!max) return Fail(max.error());
    e.ObjectVersion = *max + 1;
  }
  // The history row goes first because its generated id is the edit_id that decides which value is
  // the latest.
  VT_CHECK(db::Insert(ctx, s, e));
  VT_CHECK(s.Exec(ctx,
                  "INSERT INTO ontology_edit_latest (object_type_id, object_id, property_api_name, edit_id, new_value) "
                  "VALUES (?, ?, ?, ?, ?)" + LatestUpsertTail(s.GetDialect()),
                  {e.ObjectTypeID, e.ObjectID, e.PropertyAPIName, e.ID, e.NewValue}));
  return {};
}

// An edit is numbered while its transaction holds its type's version row
// (taken first): of the edits of one object on any instances, each reads
// the number the one before committed.
Status OntologyRepository::CreateEditRecord(const ctx::Context& ctx, OntologyEdit& e) {
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(BumpEditVersions(ctx, tx, {e.ObjectTypeID}));
    return createEditRecordIn(ctx, tx, e);
  });
}

// Marks a run successful and stores its edits and optional change event in one transaction, so a
// run never shows success while its edits are missing. A null event means none is published.
Status OntologyRepository::CompleteActionRun(const ctx::Context& ctx, uint64_t id, const std::string& result_json,
                                             std::vector<OntologyEdit>& edits, ObjectChangeEvent* event) {
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(MarkSuccessIn(ctx, tx, id, result_json));
    // The version rows (and the event order's) first, in id order.
    std::vector<uint64_t> types;
    for (const auto& e : edits) types.push_back(e.ObjectTypeID);
    if (event) types.push_back(kEventOrderRow);
    VT_CHECK(BumpEditVersions(ctx, tx, std::move(types)));
    // Edits are written in list order, so when two of them set the same property, the later one
    // has the higher id and its value wins.
    for (auto& e : edits) VT_CHECK(createEditRecordIn(ctx, tx, e));
    if (event) {
      event->CreatedAt = Time{};
      VT_CHECK(db::Insert(ctx, tx, *event));
    }
    return {};
  });
  if (!st) {
    // The rollback removed the rows, so ids and numbers given out above refer to nothing. They are
    // cleared so that another attempt numbers the edits afresh instead of keeping stale versions.
    for (auto& e : edits) e.ID = 0, e.ObjectVersion = 0;
    if (event) event->ID = 0;
  }
  return st;
}

// Brings the latest-values table up to date with history rows above the highest edit id it holds,
// then raises the counters of the types concerned. It opens no transaction itself; the session
// passed in decides whether the steps commit together.
Status OntologyRepository::CatchUpLatestEdits(const ctx::Context& ctx, const db::Session& s) {
  VT_TRY(int64_t seen, ScalarInt(ctx, s, "SELECT MAX(edit_id) FROM ontology_edit_latest", {}));
  // The inner query picks the newest edit per object and property: if edits 41 and 43 set the same
  // one and 40 was folded last, just 43 is written. The outer condition repeats the bound for a
  // reason: SQLite needs a WHERE between a SELECT with a join and ON CONFLICT, or it reads the ON
  // as part of the join.
  VT_CHECK(s.Exec(ctx,
                  "INSERT INTO ontology_edit_latest (object_type_id, object_id, property_api_name, edit_id, new_value) "
                  "SELECT e.object_type_id, e.object_id, e.property_api_name, e.id, e.new_value FROM ontology_edits e "
                  "JOIN (SELECT MAX(id) AS id FROM ontology_edits WHERE id > ? "
                  "GROUP BY object_type_id, object_id, property_api_name) m ON e.id = m.id WHERE e.id > ?" +
                      LatestUpsertTail(s.GetDialect()),
                  {seen, seen}));
  // After the fold: values read before the versions move are read again.
  VT_TRY(auto folded, s.Query(ctx, "SELECT DISTINCT object_type_id FROM ontology_edits WHERE id > ?", {seen}));
  std::vector<uint64_t> types;
  for (const auto& row : folded) {
    VT_TRY(int64_t t, db::ToInt(row[0]));
    types.push_back(static_cast<uint64_t>(t));
  }
  VT_CHECK(BumpEditVersions(ctx, s, std::move(types)));
  return {};
}

Result<std::optional<OntologyEdit>> OntologyRepository::GetLatestEdit(const ctx::Context& ctx, uint64_t type_id) {
  return db::First<OntologyEdit>(ctx, db_, "object_type_id = ?", {type_id}, {.order_by = "id DESC"});
}

namespace {

// Rows of (id, object_id, property_api_name, new_value) as the driver reads
// them; the text columns hold text (their affinity on SQLite).
class latestEditSink final : public db::RowSink {
 public:
  // The scan does not select the type id, as it is the same for the whole query, so the sink is
  // given it and puts it on each edit.
  explicit latestEditSink(uint64_t type_id) : type_id_(type_id) {}
  std::vector<OntologyEdit> out;
  // Rows collected earlier are dropped whenever a result begins, so a scan that starts over does
  // not leave duplicates.
  void Columns(std::vector<std::string>, std::vector<std::string>) override { out.clear(); }
  void Row(std::span<const db::FieldView> f) override {
    OntologyEdit& e = out.emplace_back();
    // The edit id may arrive as an integer or as text, depending on the driver. Text is copied
    // into a string first because a view need not end in the null that strtoull relies on.
    e.ID = f[0].kind == db::FieldView::Kind::Integer ? static_cast<uint64_t>(f[0].integer)
                                                     : std::strtoull(std::string(f[0].text).c_str(), nullptr, 10);
    e.ObjectTypeID = type_id_;
    e.ObjectID = text(f[1]);
    e.PropertyAPIName = text(f[2]);
    e.NewValue = text(f[3]);
  }

 private:
  // Turns a field into text whatever kind the driver reports, so an object id that reads as the
  // integer 42 becomes "42". NULL and the remaining kinds become an empty string.
  static std::string text(const db::FieldView& v) {
    switch (v.kind) {
      case db::FieldView::Kind::Integer: return std::to_string(v.integer);
      case db::FieldView::Kind::Text:
      case db::FieldView::Kind::Bytes: return std::string(v.text);
      default: return {};
    }
  }
  uint64_t type_id_;
};

}  // namespace

// One row per (object, property) pair of the objects: the cost follows the
// pairs, not the length of the edit history.
Result<std::vector<OntologyEdit>> OntologyRepository::GetLatestEditValues(const ctx::Context& ctx, uint64_t type_id,
                                                                          const std::vector<std::string>& ids) {
  // No ids means no result, and the query is skipped because an empty IN list is not valid SQL on
  // all databases.
  if (ids.empty()) return std::vector<OntologyEdit>{};
  db::List list(ids.begin(), ids.end());
  latestEditSink sink(type_id);
  VT_CHECK(db_.Scan(ctx,
                    "SELECT edit_id, object_id, property_api_name, new_value FROM ontology_edit_latest "
                    "WHERE object_type_id = ? AND object_id IN ?",
                    {type_id, std::move(list)}, sink));
  std::vector<OntologyEdit> out = std::move(sink.out);
  // The query sets no order, so the rows are sorted here by object and then property, which gives
  // callers the same order each time.
  std::sort(out.begin(), out.end(), [](const OntologyEdit& a, const OntologyEdit& b) {
    return std::tie(a.ObjectID, a.PropertyAPIName) < std::tie(b.ObjectID, b.PropertyAPIName);
  });
  return out;
}

Result<int64_t> OntologyRepository::GetEditVersion(const ctx::Context& ctx, uint64_t type_id) {
  // An id beyond the signed 64-bit range cannot be in the table and would turn negative when
  // bound, so it is answered without a query.
  if (type_id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return int64_t{0};
  VT_TRY(auto rows, db_.Query(ctx, "SELECT version FROM ontology_edit_versions WHERE object_type_id = ?", {type_id}));
  // Counters start at 1, so 0 means that no edit of this type has been counted yet. Callers can
  // compare two reads to see whether values may have changed in between.
  if (rows.empty() || rows[0].IsNull(0)) return int64_t{0};
  return db::ToInt(rows[0][0]);
}

// Returns the latest values of a whole type, at most limit rows and in no set order, unlike
// GetLatestEditValues. A result as long as the limit may be cut short, so a caller that needs all
// rows has to allow for that.
Result<std::vector<OntologyEdit>> OntologyRepository::GetLatestEditValuesOfType(const ctx::Context& ctx,
                                                                                uint64_t type_id, int64_t limit) {
  latestEditSink sink(type_id);
  VT_CHECK(db_.Scan(ctx,
                    "SELECT edit_id, object_id, property_api_name, new_value FROM ontology_edit_latest "
                    "WHERE object_type_id = ? LIMIT ?",
                    {type_id, limit}, sink));
  // The explicit move is needed: a member of a local object is not moved on return by itself, and
  // the whole list would be copied.
  return std::move(sink.out);
}

Status OntologyRepository::PublishObjectChange(const ctx::Context& ctx, ObjectChangeEvent& e) {
  e.CreatedAt = Time{};
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Taking the order row before the insert makes publishers wait for each other until commit,
    // also against CompleteActionRun, which uses the same row. Swapping the two lines would let a
    // higher event id become visible before a lower one.
    VT_CHECK(BumpEditVersions(ctx, tx, {kEventOrderRow}));
    return db::Insert(ctx, tx, e);
  });
  if (!st) e.ID = 0;
  return st;
}

Result<std::vector<ObjectChangeEvent>> OntologyRepository::ListObjectChangeEvents(const ctx::Context& ctx,
                                                                                  uint64_t after_id,
                                                                                  int64_t limit) {
  // Limits of 0 or less become 50 and larger ones are cut to 200, so 500 returns at most 200
  // events. A reader goes on by passing the last id it received.
  if (limit <= 0) limit = 50;
  if (limit > 200) limit = 200;
  // Ids are signed 64-bit in the table: a larger one has nothing after it
  // (bound as it is, it would wrap to a negative id and list from the start).
  if (after_id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::vector<ObjectChangeEvent>{};
  db::Select sel{.order_by = "id", .limit = limit};
  if (after_id > 0) return db::Find<ObjectChangeEvent>(ctx, db_, "id > ?", {after_id}, sel);
  return db::Find<ObjectChangeEvent>(ctx, db_, "", {}, sel);
}

}  // namespace vantri::caldrin::ontology
