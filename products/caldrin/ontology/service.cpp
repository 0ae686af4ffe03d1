/*
 * Parses ontology requests from JSON, turns them into model rows and runs the create, edit, delete
 * and revive operations on object types. Header, property, link and action edits share one path:
 * commitSnapshot loads the full definition, a lambda changes that copy in memory, the result is
 * validated against the current database, and the repository then merges it as a new version.
 * Creating and reviving build the whole definition from the request and pass the same validator
 * before writing. Deleting only changes a status, which is what makes a later revive possible.
 * Reads go straight to the repository or to grouped SQL counts.
 */
#include "products/caldrin/ontology/service.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/db/crud.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/diff.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::ontology {

namespace {

std::string Blankless(std::string_view s) { return std::string(text::TrimSpace(s)); }
bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// A missing key and a value of another type both read as an empty string, with no error. For
// example {"name": 5} gives an empty name, so a wrong type can only be noticed later, as an empty
// field.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a JSON true counts. The number 1 and the string "true" both read as false, without an
// error.
bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Stricter than Str and Bool: a value that is present but not a number, such as "7" in quotes, is
// an error. Missing or null leaves out as the caller had it, so defaults must be set in the struct
// beforehand.
template <class I>
Status Int(const Json& j, const char* key, I& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(NewError(std::string("json: ") + key + " is not a number"));
  auto v = IntegralOf<I>(*it);
  if (!v) return Fail(NewError(std::string("json: ") + key + " is not an integer in range: " + json::Write(*it)));
  out = *v;
  return {};
}
// An absent key yields an empty string, while an explicit null is present and therefore goes
// through RawFromJson like any other value.
std::string Raw(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? std::string() : RawFromJson(*it);
}

// Null elements are kept as empty optionals instead of being dropped, so each later element keeps
// its index; ConvertProperties derives ordinals from that index. A missing or null list adds
// nothing, and the first element that fails to parse ends the whole call.
template <class T>
Status OptList(const Json& j, const char* key, std::vector<std::optional<T>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(NewError(std::string("json: ") + key + " is not an array"));
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    T v;
    VT_CHECK(FromJson(e, v));
    out.emplace_back(std::move(v));
  }
  return {};
}

std::string Q(std::string_view s) { return text::Quote(s); }
std::string D(uint64_t v) { return std::to_string(v); }

}  // namespace

// Apart from a value that is not an object, only the two integer fields can make this fail.
// Missing or mistyped text and flags become empty or false, and required fields are not checked
// here; that is left to validation before the write.
Status FromJson(const Json& j, PropertyInput& o) {
  if (!j.is_object()) return Fail(NewError("json: property is not an object"));
  o.name = Str(j, "name");
  o.display_name = Str(j, "display_name");
  o.description = Str(j, "description");
  o.data_type = Str(j, "data_type");
  o.constraints = Raw(j, "constraints");
  o.mapped_column = Str(j, "mapped_column");
  o.is_calculated = Bool(j, "is_calculated");
  o.formula = Str(j, "formula");
  o.is_primary_key = Bool(j, "is_primary_key");
  o.synonyms = Str(j, "synonyms");
  o.is_pii = Bool(j, "is_pii");
  o.column_security = Raw(j, "column_security");
  VT_CHECK(Int(j, "shared_property_id", o.shared_property_id));
  VT_CHECK(Int(j, "ordinal", o.ordinal));
  o.hidden = Bool(j, "hidden");
  return {};
}

Status FromJson(const Json& j, LinkInput& o) {
  if (!j.is_object()) return Fail(NewError("json: link is not an object"));
  o.name = Str(j, "name");
  VT_CHECK(Int(j, "target_object_type_id", o.target_object_type_id));
  o.cardinality = Str(j, "cardinality");
  o.direction = Str(j, "direction");
  o.source_property = Str(j, "source_property");
  o.target_property = Str(j, "target_property");
  o.join_dataset = Raw(j, "join_dataset");
  o.link_properties = Raw(j, "link_properties");
  return {};
}

