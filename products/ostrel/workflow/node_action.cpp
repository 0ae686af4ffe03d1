#include "products/ostrel/workflow/node_action.h"

#include <cmath>

#include "platform/text/template.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "platform/util/uuid.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {
namespace {

constexpr const char* kBadTypeID = "object_type_id 无效（渲染后需为数字）";

NodeResult softFailure(std::string error, Json data) {
  auto out = std::make_shared<NodeOutput>();
  out->Status = "error";
  out->Error = std::move(error);
  out->Data = std::move(data);
  return {std::move(out), nullptr};
}

// The whole part of a finite, non-negative double inside the unsigned
// range; 0 otherwise.
uint64_t wholeUnsigned(double d) {
  if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(std::trunc(d));
}

bool isTypedScalar(const Json& v) { return v.is_boolean() || v.is_number() || json::IsExactNumber(v); }

// The text form of a run reference; empty for a missing or null member.
std::string runRef(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return tmpl::DefaultText(*it);
}

}  // namespace

uint64_t resolveNodeUint(const Json& config, std::string_view key, const NodeInput& in) {
  if (!config.is_object()) return 0;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return 0;
  const Json& v = *it;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  if (v.is_number_float()) return wholeUnsigned(v.get<double>());
  if (json::IsExactNumber(v)) {
    const std::string_view digits = json::ExactNumberText(v);
    if (auto n = text::ParseInt(digits)) return *n > 0 ? static_cast<uint64_t>(*n) : 0;
    // Past the signed range but a whole unsigned number: every digit kept.
    if (auto u = text::ParseUint(digits)) return *u;
    if (auto d = parseFloatStrict(digits)) return wholeUnsigned(*d);
    return 0;
  }
  if (v.is_string()) {
    const std::string rendered = renderTemplateString(v.get_ref<const std::string&>(), in);
    return text::ParseUint(text::TrimUnicodeSpace(rendered)).value_or(0);
  }
  return 0;
}

std::string singleRefPath(std::string_view text) {
  std::string_view t = text::TrimUnicodeSpace(text);
  if (t.size() < 4 || !t.starts_with("{{") || !t.ends_with("}}")) return {};
  std::string_view inner = text::TrimUnicodeSpace(t.substr(2, t.size() - 4));
  if (inner.empty() || inner.find_first_of(" \t\r\n(|'\"") != std::string_view::npos) return {};
  if (inner.starts_with('.')) inner.remove_prefix(1);
  return std::string(inner);
}

Json inferScalarString(std::string_view text) {
  std::string_view t = text::TrimUnicodeSpace(text);
  if (t.empty()) return std::string(text);
  if (text::EqualFold(t, "true")) return true;
  if (text::EqualFold(t, "false")) return false;
  bool numeric = true, dot = false;
  for (size_t i = 0; i < t.size() && numeric; ++i) {
    const char ch = t[i];
    if (ch >= '0' && ch <= '9') continue;
    if (ch == '.' && !dot) {
      dot = true;
      continue;
    }
    if (ch == '-' && i == 0) continue;
    numeric = false;
  }
  if (numeric) {
    if (!dot) {
      if (auto n = text::ParseInt(t)) return *n;
    }
    if (auto d = parseFloatStrict(t)) return *d;
  }
  return std::string(text);
}

Json inferTypedTemplate(std::string_view text, const NodeInput& in) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  if (std::string path = singleRefPath(text); !path.empty()) {
    const bool shared = in.Scope && in.Scope->has_template_data;
    Json own;
    if (!shared) own = buildTemplateData(in);
    const Json* found = resolvePath(shared ? in.Scope->template_data : own, path);
    if (found && isTypedScalar(*found)) return *found;
  }
  return inferScalarString(renderTemplateString(text, in));
}

Json renderTemplateValue(const Json& value, const NodeInput& in) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = renderTemplateValue(*it, in);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& e : value) out.push_back(renderTemplateValue(e, in));
    return out;
  }
  if (value.is_string()) return inferTypedTemplate(value.get_ref<const std::string&>(), in);
  return value;
}

NodeResult executeCaldrinActionNode::Execute(const ctx::Context& c, const NodeInput& in) {
  if (!oagClient) return softFailure("OAG 未启用", {{"error", "OAG 未启用"}});
  const Json& config = in.config();
  const std::string action(
      text::TrimUnicodeSpace(renderTemplateString(ConfigString(config, "action_name"), in)));
  if (action.empty()) return softFailure("渲染后 action_name 为空", {{"error", "渲染后 action_name 为空"}});
  const uint64_t type_id = resolveNodeUint(config, "object_type_id", in);
  if (type_id == 0) return softFailure(kBadTypeID, {{"error", "object_type_id 无效"}});

  oag::ActionExecuteRequest req;
  req.action_name = action;
  req.object_type_id = type_id;
  if (const Json* params = ConfigObject(config, "params")) req.params = renderTemplateValue(*params, in);
  req.mode = ConfigString(config, "mode");
  if (req.mode.empty()) req.mode = "VALIDATE_AND_EXECUTE";
  req.idempotency_key =
      std::string(text::TrimUnicodeSpace(renderTemplateString(ConfigString(config, "idempotency_key"), in)));
  if (req.idempotency_key.empty()) {
    req.idempotency_key = !in.ExecutionID.empty() && !in.NodeID.empty()
                              ? "wf_" + in.ExecutionID + "_" + in.NodeID
                              : util::NewUUID();
  }

  auto res = oagClient->ExecuteAction(c, action, req);
  if (!res) {
    const std::string why = ErrorText(res.error());
    return softFailure("执行 Caldrin 动作失败: " + why,
                       {{"error", why}, {"idempotency_key", req.idempotency_key}, {"replayed", false}});
  }
  Json data = {{"idempotency_key", req.idempotency_key}, {"mode", req.mode}, {"response", res->data}};
  bool replayed = false;
  if (const Json& r = res->data; r.is_object()) {
    for (const char* key : {"operation_id", "status", "validation_result"}) {
      if (auto it = r.find(key); it != r.end()) data[key] = *it;
    }
    if (auto s = r.find("status"); s != r.end() && s->is_string())
      replayed = text::UnicodeEqualFold(text::TrimUnicodeSpace(s->get_ref<const std::string&>()), "replayed");
    std::string from = runRef(r, "replayed_from_run_id");
    if (from.empty()) {
      if (auto run = r.find("run"); run != r.end() && run->is_object()) from = runRef(*run, "replayed_from_run_id");
    }
    data["replayed"] = replayed;
    if (!from.empty()) data["replayed_from_run_id"] = std::move(from);
  } else {
    data["replayed"] = false;
  }
  return Succeed(std::move(data));
}

Status executeCaldrinActionNode::Validate(const Json& config) const {
  if (ConfigString(config, "action_name").empty())
    return Fail(NewError("execute_caldrin_action 节点缺少 action_name 配置"));
  if (!config.is_object() || !config.contains("object_type_id"))
    return Fail(NewError("execute_caldrin_action 节点缺少 object_type_id 配置"));
  return {};
}

}  // namespace vantri::ostrel::workflow
