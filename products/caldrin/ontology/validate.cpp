/*
 * Checks an object type together with its properties, links and actions, and reports problems as
 * pairs of field path and message. ValidateObjectTypeEx runs one pass per part, and the passes
 * append to one shared list, so a caller sees the problems together instead of only the first. The
 * property pass also collects the names that the link pass looks up, which fixes their order. An
 * optional context tells what exists elsewhere; without it, the existence checks on other types,
 * interfaces and data sources are skipped. The small JSON readers serve the passes, and
 * validationError folds the finished list into a single error.
 */
#include "products/caldrin/ontology/validate.h"

#include <cmath>

#include <re2/re2.h>

#include "platform/text/text.h"
#include "products/caldrin/ontology/value_types.h"

namespace vantri::caldrin::ontology {

namespace {
const re2::RE2& ObjectNameRe() {
  // Function-local static: the pattern is compiled once, on first use, and shared by later calls.
  static const re2::RE2 re("^[a-z][a-z0-9_]*$");
  return re;
}
const re2::RE2& IdentifierRe() {
  // At most one dot is accepted, so "sales.orders" matches while "db.sales.orders" and quoted
  // names don't.
  static const re2::RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?$)");
  return re;
}

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }
std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Builds the field path of a finding with a zero-based index: the third property's name becomes
// "property[2].name".
std::string Path(std::string_view kind, size_t i, std::string_view key) {
  return std::string(kind) + "[" + std::to_string(i) + "]." + std::string(key);
}

// Blank text, malformed JSON and JSON that isn't an object all give nullopt, so callers can't tell
// these cases apart.
std::optional<Json> ReadObject(std::string_view raw) {
  if (Blank(raw)) return std::nullopt;
  auto j = json::Parse(raw);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}
}  // namespace

// PartialMatch still tests the whole text because the pattern is anchored at both ends.
bool MatchesObjectNamePattern(std::string_view s) { return re2::RE2::PartialMatch(s, ObjectNameRe()); }
bool MatchesIdentifierPattern(std::string_view s) { return re2::RE2::PartialMatch(s, IdentifierRe()); }

// Keeps only non-empty strings of the "enum" array, and the flag tells whether one was left. For
// example {"enum":["a","",3]} gives {"a"} and true, while {"enum":[""]} gives an empty list and
// false.
std::pair<std::vector<std::string>, bool> enumValuesFromConstraints(std::string_view constraints) {
  std::vector<std::string> out;
  auto j = ReadObject(constraints);
  if (j) {
    auto it = j->find("enum");
    if (it != j->end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
  bool any = !out.empty();
  return {std::move(out), any};
}

// Returns at most one finding, placed on the given field. Types without a rule here pass, as
// whether the type name itself is known is checked separately by IsValidDataType.
std::vector<ValidationError> validatePropertyTypeConstraints(std::string_view field, std::string_view dt,
                                                             std::string_view constraints) {
  std::string f(field);
  if (dt == "enum") {
    if (!enumValuesFromConstraints(constraints).second) return {{f, "enum 类型必须提供 constraints.enum 枚举值"}};
    return {};
  }
  if (dt == "currency" || dt == "percentage") {
    if (!unitFromConstraints(constraints)) return {{f, std::string(dt) + " 类型必须提供 constraints.unit 单位"}};
    return {};
  }
  if (dt == "array<text>" || dt == "array<number>") return {};
  if (dt.starts_with("array") && dt.size() > 4) {
    std::string_view rest = dt;
    if (rest.starts_with("array<")) rest.remove_prefix(6);
    if (rest.ends_with(">")) rest.remove_suffix(1);
    if (rest != "text" && rest != "number") return {{f, "array 类型元素仅允许 text/number"}};
  }
  return {};
}

// Unlike ReadObject, this reports why a schema was refused. The result is a copy of "properties",
// so it outlives the parsed document.
Result<Json> paramSchemaProperties(std::string_view schema) {
  if (Blank(schema)) return Fail(NewError("param_schema is empty"));
  VT_TRY(auto j, json::Parse(schema));
  if (!j.is_object()) return Fail(NewError("param_schema is not an object"));
  auto t = j.find("type");
  if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>() != "object")
    return Fail(NewError("param_schema.type must be object"));
  // A missing or non-object "properties" isn't an error but yields an empty object. The schema
  // {"type":"object"} therefore passes, yet an idempotency key can't be found in it.
  auto p = j.find("properties");
  if (p != j.end() && p->is_object()) return *p;
  return Json::object();
}

namespace {
bool TemplateText(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !Blank(it->get_ref<const std::string&>());
}
}  // namespace

// The template may be a top-level "sql_template" or "template" inside "target"; a blank string in
// either place doesn't count.
bool writeBackHasTemplate(std::string_view config) {
  auto j = ReadObject(config);
  if (!j) return false;
  if (TemplateText(*j, "sql_template")) return true;
  auto t = j->find("target");
  return t != j->end() && t->is_object() && TemplateText(*t, "template");
}

// Zero stands for "no usable ID": negative numbers, fractions, strings and other JSON types all
// end there. 7 and 7.0 both give 7, while 7.5 and "7" give 0.
uint64_t jsonUintID(const Json& v) {
  // Comes before the signed branch because is_number_integer is also true for unsigned values, and
  // those above the int64 maximum would not survive the signed read.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    return i > 0 ? static_cast<uint64_t>(i) : 0;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound is 2^64 and is exclusive, since converting a double outside the target range is
    // undefined behaviour. NaN already fails d > 0.
    if (d > 0 && std::trunc(d) == d && d < 1.8446744073709552e19) return static_cast<uint64_t>(d);
  }
  return 0;
}

