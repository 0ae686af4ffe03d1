// Interfaces and shared properties.
#include <set>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/ontology/value_types.h"

namespace vantri::caldrin::ontology {

namespace {

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }
std::string D(uint64_t v) { return std::to_string(v); }

// Findings are appended, so one reply can report both fields. A blank name gets the required
// message alone, not the pattern message as well. The pattern is applied to the trimmed name,
// which is also the form the create methods store.
void ValidateNameAndDisplay(const std::string& name, const std::string& display, std::vector<ValidationError>& out) {
  std::string n = Trim(name);
  if (n.empty()) {
    out.push_back({"name", "name 必填"});
  } else if (!MatchesObjectNamePattern(n)) {
    out.push_back({"name", "name 须为小写字母开头的小写字母/数字/下划线"});
  }
  if (Trim(display).empty()) out.push_back({"display_name", "display_name 必填"});
}

// The "required" names of the patterns; none when empty.
Result<std::vector<std::string>> PatternNames(std::string_view raw, const char* key) {
  // Blank text and JSON null give an empty list. Both arrays are checked whichever key is asked
  // for, so a malformed "optional" fails even a request for "required". For
  // {"required":["id"],"optional":["note"]} the key "required" gives just id.
  std::vector<std::string> out;
  if (text::TrimSpace(raw).empty()) return out;
  VT_TRY(auto j, json::Parse(raw));
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(NewError("json: property_patterns is not an object"));
  for (const char* k : {"required", "optional"}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_array()) return Fail(NewError(std::string("json: ") + k + " is not an array"));
    for (const auto& e : *it) {
      if (!e.is_string()) return Fail(NewError(std::string("json: ") + k + " holds a non-text"));
      if (std::string_view(k) == key) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

ierr::QErr Validation(const std::vector<ValidationError>& v) { return validationError(v); }

}  // namespace

// A missing or non-text field is read as an empty string, not refused here; validation later
// rejects a blank name or display_name. For property_patterns a missing key and null both give an
// empty string. Each key is tested before it is read, because indexing a const object needs the
// key to be present.
Status FromJson(const Json& j, InterfaceInput& o) {
  if (!j.is_object()) return Fail(NewError("json: request is not an object"));
  auto s = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  o.name = s("name");
  o.display_name = s("display_name");
  o.description = s("description");
  o.property_patterns = j.contains("property_patterns") ? RawFromJson(j["property_patterns"]) : "";
  return {};
}

Status FromJson(const Json& j, SharedPropertyInput& o) {
  if (!j.is_object()) return Fail(NewError("json: request is not an object"));
  auto s = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  o.name = s("name");
  o.display_name = s("display_name");
  o.data_type = s("data_type");
  o.constraints = j.contains("constraints") ? RawFromJson(j["constraints"]) : "";
  // Only a JSON true sets the flag; 1 or the text "true" leaves it false.
  o.is_pii = j.contains("is_pii") && j["is_pii"].is_boolean() && j["is_pii"].get<bool>();
  o.column_security = j.contains("column_security") ? RawFromJson(j["column_security"]) : "";
  return {};
}

namespace {
std::vector<ValidationError> ValidateInterfaceInput(const InterfaceInput& in) {
  std::vector<ValidationError> out;
  ValidateNameAndDisplay(in.name, in.display_name, out);
  if (!in.property_patterns.empty() && !PatternNames(in.property_patterns, "required"))
    out.push_back({"property_patterns", R"(property_patterns 必须是 {"required":[...],"optional":[...]} 结构)"});
  return out;
}

// The constraints are checked against the data type even when that type was itself rejected, so
// one reply can carry both findings.
std::vector<ValidationError> ValidateSharedPropertyInput(const SharedPropertyInput& in) {
  std::vector<ValidationError> out;
  ValidateNameAndDisplay(in.name, in.display_name, out);
  if (!IsValidDataType(in.data_type))
    out.push_back({"data_type", "非法 data_type " + text::Quote(in.data_type) + "，允许 " + ValueTypeList()});
  for (auto& f : validatePropertyTypeConstraints("constraints", in.data_type, in.constraints)) out.push_back(f);
  return out;
}
}  // namespace

// The lookup gives a clear Duplicate error for a name that is taken. The unique name column still
// stops a second insert arriving between lookup and insert; that one surfaces as the error of
// Insert.
Result<uint64_t> ontologyService::CreateInterface(const ctx::Context& ctx, const InterfaceInput& in) {
  auto f = ValidateInterfaceInput(in);
  if (!f.empty()) return Fail(Validation(f));
  std::string name = Trim(in.name);
  VT_TRY(auto existing, GetInterfaceByName(ctx, name));
  if (existing) return Fail(Duplicate("interface " + text::Quote(name) + " already exists"));
  OntologyInterface rec{.Name = name, .DisplayName = in.display_name, .Description = in.description,
                        .PropertyPatterns = in.property_patterns};
  VT_CHECK(db::Insert(ctx, db_, rec));
  // The id column is auto-increment, so rec.ID is read after the insert and has no meaning before
  // it.
  return rec.ID;
}

// A missing row is an empty optional, while an error means the query itself failed; callers must
// test both.
Result<std::optional<OntologyInterface>> ontologyService::GetInterface(const ctx::Context& ctx, uint64_t id) {
  return db::First<OntologyInterface>(ctx, db_, "id = ?", {id});
}

Result<std::optional<OntologyInterface>> ontologyService::GetInterfaceByName(const ctx::Context& ctx,
                                                                             const std::string& name) {
  return db::First<OntologyInterface>(ctx, db_, "name = ?", {Trim(name)});
}

Result<std::vector<OntologyInterface>> ontologyService::ListInterfaces(const ctx::Context& ctx) {
  return db::Find<OntologyInterface>(ctx, db_, "", {}, {.order_by = "id"});
}

// Replaces the editable columns as a whole: a description or property_patterns left out of the
// request arrives as an empty string and overwrites the stored one. The request must also repeat
// the current name, since validation requires a name and a different one is refused.
Status ontologyService::UpdateInterface(const ctx::Context& ctx, uint64_t id, const InterfaceInput& in) {
  auto f = ValidateInterfaceInput(in);
  if (!f.empty()) return Fail(Validation(f));
  VT_TRY(auto cur, GetInterface(ctx, id));
  if (!cur) return Fail(NotFound("interface " + D(id) + " not found"));
  if (Trim(in.name) != cur->Name) return Fail(InvalidRequest("interface name（api_name）为稳定标识，不可修改"));
  VT_CHECK(db_.Exec(ctx,
                    "UPDATE ontology_interfaces SET display_name = ?, description = ?, property_patterns = ?, "
                    "updated_at = ? WHERE id = ?",
                    {in.display_name, in.description, in.property_patterns, text::Now(), id}));
  return {};
}

Status ontologyService::DeleteInterface(const ctx::Context& ctx, uint64_t id) {
  // The number of deleted rows tells an unknown id apart from a success, so deleting the same id
  // twice gives NotFound the second time.
  VT_TRY(auto n, db::Delete<OntologyInterface>(ctx, db_, "id = ?", {id}));
  if (n == 0) return Fail(NotFound("interface " + D(id) + " not found"));
  return {};
}

// Follows the same steps as CreateInterface: the name is stored trimmed, the other values as they
// came in.
Result<uint64_t> ontologyService::CreateSharedProperty(const ctx::Context& ctx, const SharedPropertyInput& in) {
  auto f = ValidateSharedPropertyInput(in);
  if (!f.empty()) return Fail(Validation(f));
  std::string name = Trim(in.name);
  VT_TRY(auto existing, GetSharedPropertyByName(ctx, name));
  if (existing) return Fail(Duplicate("shared property " + text::Quote(name) + " already exists"));
  OntologySharedProperty rec{.Name = name, .DisplayName = in.display_name, .DataType = in.data_type,
                             .Constraints = in.constraints, .IsPII = in.is_pii, .ColumnSecurity = in.column_security};
  VT_CHECK(db::Insert(ctx, db_, rec));
  return rec.ID;
}

Result<std::optional<OntologySharedProperty>> ontologyService::GetSharedProperty(const ctx::Context& ctx,
                                                                                 uint64_t id) {
  return db::First<OntologySharedProperty>(ctx, db_, "id = ?", {id});
}

Result<std::optional<OntologySharedProperty>> ontologyService::GetSharedPropertyByName(const ctx::Context& ctx,
                                                                                       const std::string& name) {
  return db::First<OntologySharedProperty>(ctx, db_, "name = ?", {Trim(name)});
}

Result<std::vector<OntologySharedProperty>> ontologyService::ListSharedProperties(const ctx::Context& ctx) {
  return db::Find<OntologySharedProperty>(ctx, db_, "", {}, {.order_by = "id"});
}

// As with UpdateInterface, the request replaces the editable columns and must repeat the stored
// name. The data type may change, and the constraints are validated against the new type.
Status ontologyService::UpdateSharedProperty(const ctx::Context& ctx, uint64_t id, const SharedPropertyInput& in) {
  auto f = ValidateSharedPropertyInput(in);
  if (!f.empty()) return Fail(Validation(f));
  VT_TRY(auto cur, GetSharedProperty(ctx, id));
  if (!cur) return Fail(NotFound("shared property " + D(id) + " not found"));
  if (Trim(in.name) != cur->Name)
    return Fail(InvalidRequest("shared property name（api_name）为稳定标识，不可修改"));
  VT_CHECK(db_.Exec(ctx,
                    "UPDATE ontology_shared_properties SET display_name = ?, data_type = ?, constraints = ?, "
                    "is_pii = ?, column_security = ?, updated_at = ? WHERE id = ?",
                    {in.display_name, in.data_type, in.constraints, in.is_pii, in.column_security, text::Now(), id}));
  return {};
}

Status ontologyService::DeleteSharedProperty(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto n, db::Delete<OntologySharedProperty>(ctx, db_, "id = ?", {id}));
  if (n == 0) return Fail(NotFound("shared property " + D(id) + " not found"));
  return {};
}

// Turns the empty optional of GetSharedProperty into a NotFound error, for callers that cannot go
// on without the record.
Result<OntologySharedProperty> ontologyService::ResolveSharedProperty(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto sp, GetSharedProperty(ctx, id));
  if (!sp) return Fail(NotFound("shared property " + D(id) + " not found"));
  return *sp;
}