Status FromJson(const Json& j, ActionInput& o) {
  if (!j.is_object()) return Fail(NewError("json: action is not an object"));
  o.name = Str(j, "name");
  o.description = Str(j, "description");
  o.param_schema = Raw(j, "param_schema");
  o.validation_rules = Raw(j, "validation_rules");
  o.edit_type = Str(j, "edit_type");
  o.requires_approval = Bool(j, "requires_approval");
  o.write_back_config = Raw(j, "write_back_config");
  o.idempotency_key_field = Str(j, "idempotency_key_field");
  return {};
}

Status FromJson(const Json& j, ObjectTypeHeader& o) {
  if (!j.is_object()) return Fail(NewError("json: request is not an object"));
  o.name = Str(j, "name");
  o.display_name = Str(j, "display_name");
  o.description = Str(j, "description");
  o.category = Str(j, "category");
  VT_CHECK(Int(j, "data_source_id", o.data_source_id));
  o.base_table = Str(j, "base_table");
  o.pk_column = Str(j, "pk_column");
  o.pk_columns = Raw(j, "pk_columns");
  o.supplementary_sources = Raw(j, "supplementary_sources");
  o.implements_interfaces = Raw(j, "implements_interfaces");
  return {};
}

Status FromJson(const Json& j, CreateObjectTypeRequest& o) {
  // The cast selects the ObjectTypeHeader overload. Without it the call would resolve to this same
  // function and recurse without end. It also has to come first, because it rejects non-objects
  // before the lists are looked up.
  VT_CHECK(FromJson(j, static_cast<ObjectTypeHeader&>(o)));
  VT_CHECK(OptList(j, "properties", o.properties));
  VT_CHECK(OptList(j, "links", o.links));
  return OptList(j, "actions", o.actions);
}

// Keeps "not sent" apart from "sent empty" for the three child lists. With {} the links field
// stays unset; with {"links": null} or {"links": []} it holds an empty list.
Status FromJson(const Json& j, UpdateDraftRequest& o) {
  VT_CHECK(FromJson(j, static_cast<ObjectTypeHeader&>(o)));
  auto take = [&](const char* key, auto& field) -> Status {
    if (!j.contains(key)) return {};
    // Must run before OptList, which returns early on null and would otherwise leave a key that
    // was sent looking as if it had been omitted.
    field.emplace();
    return OptList(j, key, *field);
  };
  VT_CHECK(take("properties", o.properties));
  VT_CHECK(take("links", o.links));
  return take("actions", o.actions);
}

OntologyProperty toModel(const PropertyInput& in, uint64_t type_id) {
  OntologyProperty p;
  p.ObjectTypeID = type_id;
  p.Name = in.name;
  p.DisplayName = in.display_name;
  p.Description = in.description;
  p.DataType = in.data_type;
  p.Constraints = in.constraints;
  p.MappedColumn = in.mapped_column;
  p.IsCalculated = in.is_calculated;
  p.Formula = in.formula;
  p.IsPrimaryKey = in.is_primary_key;
  p.Synonyms = in.synonyms;
  p.IsPII = in.is_pii;
  p.ColumnSecurity = in.column_security;
  p.SharedPropertyID = in.shared_property_id;
  p.Ordinal = in.ordinal;
  p.Hidden = in.hidden;
  // A stored property without a column of its own reads the column named like the property: name
  // "region" with a blank mapped_column maps to "region". Calculated properties keep the blank.
  if (!p.IsCalculated && Blank(p.MappedColumn)) p.MappedColumn = p.Name;
  return p;
}

// Copies only what a request may change and leaves ID and SourceObjectTypeID alone, so the same
// code serves new links through toModel and stored ones through UpdateChild. It is a full
// overwrite: a field omitted from the request clears the stored value, except Direction, which
// falls back to "directed".
void applyToModel(const LinkInput& in, OntologyLink& l) {
  l.Name = in.name;
  l.TargetObjectTypeID = in.target_object_type_id;
  l.Cardinality = in.cardinality;
  l.Direction = Blank(in.direction) ? "directed" : in.direction;
  l.SourceProperty = in.source_property;
  l.TargetProperty = in.target_property;
  l.JoinDataset = in.join_dataset;
  l.LinkProperties = in.link_properties;
}

