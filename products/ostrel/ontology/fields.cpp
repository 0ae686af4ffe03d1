/*
 * Reads typed fields out of a JSON body into caller variables. Each reader looks the key up
 * through member: an absent or null field succeeds and leaves the output as it was, so callers can
 * preset defaults, while a wrong type returns an error that names the key. The optional overloads
 * reuse the plain ones. Object belongs before the readers, because a lookup in a body that isn't
 * an object just finds nothing.
 */
#include "products/ostrel/ontology/fields.h"

namespace vantri::ostrel::fields {

namespace {

Status typeError(const char* key, const char* want) {
  return Fail(NewError(std::string("field ") + key + " must be " + want));
}

// The member, or null when absent or null.
const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Status Object(const Json& j) {
  if (!j.is_object()) return Fail(NewError("body must be a JSON object"));
  return {};
}

Status Text(const Json& j, const char* key, std::string& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, "a string");
  out = v->get<std::string>();
  return {};
}

Status Bool(const Json& j, const char* key, bool& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(key, "a boolean");
  out = v->get<bool>();
  return {};
}

Status Bool(const Json& j, const char* key, std::optional<bool>& out) {
  bool b = false;
  // Checked here because the plain reader also succeeds on an absent field, and out would then be
  // set to false.
  if (!member(j, key)) return {};
  VT_CHECK(Bool(j, key, b));
  out = b;
  return {};
}

Status Int(const Json& j, const char* key, int64_t& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  // Values above INT64_MAX are stored as unsigned and would wrap when read as int64_t, so
  // 9223372036854775808 is refused. So is 2.0, which is a float.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
    return typeError(key, "an integer");
  out = v->get<int64_t>();
  return {};
}

Status Int(const Json& j, const char* key, std::optional<int64_t>& out) {
  if (!member(j, key)) return {};
  int64_t v = 0;
  VT_CHECK(Int(j, key, v));
  out = v;
  return {};
}

Status Uint(const Json& j, const char* key, uint64_t& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  // Parsed non-negative integers are stored as unsigned; the second test admits those built in
  // code from signed values.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    return typeError(key, "an unsigned integer");
  out = v->get<uint64_t>();
  return {};
}

Status Uint(const Json& j, const char* key, std::optional<uint64_t>& out) {
  uint64_t n = 0;
  if (!member(j, key)) return {};
  VT_CHECK(Uint(j, key, n));
  out = n;
  return {};
}

Status Number(const Json& j, const char* key, double& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_number()) return typeError(key, "a number");
  out = v->get<double>();
  return {};
}

Status Strings(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_array()) return typeError(key, "a list of strings");
  // Filled apart from out, so a list like ["a", 1] fails without leaving half its elements there.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return typeError(key, "a list of strings");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status Strings(const Json& j, const char* key, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> list;
  if (!member(j, key)) return {};
  VT_CHECK(Strings(j, key, list));
  out = std::move(list);
  return {};
}

Status Members(const Json& j, const char* key, Json& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_object()) return typeError(key, "an object");
  // A deep copy, independent of the body it came from.
  out = *v;
  return {};
}

}  // namespace vantri::ostrel::fields
