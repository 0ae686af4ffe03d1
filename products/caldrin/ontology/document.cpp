/*
 * Writes one object type with its properties, links and actions as YAML, and reads such documents
 * back to create types through OntologyService. ReadDoc turns the text into the YAML structs
 * within node and depth bounds. ImportObjects then validates each entry against the document,
 * creates those that passed in document order, and last adds the links whose target had no id yet.
 * Unreadable text or a wrong apiVersion fails the whole import; later failures are recorded in
 * ImportResult and the rest goes on.
 */
#include "products/caldrin/ontology/document.h"

#include <map>
#include <optional>
#include <set>

#include <yaml-cpp/yaml.h>

#include "platform/text/number.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/ontology/validate.h"

namespace vantri::caldrin::ontology {

namespace {

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }
std::string Q(std::string_view s) { return text::Quote(s); }

// --- the document -------------------------------------------------------

struct PropertyYAML {
  // Texts stay empty when their key is absent or null, so the importer sees no difference between
  // the two.
  std::string name, displayName, description, dataType, mappedColumn;
  std::vector<std::string> enumValues;
  bool isCalculated = false;
  std::string formula, synonyms;
  bool isPII = false, isPrimaryKey = false;
  std::string sharedProperty;
  // Zero stands for not given.
  int64_t ordinal = 0;
  bool hidden = false;
};

struct LinkYAML {
  std::string name, sourceObject, targetObject, cardinality, direction, sourceProperty, targetProperty;
  Json joinDataset;  // null when absent
};

struct ActionYAML {
  std::string name, description, objectType;
  Json paramSchema, validationRules;
  std::string editType;
  bool requiresApproval = false;
  Json writeBackConfig;
  std::string idempotencyKeyField;
};

struct ObjectYAML {
  std::string name, displayName, description, category;
  std::optional<uint64_t> dataSourceId;
  std::string baseTable, pkColumn;
  std::vector<std::string> implementsInterfaces;
  std::vector<std::optional<PropertyYAML>> properties;
  std::vector<std::optional<LinkYAML>> links;
  std::vector<std::optional<ActionYAML>> actions;
};

struct OntologyDoc {
  std::string apiVersion;
  std::vector<std::optional<ObjectYAML>> objectTypes;
};

// --- reading ------------------------------------------------------------

Error ReadErr(const YAML::Node& n, const std::string& what) {
  // Mark counts lines from zero, the message from one.
  auto m = n.Mark();
  return NewError("line " + std::to_string(m.line + 1) + ": cannot read " + what);
}

// Counts the nodes a full expansion visits (aliases at every use) and the
// depth, stopping as soon as a bound is passed.
Status CheckSize(const YAML::Node& n, size_t& count, int depth) {
  // One counter runs through the whole walk, and mapping keys count too: {a: 1} costs three, for
  // the map, the key and the value. A list used through five aliases is walked at each of them, as
  // the readers do later.
  if (++count > kMaxDocumentNodes)
    return Fail(NewError("文档节点数超过上限 " + std::to_string(kMaxDocumentNodes) + "（别名展开计入）"));
  // The root has depth 0. This bound also limits the recursion of NodeJson, which has no check of
  // its own.
  if (depth > kMaxDocumentDepth) return Fail(NewError("文档嵌套层数超过上限 " + std::to_string(kMaxDocumentDepth)));
  if (n.IsSequence() || n.IsMap())
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (n.IsMap()) {
        VT_CHECK(CheckSize(it->first, count, depth + 1));
        VT_CHECK(CheckSize(it->second, count, depth + 1));
      } else {
        VT_CHECK(CheckSize(*it, count, depth + 1));
      }
    }
  return {};
}