uint64_t writeBackDataSourceID(std::string_view config) {
  if (Blank(config)) return 0;
  auto j = json::Parse(config);
  if (!j || !j->is_object()) return 0;
  // A top-level ID wins only if it is usable; otherwise the one in "target" is tried.
  // {"data_source_id":0,"target":{"data_source_id":7}} gives 7.
  if (auto it = j->find("data_source_id"); it != j->end())
    if (uint64_t id = jsonUintID(*it)) return id;
  if (auto t = j->find("target"); t != j->end() && t->is_object())
    if (auto it = t->find("data_source_id"); it != t->end()) return jsonUintID(*it);
  return 0;
}

// Reduces a name to its last part in lower case, so " Sales.Orders " becomes "orders". Names
// looked up with the result must be lower-case and without a schema.
std::string BaseTableName(std::string_view base_table) {
  std::string_view t = text::TrimSpace(base_table);
  if (auto dot = t.rfind('.'); dot != std::string_view::npos) t = t.substr(dot + 1);
  return text::ToLower(t);
}

bool IsSystemCatalogue(std::string_view base_table) {
  const std::string full = text::ToLower(text::TrimSpace(base_table));
  const std::string table = BaseTableName(full);
  // Tested before the schema, so that "main.sqlite_master" is caught as well as the bare name.
  if (table.starts_with("sqlite_")) return true;
  const size_t dot = full.find('.');
  // PostgreSQL searches pg_catalog implicitly, so a bare "pg_class" reaches the catalogue. With a
  // schema given, the schema decides: "pg_catalog.pg_class" is refused by the set below.
  if (dot == std::string::npos) return table.starts_with("pg_");
  static const std::set<std::string, std::less<>> schemas = {"information_schema", "pg_catalog", "pg_toast",
                                                             "mysql", "performance_schema", "sys"};
  return schemas.contains(std::string_view(full).substr(0, dot));
}