// Fills gaps in p from its shared property; text values p already has win. An id of 0 means no
// shared property and leaves p as it is. The lookup comes before the first assignment, so on an
// error p is unchanged.
Status ontologyService::resolveSharedPropertyDefaults(const ctx::Context& ctx, OntologyProperty& p) {
  if (p.SharedPropertyID == 0) return {};
  VT_TRY(auto sp, ResolveSharedProperty(ctx, p.SharedPropertyID));
  if (text::TrimSpace(p.DataType).empty()) p.DataType = sp.DataType;
  if (p.Constraints.empty()) p.Constraints = sp.Constraints;
  if (p.ColumnSecurity.empty()) p.ColumnSecurity = sp.ColumnSecurity;
  // The flag can be raised here but not lowered: shared true with own false gives true, and shared
  // false with own true stays true.
  if (sp.IsPII) p.IsPII = true;
  return {};
}

// A type matches when it has a property for each required name. The comparison is by exact name;
// data types and the type's implements_interfaces list play no part.
Result<std::vector<ObjectTypeSummary>> ontologyService::GetObjectsByInterface(const ctx::Context& ctx,
                                                                              const std::string& name) {
  VT_TRY(auto iface, GetInterfaceByName(ctx, name));
  if (!iface) return Fail(NotFound("interface " + text::Quote(name) + " not found"));
  auto required = PatternNames(iface->PropertyPatterns, "required");
  if (!required)
    return Fail(InvalidRequest("interface " + text::Quote(name) + " property_patterns 非法: " +
                               ErrorText(required.error())));
  // With no required names each type would match, so the plain listing is returned without reading
  // the properties.
  if (required->empty()) return ListObjectTypes(ctx, "");
  VT_TRY(auto types, repo_->ListObjectTypes(ctx, "", 0, 0));
  // Property names of every type in one query.
  std::map<uint64_t, std::set<std::string, std::less<>>> names;
  VT_TRY(auto rows, db_.Query(ctx, "SELECT object_type_id, name FROM ontology_properties"));
  for (const auto& r : rows) {
    VT_TRY(auto id, db::ToInt(r[0]));
    names[static_cast<uint64_t>(id)].insert(std::string(r.Text(1)));
  }
  std::vector<OntologyObjectType> matching;
  for (auto& t : types) {
    // A type without properties gets an empty set here and therefore fails, as required holds at
    // least one name at this point.
    const auto& have = names[t.ID];
    bool all = true;
    for (const auto& n : *required) all = all && have.contains(n);
    if (all) matching.push_back(std::move(t));
  }
  return Summaries(ctx, std::move(matching));
}