// A quoted scalar or one tagged as a text is never null.
bool TextTagged(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

bool IsNullNode(const YAML::Node& n) {
  // IsDefined must come first: for a missing key yaml-cpp gives a node whose other accessors
  // throw.
  if (!n.IsDefined() || n.IsNull()) return true;
  if (!n.IsScalar() || TextTagged(n)) return false;
  const auto& s = n.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Json ScalarJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // A quoted "12" or "true" ends here as text; the typing below is for the remaining scalars.
  if (TextTagged(n)) return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // This scan decides whether the text looks like a decimal number before a parser sees it. A sign
  // may stand at the start or right after e, and one dot may come before e. So -3, 1.5 and 2e-4
  // pass, while 1.2.3, 0x1F, e5 and a lone - stay text.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = i < s.size(), dot = false, exp = false;
  for (size_t k = i; k < s.size() && digits; ++k) {
    char c = s[k];
    if (c >= '0' && c <= '9') continue;
    if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && !exp && k > i && k + 1 < s.size()) {
      exp = true;
      if (s[k + 1] == '-' || s[k + 1] == '+') ++k;
    } else {
      digits = false;
    }
  }
  if (digits) {
    if (!dot && !exp) {
      // An integer that ParseInt refuses is tried as a float, a type that Integer later rejects.
      // If neither parser takes it, the text is returned as it stands.
      if (auto i = text::ParseInt(s)) return *i;
    }
    if (auto d = text::ParseFloat(s)) return *d;
  }
  return s;
}

Result<Json> NodeJson(const YAML::Node& n) {
  if (IsNullNode(n)) return Json(nullptr);
  if (n.IsScalar()) return ScalarJson(n);
  if (n.IsSequence()) {
    Json out = Json::array();
    for (const auto& e : n) {
      VT_TRY(auto v, NodeJson(e));
      out.push_back(std::move(v));
    }
    return out;
  }
  Json out = Json::object();
  for (auto it = n.begin(); it != n.end(); ++it) {
    // JSON keys are texts, so a list or mapping as key is refused and a scalar key is taken by its
    // spelling: 1 becomes "1". A repeated key keeps the later value.
    if (!it->first.IsScalar()) return Fail(ReadErr(it->first, "a mapping key"));
    VT_TRY(auto v, NodeJson(it->second));
    out[it->first.Scalar()] = std::move(v);
  }
  return out;
}

// An absent or null key leaves out untouched, which keeps the struct's default. Any other scalar
// is taken by spelling and not by type, so name: 007 gives "007" and name: true gives "true".
Status Text(const YAML::Node& m, const char* key, std::string& out) {
  // m is const, so looking up a missing key yields an undefined node and adds nothing to the
  // document.
  auto n = m[key];
  if (IsNullNode(n)) return {};
  if (!n.IsScalar()) return Fail(ReadErr(n, std::string(key) + " as a text"));
  out = n.Scalar();
  return {};
}

Status Flag(const YAML::Node& m, const char* key, bool& out) {
  auto n = m[key];
  if (IsNullNode(n)) return {};
  // A list or mapping becomes a JSON null here and fails the boolean test, as do numbers, the word
  // yes and the quoted text "true".
  Json v = n.IsScalar() ? ScalarJson(n) : Json();
  if (!v.is_boolean()) return Fail(ReadErr(n, std::string(key) + " as a truth value"));
  out = v.get<bool>();
  return {};
}

template <class I>
Status Integer(const YAML::Node& m, const char* key, I& out, bool* present = nullptr) {
  auto n = m[key];
  if (IsNullNode(n)) return {};
  Json v = n.IsScalar() ? ScalarJson(n) : Json();
  if (!v.is_number_integer()) return Fail(ReadErr(n, std::string(key) + " as an integer"));
  auto i = IntegralOf<I>(v);
  if (!i) return Fail(ReadErr(n, std::string(key) + (std::is_unsigned_v<I> ? " as an unsigned integer" : " as an integer")));
  out = *i;
  if (present) *present = true;
  return {};
}

Status Texts(const YAML::Node& m, const char* key, std::vector<std::string>& out) {
  auto n = m[key];
  if (IsNullNode(n)) return {};
  if (!n.IsSequence()) return Fail(ReadErr(n, std::string(key) + " as a list"));
  for (const auto& e : n) {
    // Entries go by spelling as in Text: [1, true] gives "1" and "true".
    if (!e.IsScalar()) return Fail(ReadErr(e, std::string(key) + " entry as a text"));
    out.push_back(e.Scalar());
  }
  return {};
}

Status Mapping(const YAML::Node& m, const char* key, Json& out) {
  auto n = m[key];
  if (IsNullNode(n)) return {};
  if (!n.IsMap()) return Fail(ReadErr(n, std::string(key) + " as a mapping"));
  // An empty mapping is still an object, so JsonText later writes it as {}, while an absent key
  // stays null and becomes empty text.
  VT_TRY(out, NodeJson(n));
  return {};
}

