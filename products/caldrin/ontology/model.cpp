/*
 * Maps the ontology's records to database tables and to JSON. A table description per record type
 * drives the migration, and the generic record conversion reads the same descriptions for its keys
 * and column kinds. Columns that hold JSON documents are stored as text and are told apart by a
 * separate name list, which must agree with the descriptions. Snapshots, change diffs and approval
 * policies have their own decoders, which check the shape of the stored text. AutoMigrate creates
 * the tables, and its order matters because later steps work on tables made by earlier ones.
 */
#include "products/caldrin/ontology/model.h"

#include <set>

#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/repository/identity_version.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/repository.h"

namespace vantri::caldrin::ontology {

// Gives the stored text of a JSON document. Null becomes an empty string, so a null and an absent
// document are stored alike, and RawToJson turns that empty string back into null. An empty JSON
// text is different: it is stored as two quote characters.
std::string RawFromJson(const Json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  return json::Write(v);
}

// Reading is lenient: blank text and text that does not parse both give null, so one unreadable
// document does not stop a whole record from being shown. A caller that must tell the two apart
// has to parse the text itself, as DecodeSnapshot does.
Json RawToJson(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return nullptr;
  auto j = json::Parse(raw);
  if (!j) return nullptr;
  return std::move(*j);
}

// Fills a blank RID and leaves an existing one alone. Name has to be set first: " order " gives
// object-type:order.
void OntologyObjectType::EnsureRID() {
  if (!text::TrimSpace(RID).empty()) return;
  RID = "object-type:" + std::string(text::TrimSpace(Name));
}

namespace {

// Columns holding JSON documents, as "table.column".
const std::set<std::string, std::less<>>& RawColumns() {
  // A document column missing from this set would be treated as plain text: RecordJson would no
  // longer parse it, and RecordFromJson would refuse an object or array for it. An entry must
  // spell the table and column exactly as the description does.
  static const std::set<std::string, std::less<>> s = {
      "ontology_object_types.pk_columns",        "ontology_object_types.supplementary_sources",
      "ontology_object_types.implements_interfaces", "ontology_properties.constraints",
      "ontology_properties.column_security",     "ontology_links.join_dataset",
      "ontology_links.link_properties",          "ontology_actions.param_schema",
      "ontology_actions.validation_rules",       "ontology_actions.write_back_config",
      "ontology_versions.snapshot",              "ontology_versions.change_diff",
      "ontology_versions.approval_policy",       "ontology_edits.old_value",
      "ontology_edits.new_value",                "ontology_edits.prior_state",
      "action_runs.result_json",                 "ontology_interfaces.property_patterns",
      "ontology_shared_properties.constraints",  "ontology_shared_properties.column_security",
      "con_functions.params",
  };
  return s;
}

bool IsRaw(std::string_view table, std::string_view column) {
  std::string key;
  key.reserve(table.size() + column.size() + 1);
  key.append(table).append(".").append(column);
  return RawColumns().contains(key);
}

// Walks the columns of the table description and writes each under its JSON key. A column whose
// key is empty or "-" stays out of the output, which is how a field is kept internal.
template <class T>
Json RecordJson(const T& rec) {
  const auto& table = db::TableOf<T>();
  Json out = Json::object();
  const auto& cols = table.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto& key = cols[i].options.json;
    if (key.empty() || key == "-") continue;
    db::Value v = table.Get(rec, i);
    if (IsRaw(table.Name(), cols[i].name)) {
      const auto* s = std::get_if<std::string>(&v);
      // omit_empty decides what an empty document looks like: an empty pk_columns has no key at
      // all, while an empty snapshot is written as null.
      if ((!s || s->empty()) && cols[i].options.omit_empty) continue;
      out[key] = s ? RawToJson(*s) : Json(nullptr);
      continue;
    }
    Json j;
    if (model::detail::ColumnJson(cols[i], v, j)) out[key] = std::move(j);
  }
  return out;
}

// Document columns accept any JSON. For the others a null becomes a default-constructed db::Value,
// and a value that does not fit the column kind is an error, so the text "5" is refused for an
// integer column.
Result<db::Value> ValueFromJson(const db::ColumnDef& col, const Json& v, bool raw) {
  if (raw) return db::Value(RawFromJson(v));
  if (v.is_null()) return db::Value();
  switch (col.kind) {
    case db::ColumnKind::Integer:
      if (v.is_number()) {
        // A number that IntegralOf cannot turn into an int64 is an error that quotes the value,
        // not a silent rounding.
        if (auto i = IntegralOf<int64_t>(v)) return db::Value(*i);
        return Fail(NewError("json: " + col.name + " is not an integer in range: " + json::Write(v)));
      }
      break;
    case db::ColumnKind::Real:
      if (v.is_number()) return db::Value(v.get<double>());
      break;
    case db::ColumnKind::Boolean:
      if (v.is_boolean()) return db::Value(v.get<bool>());
      break;
    case db::ColumnKind::Text:
      if (v.is_string()) return db::Value(v.get<std::string>());
      break;
    case db::ColumnKind::Time:
      if (v.is_string()) {
        VT_TRY(auto t, text::ParseRFC3339(v.get<std::string>()));
        return db::Value(t);
      }
      break;
    // Bytes have no JSON form here, so a non-null value ends in the error below.
    case db::ColumnKind::Bytes:
      break;
  }
  return Fail(NewError("json: cannot read " + col.name + " from " + std::string(v.type_name())));
}

// Sets just the columns whose key is present, so fields missing from j keep the value rec already
// had, and unknown keys are ignored. The columns are set one by one: after an error rec may be
// partly filled and should be thrown away.
template <class T>
Status RecordFromJson(const Json& j, T& rec) {
  if (!j.is_object()) return Fail(NewError("json: record is not an object"));
  const auto& table = db::TableOf<T>();
  const auto& cols = table.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto& key = cols[i].options.json;
    if (key.empty() || key == "-") continue;
    auto it = j.find(key);
    if (it == j.end()) continue;
    VT_TRY(auto v, ValueFromJson(cols[i], *it, IsRaw(table.Name(), cols[i].name)));
    VT_CHECK(table.Set(rec, i, v));
  }
  return {};
}

