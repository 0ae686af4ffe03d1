#include "products/ostrel/tools/handler.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/ontology/fields.h"
#include "products/ostrel/tools/action_validator.h"
#include "products/ostrel/tools/store.h"

namespace vantri::ostrel::tools {
namespace {

// The body of the two save routes; every key optional.
struct upsertToolRequest {
  std::string name, description;
  Json parameters;  // null: absent
  bool is_dangerous = false, is_write = false, sandbox = false;
  std::string action_ref, permission;
  std::optional<bool> enabled;
  std::string executor_type, executor_config_json;
};

Status FromJson(const Json& j, upsertToolRequest& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "name", out.name));
  VT_CHECK(fields::Text(j, "description", out.description));
  VT_CHECK(fields::Members(j, "parameters", out.parameters));
  VT_CHECK(fields::Bool(j, "is_dangerous", out.is_dangerous));
  VT_CHECK(fields::Bool(j, "is_write", out.is_write));
  VT_CHECK(fields::Text(j, "action_ref", out.action_ref));
  VT_CHECK(fields::Text(j, "permission", out.permission));
  VT_CHECK(fields::Bool(j, "sandbox", out.sandbox));
  VT_CHECK(fields::Bool(j, "enabled", out.enabled));
  VT_CHECK(fields::Text(j, "executor_type", out.executor_type));
  VT_CHECK(fields::Text(j, "executor_config_json", out.executor_config_json));
  return {};
}

struct executeRequest {
  Json params = Json::object();
  std::string data_source_id;
};

Status FromJson(const Json& j, executeRequest& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Members(j, "params", out.params));
  VT_CHECK(fields::Text(j, "data_source_id", out.data_source_id));
  return {};
}

struct enableRequest {
  bool enabled = false;
};

Status FromJson(const Json& j, enableRequest& out) {
  VT_CHECK(fields::Object(j));
  auto it = j.find("enabled");
  if (it == j.end() || it->is_null()) return Fail(NewError("field 'enabled' is required"));
  return fields::Bool(j, "enabled", out.enabled);
}

// The body read with every number's exact decimal text (only its first
// JSON value), bound to T; none after answering 413 or 400.
template <class T>
std::optional<T> bindExact(http::Context& c) {
  if (c.Body().size() > kMaxToolBody) {
    envelope::Fail(c, http::ErrBodyTooLarge());
    return std::nullopt;
  }
  auto body = json::ParseExact(c.Body());
  if (!body) {
    envelope::InvalidRequest(c, "请求体不合法: " + (c.Body().empty() ? std::string("empty body") : ErrorText(body.error())));
    return std::nullopt;
  }
  T out{};
  if (auto st = FromJson(*body, out); !st) {
    envelope::InvalidRequest(c, "请求体不合法: " + ErrorText(st.error()));
    return std::nullopt;
  }
  return out;
}

model::ToolDefinition buildDefinition(const upsertToolRequest& req, const std::string& name) {
  model::ToolDefinition d;
  d.Name = name;
  d.Description = req.description;
  d.ParametersJSON = req.parameters.is_null() ? "{}" : json::WriteSorted(req.parameters);
  d.IsDangerous = req.is_dangerous;
  d.IsWrite = req.is_write;
  d.Sandbox = req.sandbox;
  d.ActionRef = std::string(text::TrimSpace(req.action_ref));
  d.Permission = std::string(text::TrimSpace(req.permission));
  d.Enabled = req.enabled.value_or(true);
  d.ExecutorType = req.executor_type.empty() ? "function" : req.executor_type;
  d.ExecutorConfigJSON = req.executor_config_json;
  return d;
}