OntologyLink toModel(const LinkInput& in, uint64_t source_id) {
  OntologyLink l;
  l.SourceObjectTypeID = source_id;
  applyToModel(in, l);
  return l;
}

// Same contract as the link version: the ID and owning type stay untouched, and omitted fields are
// cleared. A blank edit_type becomes "modify", on updates as well as on creation.
void applyToModel(const ActionInput& in, OntologyAction& a) {
  a.Name = in.name;
  a.Description = in.description;
  a.ParamSchema = in.param_schema;
  a.ValidationRules = in.validation_rules;
  a.EditType = Blank(in.edit_type) ? "modify" : in.edit_type;
  a.RequiresApproval = in.requires_approval;
  a.WriteBackConfig = in.write_back_config;
  a.IdempotencyKeyField = in.idempotency_key_field;
}

OntologyAction toModel(const ActionInput& in, uint64_t type_id) {
  OntologyAction a;
  a.ObjectTypeID = type_id;
  applyToModel(in, a);
  return a;
}

std::shared_ptr<ontologyService> NewOntologyService(db::Database db, std::shared_ptr<OntologyRepository> repo) {
  return std::make_shared<ontologyService>(std::move(db), std::move(repo));
}

// Gathers the facts that validation compares a definition with: known types and their property
// names, interfaces, data sources and physical tables. It reads what is stored, so an edit still
// held in a snapshot is not included and has to be handed to the validator separately.
Result<ValidateContext> ontologyService::buildValidateContext(const ctx::Context& ctx) {
  ValidateContext vc;
  VT_TRY(auto types, db_.Query(ctx, "SELECT id FROM ontology_object_types"));
  for (const auto& r : types) {
    VT_TRY(auto id, db::ToInt(r[0]));
    // Indexing alone creates the entry, so a type without properties is still known, with an empty
    // set. This loop must precede the property loop, which ignores rows whose type has no entry.
    vc.ObjectTypes[static_cast<uint64_t>(id)];
  }
  VT_TRY(auto props, db_.Query(ctx, "SELECT object_type_id, name FROM ontology_properties"));
  for (const auto& r : props) {
    VT_TRY(auto id, db::ToInt(r[0]));
    auto it = vc.ObjectTypes.find(static_cast<uint64_t>(id));
    if (it != vc.ObjectTypes.end()) it->second.insert(std::string(r.Text(1)));
  }
  // Interfaces and data sources are loaded on a best-effort basis: if either lookup fails, its set
  // stays empty and the build goes on. The type, property and table queries instead return their
  // error to the caller.
  if (auto ifs = ListInterfaces(ctx))
    for (const auto& i : *ifs) vc.Interfaces.insert(i.Name);
  if (auto ds = db_.Query(ctx, "SELECT id FROM data_sources"))
    for (const auto& r : *ds)
      if (auto id = db::ToInt(r[0])) vc.DataSourceIDs.insert(static_cast<uint64_t>(*id));
  // The catalog query depends on the dialect because SQLite has no information_schema. Every
  // dialect other than SQLite and MySQL takes the current_schema() form, so a new one must support
  // that function or get its own branch. The last two are limited to the connected database or
  // schema.
  const char* tables = db_.GetDialect() == db::Dialect::SQLite
                           ? "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"
                       : db_.GetDialect() == db::Dialect::MySQL
                           ? "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()"
                           : "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()";
  VT_TRY(auto platform, db_.Query(ctx, tables));
  for (const auto& r : platform) vc.PlatformTables.insert(BaseTableName(r.Text(0)));
  return vc;
}