db::ColumnOptions Opt(std::string json, db::ColumnOptions o = {}) {
  o.json = std::move(json);
  return o;
}

db::ColumnOptions Id() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
db::ColumnOptions Sized(std::string json, int size, bool not_null = false) {
  return {.size = size, .not_null = not_null, .json = std::move(json)};
}
// Needs a matching entry in RawColumns; this option alone does not mark the column as a document.
// omit_empty chooses between a missing key and null for an empty one.
db::ColumnOptions Raw(std::string json, bool omit_empty) {
  return {.json = std::move(json), .omit_empty = omit_empty};
}
// default_value is SQL text, so false stands bare here while text defaults further down carry
// their own single quotes, as in 'merged'.
db::ColumnOptions Flag(std::string json) { return {.default_value = "false", .json = std::move(json)}; }
db::ColumnOptions CreatedAt() { return {.set_at_insert = true, .json = "created_at"}; }
db::ColumnOptions UpdatedAt() { return {.set_at_write = true, .json = "updated_at"}; }

}  // namespace

// The pointer argument is unnamed and not read; its type alone selects the overload, so a null
// pointer of the right type is enough. Type names are unique across the table. The three document
// columns leave no key in the JSON when empty.
const db::Table<OntologyObjectType>& DescribeTable(const OntologyObjectType*) {
  using T = OntologyObjectType;
  // Built on the first call and shared afterwards; a function-local static is initialised once
  // even when several threads call at the same time. The other descriptions below work the same
  // way.
  static const auto t =
      db::Table<T>("ontology_object_types")
          .Column("id", &T::ID, Id())
          .Column("name", &T::Name, {.size = 64, .not_null = true, .unique = true, .json = "name"})
          .Column("rid", &T::RID, {.size = 128, .indexed = true, .json = "rid"})
          .Column("display_name", &T::DisplayName, Sized("display_name", 128))
          .Column("description", &T::Description, Opt("description"))
          .Column("category", &T::Category, {.size = 64, .indexed = true, .json = "category"})
          .Column("data_source_id", &T::DataSourceID,
                  {.not_null = true, .default_value = "0", .indexed = true, .json = "data_source_id"})
          .Column("base_table", &T::BaseTable, Sized("base_table", 128))
          .Column("pk_column", &T::PkColumn, Sized("pk_column", 128))
          .Column("pk_columns", &T::PkColumns, Raw("pk_columns", true))
          .Column("supplementary_sources", &T::SupplementarySources, Raw("supplementary_sources", true))
          .Column("implements_interfaces", &T::ImplementsInterfaces, Raw("implements_interfaces", true))
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'merged'", .indexed = true, .json = "status"})
          .Column("version", &T::Version, {.not_null = true, .default_value = "1", .json = "version"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .default_value = "'system'", .json = "created_by"})
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt());
  return t;
}

