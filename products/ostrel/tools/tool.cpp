#include "products/ostrel/tools/tool.h"

namespace vantri::ostrel::tools {
namespace {

// The value type of the tool user: private, so that a text stored under the
// same key by another component is not taken for it.
struct toolUser {
  std::string id;
};
constexpr std::string_view kToolUserKey = "tool_user_id";

bool isEmpty(const Json& j) { return j.is_null() || ((j.is_object() || j.is_array() || j.is_string()) && j.empty()); }

}  // namespace

Json ToJson(const PropertySchema& p) {
  Json j{{"type", p.Type}};
  if (!p.Description.empty()) j["description"] = p.Description;
  if (p.Default) j["default"] = *p.Default;
  if (!p.Enum.empty()) j["enum"] = p.Enum;
  return j;
}

Json ToJson(const ParameterSchema& s) {
  Json props = Json::object();
  for (const auto& [name, p] : s.Properties) props[name] = ToJson(p);
  Json j{{"type", s.Type}, {"properties", std::move(props)}};
  if (!s.Required.empty()) j["required"] = s.Required;
  return j;
}

Json ToJson(const ToolResult& r) {
  Json j{{"success", r.Success}};
  if (!isEmpty(r.Data)) j["data"] = r.Data;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!isEmpty(r.Metadata)) j["metadata"] = r.Metadata;
  return j;
}

ctx::Context WithUserID(const ctx::Context& c, std::string user_id) {
  return c.WithValue(std::string(kToolUserKey), toolUser{std::move(user_id)});
}

std::string UserIDFromCtx(const ctx::Context& c) {
  const toolUser* u = c.ValueAs<toolUser>(kToolUserKey);
  return u ? u->id : std::string();
}

}  // namespace vantri::ostrel::tools
