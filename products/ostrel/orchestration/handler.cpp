/*
 * Translates HTTP requests into calls on the orchestration service and its results into envelope
 * answers. Routes with a JSON body go through bind, which answers a bad body itself, so a handler
 * that gets nothing back just returns. Task routes pass the caller's id, and those on existing
 * tasks also an administrator flag, leaving the decision on access to the service. The handlers
 * keep no state between requests.
 */
#include "products/ostrel/orchestration/handler.h"

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/orchestration/internal.h"
#include "products/ostrel/ontology/fields.h"

namespace vantri::ostrel::orchestration {
namespace {

std::string currentUser(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUserID);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the id must
  // be stored as exactly std::string; a missing value or another type reads as "anonymous".
  const std::string* s = v ? std::any_cast<std::string>(v) : nullptr;
  return s ? *s : "anonymous";
}

// A missing key, null and "" all get the same "is required" message, while a value that
// fields::Text refuses keeps that function's error. Blanks are not trimmed: "   " passes here and
// is left for the service to judge.
Status requiredText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Fail(NewError(std::string("field '") + key + "' is required"));
  VT_CHECK(fields::Text(j, key, out));
  if (out.empty()) return Fail(NewError(std::string("field '") + key + "' is required"));
  return {};
}

// Leaves `out` unset for a missing key or null, so the service can tell "not given" from zero: {}
// gives no value, {"priority":0} gives 0.
Status optionalInt(const Json& j, const char* key, std::optional<int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  int64_t v = 0;
  VT_CHECK(fields::Int(j, key, v));
  out = v;
  return {};
}

Status FromJson(const Json& j, SubTaskInput& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "id", out.ID));
  VT_CHECK(fields::Text(j, "description", out.Description));
  VT_CHECK(fields::Text(j, "required_role", out.RequiredRole));
  VT_CHECK(fields::Int(j, "priority", out.Priority));
  VT_CHECK(fields::Strings(j, "depends_on", out.DependsOn));
  return {};
}

Status FromJson(const Json& j, CreateRequest& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(requiredText(j, "description", out.Description));
  VT_CHECK(fields::Text(j, "strategy", out.Strategy));
  VT_CHECK(fields::Members(j, "context", out.Context));
  // Missing or null means no sub-tasks, and any other value must be a list. One bad element
  // refuses the whole request, its error prefixed with "sub_tasks: ".
  if (auto it = j.find("sub_tasks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("field 'sub_tasks' must be a list"));
    for (const auto& e : *it) {
      SubTaskInput in;
      if (auto st = FromJson(e, in); !st) return Fail(Wrap("sub_tasks: ", st.error()));
      out.SubTasks.push_back(std::move(in));
    }
  }
  return {};
}

// Serves both registration and update, since AgentUpdateInput is an alias of AgentInput. With
// `required` set, name, display name and role must be present and not empty; otherwise they are
// read without that demand.
Status readAgent(const Json& j, AgentInput& out, bool required) {
  VT_CHECK(fields::Object(j));
  if (required) {
    VT_CHECK(requiredText(j, "name", out.Name));
    VT_CHECK(requiredText(j, "display_name", out.DisplayName));
    VT_CHECK(requiredText(j, "role", out.Role));
  } else {
    VT_CHECK(fields::Text(j, "name", out.Name));
    VT_CHECK(fields::Text(j, "display_name", out.DisplayName));
    VT_CHECK(fields::Text(j, "role", out.Role));
  }
  VT_CHECK(fields::Strings(j, "capabilities", out.Capabilities));
  VT_CHECK(fields::Text(j, "model_id", out.ModelID));
  VT_CHECK(fields::Text(j, "system_prompt", out.SystemPrompt));
  VT_CHECK(fields::Bool(j, "is_enabled", out.IsEnabled));
  VT_CHECK(optionalInt(j, "priority", out.Priority));
  VT_CHECK(optionalInt(j, "max_concurrency", out.MaxConcurrency));
  return {};
}

// The body decoded by `read`; none after answering 413 or 400.
template <class T, class F>
std::optional<T> bind(http::Context& c, F read) {
  // Checked before parsing, so an oversized body costs no JSON work. A body of exactly 1048576
  // bytes still passes.
  if (c.Body().size() > kMaxOrchestrationBody) {
    envelope::Fail(c, http::ErrBodyTooLarge());
    return std::nullopt;
  }
  auto j = json::Parse(c.Body());
  if (!j) {
    // An empty body is named as such in place of the parser's own error text.
    envelope::InvalidRequest(c, "请求体不合法: " + (c.Body().empty() ? std::string("empty body") : ErrorText(j.error())));
    return std::nullopt;
  }
  T out{};
  if (auto st = read(*j, out); !st) {
    envelope::InvalidRequest(c, "请求体不合法: " + ErrorText(st.error()));
    return std::nullopt;
  }
  return out;
}

// A query number read as its default when absent, not a number or out of
// [low, high].
int64_t pagingValue(const http::Context& c, const char* key, int64_t fallback, int64_t low, int64_t high) {
  auto v = text::ParseInt(c.Query(key));
  // Values out of range fall back to the default and are not clamped: with the limits List uses,
  // page_size=500 gives 20, not 100, and page=0 gives 1.
  if (!v || *v < low || *v > high) return fallback;
  return *v;
}

}  // namespace