// Nothing here makes name unique, so two object types may each have a property called id.
// shared_property_id uses 0 for no shared property, which resolveSharedPropertyDefaults relies on.
const db::Table<OntologyProperty>& DescribeTable(const OntologyProperty*) {
  using T = OntologyProperty;
  static const auto t =
      db::Table<T>("ontology_properties")
          .Column("id", &T::ID, Id())
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .indexed = true, .json = "object_type_id"})
          .Column("name", &T::Name, Sized("name", 64, true))
          .Column("display_name", &T::DisplayName, Sized("display_name", 128))
          .Column("description", &T::Description, Opt("description"))
          .Column("data_type", &T::DataType, Sized("data_type", 32, true))
          .Column("constraints", &T::Constraints, Raw("constraints", true))
          .Column("mapped_column", &T::MappedColumn, Sized("mapped_column", 64))
          .Column("is_calculated", &T::IsCalculated, Flag("is_calculated"))
          .Column("formula", &T::Formula, Opt("formula"))
          .Column("is_primary_key", &T::IsPrimaryKey, Flag("is_primary_key"))
          .Column("synonyms", &T::Synonyms, Opt("synonyms"))
          .Column("is_pii", &T::IsPII, Flag("is_pii"))
          .Column("column_security", &T::ColumnSecurity, Raw("column_security", true))
          .Column("shared_property_id", &T::SharedPropertyID,
                  {.indexed = true, .json = "shared_property_id", .omit_empty = true})
          .Column("ordinal", &T::Ordinal, {.default_value = "0", .json = "ordinal"})
          .Column("hidden", &T::Hidden, Flag("hidden"))
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt());
  return t;
}

// Both end columns are indexed, which suits the OR condition in AnalyzeImpact that looks for a
// type at either end. Cardinality is limited to 8 characters and has no default, so a writer has
// to supply it.
const db::Table<OntologyLink>& DescribeTable(const OntologyLink*) {
  using T = OntologyLink;
  static const auto t =
      db::Table<T>("ontology_links")
          .Column("id", &T::ID, Id())
          .Column("name", &T::Name, Sized("name", 64, true))
          .Column("source_object_type_id", &T::SourceObjectTypeID,
                  {.not_null = true, .indexed = true, .json = "source_object_type_id"})
          .Column("target_object_type_id", &T::TargetObjectTypeID,
                  {.not_null = true, .indexed = true, .json = "target_object_type_id"})
          .Column("cardinality", &T::Cardinality, Sized("cardinality", 8, true))
          .Column("direction", &T::Direction,
                  {.size = 16, .not_null = true, .default_value = "'directed'", .json = "direction"})
          .Column("source_property", &T::SourceProperty, Sized("source_property", 64))
          .Column("target_property", &T::TargetProperty, Sized("target_property", 64))
          .Column("join_dataset", &T::JoinDataset, Raw("join_dataset", true))
          .Column("link_properties", &T::LinkProperties, Raw("link_properties", true))
          .Column("version", &T::Version, {.not_null = true, .default_value = "1", .json = "version"})
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt());
  return t;
}