Json toToolItem(const model::ToolDefinition& d) {
  Json params;
  // Valid JSON text only, shown with its numbers as stored.
  if (!d.ParametersJSON.empty() && json::Parse(d.ParametersJSON)) {
    if (auto exact = json::ParseExact(d.ParametersJSON)) params = std::move(*exact);
  }
  return Json{{"name", d.Name},           {"description", d.Description}, {"parameters", std::move(params)},
              {"is_dangerous", d.IsDangerous}, {"builtin", d.Builtin},     {"enabled", d.Enabled},
              {"executor_type", d.ExecutorType}, {"is_write", d.IsWrite},  {"action_ref", d.ActionRef},
              {"permission", d.Permission},   {"sandbox", d.Sandbox}};
}

Error coded(std::string detail, const char* code, int status) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status);
}
Error dbError(const char* prefix, const Error& err) { return coded(prefix + ErrorText(err), "DB_ERROR", 500); }
Error notFound(const std::string& name) { return coded("工具 " + text::Quote(name) + " 不存在", "NOT_FOUND", 404); }

// user_id of the request, else "anonymous".
std::string currentUserID(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUserID);
  const std::string* s = v ? std::any_cast<std::string>(v) : nullptr;
  return s ? *s : "anonymous";
}

// The token the authentication read: after "Bearer ", else the whole
// header, trimmed.
std::string extractBearerToken(std::string_view header) {
  if (header.starts_with("Bearer ")) header.remove_prefix(7);
  return std::string(text::TrimSpace(header));
}

}  // namespace

Handler::Handler(db::Database db, std::shared_ptr<ToolRegistry> registry, std::shared_ptr<Executor> executor,
                 log::Logger logger, std::shared_ptr<ActionRefValidator> validator)
    : db_(std::move(db)),
      registry_(std::move(registry)),
      executor_(std::move(executor)),
      logger_(std::move(logger)),
      validator_(std::move(validator)) {}

void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin) const {
  auto bind = [this](void (Handler::*h)(http::Context&) const) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  auto& g = authed.Group("/tools").SetBodyLimit(kMaxToolBody);
  g.GET("", bind(&Handler::List));
  g.GET("/:name", bind(&Handler::Get));
  g.POST("/:name/execute", bind(&Handler::Execute)).Blocking();
  auto& a = admin.Group("/tools").SetBodyLimit(kMaxToolBody);
  a.PUT("", bind(&Handler::Upsert)).Blocking();
  a.PUT("/:name", bind(&Handler::Update)).Blocking();
  a.PUT("/:name/enable", bind(&Handler::Enable));
}

void Handler::List(http::Context& c) const {
  auto rows = ListDefinitions(c, db_);
  if (!rows) return envelope::Fail(c, dbError("查询工具列表失败: ", rows.error()));
  Json items = Json::array();
  for (const auto& d : *rows) items.push_back(toToolItem(d));
  envelope::Ok(c, std::move(items));
}

void Handler::Get(http::Context& c) const {
  const std::string name = c.Param("name");
  auto row = FindDefinition(c, db_, name);
  if (!row) return envelope::Fail(c, dbError("查询工具详情失败: ", row.error()));
  if (!*row) return envelope::Fail(c, notFound(name));
  envelope::Ok(c, toToolItem(**row));
}

void Handler::Execute(http::Context& c) const {
  const std::string name = c.Param("name");
  // Numbers keep their decimal text on their way to the tool.
  auto req = bindExact<executeRequest>(c);
  if (!req) return;
  Json params = std::move(req->params);
  if (!req->data_source_id.empty() && !params.contains("data_source_id")) {
    params["data_source_id"] = req->data_source_id;
  }
  ctx::Context call = c.Ctx();
  if (std::string token = extractBearerToken(c.Header("Authorization")); !token.empty()) {
    call = call.WithValue(std::string(oag::TokenCtxKey), std::move(token));
  }
  call = WithUserID(call, currentUserID(c));
  auto run = executor_->Execute(call, name, params);
  if (run.Err) return envelope::Fail(c, run.Err);
  envelope::Ok(c, Json{{"result", std::move(run.Value)}, {"execution_ms", run.DurationMs}});
}