// Builds rows from the request list, skipping null entries. type_id may be 0 when the owning type
// has not been stored yet, as in CreateObjectType.
Result<std::vector<OntologyProperty>> ontologyService::ConvertProperties(
    const ctx::Context& ctx, const std::vector<std::optional<PropertyInput>>& in, uint64_t type_id) {
  std::vector<OntologyProperty> out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (!in[i]) continue;
    auto p = toModel(*in[i], type_id);
    // The position in the request, not in the output, gives the default: [a, null, c] without
    // ordinals yields 1 for a and 3 for c. An ordinal of 0 means unspecified, and any other value
    // is kept.
    if (p.Ordinal == 0) p.Ordinal = static_cast<int64_t>(i + 1);
    VT_CHECK(resolveSharedPropertyDefaults(ctx, p));
    out.push_back(std::move(p));
  }
  return out;
}

// Children are built with owner ID 0 because the type has no ID yet; the returned t.ID is the one
// present after the repository call. All checks come before that call, so a rejected request
// writes nothing.
Result<uint64_t> ontologyService::CreateObjectType(const ctx::Context& ctx, const CreateObjectTypeRequest& req) {
  OntologyObjectType t;
  t.Name = req.name;
  // Derived from the name only at creation. Neither UpdateObjectType nor
  // ReviveDeprecatedObjectType assigns RID, so it keeps the first name after a rename.
  t.RID = "object-type:" + Blankless(req.name);
  t.DisplayName = req.display_name;
  t.Description = req.description;
  t.Category = req.category;
  t.DataSourceID = req.data_source_id;
  t.BaseTable = req.base_table;
  t.PkColumn = req.pk_column;
  t.PkColumns = req.pk_columns;
  t.SupplementarySources = req.supplementary_sources;
  t.ImplementsInterfaces = req.implements_interfaces;
  t.Status = "merged";
  t.CreatedBy = "system";
  VT_TRY(auto props, ConvertProperties(ctx, req.properties, 0));
  std::vector<OntologyLink> links;
  for (const auto& l : req.links)
    if (l) links.push_back(toModel(*l, 0));
  std::vector<OntologyAction> actions;
  for (const auto& a : req.actions)
    if (a) actions.push_back(toModel(*a, 0));
  // This lookup also finds deprecated types, so their names stay taken here. Such a name is
  // brought back through ReviveDeprecatedObjectType instead.
  VT_TRY(auto existing, repo_->GetObjectTypeByName(ctx, t.Name));
  if (existing) return Fail(Duplicate("object type " + Q(t.Name) + " already exists"));
  VT_TRY(auto vc, buildValidateContext(ctx));
  auto findings = ValidateObjectTypeEx(&t, props, links, &vc, actions);
  if (!findings.empty()) return Fail(validationError(findings));
  VT_CHECK(repo_->CreateObjectTypeWithSnapshot(ctx, t, props, links, actions));
  return t.ID;
}

// Shared path for edits to an existing type. The mutation receives a private copy of the full
// definition, changes it in place and returns the change items to record. If it fails, or
// validation has findings, the copy is dropped and nothing has been written. The whole edited
// definition is validated, not just the changed part, so a problem elsewhere in the type also
// blocks the edit.
Result<int64_t> ontologyService::commitSnapshot(const ctx::Context& ctx, uint64_t type_id,
                                                const std::string& created_by, const Mutation& mutation) {
  VT_TRY(auto snap, repo_->GetFullDefinition(ctx, type_id));
  VT_TRY(auto latest, repo_->GetLatestMergedVersion(ctx, type_id));
  // A type with no merged version yet uses 0 as its base.
  int64_t base = latest ? latest->Version : 0;
  // Runs before the context is built, so a mutation that reports NotFound or Duplicate avoids
  // those database-wide queries.
  VT_TRY(auto items, mutation(snap));
  VT_TRY(auto vc, buildValidateContext(ctx));
  auto findings = ValidateObjectTypeEx(snap.object_type ? &*snap.object_type : nullptr, snap.properties, snap.links,
                                       &vc, snap.actions);
  if (!findings.empty()) return Fail(validationError(findings));
  ChangeDiff diff{.changes = std::move(items)};
  return repo_->MergeSnapshotToMainStrict(ctx, type_id, EncodeSnapshot(snap), EncodeChangeDiff(diff), base,
                                          created_by);
}

