/*
 * Checks over HTTP that the action a write tool refers to exists in the ontology service.
 * ValidateToolDefinitionActionRef decides whether a check is due and hands the reference to
 * ValidateActionRef, which splits it, lists the object types and then reads the actions of each
 * candidate type until a name matches. Both reads go through doJSON, which adds the token and
 * unwraps the answer. A failed read and a missing action are kept apart: the first goes through
 * handleUnreachable, which lenient mode turns into success, the second is an error in either mode.
 * Nothing is cached here, so each check asks the service afresh.
 */
#include "products/ostrel/tools/action_validator.h"

#include "platform/config/config.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::ostrel::tools {

namespace {

constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// s cut to n characters, "..." added when it was longer.
std::string truncateChars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    uint32_t cp = 0;
    // Moves on by at least one byte, so a sequence the decoder gives no length for can't stall the
    // loop. With n 3, abc stays as it is and abcd becomes abc...
    i += std::max<size_t>(1, text::DecodeUtf8(s, i, cp));
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "...";
}

// {"id","name"} of a record; an error when either is missing or mistyped.
Result<std::pair<uint64_t, std::string>> idAndName(const Json& j) {
  // A missing name passes and reads as empty; a name of another type fails, and so does an id that
  // is negative or a string. contains comes before each [] because reading an absent key of a
  // const object is not allowed.
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_unsigned() ||
      (j.contains("name") && !j["name"].is_string()))
    return Fail(NewError("unexpected record " + truncateChars(json::Write(j), 128)));
  return std::pair{j["id"].get<uint64_t>(), j.value("name", std::string())};
}

}  // namespace

ActionValidatorOption WithActionValidatorTimeout(std::chrono::milliseconds timeout) {
  return [timeout](actionValidatorOptions& o) { o.timeout = timeout; };
}
ActionValidatorOption WithActionValidatorToken(std::string token) {
  // The option owns its copy of the token, since it is applied later than it is made; the inner
  // assignment copies again, so one option can be applied more than once.
  return [token = std::move(token)](actionValidatorOptions& o) { o.token = token; };
}
ActionValidatorOption WithActionValidatorTokenFunc(std::function<std::string()> fn) {
  return [fn = std::move(fn)](actionValidatorOptions& o) { o.tokenFunc = fn; };
}
ActionValidatorOption WithActionValidatorLenient(bool lenient) {
  return [lenient](actionValidatorOptions& o) { o.lenientOnUnreachable = lenient; };
}
ActionValidatorOption WithActionValidatorLogger(log::Logger logger) {
  return [logger = std::move(logger)](actionValidatorOptions& o) { o.logger = logger; };
}

// One timeout serves both as the limit for connecting and as the client's overall limit. Trailing
// slashes are stripped because the request paths are appended with a leading one.
HTTPActionRefValidator::HTTPActionRefValidator(std::string baseURL, actionValidatorOptions o)
    : baseURL_(std::move(baseURL)),
      timeout_(o.timeout),
      token_(std::move(o.token)),
      tokenFunc_(std::move(o.tokenFunc)),
      lenient_(o.lenientOnUnreachable),
      logger_(o.logger ? *o.logger : log::Default()),
      client_(std::make_shared<http::Client>(http::ClientOptions{.timeout = o.timeout, .connect_timeout = o.timeout})) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::shared_ptr<HTTPActionRefValidator> NewHTTPActionRefValidator(std::string baseURL,
                                                                  const std::vector<ActionValidatorOption>& options) {
  actionValidatorOptions o;
  // Options apply in order, so a later one overrides an earlier one for the same field; empty
  // functions are skipped.
  for (const auto& opt : options)
    if (opt) opt(o);
  return std::make_shared<HTTPActionRefValidator>(std::move(baseURL), std::move(o));
}

std::shared_ptr<ActionRefValidator> BuildActionRefValidatorFromConfig(const config::Config* cfg,
                                                                      const log::Logger& logger,
                                                                      std::function<std::string()> serviceToken) {
  // A null result means that no check is configured; ValidateToolDefinitionActionRef accepts it
  // and lets the definition pass with a warning.
  if (!cfg || text::TrimSpace(cfg->Caldrin.BaseURL).empty()) return nullptr;
  const auto& cal = cfg->Caldrin;
  // Zero and negative settings both mean 3000 ms.
  const int64_t ms = cal.ActionValidatorTimeoutMs > 0 ? cal.ActionValidatorTimeoutMs : 3000;
  std::vector<ActionValidatorOption> options{WithActionValidatorTimeout(std::chrono::milliseconds(ms)),
                                             WithActionValidatorToken(cal.ActionValidatorToken),
                                             WithActionValidatorLenient(cal.ActionValidatorLenient),
                                             WithActionValidatorLogger(logger)};
  if (serviceToken) options.push_back(WithActionValidatorTokenFunc(std::move(serviceToken)));
  return NewHTTPActionRefValidator(cal.BaseURL, options);
}