void Handler::Upsert(http::Context& c) const {
  auto req = bindExact<upsertToolRequest>(c);
  if (!req) return;
  const std::string name(text::TrimSpace(req->name));
  if (name.empty()) return envelope::InvalidRequest(c, "工具 name 不能为空");
  model::ToolDefinition def = buildDefinition(*req, name);
  // A definition first created here is no built-in one; an existing row
  // keeps its flag (the upsert never writes it).
  def.Builtin = false;
  validateActionRefAndUpsert(c, std::move(def), req->enabled.has_value());
}

void Handler::Update(http::Context& c) const {
  const std::string name = c.Param("name");
  if (name.empty()) return envelope::InvalidRequest(c, "工具 name 不能为空");
  auto stored = FindDefinition(c, db_, name);
  if (!stored) return envelope::Fail(c, dbError("查询工具失败: ", stored.error()));
  if (!*stored) return envelope::Fail(c, notFound(name));
  auto req = bindExact<upsertToolRequest>(c);
  if (!req) return;
  // The stored spelling: the database may match the path's name to it.
  model::ToolDefinition def = buildDefinition(*req, (*stored)->Name);
  def.Builtin = (*stored)->Builtin;
  validateActionRefAndUpsert(c, std::move(def), req->enabled.has_value());
}

void Handler::validateActionRefAndUpsert(http::Context& c, model::ToolDefinition def, bool sets_enabled) const {
  if (auto st = ValidateToolDefinitionActionRef(c, validator_.get(), &logger_, def.Name, def.IsWrite, def.ActionRef);
      !st) {
    return envelope::Fail(c, coded(ErrorText(st.error()), "ACTION_REF_VALIDATION_FAILED", 422));
  }
  // Without "enabled" in the body the stored flag is not written at all (a
  // new row is enabled): a switch made meanwhile stays.
  std::vector<std::string> columns = kSavedDefinitionColumns();
  if (!sets_enabled) std::erase(columns, std::string("enabled"));
  model::ToolDefinition saved;
  {
    std::lock_guard lock(flag_writes_);
    if (auto st = UpsertDefinition(c, db_, def, columns); !st) {
      return envelope::Fail(c, dbError("保存工具定义失败: ", st.error()));
    }
    // The row as stored now; the registry takes its flag.
    auto now = FindDefinition(c, db_, def.Name);
    if (!now) return envelope::Fail(c, dbError("保存工具定义失败: ", now.error()));
    if (!*now) return envelope::Fail(c, notFound(def.Name));
    saved = std::move(**now);
    registry_->SetEnabled(saved.Name, saved.Enabled);
  }
  logger_.Info(c, "tool definition upserted",
               {{"tool", saved.Name}, {"is_write", saved.IsWrite}, {"action_ref", saved.ActionRef}});
  envelope::Ok(c, toToolItem(saved));
}

void Handler::Enable(http::Context& c) const {
  auto req = bindExact<enableRequest>(c);
  if (!req) return;
  auto stored = FindDefinition(c, db_, c.Param("name"));
  if (!stored) return envelope::Fail(c, dbError("查询工具失败: ", stored.error()));
  if (!*stored) return envelope::Fail(c, notFound(c.Param("name")));
  // The stored spelling: the database may match the path's name to it.
  const std::string name = (*stored)->Name;
  {
    std::lock_guard lock(flag_writes_);
    if (auto n = SetDefinitionEnabled(c, db_, name, req->enabled); !n) {
      return envelope::Fail(c, dbError("更新工具启用状态失败: ", n.error()));
    }
    registry_->SetEnabled(name, req->enabled);
  }
  logger_.Info(c, "tool enabled state updated", {{"tool", name}, {"enabled", req->enabled}});
  envelope::Ok(c, Json{{"name", name}, {"enabled", req->enabled}});
}

}  // namespace vantri::ostrel::tools
