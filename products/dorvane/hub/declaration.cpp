/*
 * Turns declaration text into a checked struct and back, with JSON as the step between in both
 * directions. Reading goes from yaml-cpp nodes through ToJsonBounded to a Json value, from which
 * FromJsonChecked picks the fields; writing goes through ToJson and Emit. The inner helpers return
 * plain reasons, and DeclarationFromJson and ParseDeclaration wrap them into the coded error.
 * Parsing checks shapes only, so a caller that needs the required fields, unique names and an
 * acyclic graph must call Validate as well.
 */
#include "products/dorvane/hub/declaration.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <set>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::dorvane::hub {

namespace {

constexpr const char* kInvalid = "DESIRED_STATE_INVALID";

// Gives a refusal the shared code and status 400. YAMLDocumentJson does not use it, so its callers
// get the bare reason and add a code themselves.
Error Invalid(std::string detail) { return std::make_shared<ierr::QuendelError>(std::move(detail), kInvalid, 400); }

bool IsPlainNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A scalar as YAML's core schema reads it; quoted scalars stay texts.
Json ScalarJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp tags quoted scalars "!", so this test has to precede the others: a quoted "null",
  // "true" or "" would otherwise lose its text.
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return s;
  if (IsPlainNull(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // A number past the double range no JSON reader takes: kept as text.
  if (json::IsNumberText(s) && json::NumberAsDouble(json::ExactNumber(s))) return json::ExactNumber(s);
  return s;
}

// The node as JSON, counting every node visited (an alias at each use)
// against the bounds.
Status ToJsonBounded(const YAML::Node& n, size_t& count, int depth, Json& out) {
  // Mapping keys are not counted, but values and the root are: {a: 1, b: [2, 3]} makes five nodes.
  // Counting while converting matters because the JSON holds a separate copy for each use of an
  // alias, so a short text with nested aliases could grow enormously.
  if (++count > kMaxDeclarationNodes)
    return Fail(NewError(fmt::format("节点数超过上限 {}（别名展开计入）", kMaxDeclarationNodes)));
  // The root has depth 0, so a node at depth 64 passes and one at 65 is refused. This also bounds
  // the recursion.
  if (depth > kMaxDeclarationDepth) return Fail(NewError(fmt::format("嵌套层数超过上限 {}", kMaxDeclarationDepth)));
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      out = Json::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        // A null key such as "~" is no scalar and is refused too. A key that occurs twice is
        // accepted, and the later value replaces the earlier.
        if (!it->first.IsScalar()) return Fail(NewError("映射的键须为标量"));
        Json v;
        VT_CHECK(ToJsonBounded(it->second, count, depth + 1, v));
        out[it->first.Scalar()] = std::move(v);
      }
      return {};
    }
    case YAML::NodeType::Sequence: {
      out = Json::array();
      for (auto it = n.begin(); it != n.end(); ++it) {
        Json v;
        VT_CHECK(ToJsonBounded(*it, count, depth + 1, v));
        out.push_back(std::move(v));
      }
      return {};
    }
    case YAML::NodeType::Scalar:
      out = ScalarJson(n);
      return {};
    default:
      out = nullptr;
      return {};
  }
}

// Lets a field be written without quotes: a number or boolean is turned into its text, so a
// version may be given as a bare number. A missing key and a null both read as empty text;
// mappings and lists are refused.
Result<std::string> TextOf(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::string();
  const Json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  // An exact number gives back its stored text instead of passing through json::Write.
  if (json::IsExactNumber(v)) return std::string(json::ExactNumberText(v));
  if (v.is_number() || v.is_boolean()) return json::Write(v);
  return Fail(NewError(fmt::format("{} 须为标量", key)));
}

Result<JSON> DocOf(const Json& j, const char* key) {
  if (!j.contains(key)) return JSON{};
  return JSON::From(j[key]);
}

