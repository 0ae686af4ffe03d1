// The ontology service: object types with their properties, links and
// actions; drafts with review, approval and merge; rollback; interfaces and
// shared properties; impact analysis and the cross-type listings.
//
// Every change after creation is a snapshot commit: load the definition,
// apply one change in memory, validate the whole result, and merge it into
// main in one transaction as a new version.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/ontology/validate.h"

namespace vantri::caldrin::ontology {

// One property as a request states it, before toModel turns it into a stored OntologyProperty.
// Each member has an initializer, so a caller sets what it needs and the rest reads as empty, 0 or
// false. Those blanks carry meaning: several of them are filled in by the service.
struct PropertyInput {
  std::string name{}, display_name{}, description{}, data_type{};
  std::string constraints{};  // JSON
  // Left empty when a type is created, a plain property gets its own name here (id maps to id),
  // while a calculated one stays empty. An update fills in nothing, so leaving this out of an
  // update clears the stored mapping.
  std::string mapped_column{};
  bool is_calculated = false;
  std::string formula{};
  bool is_primary_key = false;
  std::string synonyms{};
  bool is_pii = false;
  std::string column_security{};  // JSON
  // 0 means no shared property. Another id has to exist, otherwise the change fails with
  // NOT_FOUND. The shared property then supplies the data type, constraints, column security and
  // PII flag that the input leaves blank.
  uint64_t shared_property_id = 0;
  // 0 asks the service for a position. Creating a type takes the place in the list, counted from
  // 1; adding to an existing type takes one past the highest ordinal, so 1, 3 and 7 are followed
  // by 8. A value other than 0 is kept.
  int64_t ordinal = 0;
  bool hidden = false;
};

// The source type is not part of the input: it is the type being edited, and toModel receives it
// separately as source_id.
struct LinkInput {
  std::string name{};
  uint64_t target_object_type_id = 0;
  // Cardinality is written as text such as "N:1" or "1:N". A direction left empty becomes
  // "directed" when the type is created.
  std::string cardinality{}, direction{}, source_property{}, target_property{};
  std::string join_dataset{}, link_properties{};  // JSON
};

struct ActionInput {
  std::string name{}, description{};
  std::string param_schema{}, validation_rules{};  // JSON
  // Left empty when a type is created, this becomes "modify".
  std::string edit_type{};
  // A draft that brings in an action with this flag cannot be merged before someone other than its
  // creator approves it. A draft without such an action merges without any approval.
  bool requires_approval = false;
  std::string write_back_config{};  // JSON
  std::string idempotency_key_field{};
};

// The header fields shared by the create, update and draft requests.
struct ObjectTypeHeader {
  // The name must start with a lowercase letter and go on with lowercase letters, digits or
  // underscores. It is not trimmed first, so "order " is refused.
  std::string name{}, display_name{}, description{}, category{};
  uint64_t data_source_id = 0;
  std::string base_table{}, pk_column{};
  std::string pk_columns{}, supplementary_sources{}, implements_interfaces{};  // JSON
};

// Null list entries are kept as empty optionals: they count as positions.
struct CreateObjectTypeRequest : ObjectTypeHeader {
  // The index in this vector matters, which is why null entries are not dropped on decoding. With
  // id, null and b in the list, two properties are stored, and b gets ordinal 3.
  std::vector<std::optional<PropertyInput>> properties;
  std::vector<std::optional<LinkInput>> links;
  std::vector<std::optional<ActionInput>> actions;
};
using UpdateObjectTypeRequest = ObjectTypeHeader;
// A list that is absent keeps the base's elements; a present one (even
// empty) replaces them.
struct UpdateDraftRequest : ObjectTypeHeader {
  // The outer optional tells an absent list from an empty one, the inner one marks a null entry.
  // The base is the version the draft started from, not the draft's previous edit: if one edit
  // lists id, a and b and the next has no list, the draft is back to the base's properties and a
  // and b are gone.
  std::optional<std::vector<std::optional<PropertyInput>>> properties;
  std::optional<std::vector<std::optional<LinkInput>>> links;
  std::optional<std::vector<std::optional<ActionInput>>> actions;
};

Status FromJson(const Json& j, PropertyInput& out);
Status FromJson(const Json& j, LinkInput& out);
Status FromJson(const Json& j, ActionInput& out);
// The request types derive from ObjectTypeHeader, so without this overload and the
// UpdateDraftRequest one a call would still compile, bind to the header overload and leave the
// lists unread.
Status FromJson(const Json& j, CreateObjectTypeRequest& out);
// Also decodes UpdateObjectTypeRequest, which is an alias of the header type.
Status FromJson(const Json& j, ObjectTypeHeader& out);
Status FromJson(const Json& j, UpdateDraftRequest& out);

// One thing that depends on an object type. The type text gives the kind: link, action, pipeline,
// lineage, metric or edit. An item is not always one row, since open edit records are folded into
// a single item whose detail carries their count.
struct ImpactItem {
  std::string type, id, name, detail;
};
struct ImpactReport {
  uint64_t object_type_id = 0;
  std::string object_type_name;
  std::vector<ImpactItem> impacts;  // null when empty
};
// A std::vector has no null state, so the null that the field notes speak of belongs to the JSON
// form. A reader of the answer has to accept null where a list could stand.
Json ToJson(const ImpactReport& r);

// Carries the owning type's names beside the action, so a listing across types can be shown
// without a lookup for each row.
struct ActionSummary {
  OntologyAction action;
  std::string object_type_name, object_type_display_name, object_type_status;
};
struct LinkSummary {
  OntologyLink link;
  std::string source_object_type_name, source_object_type_display_name;
  std::string target_object_type_name, target_object_type_display_name;
};
Json ToJson(const ActionSummary& s);
Json ToJson(const LinkSummary& s);

// The name is the stable identifier: an update that carries a different name is refused. The
// patterns are an object with "required" and "optional" lists; a "required" that is not a list is
// refused, and patterns that require nothing match every type.
struct InterfaceInput {
  std::string name{}, display_name{}, description{};
  std::string property_patterns{};  // JSON
};
// The constraints are checked against the data type on creation: a currency without a unit is
// refused.
struct SharedPropertyInput {
  std::string name{}, display_name{}, data_type{};
  std::string constraints{};  // JSON
  bool is_pii = false;
  std::string column_security{};  // JSON
};
Status FromJson(const Json& j, InterfaceInput& out);
Status FromJson(const Json& j, SharedPropertyInput& out);

// Rows of different object types are mixed in one result, so each row names its type. The map
// iterates in alphabetical order of its keys; take the column order from the result's fields
// instead.
struct InterfaceQueryRow {
  std::string object_type;
  std::map<std::string, Json> values;
};
struct InterfaceQueryResult {
  std::string interface_name;
  // When the caller names no fields, the column names that the runner reports are answered.
  std::vector<std::string> fields;  // null when empty
  std::vector<InterfaceQueryRow> rows;  // null when empty
};
Json ToJson(const InterfaceQueryResult& r);

// The names an interface's property_patterns require (none when the patterns
// are empty); the decoding error when they are no such document.
Result<std::vector<std::string>> InterfaceRequiredProperties(std::string_view property_patterns);

// Runs one object query for the interface query.
class SemanticQueryRunner {
 public:
  virtual ~SemanticQueryRunner() = default;
  // Each row lines up with columns by index: under amount and currency, the row 1, "CNY" means
  // amount 1 and currency "CNY".
  struct Output {
    std::vector<std::string> columns;
    std::vector<std::vector<Json>> rows;
  };
  // Called for the types that implement the interface, one at a time. An error for one type fails
  // the whole interface query with status 400, and its text is put behind the names of the
  // interface and the object.
  virtual Result<Output> Run(const ctx::Context& ctx, uint64_t object_type_id, uint64_t data_source_id,
                             const std::vector<std::string>& fields) = 0;
};

// The return types tell two kinds of number apart. An int64_t is a version number that counts up
// within one object type, while a uint64_t is a row id. CreateDraft gives a row id, which Approve,
// Merge and DeleteVersion take; Rollback wants a version number. Mixing them up compiles through
// implicit conversion.
class OntologyService {
 public:
  virtual ~OntologyService() = default;

