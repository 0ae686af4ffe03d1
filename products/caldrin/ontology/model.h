// The ontology's persistent records: object types with their properties,
// links and actions, versions with approvals, action runs, edit records,
// change events, interfaces, shared properties and stored functions.
//
// JSON document columns hold the document's text exactly as written and are
// emitted into JSON output as that document (null when empty). They are
// plain text columns, so the text round-trips byte for byte on every dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "platform/json/json.h"

namespace vantri::caldrin::ontology {

// Raw JSON documents are std::string members: the text of one JSON value,
// empty for none. RawFromJson/RawToJson convert at the JSON boundary.

// Empty for null (or a missing value); otherwise the compact text of the
// value, members in the order they were read.
std::string RawFromJson(const Json& v);
// The document of a raw JSON text; null when empty or unreadable.
Json RawToJson(std::string_view raw);
// The compact JSON text of v; empty when v is null.
inline std::string ToRaw(const Json& v) { return RawFromJson(v); }

// A JSON number as an integer of type I: an integer, or a float with no
// fraction, that I holds; none otherwise (1e300, a negative value for an
// unsigned field, 2.5, a text), so no conversion is left undefined.
template <class I>
std::optional<I> IntegralOf(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) || i > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return std::nullopt;
    }
    return static_cast<I>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Bounds as doubles: max() + 1 is a power of two, so exact.
    const double hi = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
    const double lo = static_cast<double>(std::numeric_limits<I>::min());
    if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d >= hi) return std::nullopt;
    return static_cast<I>(d);
  }
  return std::nullopt;
}

struct OntologyObjectType {
  static std::string TableName() { return "ontology_object_types"; }
  uint64_t ID = 0;
  std::string Name{};
  std::string RID{};
  std::string DisplayName{};
  std::string Description{};
  std::string Category{};
  uint64_t DataSourceID = 0;
  std::string BaseTable{};
  std::string PkColumn{};
  std::string PkColumns{};             // JSON
  std::string SupplementarySources{};  // JSON
  std::string ImplementsInterfaces{};  // JSON
  std::string Status = "merged";
  int64_t Version = 1;
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};

  // Fills a blank resource id from the trimmed name (never written back).
  void EnsureRID();
};