Result<ComponentDeclaration> ComponentFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("components 的条目须为映射"));
  ComponentDeclaration c;
  VT_TRY(c.Name, TextOf(j, "name"));
  VT_TRY(c.Kind, TextOf(j, "kind"));
  VT_TRY(c.Version, TextOf(j, "version"));
  VT_TRY(c.Source, DocOf(j, "source"));
  if (j.contains("depends_on") && !j["depends_on"].is_null()) {
    if (!j["depends_on"].is_array()) return Fail(NewError("depends_on 须为列表"));
    Json wrap = Json::object();
    for (const auto& d : j["depends_on"]) {
      // Each entry is put under a throwaway key so that TextOf applies the same scalar rules to it
      // as to a named field.
      wrap["d"] = d;
      VT_TRY(auto name, TextOf(wrap, "d"));
      c.DependsOn.push_back(std::move(name));
    }
  }
  VT_TRY(c.Probes, DocOf(j, "probes"));
  return c;
}

Result<DesiredStateDeclaration> FromJsonChecked(const Json& j) {
  if (!j.is_object()) return Fail(NewError("声明须为映射"));
  DesiredStateDeclaration d;
  VT_TRY(d.APIVersion, TextOf(j, "api_version"));
  VT_TRY(d.Name, TextOf(j, "name"));
  VT_TRY(d.App, TextOf(j, "app"));
  VT_TRY(d.Version, TextOf(j, "version"));
  // A missing or null value leaves BundleVersion at 0, the value ToJson leaves out when writing.
  if (j.contains("bundle_version") && !j["bundle_version"].is_null()) {
    auto n = json::NumberAsInt64(j["bundle_version"]);
    if (!n) return Fail(NewError("bundle_version 须为整数"));
    d.BundleVersion = *n;
  }
  VT_TRY(d.Digest, TextOf(j, "digest"));
  VT_TRY(d.SignerID, TextOf(j, "signer_id"));
  VT_TRY(d.Signature, TextOf(j, "signature"));
  VT_TRY(d.Target, DocOf(j, "target"));
  VT_TRY(d.Channel, TextOf(j, "channel"));
  if (j.contains("components") && !j["components"].is_null()) {
    if (!j["components"].is_array()) return Fail(NewError("components 须为列表"));
    for (const auto& c : j["components"]) {
      VT_TRY(auto comp, ComponentFromJson(c));
      d.Components.push_back(std::move(comp));
    }
  }
  VT_TRY(d.Policy, DocOf(j, "policy"));
  return d;
}

void Emit(YAML::Emitter& out, const Json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [k, x] : v.items()) {
      out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
      Emit(out, x);
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& x : v) Emit(out, x);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    // The quotes preserve the type on the way back. An app named "null" written plain would be
    // read as null and end up as an empty name.
    out << YAML::DoubleQuoted << v.get<std::string>();
  } else if (v.is_boolean()) {
    out << v.get<bool>();
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    out << json::Write(v);  // a number, as JSON writes it
  }
}

}  // namespace

