/*
 * Checks action parameters against a JSON schema and prepares validation rules for evaluation.
 * Validate walks schema and value together through validateValue, which hands scalars to
 * validateScalar; faults in the values gather in one FieldError list, while an unusable schema
 * ends the walk with an Error. criteriaResults then turns that list into a pass or fail for each
 * declared name. normalizeBoolParams rewrites params in place, so it affects the outcome only if
 * it runs before Validate. The rule functions work on their own and share no state with the schema
 * walk.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "platform/text/text.h"
#include "products/caldrin/writepath/writeback.h"

namespace vantri::caldrin::writepath {

namespace {

bool AllowedType(std::string_view t) {
  return t == "object" || t == "string" || t == "number" || t == "integer" || t == "boolean" || t == "array";
}

// Names the type a value is checked as when its schema gives none. Null has no branch and falls to
// "object", so an untyped property holding null is reported as "expected object, got <nil>";
// TypeName tests null first to get that text.
std::string TypeFrom(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  return "object";
}

std::string TypeName(const Json& v) {
  if (v.is_null()) return "<nil>";
  return TypeFrom(v);
}

bool TypeMatches(std::string_view t, const Json& v) {
  if (t == "string") return v.is_string();
  if (t == "number") return v.is_number();
  // A float counts as an integer when it has no fraction: 3.0 passes, 3.5 does not. isfinite is
  // needed because trunc leaves infinity equal to itself.
  if (t == "integer") {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    if (v.is_number_float()) {
      double d = v.get<double>();
      return std::isfinite(d) && std::trunc(d) == d;
    }
    return false;
  }
  if (t == "boolean") return v.is_boolean();
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  return false;
}

std::optional<double> Number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool EnumEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

const Json* Member(const Json& o, const char* k) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(k);
  return it == o.end() ? nullptr : &*it;
}

std::string Child(const std::string& path, const std::string& name) { return path.empty() ? name : path + "." + name; }

// Precondition: v already matches type, as validateValue runs TypeMatches first; get_ref throws on
// a value that is not a string. The checks are independent, so one value can add several errors,
// for example for enum and minLength together.
std::vector<FieldError> validateScalar(const std::string& type, const Json& schema, const Json& v,
                                       const std::string& label) {
  std::vector<FieldError> errs;
  if (const Json* e = Member(schema, "enum"); e && e->is_array() && !e->empty()) {
    bool found = std::any_of(e->begin(), e->end(), [&](const Json& m) { return EnumEqual(m, v); });
    if (!found) errs.push_back({label, "value " + FormatValueV(v) + " is not in enum"});
  }
  if (type == "string") {
    const auto& s = v.get_ref<const std::string&>();
    auto len = static_cast<double>(s.size());
    if (auto mn = Number(Member(schema, "minLength")); mn && *mn > len)
      errs.push_back({label, "length " + std::to_string(s.size()) + " < minLength " + FormatValueV(Json(*mn))});
    if (auto mx = Number(Member(schema, "maxLength")); mx && *mx < len)
      errs.push_back({label, "length " + std::to_string(s.size()) + " > maxLength " + FormatValueV(Json(*mx))});
    if (const Json* p = Member(schema, "pattern"); p && p->is_string() && !p->get<std::string>().empty()) {
      // The pattern comes from the schema and may not compile; Quiet keeps RE2 from logging that,
      // and it is reported as an error of this field. PartialMatch searches, so "[0-9]" accepts
      // "a1", and a pattern meant for the whole text needs ^ and $.
      RE2 re(p->get<std::string>(), RE2::Quiet);
      if (!re.ok())
        errs.push_back({label, "invalid pattern " + text::Quote(p->get<std::string>()) + ": " + re.error()});
      else if (!RE2::PartialMatch(s, re))
        errs.push_back({label, "value " + text::Quote(s) + " does not match pattern " + text::Quote(p->get<std::string>())});
    }
  } else if (type == "number" || type == "integer") {
    double d = v.get<double>();
    if (auto mn = Number(Member(schema, "minimum")); mn && *mn > d)
      errs.push_back({label, "value " + FormatValueV(v) + " < minimum " + FormatValueV(Json(*mn))});
    if (auto mx = Number(Member(schema, "maximum")); mx && *mx < d)
      errs.push_back({label, "value " + FormatValueV(v) + " > maximum " + FormatValueV(Json(*mx))});
  }
  return errs;
}

// Field faults go into errs and the walk goes on, while a failing Status means the schema itself
// cannot be used (unknown type, nesting beyond level 64) and stops it. The array and object
// branches return on their own, so enum and limits reach scalars only. path is empty at the root,
// shown as "#"; further down it grows into names such as "addr.city" and "tags[0]".
Status validateValue(const Json& schema, const Json& v, const std::string& path, std::vector<FieldError>& errs,
                     int depth) {
  if (depth > 64) return Fail(NewError("param_schema nests too deep at " + text::Quote(path)));
  std::string label = path.empty() ? "#" : path;
  std::string type;
  if (const Json* t = Member(schema, "type"); t && t->is_string() && !t->get<std::string>().empty())
    type = t->get<std::string>();
  else
    type = TypeFrom(v);
  if (!AllowedType(type)) return Fail(NewError("unknown schema type " + text::Quote(type) + " at " + text::Quote(path)));
  if (type == "array") {
    if (!v.is_array()) {
      errs.push_back({label, "expected array, got " + TypeName(v)});
      return {};
    }
    const Json* items = Member(schema, "items");
    if (items && items->is_object())
      for (size_t i = 0; i < v.size(); ++i)
        VT_CHECK(validateValue(*items, v[i], label + "[" + std::to_string(i) + "]", errs, depth + 1));
    return {};
  }
  if (type == "object") {
    if (!v.is_object()) {
      errs.push_back({label, "expected object, got " + TypeName(v)});
      return {};
    }
    if (const Json* req = Member(schema, "required"); req && req->is_array())
      for (const auto& n : *req)
        if (n.is_string() && !v.contains(n.get<std::string>()))
          errs.push_back({Child(path, n.get<std::string>()), "required field is missing"});
    const Json* props = Member(schema, "properties");
    if (props && props->is_object()) {
      for (auto& [name, sub] : props->items()) {
        auto it = v.find(name);
        if (it == v.end()) continue;
        static const Json none = Json::object();
        VT_CHECK(validateValue(sub.is_object() ? sub : none, *it, Child(path, name), errs, depth + 1));
      }
      if (const Json* ap = Member(schema, "additionalProperties"); ap && ap->is_boolean() && !ap->get<bool>())
        for (auto& [k, x] : v.items())
          if (!props->contains(k)) errs.push_back({Child(path, k), "additional property not allowed"});
    }
    return {};
  }
  if (!TypeMatches(type, v)) {
    errs.push_back({label, "expected type " + type + ", got " + TypeName(v)});
    return {};
  }
  auto more = validateScalar(type, schema, v, label);
  errs.insert(errs.end(), more.begin(), more.end());
  return {};
}

}  // namespace

Result<std::vector<FieldError>> Validate(const Json& schema, const Json& params) {
  std::vector<FieldError> errs;
  // An empty or non-object schema declares nothing, so it accepts whatever params hold, even a
  // non-object.
  if (!schema.is_object() || schema.empty()) return errs;
  if (const Json* t = Member(schema, "type"); t && t->is_string()) {
    const auto& s = t->get_ref<const std::string&>();
    if (!s.empty() && s != "object") return Fail(NewError("param_schema root type must be object, got " + text::Quote(s)));
  }
  VT_CHECK(validateValue(schema, params, "", errs, 0));
  return errs;
}

// Lists the properties in sorted order, then required names that are not among them, in the order
// given. The dot added to the prefix lets an error at "addr.city" fail "addr" while one at
// "address" does not.
std::vector<CriteriaResult> criteriaResults(const Json& schema, const std::vector<FieldError>& errs) {
  std::vector<CriteriaResult> out;
  if (!schema.is_object() || schema.empty()) return out;
  std::vector<std::string> names;
  if (const Json* p = Member(schema, "properties"); p && p->is_object()) {
    for (auto& [k, v] : p->items()) names.push_back(k);
    std::sort(names.begin(), names.end());
  }
  if (const Json* r = Member(schema, "required"); r && r->is_array())
    for (const auto& n : *r)
      if (n.is_string() && std::find(names.begin(), names.end(), n.get<std::string>()) == names.end())
        names.push_back(n.get<std::string>());
  for (const auto& n : names) {
    bool failed = std::any_of(errs.begin(), errs.end(), [&](const FieldError& e) {
      return e.Field == n || e.Field.starts_with(n + ".");
    });
    out.push_back({n, !failed});
  }
  return out;
}

// Touches only top-level properties declared boolean. " TRUE ", "1" and 1 become true, "false",
// "0" and 0 become false; other values, such as "yes" or 2, stay as they are, so Validate still
// reports their type.
void normalizeBoolParams(const Json& schema, Json& params) {
  if (!schema.is_object() || !params.is_object() || params.empty()) return;
  const Json* props = Member(schema, "properties");
  if (!props || !props->is_object()) return;
  for (auto& [name, sub] : props->items()) {
    const Json* t = Member(sub, "type");
    if (!t || *t != "boolean") continue;
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) continue;
    Json& v = *it;
    if (v.is_string()) {
      std::string s = text::ToLower(text::TrimSpace(v.get<std::string>()));
      if (s == "true" || s == "1") v = true;
      else if (s == "false" || s == "0") v = false;
    } else if (v.is_number()) {
      double d = v.get<double>();
      if (d == 0) v = false;
      else if (d == 1) v = true;
    }
  }
}

// Blank text, null, [] and {} mean no rules, not an error. In an array one bad element refuses the
// whole list; a lone object gives a list of one and must have a non-blank expr. A null or absent
// expr or message reads as empty text.
Result<std::vector<ValidationRule>> parseValidationRules(std::string_view raw) {
  std::vector<ValidationRule> out;
  auto s = text::TrimSpace(raw);
  if (s.empty() || s == "null" || s == "[]" || s == "{}") return out;
  auto bad = [] { return NewError("invalid validation_rules: 须为 [{expr, message}] 数组或 {expr, message} 对象"); };
  auto j = json::Parse(s);
  if (!j) return Fail(bad());
  auto one = [&](const Json& o) -> std::optional<ValidationRule> {
    if (!o.is_object()) return std::nullopt;
    ValidationRule r;
    if (auto e = Member(o, "expr")) {
      if (!e->is_string() && !e->is_null()) return std::nullopt;
      if (e->is_string()) r.Expr = e->get<std::string>();
    }
    if (auto m = Member(o, "message")) {
      if (!m->is_string() && !m->is_null()) return std::nullopt;
      if (m->is_string()) r.Message = m->get<std::string>();
    }
    return r;
  };
  if (j->is_array()) {
    for (const auto& e : *j) {
      auto r = one(e);
      if (!r) return Fail(bad());
      out.push_back(std::move(*r));
    }
    return out;
  }
  auto r = one(*j);
  if (!r || text::TrimSpace(r->Expr).empty()) return Fail(bad());
  out.push_back(std::move(*r));
  return out;
}

// Wraps bare variable names in {{ }} in one pass, i being the first byte not yet copied. "amount >
// 0 && len(name) > 1" becomes "{{amount}} > 0 && len({{name}}) > 1": len is followed by "(" and so
// is a call. Spans already in {{ }} and quoted texts are copied whole, so they are neither wrapped
// twice nor altered.
std::string normalizeExprVars(std::string_view e) {
  std::string out;
  auto word_start = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t i = 0;
  while (i < e.size()) {
    char c = e[i];
    if (c == '{' && i + 1 < e.size() && e[i + 1] == '{') {
      auto end = e.find("}}", i + 2);
      if (end == std::string_view::npos) {
        out.append(e.substr(i));
        break;
      }
      out.append(e.substr(i, end + 2 - i));
      i = end + 2;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < e.size() && e[j] != c) j += (e[j] == '\\') ? 2 : 1;
      // A backslash skips two bytes, so an escaped quote does not end the text. That step can
      // overshoot the end, and a missing closing quote does so by one; min brings j back before
      // substr uses it.
      j = std::min(j + 1, e.size());
      out.append(e.substr(i, j - i));
      i = j;
    } else if (word_start(c)) {
      size_t j = i;
      while (j < e.size() && word_char(e[j])) ++j;
      while (j + 1 < e.size() && e[j] == '.' && word_start(e[j + 1])) {
        ++j;
        while (j < e.size() && word_char(e[j])) ++j;
      }
      std::string_view w = e.substr(i, j - i);
      bool call = w.find('.') == std::string_view::npos && j < e.size() && e[j] == '(';
      if (call || w == "nil" || w == "null" || w == "true" || w == "false") out.append(w);
      else out.append("{{").append(w).append("}}");
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// index counts from zero and is shown from one. err is set when the expression itself went wrong,
// and its text is added even to a configured message.
std::string ruleFailureMessage(std::string_view expr, std::string_view message, size_t index, const Error& err) {
  std::string m(text::TrimSpace(message));
  if (m.empty())
    m = "校验规则 " + std::to_string(index + 1) + " 不通过（expr: " + std::string(text::TrimSpace(expr)) + "）";
  if (err) return m + "（表达式错误：" + ErrorText(err) + "）";
  return m;
}

}  // namespace vantri::caldrin::writepath