struct OntologyProperty {
  static std::string TableName() { return "ontology_properties"; }
  uint64_t ID = 0;
  uint64_t ObjectTypeID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string DataType{};
  std::string Constraints{};  // JSON
  std::string MappedColumn{};
  bool IsCalculated = false;
  std::string Formula{};
  bool IsPrimaryKey = false;
  std::string Synonyms{};
  bool IsPII = false;
  std::string ColumnSecurity{};  // JSON
  uint64_t SharedPropertyID = 0;
  int64_t Ordinal = 0;
  bool Hidden = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct OntologyLink {
  static std::string TableName() { return "ontology_links"; }
  uint64_t ID = 0;
  std::string Name{};
  uint64_t SourceObjectTypeID = 0;
  uint64_t TargetObjectTypeID = 0;
  std::string Cardinality{};
  std::string Direction = "directed";
  std::string SourceProperty{};
  std::string TargetProperty{};
  std::string JoinDataset{};     // JSON
  std::string LinkProperties{};  // JSON
  int64_t Version = 1;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct OntologyAction {
  static std::string TableName() { return "ontology_actions"; }
  uint64_t ID = 0;
  std::string Name{};
  uint64_t ObjectTypeID = 0;
  std::string Description{};
  std::string ParamSchema{};      // JSON
  std::string ValidationRules{};  // JSON
  std::string EditType = "modify";
  bool RequiresApproval = false;
  std::string WriteBackConfig{};  // JSON
  std::string IdempotencyKeyField{};
  int64_t Version = 1;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct OntologyVersion {
  static std::string TableName() { return "ontology_versions"; }
  uint64_t ID = 0;
  uint64_t ObjectTypeID = 0;
  int64_t Version = 0;
  int64_t BaseVersion = 0;
  std::string Snapshot{};        // JSON ObjectSnapshot
  std::string ChangeDiff{};      // JSON ChangeDiff
  std::string Status = "draft";
  std::string ApprovalPolicy{};  // JSON ApprovalPolicy
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct OntologyEdit {
  static std::string TableName() { return "ontology_edits"; }
  uint64_t ID = 0;
  std::string OperationID{};
  uint64_t ActionID = 0;
  uint64_t ObjectTypeID = 0;
  std::string ObjectID{};
  std::string PropertyAPIName{};
  std::string OldValue{};    // JSON
  std::string NewValue{};    // JSON
  std::string PriorState{};  // JSON
  int64_t ObjectVersion = 0;  // numbered by CreateEditRecord when 0 or below
  std::string Mode{};
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The latest edit value of each (object type, object, property), kept with
// every edit record in its transaction: what the edit overlay reads.
struct OntologyEditLatest {
  static std::string TableName() { return "ontology_edit_latest"; }
  uint64_t ID = 0;
  uint64_t ObjectTypeID = 0;
  std::string ObjectID{};
  std::string PropertyAPIName{};
  uint64_t EditID = 0;  // the edit record the value is from
  std::string NewValue{};  // JSON
};

// The edit version of an object type: bumped in the transaction of every
// write to its rows of ontology_edit_latest, so that values kept in memory
// can tell whether any process has changed them since.
struct OntologyEditVersion {
  static std::string TableName() { return "ontology_edit_versions"; }
  uint64_t ID = 0;
  uint64_t ObjectTypeID = 0;
  int64_t Version = 0;
};

struct ActionRun {
  static std::string TableName() { return "action_runs"; }
  uint64_t ID = 0;
  std::string ActionName{};
  uint64_t ObjectTypeID = 0;
  std::string IdempotencyKey{};
  std::string RequestHash{};
  std::string Mode{};
  std::string Status{};      // "pending" when registered without one
  std::string ResultJSON{};  // JSON
  std::string ErrorCode{};
  std::string UserID{};  // the caller that registered the run
  Time CreatedAt{};
  Time UpdatedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
};

struct OntologyInterface {
  static std::string TableName() { return "ontology_interfaces"; }
  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string PropertyPatterns{};  // JSON
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct OntologySharedProperty {
  static std::string TableName() { return "ontology_shared_properties"; }
  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string DataType{};
  std::string Constraints{};  // JSON
  bool IsPII = false;
  std::string ColumnSecurity{};  // JSON
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct OntologyApproval {
  static std::string TableName() { return "ontology_approvals"; }
  uint64_t ID = 0;
  uint64_t VersionID = 0;
  std::string ApproverID{};
  std::string ApproverName{};
  std::string Decision{};
  std::string Comment{};
  Time DecisionAt{};
};

struct ObjectChangeEvent {
  static std::string TableName() { return "object_change_events"; }
  uint64_t ID = 0;
  uint64_t ObjectTypeID = 0;
  std::string ObjectTypeName{};
  std::string ObjectID{};
  std::string ActionName{};
  std::string ParamsJSON{};
  std::string PriorStateJSON{};
  std::string NewStateJSON{};
  std::string OperationID{};
  std::string UserID{};
  Time CreatedAt{};
};

struct ConFunction {
  static std::string TableName() { return "con_functions"; }
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string Params{};  // JSON
  std::string ReturnType{};
  std::string Body{};
  int64_t Pure = 1;
  int64_t Enabled = 1;
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<OntologyObjectType>& DescribeTable(const OntologyObjectType*);
const db::Table<OntologyProperty>& DescribeTable(const OntologyProperty*);
const db::Table<OntologyLink>& DescribeTable(const OntologyLink*);
const db::Table<OntologyAction>& DescribeTable(const OntologyAction*);
const db::Table<OntologyVersion>& DescribeTable(const OntologyVersion*);
const db::Table<OntologyEdit>& DescribeTable(const OntologyEdit*);
const db::Table<OntologyEditLatest>& DescribeTable(const OntologyEditLatest*);
const db::Table<OntologyEditVersion>& DescribeTable(const OntologyEditVersion*);
const db::Table<ActionRun>& DescribeTable(const ActionRun*);
const db::Table<OntologyInterface>& DescribeTable(const OntologyInterface*);
const db::Table<OntologySharedProperty>& DescribeTable(const OntologySharedProperty*);
const db::Table<OntologyApproval>& DescribeTable(const OntologyApproval*);
const db::Table<ObjectChangeEvent>& DescribeTable(const ObjectChangeEvent*);
const db::Table<ConFunction>& DescribeTable(const ConFunction*);

// Creates or completes the fourteen tables, their columns and indexes.
// The definition version: bumped in the transaction of every change of
// the definition tables, by whatever process makes it (PostgreSQL and
// MySQL; a SQLite file has none).
inline constexpr std::string_view kDefinitionVersionTable = "ontology_definition_version";
inline constexpr std::string_view kDefinitionTables[] = {"ontology_object_types", "ontology_properties",
                                                         "ontology_links", "ontology_actions"};
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s);

// JSON of the records: every column under its name, JSON documents embedded.
Json ToJson(const OntologyObjectType& r);
Json ToJson(const OntologyProperty& r);
Json ToJson(const OntologyLink& r);
Json ToJson(const OntologyAction& r);
Json ToJson(const OntologyVersion& r);
Json ToJson(const OntologyEdit& r);
Json ToJson(const ActionRun& r);
Json ToJson(const OntologyInterface& r);
Json ToJson(const OntologySharedProperty& r);
Json ToJson(const OntologyApproval& r);
Json ToJson(const ObjectChangeEvent& r);
Json ToJson(const ConFunction& r);

// Reading records back from their JSON (snapshots); unknown keys are ignored.
Status FromJson(const Json& j, OntologyObjectType& r);
Status FromJson(const Json& j, OntologyProperty& r);
Status FromJson(const Json& j, OntologyLink& r);
Status FromJson(const Json& j, OntologyAction& r);

template <class T>
Json ToJsonList(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// The complete definition of one object type as a version stores it.
struct ObjectSnapshot {
  std::optional<OntologyObjectType> object_type;
  std::vector<OntologyProperty> properties;
  std::vector<OntologyLink> links;
  std::vector<OntologyAction> actions;
};
using ObjectTypeDetail = ObjectSnapshot;

Json ToJson(const ObjectSnapshot& s);
Result<ObjectSnapshot> DecodeSnapshot(std::string_view raw);
std::string EncodeSnapshot(const ObjectSnapshot& s);

struct ChangeItem {
  std::string kind;  // "object_type", "property", "link", "action"
  std::string op;    // "add", "modify", "delete", "rollback"
  std::string api_name;
  std::string before;  // JSON, omitted when empty
  std::string after;   // JSON, omitted when empty
};

struct ChangeDiff {
  std::string schema_version = "1.0";
  std::vector<ChangeItem> changes;  // written as null when empty
};

Json ToJson(const ChangeItem& c);
Json ToJson(const ChangeDiff& d);
Result<ChangeDiff> DecodeChangeDiff(std::string_view raw);
std::string EncodeChangeDiff(const ChangeDiff& d);

struct ApprovalPolicy {
  int64_t min_approvals = 0;
  bool self_approval = true;
  std::vector<std::string> required_reviewers;  // omitted when empty
};
Json ToJson(const ApprovalPolicy& p);
Result<ApprovalPolicy> DecodeApprovalPolicy(std::string_view raw);

struct ObjectTypeSummary {
  OntologyObjectType object_type;
  int64_t property_count = 0;
  int64_t link_count = 0;
  int64_t action_count = 0;
};
Json ToJson(const ObjectTypeSummary& s);

struct ValidationError {
  std::string field;
  std::string message;
};
Json ToJson(const ValidationError& e);

}  // namespace vantri::caldrin::ontology