  // An action name is unique across object types, so a name held by another type is refused with
  // DUPLICATE_ENTRY, whether it comes from this call, a creation or a merge.
  virtual Result<int64_t> AddAction(const ctx::Context& ctx, uint64_t type_id, const ActionInput& in) = 0;
  virtual Result<int64_t> AddLink(const ctx::Context& ctx, uint64_t type_id, const LinkInput& in) = 0;
  virtual Result<int64_t> AddProperty(const ctx::Context& ctx, uint64_t type_id, const PropertyInput& in) = 0;
  // A table that does not exist yet gives a placeholder item saying its scan was skipped, not an
  // error.
  virtual Result<ImpactReport> AnalyzeImpact(const ctx::Context& ctx, uint64_t type_id) = 0;
  // The creator of a version may not approve it when it needs approval; when it needs none, the
  // creator's approval is accepted.
  virtual Status Approve(const ctx::Context& ctx, uint64_t version_id, const std::string& approver_id,
                         const std::string& approver_name, const std::string& comment) = 0;
  virtual Result<uint64_t> CreateDraft(const ctx::Context& ctx, uint64_t type_id, const std::string& requester) = 0;
  virtual Result<uint64_t> CreateInterface(const ctx::Context& ctx, const InterfaceInput& in) = 0;
  // A deprecated type still holds its name, so creating another type with that name fails with
  // DUPLICATE_ENTRY.
  virtual Result<uint64_t> CreateObjectType(const ctx::Context& ctx, const CreateObjectTypeRequest& req) = 0;
  virtual Result<uint64_t> CreateSharedProperty(const ctx::Context& ctx, const SharedPropertyInput& in) = 0;
  virtual Result<int64_t> DeleteAction(const ctx::Context& ctx, uint64_t type_id, uint64_t action_id) = 0;
  virtual Status DeleteInterface(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<int64_t> DeleteLink(const ctx::Context& ctx, uint64_t type_id, uint64_t link_id) = 0;
  // Marks the type deprecated and keeps its definition. It is refused while links, lineage,
  // metrics or edits refer to the type; the type's own actions do not count. Deleting a deprecated
  // type again succeeds.
  virtual Status DeleteObjectType(const ctx::Context& ctx, uint64_t id) = 0;
  // A commit stores the properties under new ids. An id read before another edit of the type is
  // stale, so read the type again before passing one.
  virtual Result<int64_t> DeleteProperty(const ctx::Context& ctx, uint64_t type_id, uint64_t property_id) = 0;
  virtual Status DeleteSharedProperty(const ctx::Context& ctx, uint64_t id) = 0;
  // Merged versions cannot be deleted. The version must also belong to type_id, otherwise the
  // answer is NOT_FOUND.
  virtual Status DeleteVersion(const ctx::Context& ctx, uint64_t type_id, uint64_t version_id) = 0;
  // An unknown name is a success that holds an empty optional, so check the Result first and then
  // the optional.
  virtual Result<std::optional<OntologyAction>> GetActionByName(const ctx::Context& ctx, uint64_t type_id,
                                                                const std::string& name) = 0;
  virtual Result<std::optional<OntologyInterface>> GetInterface(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::optional<OntologyInterface>> GetInterfaceByName(const ctx::Context& ctx,
                                                                      const std::string& name) = 0;
  virtual Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t id) = 0;
  // A type matches when it has all the required names, compared with case: "Currency" does not
  // satisfy "currency".
  virtual Result<std::vector<ObjectTypeSummary>> GetObjectsByInterface(const ctx::Context& ctx,
                                                                       const std::string& name) = 0;
  virtual Result<std::optional<OntologySharedProperty>> GetSharedProperty(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::optional<OntologySharedProperty>> GetSharedPropertyByName(const ctx::Context& ctx,
                                                                                const std::string& name) = 0;
  virtual Result<std::vector<OntologyAction>> ListActions(const ctx::Context& ctx, uint64_t type_id) = 0;
  virtual Result<std::vector<ActionSummary>> ListAllActions(const ctx::Context& ctx) = 0;
  // A type_id of 0 and an empty cardinality each switch that filter off.
  virtual Result<std::vector<LinkSummary>> ListAllLinks(const ctx::Context& ctx, uint64_t type_id,
                                                        const std::string& cardinality) = 0;
  virtual Result<std::vector<OntologyInterface>> ListInterfaces(const ctx::Context& ctx) = 0;
  // An empty status lists all types, deprecated ones included.
  virtual Result<std::vector<ObjectTypeSummary>> ListObjectTypes(const ctx::Context& ctx,
                                                                 const std::string& status) = 0;
  virtual Result<std::vector<OntologySharedProperty>> ListSharedProperties(const ctx::Context& ctx) = 0;
  // The newest version comes first.
  virtual Result<std::vector<OntologyVersion>> ListVersions(const ctx::Context& ctx, uint64_t type_id) = 0;
  // When main has moved past the draft's base, the draft is not simply written over it. A resource
  // changed on both sides gives a CONFLICT that names it; otherwise the draft's own changes are
  // added to what main holds now.
  virtual Result<ImpactReport> Merge(const ctx::Context& ctx, uint64_t version_id, const std::string& requester) = 0;
  virtual Result<InterfaceQueryResult> QueryByInterface(const ctx::Context& ctx, const std::string& name,
                                                        const std::vector<std::string>& fields) = 0;
  // The version can be edited by its author and submitted again afterwards, and approvals given
  // before the rejection no longer count.
  virtual Status Reject(const ctx::Context& ctx, uint64_t version_id, const std::string& approver_id,
                        const std::string& approver_name, const std::string& comment) = 0;
  virtual Result<uint64_t> ResolveObjectTypeID(const ctx::Context& ctx, const std::string& name) = 0;
  virtual Result<OntologySharedProperty> ResolveSharedProperty(const ctx::Context& ctx, uint64_t id) = 0;
  // Goes forward, not back: the target's content is committed as a new version. With 4 as the
  // highest number, rolling back to 2 makes version 5. The target must be merged, and its name
  // must not have been taken by another type since.
  virtual Result<ImpactReport> Rollback(const ctx::Context& ctx, uint64_t type_id, int64_t target,
                                        const std::string& requester) = 0;
  // Until a runner is set, QueryByInterface fails with INTERNAL_SERVER_ERROR for an interface that
  // exists.
  virtual void SetInterfaceQueryRunner(std::shared_ptr<SemanticQueryRunner> runner) = 0;
  virtual Status SubmitReview(const ctx::Context& ctx, uint64_t version_id, const std::string& requester) = 0;
  virtual Result<int64_t> UpdateAction(const ctx::Context& ctx, uint64_t type_id, uint64_t action_id,
                                       const ActionInput& in) = 0;
  virtual Status UpdateDraft(const ctx::Context& ctx, uint64_t version_id, const UpdateDraftRequest& req,
                             const std::string& requester) = 0;
  virtual Status UpdateInterface(const ctx::Context& ctx, uint64_t id, const InterfaceInput& in) = 0;
  virtual Result<int64_t> UpdateLink(const ctx::Context& ctx, uint64_t type_id, uint64_t link_id,
                                     const LinkInput& in) = 0;
  // An empty field means "keep", so a stored description cannot be cleared this way.
  virtual Result<int64_t> UpdateObjectType(const ctx::Context& ctx, uint64_t id,
                                           const UpdateObjectTypeRequest& req) = 0;
  virtual Result<int64_t> UpdateProperty(const ctx::Context& ctx, uint64_t type_id, uint64_t property_id,
                                         const PropertyInput& in) = 0;
  virtual Status UpdateSharedProperty(const ctx::Context& ctx, uint64_t id, const SharedPropertyInput& in) = 0;
};

// Offered by the service beside OntologyService: the document import revives
// a deprecated type of the same name through it.
class DeprecatedTypeReviver {
 public:
  virtual ~DeprecatedTypeReviver() = default;
  // Needed because CreateObjectType refuses the name of a deprecated type as a duplicate.
  virtual Result<uint64_t> ReviveDeprecatedObjectType(const ctx::Context& ctx,
                                                      const CreateObjectTypeRequest& req) = 0;
};

// Input conversions shared by direct edits, drafts and revival.
OntologyProperty toModel(const PropertyInput& in, uint64_t type_id);
OntologyLink toModel(const LinkInput& in, uint64_t source_id);
OntologyAction toModel(const ActionInput& in, uint64_t type_id);
// Writes onto an element that is already in a snapshot, where toModel builds a new one.
void applyToModel(const LinkInput& in, OntologyLink& l);
void applyToModel(const ActionInput& in, OntologyAction& a);

// The header fields of a change other than the name onto the type: each
// where it is set (text not empty, data_source_id not 0), as a header
// update and a draft edit apply them.
void ApplyHeader(const ObjectTypeHeader& h, OntologyObjectType& t);
// The columns of the type's key: pk_column and the names pk_columns lists,
// trimmed, each once, empty ones left out.
std::vector<std::string> KeyColumns(const OntologyObjectType& t);

// The approvals of a version that count: those given since its latest
// submission.
std::vector<OntologyApproval> CurrentApprovals(const std::vector<OntologyApproval>& all);

// A check of what a draft makes of a type before it is stored: at an edit
// of the draft (merging false) and at its merge, with the draft's version,
// the definition on main and the one the draft leads to. A failure stops
// the edit or the merge and is answered.
using DraftGuard = std::function<Status(const ctx::Context& ctx, const OntologyVersion& draft, bool merging,
                                        const ObjectSnapshot& main, const ObjectSnapshot& next)>;

// One object serves both interfaces. NewOntologyService returns this concrete type, which also
// gives its caller the public helpers that are in neither interface, such as commitSnapshot.
class ontologyService final : public OntologyService, public DeprecatedTypeReviver {
 public:
  ontologyService(db::Database db, std::shared_ptr<OntologyRepository> repo)
      : db_(std::move(db)), repo_(std::move(repo)) {}

  // Set once at start, before any request.
  void SetDraftGuard(DraftGuard guard) { draftGuard_ = std::move(guard); }

  Result<int64_t> AddAction(const ctx::Context& ctx, uint64_t type_id, const ActionInput& in) override;
  Result<int64_t> AddLink(const ctx::Context& ctx, uint64_t type_id, const LinkInput& in) override;
  Result<int64_t> AddProperty(const ctx::Context& ctx, uint64_t type_id, const PropertyInput& in) override;
  Result<ImpactReport> AnalyzeImpact(const ctx::Context& ctx, uint64_t type_id) override;
  Status Approve(const ctx::Context& ctx, uint64_t version_id, const std::string& approver_id,
                 const std::string& approver_name, const std::string& comment) override;
  Result<uint64_t> CreateDraft(const ctx::Context& ctx, uint64_t type_id, const std::string& requester) override;
  Result<uint64_t> CreateInterface(const ctx::Context& ctx, const InterfaceInput& in) override;
  Result<uint64_t> CreateObjectType(const ctx::Context& ctx, const CreateObjectTypeRequest& req) override;
  Result<uint64_t> CreateSharedProperty(const ctx::Context& ctx, const SharedPropertyInput& in) override;
  Result<int64_t> DeleteAction(const ctx::Context& ctx, uint64_t type_id, uint64_t action_id) override;
  Status DeleteInterface(const ctx::Context& ctx, uint64_t id) override;
  Result<int64_t> DeleteLink(const ctx::Context& ctx, uint64_t type_id, uint64_t link_id) override;
  Status DeleteObjectType(const ctx::Context& ctx, uint64_t id) override;
  Result<int64_t> DeleteProperty(const ctx::Context& ctx, uint64_t type_id, uint64_t property_id) override;
  Status DeleteSharedProperty(const ctx::Context& ctx, uint64_t id) override;
  Status DeleteVersion(const ctx::Context& ctx, uint64_t type_id, uint64_t version_id) override;
  Result<std::optional<OntologyAction>> GetActionByName(const ctx::Context& ctx, uint64_t type_id,
                                                        const std::string& name) override;
  Result<std::optional<OntologyInterface>> GetInterface(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<OntologyInterface>> GetInterfaceByName(const ctx::Context& ctx,
                                                              const std::string& name) override;
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t id) override;
  Result<std::vector<ObjectTypeSummary>> GetObjectsByInterface(const ctx::Context& ctx,
                                                               const std::string& name) override;
  Result<std::optional<OntologySharedProperty>> GetSharedProperty(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<OntologySharedProperty>> GetSharedPropertyByName(const ctx::Context& ctx,
                                                                        const std::string& name) override;
  Result<std::vector<OntologyAction>> ListActions(const ctx::Context& ctx, uint64_t type_id) override;
  Result<std::vector<ActionSummary>> ListAllActions(const ctx::Context& ctx) override;
  Result<std::vector<LinkSummary>> ListAllLinks(const ctx::Context& ctx, uint64_t type_id,
                                                const std::string& cardinality) override;
  Result<std::vector<OntologyInterface>> ListInterfaces(const ctx::Context& ctx) override;
  Result<std::vector<ObjectTypeSummary>> ListObjectTypes(const ctx::Context& ctx, const std::string& status) override;
  Result<std::vector<OntologySharedProperty>> ListSharedProperties(const ctx::Context& ctx) override;
  Result<std::vector<OntologyVersion>> ListVersions(const ctx::Context& ctx, uint64_t type_id) override;
  Result<ImpactReport> Merge(const ctx::Context& ctx, uint64_t version_id, const std::string& requester) override;
  Result<InterfaceQueryResult> QueryByInterface(const ctx::Context& ctx, const std::string& name,
                                                const std::vector<std::string>& fields) override;
  Status Reject(const ctx::Context& ctx, uint64_t version_id, const std::string& approver_id,
                const std::string& approver_name, const std::string& comment) override;
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context& ctx, const std::string& name) override;
  Result<OntologySharedProperty> ResolveSharedProperty(const ctx::Context& ctx, uint64_t id) override;
  Result<ImpactReport> Rollback(const ctx::Context& ctx, uint64_t type_id, int64_t target,
                                const std::string& requester) override;
  void SetInterfaceQueryRunner(std::shared_ptr<SemanticQueryRunner> runner) override;
  Status SubmitReview(const ctx::Context& ctx, uint64_t version_id, const std::string& requester) override;
  Result<int64_t> UpdateAction(const ctx::Context& ctx, uint64_t type_id, uint64_t action_id,
                               const ActionInput& in) override;
  Status UpdateDraft(const ctx::Context& ctx, uint64_t version_id, const UpdateDraftRequest& req,
                     const std::string& requester) override;
  Status UpdateInterface(const ctx::Context& ctx, uint64_t id, const InterfaceInput& in) override;
  Result<int64_t> UpdateLink(const ctx::Context& ctx, uint64_t type_id, uint64_t link_id,
                             const LinkInput& in) override;
  Result<int64_t> UpdateObjectType(const ctx::Context& ctx, uint64_t id, const UpdateObjectTypeRequest& req) override;
  Result<int64_t> UpdateProperty(const ctx::Context& ctx, uint64_t type_id, uint64_t property_id,
                                 const PropertyInput& in) override;
  Status UpdateSharedProperty(const ctx::Context& ctx, uint64_t id, const SharedPropertyInput& in) override;

  Result<uint64_t> ReviveDeprecatedObjectType(const ctx::Context& ctx, const CreateObjectTypeRequest& req) override;

  // A fresh context from committed data (one query per table, not per type).
  Result<ValidateContext> buildValidateContext(const ctx::Context& ctx);
  // The impact items that forbid deleting the type.
  Result<std::vector<ImpactItem>> externalReferenceItems(const ctx::Context& ctx, uint64_t type_id);
  // Changes p in place, so it has to run before the property is validated: a property that takes
  // its data type from a shared one has none of its own until then.
  Status resolveSharedPropertyDefaults(const ctx::Context& ctx, OntologyProperty& p);

  using Mutation = std::function<Result<std::vector<ChangeItem>>(ObjectSnapshot&)>;
  // Runs the mutation on an in-memory copy of main and merges the result if main is still at the
  // version that was loaded. If another edit took main from 1 to 2 in the meantime, the call fails
  // with CONFLICT and stores nothing. The mutation must therefore work on the snapshot it is
  // given, not on data read earlier.
  Result<int64_t> commitSnapshot(const ctx::Context& ctx, uint64_t type_id, const std::string& created_by,
                                 const Mutation& mutation);

 private:
  // Takes the optionals, not a filtered list, because an entry's index decides its default
  // ordinal.
  Result<std::vector<OntologyProperty>> ConvertProperties(const ctx::Context& ctx,
                                                          const std::vector<std::optional<PropertyInput>>& in,
                                                          uint64_t type_id);
  Result<ObjectSnapshot> buildNextSnapshot(const ctx::Context& ctx, const OntologyVersion& v,
                                           const std::optional<ObjectSnapshot>& base, const UpdateDraftRequest& req);
  Result<std::vector<std::string>> conflictResources(const ctx::Context& ctx, const OntologyVersion& draft,
                                                     const OntologyVersion& latest);
  Result<std::string> mergeSnapshotForAutoMerge(const OntologyVersion& draft, const OntologyVersion& latest);
  Status enforceApprovalGate(const ctx::Context& ctx, const OntologyVersion& v);
  // Appends what it finds to the report. Id columns are compared with the type's id even when they
  // hold text such as "7.0"; text columns are searched for the type's name, so "orders" counts as
  // a reference to "order".
  Status scanTableRefs(const ctx::Context& ctx, ImpactReport& report, const std::string& table,
                       const std::string& item_type, const std::vector<std::string>& id_columns,
                       const std::vector<std::string>& name_columns, const std::vector<std::string>& text_columns);
  Result<bool> TableExists(const ctx::Context& ctx, const std::string& table);
  // The pointer to member picks the list, so one body serves properties, links and actions. kind
  // is the word used in the message, as in "property 5 not found on object type 9".
  template <class T>
  Result<int64_t> DeleteChild(const ctx::Context& ctx, uint64_t type_id, uint64_t id, const char* kind,
                              std::vector<T> ObjectSnapshot::*list);
  template <class T, class In>
  Result<int64_t> UpdateChild(const ctx::Context& ctx, uint64_t type_id, uint64_t id, const char* kind,
                              std::vector<T> ObjectSnapshot::*list, const In& in);
  Result<std::vector<ObjectTypeSummary>> Summaries(const ctx::Context& ctx, std::vector<OntologyObjectType> types);

  db::Database db_;
  std::shared_ptr<OntologyRepository> repo_;
  // For runner_, which can be set after requests have begun. Assigning a shared_ptr while another
  // thread reads the same one is a data race.
  std::mutex runner_mu_;
  std::shared_ptr<SemanticQueryRunner> runner_;
  // Has no lock, unlike runner_, which is why it may not be set once requests run.
  DraftGuard draftGuard_;
};

std::shared_ptr<ontologyService> NewOntologyService(db::Database db, std::shared_ptr<OntologyRepository> repo);

// Whether the text, trimmed, starts with a decimal number equal to id.
bool idEqUint(std::string_view text, uint64_t id);

}  // namespace vantri::caldrin::ontology