// runner_mu_ guards the pointer because QueryByInterface may read it at the same time from another
// thread.
void ontologyService::SetInterfaceQueryRunner(std::shared_ptr<SemanticQueryRunner> runner) {
  std::lock_guard lock(runner_mu_);
  runner_ = std::move(runner);
}

Result<InterfaceQueryResult> ontologyService::QueryByInterface(const ctx::Context& ctx, const std::string& name,
                                                               const std::vector<std::string>& fields) {
  VT_TRY(auto iface, GetInterfaceByName(ctx, name));
  if (!iface) return Fail(NotFound("interface " + text::Quote(name) + " not found"));
  VT_TRY(auto matches, GetObjectsByInterface(ctx, name));
  std::shared_ptr<SemanticQueryRunner> runner;
  {
    // The pointer is copied under the lock, and the lock is released before any query runs. The
    // copy keeps the runner alive if SetInterfaceQueryRunner swaps it meanwhile, and slow queries
    // do not hold up other callers.
    std::lock_guard lock(runner_mu_);
    runner = runner_;
  }
  if (!runner) return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "接口查询执行器未配置（语义查询服务未注入）"));
  InterfaceQueryResult res;
  res.interface_name = name;
  std::set<std::string> seen_columns;
  std::vector<std::string> all_columns;
  for (const auto& m : matches) {
    // One query per matching type, with the same fields. The first failure ends the whole call,
    // and rows already collected are not returned.
    auto out = runner->Run(ctx, m.object_type.ID, m.object_type.DataSourceID, fields);
    if (!out)
      return Fail(Coded("SQL_EXECUTION_ERROR", 400,
                        "接口 " + text::Quote(name) + " 对象 " + text::Quote(m.object_type.Name) +
                            " 语义查询失败: " + ErrorText(out.error()),
                        out.error()));
    // Collects the union of the columns in the order they first appear: id, name from one type and
    // id, price from the next give id, name, price.
    for (const auto& c : out->columns)
      if (seen_columns.insert(c).second) all_columns.push_back(c);
    for (const auto& row : out->rows) {
      InterfaceQueryRow r{m.object_type.Name, {}};
      // Stops at the shorter of the two lists, so a short row simply lacks its trailing columns.
      for (size_t i = 0; i < out->columns.size() && i < row.size(); ++i) r.values[out->columns[i]] = row[i];
      res.rows.push_back(std::move(r));
    }
  }
  // Fields that were asked for are returned as given, even if no type supplied them; without a
  // request the collected columns are used.
  res.fields = fields.empty() ? all_columns : fields;
  return res;
}

Result<std::vector<std::string>> InterfaceRequiredProperties(std::string_view property_patterns) {
  return PatternNames(property_patterns, "required");
}

Json ToJson(const InterfaceQueryResult& r) {
  Json out = Json::object();
  out["interface"] = r.interface_name;
  // Empty fields and empty rows are both written as null, not as [].
  out["fields"] = r.fields.empty() ? Json(nullptr) : Json(r.fields);
  if (r.rows.empty()) {
    out["rows"] = nullptr;
  } else {
    out["rows"] = Json::array();
    for (const auto& row : r.rows) {
      Json values = Json::object();
      for (const auto& [k, v] : row.values) values[k] = v;
      out["rows"].push_back(Json::object({{"object_type", row.object_type}, {"values", values}}));
    }
  }
  return out;
}

}  // namespace vantri::caldrin::ontology