Json AgentJson(const OrchestrationAgent& a) { return model::ColumnsToJson(a); }

void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, http::Handler model_gate) const {
  // The closures hold a raw `this`, so the Handler must outlive the router that keeps them.
  auto bindFn = [this](void (Handler::*h)(http::Context&) const) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  auto& g = authed.Group("/orchestrations").SetBodyLimit(kMaxOrchestrationBody);
  // The gate must cover only the route that starts a run, so with a gate that route gets its own
  // group under the same prefix. Without one, `m` is simply `g`.
  auto& m = model_gate ? authed.Group("/orchestrations", {std::move(model_gate)}).SetBodyLimit(kMaxOrchestrationBody) : g;
  // Create returns only when the run has ended, so this route alone is marked as blocking.
  m.POST("", bindFn(&Handler::Create)).Blocking();
  g.GET("", bindFn(&Handler::List));
  g.GET("/agents", bindFn(&Handler::ListAgents));
  g.GET("/:id", bindFn(&Handler::Get));
  g.GET("/:id/result", bindFn(&Handler::GetResult));
  g.POST("/:id/cancel", bindFn(&Handler::Cancel));
  // The handlers behind these four routes do not call isAdmin themselves; the group passed as
  // `admin` has to carry that check.
  auto& a = admin.Group("/orchestrations").SetBodyLimit(kMaxOrchestrationBody);
  a.POST("/agents", bindFn(&Handler::RegisterAgent));
  a.PUT("/agents/:id", bindFn(&Handler::UpdateAgent));
  a.DELETE("/agents/:id", bindFn(&Handler::DeleteAgent));
  a.GET("/agents/export", bindFn(&Handler::ExportAgents));
}

void Handler::Create(http::Context& c) const {
  auto req = bind<CreateRequest>(c, [](const Json& j, CreateRequest& out) { return FromJson(j, out); });
  if (!req) return;
  auto view = svc_->Create(c, currentUser(c), *req);
  if (!view) return envelope::Fail(c, view.error());
  // Any view returned is answered as Ok, whatever status the task in it ended with; only an error
  // from the service becomes a failure answer.
  envelope::Ok(c, ToJson(*view));
}

void Handler::List(http::Context& c) const {
  const int64_t page = pagingValue(c, "page", 1, 1, INT64_MAX);
  const int64_t size = pagingValue(c, "page_size", 20, 1, 100);
  const std::string user = currentUser(c);
  const bool admin = isAdmin(c);
  auto res = svc_->List(c, page, size, user, admin);
  if (!res) return envelope::Fail(c, res.error());
  Json items = Json::array();
  for (const auto& t : res->Items) {
    // Loads each listed task again through Get, which brings its sub-tasks, so a page of 100 costs
    // 100 further service reads.
    auto full = svc_->Get(c, t.ID, user, admin);
    // A task that can no longer be loaded is left out instead of failing the page. `items` may
    // then be shorter than the page, while `total` stays as List counted it.
    if (!full) continue;
    items.push_back(ToJson(svc_->viewTask(c, *full)));
  }
  envelope::Ok(c, Json{{"items", std::move(items)}, {"total", res->Total}, {"page", page}, {"page_size", size}});
}