// Patch semantics: an empty string or a data source ID of 0 means "leave as is", so a display name
// of "" keeps the stored "Orders", and these fields cannot be cleared this way. Name is left out
// because changing it needs the uniqueness check in UpdateObjectType.
void ApplyHeader(const ObjectTypeHeader& h, OntologyObjectType& t) {
  auto set = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  set(t.DisplayName, h.display_name);
  set(t.Description, h.description);
  set(t.Category, h.category);
  if (h.data_source_id != 0) t.DataSourceID = h.data_source_id;
  set(t.BaseTable, h.base_table);
  set(t.PkColumn, h.pk_column);
  set(t.PkColumns, h.pk_columns);
  set(t.SupplementarySources, h.supplementary_sources);
  set(t.ImplementsInterfaces, h.implements_interfaces);
}

// Merges the single key column and the JSON list into one ordered list without blanks or repeats.
// PkColumn "id" with PkColumns ["region", "id", " "] gives id, region. Text that does not parse or
// is not an array adds nothing, and non-string entries are skipped.
std::vector<std::string> KeyColumns(const OntologyObjectType& t) {
  std::vector<std::string> out;
  auto add = [&](std::string_view c) {
    const std::string column(text::TrimSpace(c));
    if (!column.empty() && std::find(out.begin(), out.end(), column) == out.end()) out.push_back(column);
  };
  add(t.PkColumn);
  if (auto listed = json::Parse(t.PkColumns); listed && listed->is_array())
    for (const auto& c : *listed)
      if (c.is_string()) add(c.get<std::string>());
  return out;
}

Result<int64_t> ontologyService::UpdateObjectType(const ctx::Context& ctx, uint64_t id,
                                                  const UpdateObjectTypeRequest& req) {
  return commitSnapshot(ctx, id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    if (!s.object_type) return Fail(NotFound("object type " + D(id) + " not found"));
    auto& t = *s.object_type;
    // A blank name means no rename, and an unchanged one needs no lookup.
    if (!Blank(req.name) && req.name != t.Name) {
      VT_TRY(auto other, repo_->GetObjectTypeByName(ctx, req.name));
      // Finding this same type is not a conflict; that can happen where the database compares
      // names without regard to case and only the case changes.
      if (other && other->ID != t.ID) return Fail(Duplicate("object type " + Q(req.name) + " already exists"));
      t.Name = req.name;
    }
    ApplyHeader(req, t);
    // The item carries the new name and no earlier state, as t has already been changed. Child
    // updates record the old name and a before image instead.
    return std::vector<ChangeItem>{{"object_type", "modify", t.Name, "", json::Write(ToJson(t))}};
  });
}

namespace {
// The pointer refers into the vector, so it is valid only until elements are added or erased.
// Returns null when no element matches.
template <class T>
T* FindByID(std::vector<T>& v, uint64_t id) {
  for (auto& e : v)
    if (e.ID == id) return &e;
  return nullptr;
}
template <class T>
void EraseByID(std::vector<T>& v, uint64_t id) {
  v.erase(std::remove_if(v.begin(), v.end(), [&](const T& e) { return e.ID == id; }), v.end());
}

std::string ChildMissing(const char* kind, uint64_t id, uint64_t type_id) {
  return std::string(kind) + " " + D(id) + " not found on object type " + D(type_id);
}
}  // namespace

// The member pointer picks which child list of the snapshot to edit, so one body serves
// properties, links and actions. T needs ID and Name members. The same kind string appears in the
// error text and in the change item.
template <class T>
Result<int64_t> ontologyService::DeleteChild(const ctx::Context& ctx, uint64_t type_id, uint64_t id, const char* kind,
                                             std::vector<T> ObjectSnapshot::*list) {
  return commitSnapshot(ctx, type_id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    auto* e = FindByID(s.*list, id);
    if (!e) return Fail(NotFound(ChildMissing(kind, id, type_id)));
    // Copied before the erase, since afterwards e would point at a shifted element or past the end
    // of the list.
    std::string name = e->Name;
    EraseByID(s.*list, id);
    return std::vector<ChangeItem>{{kind, "delete", name, "", ""}};
  });
}