namespace {

// Catalogues never; the platform's own tables not as a type without a data
// source (which reads the platform database).
void ValidateBaseTable(const OntologyObjectType& o, const ValidateContext* vctx, std::vector<ValidationError>& out) {
  const std::string base = Trim(o.BaseTable);
  // An empty or malformed name is left to ValidateObject, which avoids a second finding for the
  // same mistake.
  if (base.empty() || !MatchesIdentifierPattern(base)) return;
  if (IsSystemCatalogue(base) ||
      (o.DataSourceID == 0 && vctx && vctx->PlatformTables.contains(BaseTableName(base))))
    out.push_back({"object.base_table", "base_table " + text::Quote(base) + " 为系统目录或平台数据库表，不能作为对象底表"});
}

void ValidateObject(const OntologyObjectType& o, std::vector<ValidationError>& out) {
  if (Blank(o.Name)) {
    out.push_back({"object.name", "name 必填"});
  } else if (!MatchesObjectNamePattern(o.Name)) {
    out.push_back({"object.name", "name 须为小写字母开头的小写字母/数字/下划线"});
  }
  if (Blank(o.DisplayName)) out.push_back({"object.display_name", "display_name 必填"});
  std::string base = Trim(o.BaseTable), pk = Trim(o.PkColumn);
  // Table and key column are required only once a data source is set; without one they may be
  // empty, but a value that is given must still be an identifier.
  if (o.DataSourceID != 0 && base.empty())
    out.push_back({"object.base_table", "data_source_id 有值时必须提供 base_table"});
  if (!base.empty() && !MatchesIdentifierPattern(base))
    out.push_back({"object.base_table", "base_table " + text::Quote(base) +
                                            " 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线，允许 schema.table）"});
  if (o.DataSourceID != 0 && pk.empty())
    out.push_back({"object.pk_column", "data_source_id 有值时必须提供 pk_column"});
  if (!pk.empty() && !MatchesIdentifierPattern(pk))
    out.push_back({"object.pk_column",
                   "pk_column " + text::Quote(pk) + " 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线）"});
}

// The field holds JSON text. Empty text and the literal null both mean that no interfaces are
// implemented; otherwise it must be an array of strings.
void ValidateImplementsInterfaces(const OntologyObjectType& o, const ValidateContext* vctx,
                                  std::vector<ValidationError>& out) {
  if (o.ImplementsInterfaces.empty()) return;
  const std::string field = "object.implements_interfaces";
  auto j = json::Parse(o.ImplementsInterfaces);
  std::string why;
  if (!j) {
    why = ErrorText(j.error());
  } else if (!j->is_array() && !j->is_null()) {
    why = std::string("json: cannot read ") + j->type_name() + " as an array of texts";
  } else if (j->is_array()) {
    for (const auto& e : *j)
      if (!e.is_string()) {
        why = std::string("json: cannot read ") + e.type_name() + " as a text";
        break;
      }
  }
  // Returning here guarantees the loop below sees only strings; get_ref would throw on an element
  // of another type.
  if (!why.empty()) {
    out.push_back({field, "implements_interfaces 须为接口 api_name 字符串数组: " + why});
    return;
  }
  // An empty interface set in the context turns the lookup off instead of making each reference
  // unknown.
  if (!vctx || vctx->Interfaces.empty() || !j->is_array()) return;
  for (const auto& e : *j) {
    std::string name = Trim(e.get_ref<const std::string&>());
    if (!name.empty() && !vctx->Interfaces.contains(name))
      out.push_back({field, "implements_interfaces 引用的接口 " + text::Quote(name) + " 不存在（先创建接口类型）"});
  }
}

// Besides its findings, this fills names with the distinct, non-blank property names, which
// ValidateLinks needs afterwards.
void ValidateProperties(const std::vector<OntologyProperty>& props, std::set<std::string, std::less<>>& names,
                        std::vector<ValidationError>& out) {
  // Holds trimmed columns of non-calculated properties, so " total " and "total" on two properties
  // count as a duplicate.
  std::set<std::string, std::less<>> columns;
  int keys = 0;
  for (size_t i = 0; i < props.size(); ++i) {
    const auto& p = props[i];
    if (Blank(p.Name)) {
      out.push_back({Path("property", i, "name"), "name 必填"});
    } else if (names.contains(p.Name)) {
      out.push_back({Path("property", i, "name"), "属性名 " + text::Quote(p.Name) + " 在对象内重复"});
    } else {
      names.insert(p.Name);
    }
    if (!IsValidDataType(p.DataType))
      out.push_back({Path("property", i, "data_type"),
                     "非法 data_type " + text::Quote(p.DataType) + "，允许 " + ValueTypeList()});
    for (auto& f : validatePropertyTypeConstraints(Path("property", i, "data_type"), p.DataType, p.Constraints))
      out.push_back(std::move(f));
    std::string col = Trim(p.MappedColumn);
    // A calculated property takes its value from a formula and must not name a column too; a
    // stored one may leave its column empty.
    if (p.IsCalculated) {
      if (Blank(p.Formula)) out.push_back({Path("property", i, "formula"), "is_calculated=true 时 formula 必填"});
      if (!col.empty())
        out.push_back({Path("property", i, "mapped_column"), "is_calculated=true 时不能同时提供 mapped_column"});
    } else if (!col.empty()) {
      if (!MatchesIdentifierPattern(col)) {
        out.push_back({Path("property", i, "mapped_column"),
                       "映射列 " + text::Quote(col) + " 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线）"});
      } else if (columns.contains(col)) {
        out.push_back({Path("property", i, "mapped_column"), "映射列 " + text::Quote(col) + " 在对象内重复"});
      } else {
        columns.insert(col);
      }
    }
    if (p.IsPrimaryKey) ++keys;
  }
  // Counted over all properties, including those with other findings, so both none and two are
  // reported with the number found.
  if (keys != 1)
    out.push_back({"properties.is_primary_key", "每个对象必须恰好一个主键属性（当前 " + std::to_string(keys) + " 个）"});
}

bool HasProperty(uint64_t type_id, uint64_t own_id, std::string_view name,
                 const std::set<std::string, std::less<>>& own_names, const ValidateContext* vctx) {
  // The type being checked is judged by the names passed in with it, not by the context, so a link
  // can use a property added in the same change.
  if (type_id == own_id) return own_names.contains(name);
  if (!vctx) return false;
  auto it = vctx->ObjectTypes.find(type_id);
  return it != vctx->ObjectTypes.end() && it->second.contains(name);
}

void ValidateLinks(uint64_t own_id, const std::vector<OntologyLink>& links,
                   const std::set<std::string, std::less<>>& own_names, const ValidateContext* vctx,
                   std::vector<ValidationError>& out) {
  static const std::set<std::string, std::less<>> cards = {"1:1", "1:N", "N:1", "N:N", "N:M"};
  static const std::set<std::string, std::less<>> dirs = {"directed", "bidirectional", "undirected"};
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < links.size(); ++i) {
    const auto& l = links[i];
    if (Blank(l.Name)) {
      out.push_back({Path("link", i, "name"), "name 必填"});
    } else if (seen.contains(l.Name)) {
      out.push_back({Path("link", i, "name"), "链接名 " + text::Quote(l.Name) + " 重复"});
    } else {
      seen.insert(l.Name);
    }
    if (!cards.contains(l.Cardinality))
      out.push_back({Path("link", i, "cardinality"), "非法 cardinality " + text::Quote(l.Cardinality) + "，允许 1:1/1:N/N:N"});
    if (!dirs.contains(l.Direction))
      out.push_back({Path("link", i, "direction"),
                     "非法 direction " + text::Quote(l.Direction) + "，允许 directed/bidirectional/undirected"});
    // A source of 0 means the type being checked.
    uint64_t src = l.SourceObjectTypeID != 0 ? l.SourceObjectTypeID : own_id;
    uint64_t dst = l.TargetObjectTypeID;
    // The type's own ID is exempt, which lets a type that the context doesn't list yet link to
    // itself.
    if (vctx && src != own_id && !vctx->ObjectTypes.contains(src))
      out.push_back({Path("link", i, "source_object_type_id"), "源对象类型 " + std::to_string(src) + " 不存在"});
    if (vctx && dst != own_id && !vctx->ObjectTypes.contains(dst))
      out.push_back({Path("link", i, "target_object_type_id"), "目标对象类型 " + std::to_string(dst) + " 不存在"});
    if (!Blank(l.SourceProperty) && !HasProperty(src, own_id, l.SourceProperty, own_names, vctx))
      out.push_back({Path("link", i, "source_property"),
                     "source_property " + text::Quote(l.SourceProperty) + " 在源对象中不存在"});
    if (!Blank(l.TargetProperty) && !HasProperty(dst, own_id, l.TargetProperty, own_names, vctx))
      out.push_back({Path("link", i, "target_property"),
                     "target_property " + text::Quote(l.TargetProperty) + " 在目标对象中不存在"});
    if ((l.Cardinality == "N:N" || l.Cardinality == "N:M") && l.JoinDataset.empty())
      out.push_back({Path("link", i, "join_dataset"), "N:N 链接必须提供 join_dataset"});
  }
}