void Handler::ListAgents(http::Context& c) const {
  auto rows = svc_->ListAgents(c);
  if (!rows) return envelope::Fail(c, rows.error());
  Json items = Json::array();
  for (const auto& a : *rows) items.push_back(AgentJson(a));
  envelope::Ok(c, Json{{"items", std::move(items)}, {"total", static_cast<int64_t>(rows->size())}});
}

void Handler::Get(http::Context& c) const {
  auto t = svc_->Get(c, c.Param("id"), currentUser(c), isAdmin(c));
  if (!t) return envelope::Fail(c, t.error());
  envelope::Ok(c, ToJson(svc_->viewTask(c, *t)));
}

void Handler::GetResult(http::Context& c) const {
  auto t = svc_->Get(c, c.Param("id"), currentUser(c), isAdmin(c));
  if (!t) return envelope::Fail(c, t.error());
  envelope::Ok(c, Json{{"orchestration_id", t->ID},
                       {"strategy", t->Strategy},
                       {"status", t->Status},
                       {"result", reportTextOf(t->ResultJSON)}});
}

void Handler::Cancel(http::Context& c) const {
  const std::string id = c.Param("id");
  if (auto st = svc_->Cancel(c, id, currentUser(c), isAdmin(c)); !st) return envelope::Fail(c, st.error());
  // The status is a literal written once the service reports success; the task is not read again.
  envelope::Ok(c, Json{{"orchestration_id", id}, {"status", "cancelled"}});
}

void Handler::RegisterAgent(http::Context& c) const {
  auto in = bind<AgentInput>(c, [](const Json& j, AgentInput& out) { return readAgent(j, out, true); });
  if (!in) return;
  auto a = svc_->RegisterAgent(c, *in, currentUser(c));
  if (!a) return envelope::Fail(c, a.error());
  envelope::Ok(c, AgentJson(*a));
}

void Handler::UpdateAgent(http::Context& c) const {
  auto in = bind<AgentUpdateInput>(c, [](const Json& j, AgentUpdateInput& out) { return readAgent(j, out, false); });
  if (!in) return;
  auto a = svc_->UpdateAgent(c, c.Param("id"), *in);
  if (!a) return envelope::Fail(c, a.error());
  envelope::Ok(c, AgentJson(*a));
}

void Handler::DeleteAgent(http::Context& c) const {
  if (auto st = svc_->DeleteAgent(c, c.Param("id"), currentUser(c)); !st) return envelope::Fail(c, st.error());
  envelope::Ok(c, Json{{"deleted", true}});
}

// Each step that can fail the request runs before the attachment header is set, so an error still
// goes out as a normal envelope.
void Handler::ExportAgents(http::Context& c) const {
  auto defs = svc_->ExportAgentDefinitions(c);
  if (!defs) return envelope::Fail(c, defs.error());
  auto yaml = RenderYAML(*defs);
  if (!yaml) {
    return envelope::Fail(
        c, internal::coded("渲染 Agent 定义 YAML 失败: " + ErrorText(yaml.error()), "YAML_RENDER_ERROR", 500));
  }
  // The cache is a side effect: its failure is logged and the download goes on. It has to run
  // before the text is moved into the response below.
  if (auto st = svc_->SyncDefinitionCache(c, *defs, *yaml); !st)
    logger_.Warn(c, "Agent 定义 YAML 缓存失败", {{"error", ErrorText(st.error())}});
  c.SetHeader("Content-Disposition", "attachment; filename=agent_definitions.yaml");
  c.Data(200, "application/x-yaml; charset=utf-8", std::move(*yaml));
}

}  // namespace vantri::ostrel::orchestration