template <class T, class In>
Result<int64_t> ontologyService::UpdateChild(const ctx::Context& ctx, uint64_t type_id, uint64_t id, const char* kind,
                                             std::vector<T> ObjectSnapshot::*list, const In& in) {
  return commitSnapshot(ctx, type_id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    auto* e = FindByID(s.*list, id);
    if (!e) return Fail(NotFound(ChildMissing(kind, id, type_id)));
    // Both values must be taken before applyToModel overwrites the element; otherwise the change
    // item would show the new state twice and lose the old name after a rename.
    std::string before = json::Write(ToJson(*e)), old_name = e->Name;
    applyToModel(in, *e);
    return std::vector<ChangeItem>{{kind, "modify", old_name, before, json::Write(ToJson(*e))}};
  });
}

Result<int64_t> ontologyService::AddProperty(const ctx::Context& ctx, uint64_t type_id, const PropertyInput& in) {
  return commitSnapshot(ctx, type_id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    auto p = toModel(in, type_id);
    if (p.Ordinal == 0) {
      // An unspecified ordinal goes after the highest one in use: 1, 2, 5 gives 6, and an empty
      // list gives 1. Gaps are not filled.
      int64_t max = 0;
      for (const auto& e : s.properties) max = std::max(max, e.Ordinal);
      p.Ordinal = max + 1;
    }
    VT_CHECK(resolveSharedPropertyDefaults(ctx, p));
    s.properties.push_back(p);
    return std::vector<ChangeItem>{{"property", "add", p.Name, "", ""}};
  });
}

// Replaces the stored fields with those of the request, so omitted ones are cleared. It does not
// use UpdateChild because properties differ in two ways: the ordinal may be kept, and shared
// property defaults are resolved before the after image is taken.
Result<int64_t> ontologyService::UpdateProperty(const ctx::Context& ctx, uint64_t type_id, uint64_t property_id,
                                                const PropertyInput& in) {
  return commitSnapshot(ctx, type_id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    auto* p = FindByID(s.properties, property_id);
    if (!p) return Fail(NotFound(ChildMissing("property", property_id, type_id)));
    std::string before = json::Write(ToJson(*p)), old_name = p->Name;
    p->Name = in.name;
    p->DisplayName = in.display_name;
    p->Description = in.description;
    p->DataType = in.data_type;
    p->Constraints = in.constraints;
    p->MappedColumn = in.mapped_column;
    p->IsCalculated = in.is_calculated;
    p->Formula = in.formula;
    p->IsPrimaryKey = in.is_primary_key;
    p->Synonyms = in.synonyms;
    p->IsPII = in.is_pii;
    p->ColumnSecurity = in.column_security;
    p->SharedPropertyID = in.shared_property_id;
    p->Hidden = in.hidden;
    // Zero keeps the current position, so an edit that omits the ordinal does not reorder the
    // properties.
    if (in.ordinal != 0) p->Ordinal = in.ordinal;
    VT_CHECK(resolveSharedPropertyDefaults(ctx, *p));
    return std::vector<ChangeItem>{{"property", "modify", old_name, before, json::Write(ToJson(*p))}};
  });
}

Result<int64_t> ontologyService::DeleteProperty(const ctx::Context& ctx, uint64_t type_id, uint64_t property_id) {
  return DeleteChild(ctx, type_id, property_id, "property", &ObjectSnapshot::properties);
}

Result<int64_t> ontologyService::AddLink(const ctx::Context& ctx, uint64_t type_id, const LinkInput& in) {
  return commitSnapshot(ctx, type_id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    // The edited type becomes the source of the link; the target comes from the request.
    s.links.push_back(toModel(in, type_id));
    return std::vector<ChangeItem>{{"link", "add", in.name, "", ""}};
  });
}