// The first bad field ends the read and may leave p partly filled; List returns the error before
// storing it. The other Read overloads work the same way.
Status Read(const YAML::Node& n, PropertyYAML& p) {
  VT_CHECK(Text(n, "name", p.name));
  VT_CHECK(Text(n, "displayName", p.displayName));
  VT_CHECK(Text(n, "description", p.description));
  VT_CHECK(Text(n, "dataType", p.dataType));
  VT_CHECK(Text(n, "mappedColumn", p.mappedColumn));
  VT_CHECK(Texts(n, "enumValues", p.enumValues));
  VT_CHECK(Flag(n, "isCalculated", p.isCalculated));
  VT_CHECK(Text(n, "formula", p.formula));
  VT_CHECK(Text(n, "synonyms", p.synonyms));
  VT_CHECK(Flag(n, "isPII", p.isPII));
  VT_CHECK(Flag(n, "isPrimaryKey", p.isPrimaryKey));
  VT_CHECK(Text(n, "sharedProperty", p.sharedProperty));
  VT_CHECK(Integer(n, "ordinal", p.ordinal));
  return Flag(n, "hidden", p.hidden);
}

Status Read(const YAML::Node& n, LinkYAML& l) {
  VT_CHECK(Text(n, "name", l.name));
  VT_CHECK(Text(n, "sourceObject", l.sourceObject));
  VT_CHECK(Text(n, "targetObject", l.targetObject));
  VT_CHECK(Text(n, "cardinality", l.cardinality));
  VT_CHECK(Text(n, "direction", l.direction));
  VT_CHECK(Text(n, "sourceProperty", l.sourceProperty));
  VT_CHECK(Text(n, "targetProperty", l.targetProperty));
  return Mapping(n, "joinDataset", l.joinDataset);
}

Status Read(const YAML::Node& n, ActionYAML& a) {
  VT_CHECK(Text(n, "name", a.name));
  VT_CHECK(Text(n, "description", a.description));
  VT_CHECK(Text(n, "objectType", a.objectType));
  VT_CHECK(Mapping(n, "paramSchema", a.paramSchema));
  VT_CHECK(Mapping(n, "validationRules", a.validationRules));
  VT_CHECK(Text(n, "editType", a.editType));
  VT_CHECK(Flag(n, "requiresApproval", a.requiresApproval));
  VT_CHECK(Mapping(n, "writeBackConfig", a.writeBackConfig));
  return Text(n, "idempotencyKeyField", a.idempotencyKeyField);
}

template <class T>
Status List(const YAML::Node& m, const char* key, std::vector<std::optional<T>>& out) {
  auto n = m[key];
  if (IsNullNode(n)) return {};
  if (!n.IsSequence()) return Fail(ReadErr(n, std::string(key) + " as a list"));
  for (const auto& e : n) {
    if (IsNullNode(e)) {
      // A null entry keeps its slot, so an index still equals the position in the document.
      // ImportObjects relies on this for its synthetic ids and for paths such as property[2].
      out.emplace_back();
      continue;
    }
    if (!e.IsMap()) return Fail(ReadErr(e, std::string(key) + " entry as a mapping"));
    T v;
    VT_CHECK(Read(e, v));
    out.emplace_back(std::move(v));
  }
  return {};
}

Status Read(const YAML::Node& n, ObjectYAML& o) {
  VT_CHECK(Text(n, "name", o.name));
  VT_CHECK(Text(n, "displayName", o.displayName));
  VT_CHECK(Text(n, "description", o.description));
  VT_CHECK(Text(n, "category", o.category));
  bool has_ds = false;
  uint64_t ds = 0;
  VT_CHECK(Integer(n, "dataSourceId", ds, &has_ds));
  // Stays unset for a missing key; the importer later turns unset into 0.
  if (has_ds) o.dataSourceId = ds;
  VT_CHECK(Text(n, "baseTable", o.baseTable));
  VT_CHECK(Text(n, "pkColumn", o.pkColumn));
  VT_CHECK(Texts(n, "implementsInterfaces", o.implementsInterfaces));
  VT_CHECK(List(n, "properties", o.properties));
  VT_CHECK(List(n, "links", o.links));
  return List(n, "actions", o.actions);
}