void ValidateActions(const std::vector<OntologyAction>& actions, const ValidateContext* vctx,
                     std::vector<ValidationError>& out) {
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    if (Blank(a.Name)) {
      out.push_back({Path("action", i, "name"), "name 必填"});
    } else if (seen.contains(a.Name)) {
      out.push_back({Path("action", i, "name"), "动作名 " + text::Quote(a.Name) + " 重复"});
    } else {
      seen.insert(a.Name);
    }
    // The key is searched only in a schema that could be read, so a bad schema gives one finding
    // rather than two.
    auto props = paramSchemaProperties(a.ParamSchema);
    if (!props) {
      out.push_back({Path("action", i, "param_schema"), "param_schema 必须是含 type=\"object\" 的合法 JSON 对象"});
    } else if (!Blank(a.IdempotencyKeyField) && !props->contains(a.IdempotencyKeyField)) {
      out.push_back({Path("action", i, "idempotency_key_field"),
                     "idempotency_key_field " + text::Quote(a.IdempotencyKeyField) + " 必须存在于 param_schema.properties"});
    }
    std::string edit = Trim(a.EditType);
    // The template is demanded only for an empty or "modify" edit type; with another edit type a
    // config without one is accepted.
    if (!a.WriteBackConfig.empty() && !writeBackHasTemplate(a.WriteBackConfig) && (edit.empty() || edit == "modify"))
      out.push_back({Path("action", i, "write_back_config"), "write_back_config 必须含 sql_template"});
    uint64_t ds = writeBackDataSourceID(a.WriteBackConfig);
    // An ID of 0 means the config names no usable source, and an empty set in the context disables
    // this check.
    if (ds != 0 && vctx && !vctx->DataSourceIDs.empty() && !vctx->DataSourceIDs.contains(ds))
      out.push_back({Path("action", i, "write_back_config"),
                     "write_back_config 引用的数据源 " + std::to_string(ds) + " 不存在（先创建数据源或修正 data_source_id）"});
  }
}

}  // namespace