// The database defaults are edit type modify, no approval required and version 1. ListAllActions
// groups actions under their type through object_type_id.
const db::Table<OntologyAction>& DescribeTable(const OntologyAction*) {
  using T = OntologyAction;
  static const auto t =
      db::Table<T>("ontology_actions")
          .Column("id", &T::ID, Id())
          .Column("name", &T::Name, Sized("name", 64, true))
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .indexed = true, .json = "object_type_id"})
          .Column("description", &T::Description, Opt("description"))
          .Column("param_schema", &T::ParamSchema, Raw("param_schema", true))
          .Column("validation_rules", &T::ValidationRules, Raw("validation_rules", true))
          .Column("edit_type", &T::EditType,
                  {.size = 16, .not_null = true, .default_value = "'modify'", .json = "edit_type"})
          .Column("requires_approval", &T::RequiresApproval, Flag("requires_approval"))
          .Column("write_back_config", &T::WriteBackConfig, Raw("write_back_config", true))
          .Column("idempotency_key_field", &T::IdempotencyKeyField, Sized("idempotency_key_field", 64))
          .Column("version", &T::Version, {.not_null = true, .default_value = "1", .json = "version"})
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt());
  return t;
}

// The unique index over object_type_id and version lets type 5 have versions 1 and 2 but not
// version 2 twice. snapshot and change_diff are declared without omit_empty, so they appear as
// null when empty, whereas an empty approval_policy is left out.
const db::Table<OntologyVersion>& DescribeTable(const OntologyVersion*) {
  using T = OntologyVersion;
  static const auto t =
      db::Table<T>("ontology_versions")
          .Column("id", &T::ID, Id())
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .json = "object_type_id"})
          .Column("version", &T::Version, {.not_null = true, .json = "version"})
          .Column("base_version", &T::BaseVersion, {.not_null = true, .default_value = "0", .json = "base_version"})
          .Column("snapshot", &T::Snapshot, Raw("snapshot", false))
          .Column("change_diff", &T::ChangeDiff, Raw("change_diff", false))
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
          .Column("approval_policy", &T::ApprovalPolicy, Raw("approval_policy", true))
          .Column("created_by", &T::CreatedBy, {.size = 64, .default_value = "'system'", .json = "created_by"})
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt())
          .Index("idx_ontology_versions_type_version", {"object_type_id", "version"}, true);
  return t;
}

// Edits accumulate: neither index is unique, so one property of an object can have many rows.
// idx_edit_latest ends in id, so the newest row for a type, object and property can be read from
// the end of its index range.
const db::Table<OntologyEdit>& DescribeTable(const OntologyEdit*) {
  using T = OntologyEdit;
  static const auto t =
      db::Table<T>("ontology_edits")
          .Column("id", &T::ID, Id())
          .Column("operation_id", &T::OperationID, {.size = 64, .indexed = true, .json = "operation_id"})
          .Column("action_id", &T::ActionID, {.indexed = true, .json = "action_id"})
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .json = "object_type_id"})
          .Column("object_id", &T::ObjectID, Sized("object_id", 128))
          .Column("property_api_name", &T::PropertyAPIName, Sized("property_api_name", 64))
          .Column("old_value", &T::OldValue, Raw("old_value", true))
          .Column("new_value", &T::NewValue, Raw("new_value", true))
          .Column("prior_state", &T::PriorState, Raw("prior_state", true))
          .Column("object_version", &T::ObjectVersion,
                  {.not_null = true, .default_value = "1", .json = "object_version"})
          .Column("mode", &T::Mode, Sized("mode", 16))
          .Column("created_by", &T::CreatedBy, {.size = 64, .default_value = "'system'", .json = "created_by"})
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt())
          .Index("idx_edit_obj_type_obj", {"object_type_id", "object_id"})
          .Index("idx_edit_latest", {"object_type_id", "object_id", "property_api_name", "id"});
  return t;
}