Result<OntologyDoc> ReadDoc(std::string_view bytes) {
  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing, and callers here expect a Result.
  try {
    root = YAML::Load(std::string(bytes));
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  size_t count = 0;
  // Must run before the structs are filled, since the readers below expand aliases and recurse
  // without limits of their own.
  VT_CHECK(CheckSize(root, count, 0));
  OntologyDoc doc;
  // Empty input counts as a document with no objects and an empty apiVersion, which is left to the
  // caller's version check.
  if (IsNullNode(root)) return doc;
  if (!root.IsMap()) return Fail(ReadErr(root, "the document as a mapping"));
  // Node access can throw too, so the field readers need a try of their own.
  try {
    VT_CHECK(Text(root, "apiVersion", doc.apiVersion));
    VT_CHECK(List(root, "objectTypes", doc.objectTypes));
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  return doc;
}

// --- writing ------------------------------------------------------------

void EmitJson(YAML::Emitter& out, const Json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << YAML::Key << YAML::DoubleQuoted << it.key() << YAML::Value;
      EmitJson(out, it.value());
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v) EmitJson(out, e);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    // Quoting keeps texts such as null, 12 or true as texts on the way back, because yaml-cpp tags
    // a quoted scalar with the ! that TextTagged looks for. Numbers, booleans and null go out
    // plain and regain their type when read.
    out << YAML::DoubleQuoted << v.get<std::string>();
  } else if (v.is_boolean()) {
    out << (v.get<bool>() ? "true" : "false");
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    out << json::Write(v);
  }
}

void KV(YAML::Emitter& out, const char* key, const std::string& v) {
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
}
// A string literal passed as v would land in this overload, since pointer to bool is a standard
// conversion and beats building a std::string. Pass texts as std::string.
void KV(YAML::Emitter& out, const char* key, bool v) {
  out << YAML::Key << key << YAML::Value << (v ? "true" : "false");
}
void KV(YAML::Emitter& out, const char* key, int64_t v) { out << YAML::Key << key << YAML::Value << v; }
void KVMap(YAML::Emitter& out, const char* key, std::string_view raw) {
  Json j = RawToJson(raw);
  // An empty object, or a value that is no object, leaves the key out, and an import then reads it
  // as empty text.
  if (!j.is_object() || j.empty()) return;
  out << YAML::Key << key << YAML::Value;
  EmitJson(out, j);
}

std::string JsonText(const Json& mapping) { return mapping.is_null() ? std::string() : json::Write(mapping); }

std::string EnumConstraints(const std::vector<std::string>& values) {
  // No values means empty constraints and not an empty enum. The values x and y give
  // {"enum":["x","y"]}.
  if (values.empty()) return "";
  return json::Write(Json::object({{"enum", values}}));
}

// The caller supplies the target id because it differs by phase: a document position during
// validation, the id of the created type afterwards. The link's sourceObject is not carried over,
// so the caller must also know the source.
LinkInput yamlLinkToInput(const LinkYAML& l, uint64_t target) {
  LinkInput in;
  in.name = l.name;
  in.target_object_type_id = target;
  in.cardinality = l.cardinality;
  in.direction = Trim(l.direction).empty() ? "directed" : l.direction;
  in.source_property = l.sourceProperty;
  in.target_property = l.targetProperty;
  in.join_dataset = JsonText(l.joinDataset);
  return in;
}

std::string CreateErrorText(const Error& err) {
  // A Quendel error is shown as code and detail, so the import report carries the code; other
  // errors use their general text.
  if (auto q = ierr::AsQuendel(err)) return q->Code + ": " + q->Detail;
  return ErrorText(err);
}

}  // namespace

Json ToJson(const ImportResult& r) {
  Json out = Json::object();
  out["total"] = r.total;
  out["created"] = r.created;
  out["revived"] = r.revived;
  out["skipped"] = r.skipped;
  // revived_names is left out when empty, while errors is present either way, as null instead of
  // [] when there are none.
  if (!r.revived_names.empty()) out["revived_names"] = r.revived_names;
  if (r.errors.empty()) {
    out["errors"] = nullptr;
  } else {
    out["errors"] = Json::array();
    for (const auto& e : r.errors) out["errors"].push_back(Json::object({{"object", e.object}, {"error", e.error}}));
  }
  return out;
}