Result<int64_t> ontologyService::UpdateLink(const ctx::Context& ctx, uint64_t type_id, uint64_t link_id,
                                            const LinkInput& in) {
  return UpdateChild(ctx, type_id, link_id, "link", &ObjectSnapshot::links, in);
}

Result<int64_t> ontologyService::DeleteLink(const ctx::Context& ctx, uint64_t type_id, uint64_t link_id) {
  return DeleteChild(ctx, type_id, link_id, "link", &ObjectSnapshot::links);
}

Result<int64_t> ontologyService::AddAction(const ctx::Context& ctx, uint64_t type_id, const ActionInput& in) {
  return commitSnapshot(ctx, type_id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    s.actions.push_back(toModel(in, type_id));
    return std::vector<ChangeItem>{{"action", "add", in.name, "", ""}};
  });
}

Result<int64_t> ontologyService::UpdateAction(const ctx::Context& ctx, uint64_t type_id, uint64_t action_id,
                                              const ActionInput& in) {
  return UpdateChild(ctx, type_id, action_id, "action", &ObjectSnapshot::actions, in);
}

Result<int64_t> ontologyService::DeleteAction(const ctx::Context& ctx, uint64_t type_id, uint64_t action_id) {
  return DeleteChild(ctx, type_id, action_id, "action", &ObjectSnapshot::actions);
}

// A soft delete: the type is marked deprecated and no child rows are removed here. It does not go
// through commitSnapshot, so no change items are built for it.
Status ontologyService::DeleteObjectType(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto t, repo_->GetObjectTypeByID(ctx, id));
  if (!t) return Fail(NotFound("object type " + D(id) + " not found"));
  VT_TRY(auto refs, externalReferenceItems(ctx, id));
  // Checked before the status test, so a type that is still referenced gets the 409 even if it is
  // already deprecated.
  if (!refs.empty())
    return Fail(Coded("OBJECT_TYPE_REFERENCED", 409,
                      "对象 " + Q(t->Name) + " 被 " + std::to_string(refs.size()) +
                          " 项资源引用（链接/血缘/指标/编辑），删除被拒绝"));
  // Deleting twice succeeds without a second write.
  if (t->Status == "deprecated") return {};
  VT_CHECK(repo_->SetStatus(ctx, id, "deprecated"));
  return {};
}

Result<ObjectTypeDetail> ontologyService::GetObjectType(const ctx::Context& ctx, uint64_t id) {
  return repo_->GetFullDefinition(ctx, id);
}

Result<std::vector<ObjectTypeSummary>> ontologyService::Summaries(const ctx::Context& ctx,
                                                                  std::vector<OntologyObjectType> types) {
  // One grouped count per child table, not three queries per type.
  std::map<uint64_t, std::array<int64_t, 3>> counts;
  // The order is a contract: index 0 is properties, 1 links, 2 actions, and it must match the
  // positional fields filled in below. Links are counted at their source type only, so incoming
  // links do not appear in a type's count.
  const char* sql[3] = {"SELECT object_type_id, COUNT(*) FROM ontology_properties GROUP BY object_type_id",
                        "SELECT source_object_type_id, COUNT(*) FROM ontology_links GROUP BY source_object_type_id",
                        "SELECT object_type_id, COUNT(*) FROM ontology_actions GROUP BY object_type_id"};
  for (int k = 0; k < 3; ++k) {
    VT_TRY(auto rows, db_.Query(ctx, sql[k]));
    for (const auto& r : rows) {
      VT_TRY(auto id, db::ToInt(r[0]));
      VT_TRY(auto n, db::ToInt(r[1]));
      // Indexing the map creates a zeroed array on first use, so a type with properties but no
      // links ends up with a link count of 0.
      counts[static_cast<uint64_t>(id)][k] = n;
    }
  }
  std::vector<ObjectTypeSummary> out;
  out.reserve(types.size());
  for (auto& t : types) {
    // Has to be read before t is moved from on the next line. A type with no child rows gets three
    // zeros.
    auto c = counts[t.ID];
    out.push_back({std::move(t), c[0], c[1], c[2]});
  }
  return out;
}