// The unique index allows a single row per type, object and property, in contrast to
// ontology_edits with its many, so a writer has to replace the existing row. new_value is declared
// as plain text and has no entry in RawColumns.
const db::Table<OntologyEditLatest>& DescribeTable(const OntologyEditLatest*) {
  using T = OntologyEditLatest;
  static const auto t =
      db::Table<T>("ontology_edit_latest")
          .Column("id", &T::ID, Id())
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .json = "object_type_id"})
          .Column("object_id", &T::ObjectID, Sized("object_id", 128, true))
          .Column("property_api_name", &T::PropertyAPIName, Sized("property_api_name", 64, true))
          .Column("edit_id", &T::EditID, {.not_null = true, .json = "edit_id"})
          .Column("new_value", &T::NewValue, Opt("new_value"))
          .Index("idx_edit_latest_pair", {"object_type_id", "object_id", "property_api_name"}, true);
  return t;
}

// One row per object type, enforced by the unique index, with a version that defaults to 0.
const db::Table<OntologyEditVersion>& DescribeTable(const OntologyEditVersion*) {
  using T = OntologyEditVersion;
  static const auto t = db::Table<T>("ontology_edit_versions")
                            .Column("id", &T::ID, Id())
                            .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .json = "object_type_id"})
                            .Column("version", &T::Version, {.not_null = true, .default_value = "0", .json = "version"})
                            .Index("idx_edit_versions_type", {"object_type_id"}, true);
  return t;
}

// idempotency_key is unique over the whole table, not per action, so inserting a second run with a
// used key fails whatever its action. owner is declared without a JSON key, which keeps it out of
// ToJson.
const db::Table<ActionRun>& DescribeTable(const ActionRun*) {
  using T = ActionRun;
  static const auto t =
      db::Table<T>("action_runs")
          .Column("id", &T::ID, Id())
          .Column("action_name", &T::ActionName, Sized("action_name", 64, true))
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .indexed = true, .json = "object_type_id"})
          .Column("idempotency_key", &T::IdempotencyKey,
                  {.size = 128, .not_null = true, .unique = true, .json = "idempotency_key"})
          .Column("request_hash", &T::RequestHash, Sized("request_hash", 64))
          .Column("mode", &T::Mode, Sized("mode", 32))
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
          .Column("result_json", &T::ResultJSON, Raw("result_json", true))
          .Column("error_code", &T::ErrorCode, Sized("error_code", 64))
          .Column("user_id", &T::UserID, Sized("user_id", 64))
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt())
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

// The unique name is what keeps two concurrent CreateInterface calls from both storing the same
// name.
const db::Table<OntologyInterface>& DescribeTable(const OntologyInterface*) {
  using T = OntologyInterface;
  static const auto t =
      db::Table<T>("ontology_interfaces")
          .Column("id", &T::ID, Id())
          .Column("name", &T::Name, {.size = 64, .not_null = true, .unique = true, .json = "name"})
          .Column("display_name", &T::DisplayName, Sized("display_name", 128))
          .Column("description", &T::Description, Opt("description"))
          .Column("property_patterns", &T::PropertyPatterns, Raw("property_patterns", true))
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt());
  return t;
}

// constraints and column_security are documents here and in ontology_properties alike, so
// resolveSharedPropertyDefaults can copy the stored text from one to the other unchanged.
const db::Table<OntologySharedProperty>& DescribeTable(const OntologySharedProperty*) {
  using T = OntologySharedProperty;
  static const auto t =
      db::Table<T>("ontology_shared_properties")
          .Column("id", &T::ID, Id())
          .Column("name", &T::Name, {.size = 64, .not_null = true, .unique = true, .json = "name"})
          .Column("display_name", &T::DisplayName, Sized("display_name", 128))
          .Column("data_type", &T::DataType, Sized("data_type", 32, true))
          .Column("constraints", &T::Constraints, Raw("constraints", true))
          .Column("is_pii", &T::IsPII, Flag("is_pii"))
          .Column("column_security", &T::ColumnSecurity, Raw("column_security", true))
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt());
  return t;
}