// A null type gives a single finding and ends the run, since each later pass would need it or its
// ID. An empty result means that no check objected.
std::vector<ValidationError> ValidateObjectTypeEx(const OntologyObjectType* ot,
                                                  const std::vector<OntologyProperty>& props,
                                                  const std::vector<OntologyLink>& links,
                                                  const ValidateContext* vctx,
                                                  const std::vector<OntologyAction>& actions) {
  if (!ot) return {{"object", "object type is nil"}};
  std::vector<ValidationError> out;
  ValidateObject(*ot, out);
  ValidateBaseTable(*ot, vctx, out);
  ValidateImplementsInterfaces(*ot, vctx, out);
  std::set<std::string, std::less<>> names;
  // Must run before ValidateLinks: with names still empty, each property a link names on this type
  // would be reported as missing.
  ValidateProperties(props, names, out);
  ValidateLinks(ot->ID, links, names, vctx, out);
  ValidateActions(actions, vctx, out);
  return out;
}

// Joins findings in the order they were added, as "object.name: ...; link[0].name: ...". It builds
// an error even for an empty list, so callers must check for findings first.
ierr::QErr validationError(const std::vector<ValidationError>& findings) {
  std::vector<std::string> parts;
  for (const auto& f : findings) parts.push_back(f.field + ": " + f.message);
  std::string detail = parts.empty() ? "Validation failed" : text::Join(parts, "; ");
  return ierr::New(ierr::ErrValidation, std::move(detail));
}

}  // namespace vantri::caldrin::ontology