// Shared properties and link targets are stored as ids but written as names, which an import looks
// up again; dataSourceId goes out as the bare number. The type itself must be found, while a
// failed lookup of a referenced name does not stop the export.
Result<std::string> ExportObject(const ctx::Context& ctx, OntologyService& svc, uint64_t type_id) {
  VT_TRY(auto d, svc.GetObjectType(ctx, type_id));
  if (!d.object_type) return Fail(NotFound("object type " + std::to_string(type_id) + " not found"));
  const auto& t = *d.object_type;
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "apiVersion" << YAML::Value << std::string(kOntologyDocAPIVersion);
  out << YAML::Key << "objectTypes" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  KV(out, "name", t.Name);
  KV(out, "displayName", t.DisplayName);
  KV(out, "description", t.Description);
  KV(out, "category", t.Category);
  out << YAML::Key << "dataSourceId" << YAML::Value << t.DataSourceID;
  KV(out, "baseTable", t.BaseTable);
  KV(out, "pkColumn", t.PkColumn);
  Json ifs = RawToJson(t.ImplementsInterfaces);
  // All or nothing: one entry that is not a text drops the whole key.
  bool texts = ifs.is_array() && !ifs.empty();
  if (texts)
    for (const auto& e : ifs) texts = texts && e.is_string();
  if (texts) {
    out << YAML::Key << "implementsInterfaces" << YAML::Value;
    EmitJson(out, ifs);
  }
  if (!d.properties.empty()) {
    out << YAML::Key << "properties" << YAML::Value << YAML::BeginSeq;
    for (const auto& p : d.properties) {
      out << YAML::BeginMap;
      KV(out, "name", p.Name);
      KV(out, "displayName", p.DisplayName);
      KV(out, "description", p.Description);
      KV(out, "dataType", p.DataType);
      KV(out, "mappedColumn", p.MappedColumn);
      // The document holds the bare values; EnumConstraints wraps them in an enum object again on
      // import.
      auto [values, any] = enumValuesFromConstraints(p.Constraints);
      if (any) {
        out << YAML::Key << "enumValues" << YAML::Value;
        EmitJson(out, Json(values));
      }
      KV(out, "isCalculated", p.IsCalculated);
      KV(out, "formula", p.Formula);
      KV(out, "synonyms", p.Synonyms);
      KV(out, "isPII", p.IsPII);
      KV(out, "isPrimaryKey", p.IsPrimaryKey);
      // The key is written only when the lookup succeeds and finds a record.
      if (p.SharedPropertyID != 0)
        if (auto sp = svc.GetSharedProperty(ctx, p.SharedPropertyID); sp && *sp) KV(out, "sharedProperty", (*sp)->Name);
      KV(out, "ordinal", p.Ordinal);
      KV(out, "hidden", p.Hidden);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!d.links.empty()) {
    out << YAML::Key << "links" << YAML::Value << YAML::BeginSeq;
    for (const auto& l : d.links) {
      std::string target;
      // An unresolved target stays empty and is written so; on import, an empty targetObject is a
      // finding against the object.
      if (l.TargetObjectTypeID != 0)
        if (auto td = svc.GetObjectType(ctx, l.TargetObjectTypeID); td && td->object_type) target = td->object_type->Name;
      out << YAML::BeginMap;
      KV(out, "name", l.Name);
      KV(out, "sourceObject", t.Name);
      KV(out, "targetObject", target);
      KV(out, "cardinality", l.Cardinality);
      KV(out, "direction", l.Direction);
      KV(out, "sourceProperty", l.SourceProperty);
      KV(out, "targetProperty", l.TargetProperty);
      KVMap(out, "joinDataset", l.JoinDataset);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!d.actions.empty()) {
    out << YAML::Key << "actions" << YAML::Value << YAML::BeginSeq;
    for (const auto& a : d.actions) {
      out << YAML::BeginMap;
      KV(out, "name", a.Name);
      KV(out, "description", a.Description);
      KV(out, "objectType", t.Name);
      KVMap(out, "paramSchema", a.ParamSchema);
      KVMap(out, "validationRules", a.ValidationRules);
      KV(out, "editType", a.EditType);
      KV(out, "requiresApproval", a.RequiresApproval);
      KVMap(out, "writeBackConfig", a.WriteBackConfig);
      KV(out, "idempotencyKeyField", a.IdempotencyKeyField);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap << YAML::EndSeq << YAML::EndMap;
  // The emitter keeps its error state and ignores later writes, so one test at the end covers the
  // whole document.
  if (!out.good()) return Fail(NewError("yaml: " + out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

// Fails only for unreadable text or another apiVersion, before anything is created. Otherwise
// total equals created plus revived plus skipped, since each entry ends in exactly one of them.
// errors need not match skipped: a null entry adds no error, and a late link failure adds one
// without a count.
Result<ImportResult> ImportObjects(const ctx::Context& ctx, OntologyService& svc, std::string_view bytes) {
  auto doc = ReadDoc(bytes);
  if (!doc) return Fail(InvalidRequest("非法 YAML: " + ErrorText(doc.error())));
  if (doc->apiVersion != kOntologyDocAPIVersion)
    return Fail(InvalidRequest("不支持的 apiVersion " + Q(doc->apiVersion) + "，期望 " + Q(kOntologyDocAPIVersion)));
  ImportResult res;
  res.total = static_cast<int64_t>(doc->objectTypes.size());

  // Synthetic catalogue: names to one-based positions, with property names.
  std::map<std::string, uint64_t, std::less<>> catalogue;
  ValidateContext doc_ctx;
  for (size_t i = 0; i < doc->objectTypes.size(); ++i) {
    const auto& e = doc->objectTypes[i];
    // The first object of a name keeps the entry; a later one is turned down by seen below.
    if (!e || Trim(e->name).empty() || catalogue.contains(e->name)) continue;
    // Positions serve as ids because no type has been created yet. Counting from one leaves 0 free
    // to mean not found in lookup, so the third entry gets 3.
    uint64_t sid = i + 1;
    catalogue[e->name] = sid;
    // This makes an entry even for an object without properties, so its id is present in doc_ctx.
    auto& names = doc_ctx.ObjectTypes[sid];
    for (const auto& p : e->properties)
      if (p) names.insert(p->name);
  }
  auto lookup = [&](const std::string& name) -> uint64_t {
    auto it = catalogue.find(name);
    return it == catalogue.end() ? 0 : it->second;
  };

  // First validation, against the document itself.
  std::vector<size_t> valid;
  std::set<std::string> seen;
  for (size_t i = 0; i < doc->objectTypes.size(); ++i) {
    const auto& e = doc->objectTypes[i];
    if (!e) {
      ++res.skipped;
      continue;
    }
    std::string name = Trim(e->name);
    if (name.empty()) {
      ++res.skipped;
      res.errors.push_back({"", "对象 name 必填"});
      continue;
    }
    // A name is taken by its first use even if that object fails validation further down, so a
    // second definition never steps in for it.
    if (!seen.insert(name).second) {
      ++res.skipped;
      res.errors.push_back({name, "对象名 " + Q(name) + " 在文档内重复"});
      continue;
    }
    // Must equal the catalogue's number for this entry, because links and doc_ctx refer to the
    // object by it.
    uint64_t own = i + 1;
    OntologyObjectType t{.ID = own, .Name = name, .DisplayName = e->displayName, .Description = e->description,
                         .Category = e->category, .DataSourceID = e->dataSourceId.value_or(0),
                         .BaseTable = e->baseTable, .PkColumn = e->pkColumn};
    std::vector<ValidationError> link_findings, sp_findings;
    std::vector<OntologyProperty> props;
    for (size_t k = 0; k < e->properties.size(); ++k) {
      if (!e->properties[k]) continue;
      const auto& p = *e->properties[k];
      // An ordinal of 0 becomes the one-based position, so the second property gets 2. This record
      // serves validation alone; the create request passes the document's ordinal as written.
      OntologyProperty rec{.Name = p.name, .DisplayName = p.displayName, .DataType = p.dataType,
                           .Constraints = EnumConstraints(p.enumValues), .MappedColumn = p.mappedColumn,
                           .IsCalculated = p.isCalculated, .Formula = p.formula, .IsPrimaryKey = p.isPrimaryKey,
                           .Synonyms = p.synonyms, .IsPII = p.isPII,
                           .Ordinal = p.ordinal != 0 ? p.ordinal : static_cast<int64_t>(k + 1), .Hidden = p.hidden};
      std::string spn = Trim(p.sharedProperty);
      if (!spn.empty()) {
        std::string field = "property[" + std::to_string(k) + "].sharedProperty";
        auto sp = svc.GetSharedPropertyByName(ctx, spn);
        // A failed lookup and an unknown name both become findings, so they reject this object and
        // not the whole import.
        if (!sp) {
          sp_findings.push_back({field, "解析共享属性失败: " + ErrorText(sp.error())});
        } else if (!*sp) {
          sp_findings.push_back({field, "共享属性 " + Q(spn) + " 不存在"});
        } else {
          rec.SharedPropertyID = (*sp)->ID;
          // The shared property fills in the type and constraints that the document leaves blank,
          // so the validator judges the combined record. Values given in the document win.
          if (Trim(rec.DataType).empty()) rec.DataType = (*sp)->DataType;
          if (p.enumValues.empty()) rec.Constraints = (*sp)->Constraints;
        }
      }
      props.push_back(std::move(rec));
    }
    std::vector<OntologyLink> links;
    for (size_t k = 0; k < e->links.size(); ++k) {
      if (!e->links[k]) continue;
      const auto& l = *e->links[k];
      std::string path = "link[" + std::to_string(k) + "].";
      // A blank sourceObject means the enclosing object.
      uint64_t src = own;
      std::string so = Trim(l.sourceObject);
      if (!so.empty()) {
        src = lookup(so);
        if (src == 0) {
          link_findings.push_back({path + "sourceObject", "源对象 " + Q(so) + " 不在文档内"});
          continue;
        }
      }
      std::string to = Trim(l.targetObject);
      uint64_t dst = to.empty() ? 0 : lookup(to);
      // Targets are sought in the document only, so a link to a type known just to the service is
      // rejected. A link with an unresolved end is not handed to the validator; its finding is
      // already enough to reject the object.
      if (dst == 0) {
        link_findings.push_back({path + "targetObject", "目标对象 " + Q(to) + " 不在文档内"});
        continue;
      }
      OntologyLink rec = toModel(yamlLinkToInput(l, dst), src);
      links.push_back(std::move(rec));
    }
    std::vector<OntologyAction> actions;
    for (const auto& a : e->actions) {
      if (!a) continue;
      OntologyAction rec{.Name = a->name, .Description = a->description, .ParamSchema = JsonText(a->paramSchema),
                         .ValidationRules = JsonText(a->validationRules), .EditType = a->editType,
                         .RequiresApproval = a->requiresApproval, .WriteBackConfig = JsonText(a->writeBackConfig),
                         .IdempotencyKeyField = a->idempotencyKeyField};
      actions.push_back(std::move(rec));
    }
    // Findings are gathered first and joined into one error per object, with link ends before
    // shared properties and the validator's own findings last.
    std::vector<ValidationError> all = link_findings;
    for (auto& f : sp_findings) all.push_back(f);
    for (auto& f : ValidateObjectTypeEx(&t, props, links, &doc_ctx, actions)) all.push_back(f);
    if (!all.empty()) {
      ++res.skipped;
      std::vector<std::string> parts;
      for (const auto& f : all) parts.push_back(f.field + ": " + f.message);
      res.errors.push_back({name, text::Join(parts, "; ")});
      continue;
    }
    // Keeps the index and not the records built above, since their ids are document positions.
    // Creation builds its request afresh from the document.
    valid.push_back(i);
  }

  // Creation in document order; links to objects not yet created wait.
  struct deferredLink {
    std::string source;
    LinkYAML link;
  };
  // If A links to B and B links back, with A first, A's link waits here while B's goes out with
  // B's request, because A has its id by then.
  std::vector<deferredLink> deferred;
  // Maps names to the ids the service returned. A name enters only after its creation or revival
  // succeeded, so absence means there is nothing to link to.
  std::map<std::string, uint64_t, std::less<>> created;
  // Null when the service does not offer revival; a duplicate is then reported as an ordinary
  // error.
  auto* reviver = dynamic_cast<DeprecatedTypeReviver*>(&svc);
  for (size_t i : valid) {
    const auto& e = *doc->objectTypes[i];
    CreateObjectTypeRequest req;
    req.name = e.name;
    req.display_name = e.displayName;
    req.description = e.description;
    req.category = e.category;
    req.data_source_id = e.dataSourceId.value_or(0);
    req.base_table = e.baseTable;
    req.pk_column = e.pkColumn;
    if (!e.implementsInterfaces.empty()) req.implements_interfaces = json::Write(Json(e.implementsInterfaces));
    for (const auto& p : e.properties) {
      if (!p) {
        // An empty slot keeps the later properties at their document positions in the request.
        req.properties.emplace_back();
        continue;
      }
      PropertyInput in;
      in.name = p->name;
      in.display_name = p->displayName;
      in.description = p->description;
      in.data_type = p->dataType;
      in.constraints = EnumConstraints(p->enumValues);
      in.mapped_column = p->mappedColumn;
      in.is_calculated = p->isCalculated;
      in.formula = p->formula;
      in.is_primary_key = p->isPrimaryKey;
      in.synonyms = p->synonyms;
      in.is_pii = p->isPII;
      in.ordinal = p->ordinal;
      in.hidden = p->hidden;
      if (std::string spn = Trim(p->sharedProperty); !spn.empty())
        if (auto sp = svc.GetSharedPropertyByName(ctx, spn); sp && *sp) in.shared_property_id = (*sp)->ID;
      req.properties.emplace_back(std::move(in));
    }
    for (const auto& a : e.actions) {
      if (!a) {
        req.actions.emplace_back();
        continue;
      }
      ActionInput in;
      in.name = a->name;
      in.description = a->description;
      in.param_schema = JsonText(a->paramSchema);
      in.validation_rules = JsonText(a->validationRules);
      in.edit_type = a->editType;
      in.requires_approval = a->requiresApproval;
      in.write_back_config = JsonText(a->writeBackConfig);
      in.idempotency_key_field = a->idempotencyKeyField;
      req.actions.emplace_back(std::move(in));
    }
    for (const auto& l : e.links) {
      if (!l) continue;
      // A link to the object itself waits too, as its own id is unknown until CreateObjectType
      // returns.
      auto it = created.find(Trim(l->targetObject));
      if (it != created.end() && Trim(l->targetObject) != e.name) {
        req.links.emplace_back(yamlLinkToInput(*l, it->second));
      } else {
        deferred.push_back({e.name, *l});
      }
    }
    // A failure here does not undo earlier creations; it is noted and the loop goes on with the
    // next object.
    auto id = svc.CreateObjectType(ctx, req);
    if (id) {
      ++res.created;
      created[e.name] = *id;
      continue;
    }
    // Only a duplicate error leads to a revival, which gets the same request, including the links
    // already resolved. If the revival fails too, control falls through and the creation error is
    // the one reported.
    if (reviver && ierr::HasCode(id.error(), "DUPLICATE_ENTRY")) {
      if (auto rid = reviver->ReviveDeprecatedObjectType(ctx, req)) {
        ++res.revived;
        res.revived_names.push_back(e.name);
        created[e.name] = *rid;
        continue;
      }
    }
    ++res.skipped;
    res.errors.push_back({e.name, CreateErrorText(id.error())});
  }

  // Runs after the whole creation loop, when each target either has an id or will not get one in
  // this import.
  for (const auto& d : deferred) {
    auto src = created.find(d.source);
    // The source failed in the loop above and its error is already recorded, so its links are
    // passed over without another.
    if (src == created.end()) continue;
    auto dst = created.find(Trim(d.link.targetObject));
    // Validation found the target in the document, so a missing id means that object was rejected
    // or could not be created. The source type stays, without this link.
    if (dst == created.end()) {
      res.errors.push_back({d.source, "链接 " + Q(d.link.name) + " 目标对象 " + Q(d.link.targetObject) + " 未创建"});
      continue;
    }
    auto added = svc.AddLink(ctx, src->second, yamlLinkToInput(d.link, dst->second));
    // Both types stay in place when this fails, and no counter changes.
    if (!added) res.errors.push_back({d.source, "链接 " + Q(d.link.name) + " 补建失败: " + ErrorText(added.error())});
  }
  return res;
}

}  // namespace vantri::caldrin::ontology