// " orders.update_status@v3 " gives object type orders, action update_status and version 3.
// Nothing fails here; a reference such as "orders." leaves the action empty, which
// ValidateActionRef refuses.
parsedActionRef parseActionRef(std::string_view ref_in) {
  std::string_view ref = text::TrimSpace(ref_in);
  parsedActionRef out;
  // The last @ counts, and one at the very start is kept as part of the name. The suffix is cut
  // off even when it is no positive number, in which case version keeps its default.
  if (const size_t at = ref.rfind('@'); at != std::string_view::npos && at > 0) {
    std::string_view v = ref.substr(at + 1);
    if (v.starts_with('v')) v.remove_prefix(1);
    if (auto n = text::ParseInt(v); n && *n > 0) out.version = *n;
    ref = ref.substr(0, at);
  }
  // Splits at the first dot, so a.b.c is type a and action b.c. Without a dot, or with one in
  // front, the whole text is the action and the object type stays empty.
  const size_t dot = ref.find('.');
  if (dot == std::string_view::npos || dot == 0) {
    out.action = std::string(ref);
    return out;
  }
  out.objectType = std::string(ref.substr(0, dot));
  out.action = std::string(ref.substr(dot + 1));
  return out;
}

Result<Json> HTTPActionRefValidator::doJSON(const ctx::Context& c, const std::string& url) const {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.push_back({"Accept", "application/json"});
  std::string token = token_;
  // A fixed token takes precedence. Otherwise the function is asked for each request, so a token
  // it renews is picked up without rebuilding the validator.
  if (token.empty() && tokenFunc_) token = tokenFunc_();
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  VT_TRY(auto res, client_->Do(c, req));
  std::string_view body = res.body;
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  if (res.status != 200)
    return Fail(NewError("Caldrin 返回 HTTP " + std::to_string(res.status) + ": " + truncateChars(body, 256)));
  auto parsed = json::Parse(body);
  // The type of code is checked before value() reads it as an integer, which would throw on a
  // string. An absent code counts as 0, that is, success.
  if (!parsed || !parsed->is_object() || (parsed->contains("code") && !(*parsed)["code"].is_number_integer()))
    return Fail(Wrap("解析 Caldrin 响应失败: ", parsed ? NewError("unexpected answer") : parsed.error()));
  const int64_t code = parsed->value("code", int64_t{0});
  if (code != 0)
    return Fail(NewError("Caldrin 返回错误码 " + std::to_string(code) + ": " + truncateChars(body, 256)));
  // Absent data becomes null, which both callers refuse: one needs a list, the other an object.
  return parsed->contains("data") ? (*parsed)["data"] : Json(nullptr);
}

Result<std::vector<HTTPActionRefValidator::objectType>> HTTPActionRefValidator::listObjectTypes(
    const ctx::Context& c) const {
  VT_TRY(Json data, doJSON(c, baseURL_ + basePath_ + "/ontology/objects"));
  if (!data.is_array()) return Fail(NewError("解析 Caldrin data 失败: data is not a list"));
  std::vector<objectType> out;
  for (const auto& item : data) {
    // Each item has to wrap its record in object_type; anything else turns into null and fails in
    // idAndName. One bad item fails the whole list, so a partial list can't make an existing type
    // look absent.
    auto r = idAndName(item.is_object() && item.contains("object_type") ? item["object_type"] : Json(nullptr));
    if (!r) return Fail(Wrap("解析 Caldrin data 失败: ", r.error()));
    out.push_back({r->first, r->second});
  }
  return out;
}

