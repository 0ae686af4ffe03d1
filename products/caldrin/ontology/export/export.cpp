/*
 * Turns object types read through OntologyService into Turtle text, either an OWL document or
 * SHACL shapes. Each export fetches its data first, so a failed fetch of a requested type returns
 * an error before any text is built. The OWL exports share one renderer, which takes the fetched
 * details and a map from type id to name for link ranges. Statements are gathered as ordered
 * predicate and object pairs, with the objects already in Turtle form, then written as one
 * commented block per subject. ttlLocal makes identifiers from names and ttlString makes literals
 * from free text.
 */
#include "products/caldrin/ontology/export/export.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/ontology/value_types.h"

namespace vantri::caldrin::ontology::export_ {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs keep their order: the first shares the subject's line, later ones are indented, " ;"
// separates them and " ." closes the statement. An empty list writes nothing, not even the
// subject; the callers here start with an "a" pair.
void writeTriples(std::string& out, const std::string& subject, const Pairs& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0) {
      out += subject + " " + pairs[i].first + " " + pairs[i].second;
    } else {
      out += "    " + pairs[i].first + " " + pairs[i].second;
    }
    out += i + 1 < pairs.size() ? " ;\n" : " .\n";
  }
}

// A line break in a name would end the comment and let the rest of the
// name be read as statements: it is written as a blank.
void Block(std::string& out, std::string comment, const std::string& subject, const Pairs& pairs) {
  // Changes only the by-value copy. Characters are swapped one for one, so a CRLF becomes two
  // blanks.
  std::replace_if(comment.begin(), comment.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  out += "\n### " + comment + "\n";
  writeTriples(out, subject, pairs);
}

std::string ttlPrefixes() {
  return "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
         "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
         "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
         "@prefix caldrin: <" +
         std::string(kNamespaceIRI) + "> .\n";
}

std::string NamespaceLine() { return "# 命名空间: " + std::string(kNamespaceIRI) + "\n"; }

// Trimming only decides whether display counts as empty: " " yields name, while " A " is returned
// with its blanks.
std::string Label(const std::string& display, const std::string& name) {
  return text::TrimSpace(display).empty() ? name : display;
}

// Blank values add no pair, and others are written trimmed, unlike in Label.
void Optional(Pairs& p, const char* pred, std::string_view v) {
  std::string t(text::TrimSpace(v));
  if (!t.empty()) p.push_back({pred, ttlString(t)});
}

// Anything but a JSON array gives an empty list, and elements that aren't strings are dropped:
// ["billable", 3, "2x"] gives billable and 2x.
std::vector<std::string> implementsList(std::string_view raw) {
  std::vector<std::string> out;
  Json j = RawToJson(raw);
  if (!j.is_array()) return out;
  for (const auto& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Each detail must have object_type set, since it is dereferenced unchecked; the callers fail or
// skip the others. With no details the result is the header alone.
std::string renderOWLDoc(const std::vector<ObjectTypeDetail>& details, const std::map<uint64_t, std::string>& targets) {
  std::string out = "# Quelmora Ontology — OWL/Turtle 导出（B7-5）\n" + NamespaceLine() + ttlPrefixes();
  for (const auto& d : details) {
    const auto& t = *d.object_type;
    // Link ranges must build this identifier with the same ttlLocal call and fallback, or they
    // would point at a subject no block defines.
    std::string O = "caldrin:" + ttlLocal(t.Name, "object");
    Pairs cls = {{"a", "owl:Class"}, {"rdfs:label", ttlString(Label(t.DisplayName, t.Name))}};
    Optional(cls, "rdfs:comment", t.Description);
    Optional(cls, "caldrin:category", t.Category);
    Optional(cls, "caldrin:baseTable", t.BaseTable);
    Optional(cls, "caldrin:pkColumn", t.PkColumn);
    Optional(cls, "caldrin:rid", t.RID);
    for (const auto& i : implementsList(t.ImplementsInterfaces))
      cls.push_back({"rdfs:subClassOf", "caldrin:" + ttlLocal(i, "iface")});
    Block(out, "对象类型 " + t.Name, O, cls);
    for (const auto& p : d.properties) {
      // Several types share one XSD type (number and decimal both give xsd:decimal), so the
      // canonical name is written beside the range.
      auto [xsd, canon] = dataTypeToXSD(p.DataType);
      Pairs ps = {{"a", "owl:DatatypeProperty"},
                  {"rdfs:label", ttlString(Label(p.DisplayName, p.Name))},
                  {"rdfs:domain", O},
                  {"rdfs:range", xsd},
                  {"caldrin:dataType", ttlString(canon)}};
      Optional(ps, "caldrin:mappedColumn", p.MappedColumn);
      // A bare true is Turtle's boolean literal, hence no ttlString. The pair is left out when the
      // flag is false.
      if (p.IsPrimaryKey) ps.push_back({"caldrin:isPrimaryKey", "true"});
      if (p.IsCalculated) ps.push_back({"caldrin:isCalculated", "true"});
      // The type name keeps equal property names of different types apart. Joining comes before
      // cleaning, so the leading digit rule sees the whole: order and 2x give order_2x.
      Block(out, "属性 " + t.Name + "." + p.Name, "caldrin:" + ttlLocal(t.Name + "_" + p.Name, "prop"), ps);
    }
    for (const auto& l : d.links) {
      Pairs ls = {{"a", "owl:ObjectProperty"}, {"rdfs:label", ttlString(l.Name)}, {"rdfs:domain", O}};
      // A target that could not be resolved costs only the range; the link's block is still
      // written.
      if (auto it = targets.find(l.TargetObjectTypeID); it != targets.end() && !it->second.empty())
        ls.push_back({"rdfs:range", "caldrin:" + ttlLocal(it->second, "object")});
      Optional(ls, "caldrin:cardinality", l.Cardinality);
      Optional(ls, "caldrin:direction", l.Direction);
      Block(out, "链接 " + t.Name + "." + l.Name, "caldrin:" + ttlLocal(t.Name + "_" + l.Name, "link"), ls);
    }
  }
  return out;
}

ierr::QErr Missing(uint64_t id) { return NotFound("object type " + std::to_string(id) + " not found"); }

// An integer member of a constraints object, cut toward zero.
std::optional<int64_t> intFrom(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  // Floats are truncated before IntegralOf sees them, so 12.7 yields 12. A number held in a
  // string, such as "5", has already been turned away above.
  if (it->is_number_float() && std::isfinite(it->get<double>()))
    return IntegralOf<int64_t>(Json(std::trunc(it->get<double>())));
  return IntegralOf<int64_t>(*it);
}

}  // namespace

// Keeps ASCII letters, digits, '_' and '-', and writes one '_' for any other character, however
// many bytes it has: "订单 a" gives "___a". A blank name returns the fallback unchanged.
std::string ttlLocal(std::string_view name, std::string_view fallback) {
  std::string_view t = text::TrimSpace(name);
  if (t.empty()) return std::string(fallback);
  std::string out;
  for (size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      bool keep = std::isalnum(c) || c == '_' || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = text::DecodeUtf8(t, i, cp);
    out.push_back('_');
    // A zero length must still advance by one byte, or the loop would never end.
    i += len == 0 ? 1 : len;
  }
  // out has at least one character here, because t is not empty and each round appends one.
  // "9lives" becomes "_9lives".
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

// Escapes what a double-quoted literal can't hold raw, plus tabs. Other bytes are copied as they
// are, so UTF-8 text stays readable.
std::string ttlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

// Aliases are resolved first: VARCHAR becomes text, which the map lacks, so it gets xsd:string. An
// unknown " foo " also gets xsd:string, with "foo" as its name.
std::pair<std::string, std::string> dataTypeToXSD(std::string_view data_type) {
  auto v = ParseValueType(data_type);
  if (!v) return {"xsd:string", std::string(text::TrimSpace(data_type))};
  static const std::map<std::string, std::string, std::less<>> m = {
      {"bool", "xsd:boolean"}, {"date", "xsd:date"},       {"datetime", "xsd:dateTime"},
      {"integer", "xsd:integer"}, {"number", "xsd:decimal"}, {"decimal", "xsd:decimal"}};
  auto it = m.find(*v);
  return {it == m.end() ? "xsd:string" : it->second, *v};
}

Result<std::vector<uint64_t>> normalizeBatchIDs(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return Fail(InvalidRequest("object_type_ids 不能为空"));
  // Counts the ids before duplicates are dropped, so 51 copies of one id are refused.
  if (ids.size() > kMaxBatch)
    return Fail(InvalidRequest("单次最多打包导出 " + std::to_string(kMaxBatch) + " 个对象（当前 " +
                               std::to_string(ids.size()) + " 个）"));
  std::vector<uint64_t> out;
  std::set<uint64_t> seen;
  for (uint64_t id : ids) {
    if (id == 0) return Fail(InvalidRequest("object_type_ids 含非法 id 0"));
    // Keeps the first occurrence in request order: {b, b, a} becomes {b, a}.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Result<std::string> ExportOWL(const ctx::Context& ctx, OntologyService& svc, uint64_t type_id) {
  VT_TRY(auto d, svc.GetObjectType(ctx, type_id));
  if (!d.object_type) return Fail(Missing(type_id));
  std::map<uint64_t, std::string> targets;
  for (const auto& l : d.links) {
    // Id 0 is taken as no target, and a target already resolved is not fetched again for a second
    // link.
    if (l.TargetObjectTypeID == 0 || targets.contains(l.TargetObjectTypeID)) continue;
    // A failed lookup is passed over on purpose of the condition: the link loses its range but the
    // export succeeds.
    if (auto t = svc.GetObjectType(ctx, l.TargetObjectTypeID); t && t->object_type)
      targets[l.TargetObjectTypeID] = t->object_type->Name;
  }
  return renderOWLDoc({d}, targets);
}

Result<std::string> ExportOWLBatch(const ctx::Context& ctx, OntologyService& svc, const std::vector<uint64_t>& ids) {
  VT_TRY(auto norm, normalizeBatchIDs(ids));
  VT_TRY(auto all, svc.ListObjectTypes(ctx, ""));
  std::map<uint64_t, std::string> targets;
  // Holds the names of all listed types, not just the requested ones, so links leading out of the
  // batch still get a range.
  for (const auto& s : all) targets[s.object_type.ID] = s.object_type.Name;
  std::vector<ObjectTypeDetail> details;
  for (uint64_t id : norm) {
    VT_TRY(auto d, svc.GetObjectType(ctx, id));
    // One missing type fails the whole batch, whereas ExportOWLAll skips it.
    if (!d.object_type) return Fail(Missing(id));
    details.push_back(std::move(d));
  }
  return renderOWLDoc(details, targets);
}

Result<std::string> ExportOWLAll(const ctx::Context& ctx, OntologyService& svc) {
  VT_TRY(auto all, svc.ListObjectTypes(ctx, ""));
  std::map<uint64_t, std::string> targets;
  std::vector<ObjectTypeDetail> details;
  for (const auto& s : all) {
    targets[s.object_type.ID] = s.object_type.Name;
    VT_TRY(auto d, svc.GetObjectType(ctx, s.object_type.ID));
    if (d.object_type) details.push_back(std::move(d));
  }
  // Rendering waits until the loop is done, because a type may link to one listed after it.
  return renderOWLDoc(details, targets);
}

Result<std::string> ExportSHACL(const ctx::Context& ctx, OntologyService& svc, uint64_t type_id) {
  VT_TRY(auto d, svc.GetObjectType(ctx, type_id));
  if (!d.object_type) return Fail(Missing(type_id));
  const auto& t = *d.object_type;
  std::string L = ttlLocal(t.Name, "object");
  std::string out = "# Quelmora Ontology — SHACL 校验形状导出（B7-5）\n" + NamespaceLine() +
                    "@prefix sh: <http://www.w3.org/ns/shacl#> .\n" + ttlPrefixes();
  Pairs node = {{"a", "sh:NodeShape"},
                {"sh:targetClass", "caldrin:" + L},
                {"rdfs:label", ttlString(Label(t.DisplayName, t.Name))}};
  std::vector<std::string> refs;
  // First pass over the properties: it only names the shapes, so the node shape can refer to them.
  // The names must match those the second pass builds from N.
  for (const auto& p : d.properties) refs.push_back("caldrin:" + ttlLocal(t.Name + "_" + p.Name, "prop") + "Shape");
  // Commas give one predicate several objects. Without properties the pair is omitted, as it would
  // have no object.
  if (!refs.empty()) node.push_back({"sh:property", text::Join(refs, " , ")});
  Block(out, "对象类型 " + t.Name + " 的 NodeShape", "caldrin:" + L + "Shape", node);
  for (const auto& p : d.properties) {
    std::string N = ttlLocal(t.Name + "_" + p.Name, "prop");
    auto [xsd, canon] = dataTypeToXSD(p.DataType);
    Json c = RawToJson(p.Constraints);
    // Missing or malformed constraints count as an empty object, so the lookups below find nothing
    // and the defaults apply.
    if (!c.is_object()) c = Json::object();
    Pairs ps = {{"a", "sh:PropertyShape"},
                {"sh:path", "caldrin:" + N},
                {"rdfs:label", ttlString(Label(p.DisplayName, p.Name))},
                {"sh:datatype", xsd},
                {"caldrin:dataType", ttlString(canon)}};
    // Only a JSON true counts, not the string "true". contains comes first because [] on a
    // non-const Json would insert the missing key.
    bool required = c.contains("required") && c["required"].is_boolean() && c["required"].get<bool>();
    int64_t def_min = p.IsPrimaryKey || required ? 1 : 0;
    auto min_c = intFrom(c, "minCount"), max_c = intFrom(c, "maxCount");
    // A positive count from the constraints wins; otherwise the default holds, and 0 means no pair
    // is written. Thus required with minCount 0 still gives 1, and a primary key without maxCount
    // gets 1.
    int64_t min = min_c && *min_c > 0 ? *min_c : def_min;
    int64_t max = max_c && *max_c > 0 ? *max_c : (p.IsPrimaryKey ? 1 : 0);
    if (min > 0) ps.push_back({"sh:minCount", std::to_string(min)});
    if (max > 0) ps.push_back({"sh:maxCount", std::to_string(max)});
    if (auto it = c.find("enum"); it != c.end() && it->is_array()) {
      std::vector<std::string> lits;
      for (const auto& e : *it)
        if (e.is_string()) lits.push_back(ttlString(e.get<std::string>()));
      // An empty sh:in list would admit no value at all, so an enum without strings writes no
      // pair.
      if (!lits.empty()) ps.push_back({"sh:in", "(" + text::Join(lits, " ") + ")"});
    }
    if (auto it = c.find("pattern"); it != c.end() && it->is_string()) {
      std::string pat(text::TrimSpace(it->get<std::string>()));
      if (!pat.empty()) ps.push_back({"sh:pattern", ttlString(pat)});
    }
    // Unlike the counts, a length of 0 is written; only negative ones are dropped.
    if (auto v = intFrom(c, "minLength"); v && *v >= 0) ps.push_back({"sh:minLength", std::to_string(*v)});
    if (auto v = intFrom(c, "maxLength"); v && *v >= 0) ps.push_back({"sh:maxLength", std::to_string(*v)});
    Block(out, "属性形状 " + p.Name, "caldrin:" + N + "Shape", ps);
  }
  return out;
}

}  // namespace vantri::caldrin::ontology::export_
