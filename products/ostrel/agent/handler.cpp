/*
 * Serves the agent task routes by translating between HTTP requests and the task service. Each
 * handler reads its input, passes the caller's id to the service, and writes either the service's
 * error or a JSON view of the task into the envelope. The two reading routes also pass whether the
 * caller is an administrator, and leave it to the service to apply that.
 */
#include "products/ostrel/agent/handler.h"

#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/ontology/fields.h"

namespace vantri::ostrel::agent {
namespace {

struct createTaskRequest {
  std::string mode, goal;
};

// Only an empty goal is refused here; one made of blanks gets through to the service.
Status FromJson(const Json& j, createTaskRequest& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "mode", out.mode));
  VT_CHECK(fields::Text(j, "goal", out.goal));
  if (out.goal.empty()) return Fail(NewError("field 'goal' is required"));
  return {};
}

// user_id of the request, else "anonymous".
std::string currentUserID(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUserID);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a user id
  // stored as another type also ends as "anonymous".
  const std::string* s = v ? std::any_cast<std::string>(v) : nullptr;
  return s ? *s : "anonymous";
}

// page from 1 (default 1), page_size 1 to 100 (default 20).
int64_t queryNumber(const http::Context& c, std::string_view key, int64_t fallback, int64_t max) {
  auto n = text::ParseInt(c.Query(key));
  // A value out of range is replaced by the default, not clamped: page_size=500 gives 20, not 100.
  if (!n || *n < 1 || *n > max) return fallback;
  return *n;
}

// Stored JSON text read back: null when empty, the text itself when it is
// no JSON.
Json storedJson(const std::string& s) {
  if (s.empty()) return nullptr;
  if (auto j = json::ParseExact(s, true)) return std::move(*j);
  return s;
}

// Despite its key, result_summary carries the step's whole stored result. It and error are left
// out when empty, whereas the task view keeps its keys and shows an empty result as null.
Json taskStepView(const model::AgentStepLog& s) {
  Json j{{"order", s.Order}, {"description", s.Description}, {"tool_name", s.ToolName}, {"status", s.Status}};
  if (!s.ResultJSON.empty()) j["result_summary"] = storedJson(s.ResultJSON);
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

}  // namespace

Json toTaskResponse(const model::AgentTask& t) {
  Json steps = Json::array();
  for (const auto& s : t.Steps) steps.push_back(taskStepView(s));
  return Json{{"task_id", t.ID},
              {"mode", t.Mode},
              {"goal", t.Goal},
              {"status", t.Status},
              {"result_summary", t.ResultSummary},
              {"error", t.Error},
              {"steps", std::move(steps)},
              {"result", storedJson(t.ResultJSON)},
              {"created_at", text::FormatRFC3339(t.CreatedAt)},
              {"created_by", t.CreatedBy}};
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<const Service> svc, Handler::AdminChecker is_admin,
                                    log::Logger logger) {
  return std::make_shared<Handler>(std::move(svc), std::move(is_admin), std::move(logger));
}

void Handler::RegisterRoutes(http::RouterGroup& authed, http::Handler model_gate) const {
  // Both groups share one path and body limit. The gate is attached only to the group that takes
  // the POST, so reading tasks stays open to callers the gate would refuse; with no gate, one
  // group serves all three routes.
  auto& g = authed.Group("/agents").SetBodyLimit(kMaxAgentBody);
  auto& m = model_gate ? authed.Group("/agents", {std::move(model_gate)}).SetBodyLimit(kMaxAgentBody) : g;
  // The routes capture this, so the Handler must outlive the router. The route is marked blocking
  // because RunSync returns only when the task has ended.
  m.POST("/tasks", [this](http::Context& c) { CreateTask(c); }).Blocking();
  g.GET("/tasks", [this](http::Context& c) { ListTasks(c); });
  g.GET("/tasks/:id", [this](http::Context& c) { GetTask(c); });
}

void Handler::CreateTask(http::Context& c) const {
  auto req = envelope::BindBody<createTaskRequest>(c);
  if (!req) return;
  auto task = svc_->RunSync(c, req->mode, req->goal, currentUserID(c));
  if (!task) return envelope::Fail(c, task.error());
  envelope::Ok(c, toTaskResponse(*task));
}

void Handler::ListTasks(http::Context& c) const {
  const int64_t page = queryNumber(c, "page", 1, INT64_MAX);
  const int64_t size = queryNumber(c, "page_size", 20, 100);
  auto res = svc_->ListTasks(c, page, size, currentUserID(c), isAdmin(c));
  if (!res) return envelope::Fail(c, res.error());
  Json items = Json::array();
  for (const auto& t : res->Items) items.push_back(toTaskResponse(t));
  // The reply states the page and size actually used, so a client can see when its values were
  // replaced by defaults.
  envelope::Ok(c, Json{{"items", std::move(items)}, {"total", res->Total}, {"page", page}, {"page_size", size}});
}

void Handler::GetTask(http::Context& c) const {
  auto task = svc_->GetTask(c, c.Param("id"), currentUserID(c), isAdmin(c));
  if (!task) return envelope::Fail(c, task.error());
  envelope::Ok(c, toTaskResponse(*task));
}

}  // namespace vantri::ostrel::agent