// decision_at is set at insert and there is no updated_at column, so a row records one decision at
// one time.
const db::Table<OntologyApproval>& DescribeTable(const OntologyApproval*) {
  using T = OntologyApproval;
  static const auto t =
      db::Table<T>("ontology_approvals")
          .Column("id", &T::ID, Id())
          .Column("version_id", &T::VersionID, {.not_null = true, .indexed = true, .json = "version_id"})
          .Column("approver_id", &T::ApproverID, Sized("approver_id", 64, true))
          .Column("approver_name", &T::ApproverName, Sized("approver_name", 128))
          .Column("decision", &T::Decision, Sized("decision", 16, true))
          .Column("comment", &T::Comment, Opt("comment"))
          .Column("decision_at", &T::DecisionAt, {.set_at_insert = true, .json = "decision_at"});
  return t;
}

// The params and state columns are declared with Opt and are absent from RawColumns, so RecordJson
// handles them as plain text and not as nested documents. Rows carry a creation time but no update
// time.
const db::Table<ObjectChangeEvent>& DescribeTable(const ObjectChangeEvent*) {
  using T = ObjectChangeEvent;
  static const auto t =
      db::Table<T>("object_change_events")
          .Column("id", &T::ID, Id())
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .indexed = true, .json = "object_type_id"})
          .Column("object_type_name", &T::ObjectTypeName, Sized("object_type_name", 64))
          .Column("object_id", &T::ObjectID, {.size = 128, .indexed = true, .json = "object_id"})
          .Column("action_name", &T::ActionName, {.size = 64, .indexed = true, .json = "action_name"})
          .Column("params_json", &T::ParamsJSON, Opt("params_json"))
          .Column("prior_state_json", &T::PriorStateJSON, Opt("prior_state_json"))
          .Column("new_state_json", &T::NewStateJSON, Opt("new_state_json"))
          .Column("operation_id", &T::OperationID, {.size = 64, .indexed = true, .json = "operation_id"})
          .Column("user_id", &T::UserID, Sized("user_id", 64))
          .Column("created_at", &T::CreatedAt, CreatedAt());
  return t;
}

// Unlike in the other tables, the primary key is sized text without auto-increment, so the caller
// has to supply an id before inserting. The database defaults for pure and enabled are both 1.
const db::Table<ConFunction>& DescribeTable(const ConFunction*) {
  using T = ConFunction;
  static const auto t =
      db::Table<T>("con_functions")
          .Column("id", &T::ID, {.size = 64, .primary_key = true, .json = "id"})
          .Column("name", &T::Name, {.size = 64, .not_null = true, .unique = true, .json = "name"})
          .Column("description", &T::Description, Opt("description"))
          .Column("params", &T::Params, Raw("params", true))
          .Column("return_type", &T::ReturnType, Sized("return_type", 32))
          .Column("body", &T::Body, {.not_null = true, .json = "body"})
          .Column("pure", &T::Pure, {.not_null = true, .default_value = "1", .json = "pure"})
          .Column("enabled", &T::Enabled, {.not_null = true, .default_value = "1", .json = "enabled"})
          .Column("created_at", &T::CreatedAt, CreatedAt())
          .Column("updated_at", &T::UpdatedAt, UpdatedAt());
  return t;
}

// Migrates one table after another and stops at the first error, leaving later steps undone. A new
// record type needs a line here, or this function does not create its table. The edit tables come
// before CatchUpLatestEdits, which works on them.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s) {
  VT_CHECK(db::Migrate<OntologyObjectType>(ctx, s));
  VT_CHECK(db::Migrate<OntologyProperty>(ctx, s));
  VT_CHECK(db::Migrate<OntologyLink>(ctx, s));
  VT_CHECK(db::Migrate<OntologyAction>(ctx, s));
  VT_CHECK(db::Migrate<OntologyVersion>(ctx, s));
  VT_CHECK(db::Migrate<OntologyEdit>(ctx, s));
  VT_CHECK(db::Migrate<OntologyEditLatest>(ctx, s));
  VT_CHECK(db::Migrate<OntologyEditVersion>(ctx, s));
  // Edit records the table does not hold yet (all of them once, when it is
  // new) are folded in.
  VT_CHECK(OntologyRepository::CatchUpLatestEdits(ctx, s));
  VT_CHECK(db::Migrate<ActionRun>(ctx, s));
  VT_CHECK(db::Migrate<OntologyInterface>(ctx, s));
  VT_CHECK(db::Migrate<OntologySharedProperty>(ctx, s));
  VT_CHECK(db::Migrate<OntologyApproval>(ctx, s));
  VT_CHECK(db::Migrate<ObjectChangeEvent>(ctx, s));
  VT_CHECK(db::Migrate<ConFunction>(ctx, s));
  // The triggers come last, since a trigger can be created only on a table that already exists.
  return repository::InstallVersionTriggers(ctx, s, kDefinitionVersionTable, kDefinitionTables);
}