Result<std::vector<HTTPActionRefValidator::objectType>> HTTPActionRefValidator::getObjectTypeActions(
    const ctx::Context& c, uint64_t id) const {
  VT_TRY(Json data, doJSON(c, baseURL_ + basePath_ + "/ontology/objects/" + std::to_string(id)));
  if (!data.is_object() || (data.contains("actions") && !data["actions"].is_array() && !data["actions"].is_null()))
    return Fail(NewError("解析 Caldrin data 失败: unexpected object type detail"));
  // objectType serves here as a plain id and name pair for actions. Absent or null actions give an
  // empty list, not an error.
  std::vector<objectType> out;
  if (data.contains("actions") && data["actions"].is_array()) {
    for (const auto& a : data["actions"]) {
      auto r = idAndName(a);
      if (!r) return Fail(Wrap("解析 Caldrin data 失败: ", r.error()));
      out.push_back({r->first, r->second});
    }
  }
  return out;
}

// Takes any failed read: transport errors, statuses other than 200, error codes and answers that
// can't be parsed.
Status HTTPActionRefValidator::handleUnreachable(const std::string& reason, const Error& err) const {
  if (lenient_) {
    logger_.Warn("Action 强一致校验被跳过（宽容模式）", {{"reason", reason}, {"error", ErrorText(err)}});
    return {};
  }
  return Fail(Wrap(reason + ": ", err));
}

Status HTTPActionRefValidator::ValidateActionRef(const ctx::Context& c, const std::string& actionRef) const {
  const std::string ref(text::TrimSpace(actionRef));
  if (ref.empty()) return Fail(NewError("action_ref 不能为空"));
  const parsedActionRef p = parseActionRef(ref);
  if (p.action.empty())
    return Fail(NewError("action_ref " + text::Quote(ref) + " 格式不合法，应为「对象类型名.动作名」（如 orders.update_status）"));
  logger_.Info(c, "HTTP 校验 Caldrin Action 存在",
               {{"base_url", baseURL_}, {"object_type", p.objectType}, {"action", p.action},
                {"version", p.version ? std::to_string(p.version) : std::string()}});
  auto types = listObjectTypes(c);
  if (!types) return handleUnreachable("获取 Caldrin 对象类型列表失败", types.error());
  // A named type leaves one candidate. Without one, all types are searched at one request each
  // until a match, so three types cost up to four requests, the list included.
  std::vector<objectType> candidates;
  if (!p.objectType.empty()) {
    for (const auto& t : *types) {
      if (t.name == p.objectType) {
        candidates.push_back(t);
        break;
      }
    }
    if (candidates.empty()) return Fail(NewError("Caldrin 对象类型 " + text::Quote(p.objectType) + " 不存在"));
  } else {
    candidates = std::move(*types);
  }
  for (const auto& t : candidates) {
    auto actions = getObjectTypeActions(c, t.id);
    // A failed read ends the search at once, because the action can't be called missing while one
    // list is unknown.
    if (!actions) return handleUnreachable("获取 Caldrin 对象类型 " + text::Quote(t.name) + " 详情失败", actions.error());
    for (const auto& a : *actions) {
      if (a.name == p.action) {
        logger_.Info(c, "Action 强一致校验通过", {{"action_ref", ref}, {"object_type_id", static_cast<int64_t>(t.id)},
                                                   {"action_id", static_cast<int64_t>(a.id)}});
        return {};
      }
    }
  }
  // Reached only after the actions of every candidate were read without a match, so lenient mode
  // has no say here.
  return Fail(NewError("Caldrin ontology_actions 中不存在 Action " + text::Quote(ref)));
}

Status ValidateToolDefinitionActionRef(const ctx::Context& c, const ActionRefValidator* validator,
                                       const log::Logger* logger, const std::string& toolName, bool isWrite,
                                       const std::string& actionRef) {
  // Read-only tools and blank references pass without a request. logger may be null, in which case
  // the skipped check below leaves no trace.
  if (!isWrite || text::TrimSpace(actionRef).empty()) return {};
  if (!validator) {
    if (logger) logger->Warn(c, "未配置 Caldrin 校验器，跳过 Action 强一致检查", {{"tool", toolName}, {"action_ref", actionRef}});
    return {};
  }
  if (logger) logger->Info(c, "执行 Action 强一致校验", {{"tool", toolName}, {"action_ref", actionRef}});
  if (auto ok = validator->ValidateActionRef(c, actionRef); !ok)
    return Fail(Wrap("工具 " + text::Quote(toolName) + " Action 强一致校验失败: ", ok.error()));
  return {};
}

}  // namespace vantri::ostrel::tools