Result<std::vector<ObjectTypeSummary>> ontologyService::ListObjectTypes(const ctx::Context& ctx,
                                                                        const std::string& status) {
  VT_TRY(auto types, repo_->ListObjectTypes(ctx, status, 0, 0));
  return Summaries(ctx, std::move(types));
}

Result<uint64_t> ontologyService::ResolveObjectTypeID(const ctx::Context& ctx, const std::string& name) {
  VT_TRY(auto t, repo_->GetObjectTypeByName(ctx, name));
  if (!t) return Fail(NotFound("object type " + Q(name) + " not found"));
  return t->ID;
}

Result<std::vector<OntologyAction>> ontologyService::ListActions(const ctx::Context& ctx, uint64_t type_id) {
  return repo_->GetActionsByObjectType(ctx, type_id);
}

// No match is an empty optional rather than an error, unlike ResolveObjectTypeID, so callers must
// test the result. The bound values follow the order of the placeholders.
Result<std::optional<OntologyAction>> ontologyService::GetActionByName(const ctx::Context& ctx, uint64_t type_id,
                                                                       const std::string& name) {
  return db::First<OntologyAction>(ctx, db_, "object_type_id = ? AND name = ?", {type_id, name});
}

// Rebuilds a deprecated type from a create request under its existing ID. An unknown name gives
// NotFound and a type in any other status gives Duplicate. Children come wholly from the request;
// the old ones serve only as the earlier side of the diff.
Result<uint64_t> ontologyService::ReviveDeprecatedObjectType(const ctx::Context& ctx,
                                                             const CreateObjectTypeRequest& req) {
  VT_TRY(auto stored, repo_->GetObjectTypeByName(ctx, req.name));
  if (!stored) return Fail(NotFound("object type " + Q(req.name) + " not found"));
  if (stored->Status != "deprecated") return Fail(Duplicate("object type " + Q(req.name) + " already exists"));
  VT_TRY(auto current, repo_->GetFullDefinition(ctx, stored->ID));
  ObjectSnapshot next;
  // Starting from the stored row keeps ID, RID and CreatedBy. The assignments that follow
  // overwrite unconditionally, so unlike ApplyHeader an omitted header field is cleared.
  OntologyObjectType t = *stored;
  t.Name = req.name;
  t.DisplayName = req.display_name;
  t.Description = req.description;
  t.Category = req.category;
  t.DataSourceID = req.data_source_id;
  t.BaseTable = req.base_table;
  t.PkColumn = req.pk_column;
  t.PkColumns = req.pk_columns;
  // Fills the list form when only the single column was sent: "order_id" becomes ["order_id"].
  if (t.PkColumns.empty() && !t.PkColumn.empty()) t.PkColumns = json::Write(Json::array({t.PkColumn}));
  t.SupplementarySources = req.supplementary_sources;
  t.ImplementsInterfaces = req.implements_interfaces;
  t.Status = "merged";
  next.object_type = t;
  VT_TRY(next.properties, ConvertProperties(ctx, req.properties, t.ID));
  for (const auto& l : req.links)
    if (l) next.links.push_back(toModel(*l, t.ID));
  for (const auto& a : req.actions)
    if (a) next.actions.push_back(toModel(*a, t.ID));
  VT_TRY(auto vc, buildValidateContext(ctx));
  auto findings = ValidateObjectTypeEx(&*next.object_type, next.properties, next.links, &vc, next.actions);
  if (!findings.empty()) return Fail(validationError(findings));
  ChangeDiff diff{.changes = computeChangeDiff(&current, &next)};
  // The only write, placed after validation, so a rejected request leaves the type deprecated.
  VT_CHECK(repo_->ReviveWithSnapshot(ctx, t.ID, EncodeSnapshot(next), EncodeChangeDiff(diff)));
  return t.ID;
}

}  // namespace vantri::caldrin::ontology