Json ToJson(const OntologyObjectType& r) { return RecordJson(r); }
Json ToJson(const OntologyProperty& r) { return RecordJson(r); }
Json ToJson(const OntologyLink& r) { return RecordJson(r); }
Json ToJson(const OntologyAction& r) { return RecordJson(r); }
Json ToJson(const OntologyVersion& r) { return RecordJson(r); }
Json ToJson(const OntologyEdit& r) { return RecordJson(r); }
Json ToJson(const ActionRun& r) { return RecordJson(r); }
Json ToJson(const OntologyInterface& r) { return RecordJson(r); }
Json ToJson(const OntologySharedProperty& r) { return RecordJson(r); }
Json ToJson(const OntologyApproval& r) { return RecordJson(r); }
Json ToJson(const ObjectChangeEvent& r) { return RecordJson(r); }
Json ToJson(const ConFunction& r) { return RecordJson(r); }

// Reading is offered for the four record types a snapshot is made of. Keys absent from j leave the
// matching fields of r untouched.
Status FromJson(const Json& j, OntologyObjectType& r) { return RecordFromJson(j, r); }
Status FromJson(const Json& j, OntologyProperty& r) { return RecordFromJson(j, r); }
Status FromJson(const Json& j, OntologyLink& r) { return RecordFromJson(j, r); }
Status FromJson(const Json& j, OntologyAction& r) { return RecordFromJson(j, r); }

// The four keys must stay the same as those DecodeSnapshot reads, or stored snapshots lose their
// parts: a list key it does not find is taken as an empty list. A missing object type is written
// as null, not left out.
Json ToJson(const ObjectSnapshot& s) {
  Json out = Json::object();
  out["object_type"] = s.object_type ? ToJson(*s.object_type) : Json(nullptr);
  out["properties"] = ToJsonList(s.properties);
  out["links"] = ToJsonList(s.links);
  out["actions"] = ToJsonList(s.actions);
  return out;
}

namespace {
// An absent or null list adds nothing to out, and null elements are skipped: [null, {"name":"a"}]
// adds one record. Each record starts from T{}, so fields missing from the JSON keep their
// defaults. The first element that fails ends the call, with the earlier ones already in out.
template <class T>
Status ListFromJson(const Json& j, std::string_view key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(NewError("json: " + std::string(key) + " is not an array"));
  for (const auto& e : *it) {
    if (e.is_null()) continue;
    T rec{};
    VT_CHECK(FromJson(e, rec));
    out.push_back(std::move(rec));
  }
  return {};
}

// Unlike in RawToJson, text that does not parse is an error here. what serves the error message
// alone.
Result<Json> ParseObject(std::string_view raw, std::string_view what) {
  VT_TRY(auto j, json::Parse(raw));
  if (!j.is_object()) return Fail(NewError("json: " + std::string(what) + " is not an object"));
  return j;
}
}  // namespace

// Strict about shape but not about completeness: the text must be an object and the lists arrays,
// while any of the four keys may be missing. The parts are gathered in the local s, so a failure
// returns no half-read snapshot.
Result<ObjectSnapshot> DecodeSnapshot(std::string_view raw) {
  VT_TRY(auto j, ParseObject(raw, "snapshot"));
  ObjectSnapshot s;
  if (auto it = j.find("object_type"); it != j.end() && !it->is_null()) {
    OntologyObjectType t;
    VT_CHECK(FromJson(*it, t));
    s.object_type = std::move(t);
  }
  VT_CHECK(ListFromJson(j, "properties", s.properties));
  VT_CHECK(ListFromJson(j, "links", s.links));
  VT_CHECK(ListFromJson(j, "actions", s.actions));
  return s;
}