Status DesiredStateDeclaration::Validate() const {
  if (text::TrimSpace(App).empty()) return Fail(Invalid("期望状态缺少必填字段 app"));
  if (text::TrimSpace(Version).empty()) return Fail(Invalid("期望状态缺少必填字段 version"));
  if (Components.empty()) return Fail(Invalid("期望状态 components 不能为空"));
  std::map<std::string, const ComponentDeclaration*> by_name;
  for (const auto& c : Components) {
    if (text::TrimSpace(c.Name).empty()) return Fail(Invalid("组件 name 不能为空"));
    // Besides finding duplicates, this fills the index the cycle search uses. The pointers stay
    // valid because Components does not change during the call.
    if (!by_name.emplace(c.Name, &c).second) return Fail(Invalid(fmt::format("组件 name {} 重复", text::Quote(c.Name))));
  }
  // Depth-first walk over the named dependencies; 1 = on the path, 2 = done.
  std::map<std::string, int> mark;
  // Returns true when the walk meets a name that is still on its own path. For a -> b -> a, a and
  // b are marked 1 and the second visit to a finds the 1. A component reached by two separate
  // routes is marked 2 by then and is not walked again.
  std::function<bool(const std::string&)> cyclic = [&](const std::string& name) {
    int& m = mark[name];
    if (m == 1) return true;
    if (m == 2) return false;
    m = 1;
    // Dependencies on names not listed are passed over, not refused. The count test must come
    // first, since by_name[name] would insert a null pointer for an unknown name and then follow
    // it.
    for (const auto& dep : by_name[name]->DependsOn)
      if (by_name.count(dep) && cyclic(dep)) return true;
    mark[name] = 2;
    return false;
  };
  // Starting from each component covers groups that are not connected. The error names the start
  // of the walk, which may merely lead into the cycle: with a -> b -> c -> b and a listed first,
  // it names a.
  for (const auto& c : Components)
    if (cyclic(c.Name)) return Fail(Invalid(fmt::format("组件依赖存在环（涉及 {}）", text::Quote(c.Name))));
  return {};
}

Json ToJson(const DesiredStateDeclaration& d) {
  Json j = Json::object();
  // Leaving out empty texts loses nothing, because TextOf reads a missing key as empty text.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto doc = [](Json& o, const char* key, const JSON& v) {
    if (!v.Empty()) o[key] = v.Value();
  };
  text("api_version", d.APIVersion);
  text("name", d.Name);
  text("app", d.App);
  text("version", d.Version);
  if (d.BundleVersion != 0) j["bundle_version"] = d.BundleVersion;
  text("digest", d.Digest);
  text("signer_id", d.SignerID);
  text("signature", d.Signature);
  doc(j, "target", d.Target);
  text("channel", d.Channel);
  if (!d.Components.empty()) {
    Json list = Json::array();
    for (const auto& c : d.Components) {
      Json o = Json::object();
      if (!c.Name.empty()) o["name"] = c.Name;
      if (!c.Kind.empty()) o["kind"] = c.Kind;
      if (!c.Version.empty()) o["version"] = c.Version;
      doc(o, "source", c.Source);
      if (!c.DependsOn.empty()) o["depends_on"] = c.DependsOn;
      doc(o, "probes", c.Probes);
      list.push_back(std::move(o));
    }
    j["components"] = std::move(list);
  }
  doc(j, "policy", d.Policy);
  return j;
}

Result<DesiredStateDeclaration> DeclarationFromJson(const Json& j) {
  auto d = FromJsonChecked(j);
  if (!d) return Fail(Invalid("解析期望状态 YAML 失败: " + ErrorText(d.error())));
  return d;
}

Result<Json> YAMLDocumentJson(std::string_view text) {
  Json root;
  // The try block spans the conversion as well as the load, so an exception yaml-cpp throws while
  // nodes are being read also becomes an error result.
  try {
    YAML::Node node = YAML::Load(std::string(text));
    size_t count = 0;
    VT_CHECK(ToJsonBounded(node, count, 0, root));
  } catch (const YAML::Exception& e) {
    return Fail(NewError(e.what()));
  }
  return root;
}

Result<DesiredStateDeclaration> ParseDeclaration(std::string_view text) {
  auto root = YAMLDocumentJson(text);
  // Only reader errors are wrapped here; DeclarationFromJson wraps its own, so the prefix appears
  // once.
  if (!root) return Fail(Invalid("解析期望状态 YAML 失败: " + ErrorText(root.error())));
  return DeclarationFromJson(*root);
}

std::string DeclarationYAML(const DesiredStateDeclaration& d) {
  YAML::Emitter out;
  // The two calls set different things, the word pair and the letter case. ScalarJson takes true
  // and false as booleans, but would read yes and no as texts.
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  Emit(out, ToJson(d));
  return std::string(out.c_str()) + "\n";
}

}  // namespace vantri::dorvane::hub