std::string EncodeSnapshot(const ObjectSnapshot& s) { return json::Write(ToJson(s)); }

Json ToJson(const ChangeItem& c) {
  Json out = Json::object();
  out["kind"] = c.kind;
  out["op"] = c.op;
  out["api_name"] = c.api_name;
  // An empty side is left out, so an item with just an after value has no before key. Text that
  // does not parse appears as null.
  if (!c.before.empty()) out["before"] = RawToJson(c.before);
  if (!c.after.empty()) out["after"] = RawToJson(c.after);
  return out;
}

Json ToJson(const ChangeDiff& d) {
  Json out = Json::object();
  out["schema_version"] = d.schema_version;
  // An empty list is written as null, which DecodeChangeDiff reads back as an empty list.
  if (d.changes.empty()) {
    out["changes"] = nullptr;
  } else {
    out["changes"] = Json::array();
    for (const auto& c : d.changes) out["changes"].push_back(ToJson(c));
  }
  return out;
}

namespace {
std::string StrMember(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

// Entries of changes that are not objects are skipped, and a missing or non-text member becomes an
// empty string; a changes value that is neither null nor an array is an error. before and after go
// back to stored text, with null read as empty.
Result<ChangeDiff> DecodeChangeDiff(std::string_view raw) {
  VT_TRY(auto j, ParseObject(raw, "change diff"));
  ChangeDiff d;
  d.schema_version = StrMember(j, "schema_version");
  auto it = j.find("changes");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("json: changes is not an array"));
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      ChangeItem c;
      c.kind = StrMember(e, "kind");
      c.op = StrMember(e, "op");
      c.api_name = StrMember(e, "api_name");
      if (auto b = e.find("before"); b != e.end()) c.before = RawFromJson(*b);
      if (auto a = e.find("after"); a != e.end()) c.after = RawFromJson(*a);
      d.changes.push_back(std::move(c));
    }
  }
  return d;
}

std::string EncodeChangeDiff(const ChangeDiff& d) { return json::Write(ToJson(d)); }

Json ToJson(const ApprovalPolicy& p) {
  Json out = Json::object();
  out["min_approvals"] = p.min_approvals;
  out["self_approval"] = p.self_approval;
  if (!p.required_reviewers.empty()) out["required_reviewers"] = p.required_reviewers;
  return out;
}

Result<ApprovalPolicy> DecodeApprovalPolicy(std::string_view raw) {
  VT_TRY(auto j, ParseObject(raw, "approval policy"));
  ApprovalPolicy p;
  // Set explicitly, so a policy text that does not mention self_approval reads as false whatever
  // ApprovalPolicy starts with.
  p.self_approval = false;
  // A value that is not a number is ignored and leaves the struct's initial value, so the text "2"
  // has no effect. A number that does not convert to an int64 is an error instead of falling back
  // to that value.
  if (auto it = j.find("min_approvals"); it != j.end() && it->is_number()) {
    auto n = IntegralOf<int64_t>(*it);
    if (!n) return Fail(NewError("json: approval policy min_approvals is not an integer in range"));
    p.min_approvals = *n;
  }
  if (auto it = j.find("self_approval"); it != j.end() && it->is_boolean()) p.self_approval = it->get<bool>();
  // Entries that are not text are passed over: ["a", 7] gives one reviewer.
  if (auto it = j.find("required_reviewers"); it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) p.required_reviewers.push_back(e.get<std::string>());
  return p;
}

// Here the record is nested under object_type, unlike in ActionSummary and LinkSummary, whose
// extra keys sit beside the record's own.
Json ToJson(const ObjectTypeSummary& s) {
  Json out = Json::object();
  out["object_type"] = ToJson(s.object_type);
  out["property_count"] = s.property_count;
  out["link_count"] = s.link_count;
  out["action_count"] = s.action_count;
  return out;
}

Json ToJson(const ValidationError& e) { return Json::object({{"field", e.field}, {"message", e.message}}); }

}  // namespace vantri::caldrin::ontology
