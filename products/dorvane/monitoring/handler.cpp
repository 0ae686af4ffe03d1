#include "products/dorvane/monitoring/handler.h"

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/hub/json.h"
#include "products/dorvane/scope/scope.h"

namespace vantri::dorvane::monitoring {

using envelope::fail;
using envelope::member;
using envelope::ok;

namespace {

template <class T>
Json rows(const std::vector<T>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(hub::RecordJson(r));
  return out;
}

Error invalidBody(std::string why) { return ierr::NewInvalidRequestError("invalid JSON body: " + why); }

// The decoded body as an object; a JSON null is no request.
Result<std::optional<Json>> objectBody(const http::Context& c) {
  VT_TRY(auto body, envelope::decodeJSON(c));
  if (body.is_null()) return std::optional<Json>();
  if (!body.is_object()) return Fail(invalidBody("the body must be a JSON object"));
  return std::optional<Json>(std::move(body));
}

// A raw JSON member: its text when present (null included), else empty.
JSON rawMember(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? JSON{} : JSON::From(*it);
}

Result<HealthCheckRequest> checkRequest(const Json& body) {
  HealthCheckRequest r;
  VT_CHECK(member(body, "environment_id", r.EnvironmentID));
  VT_CHECK(member(body, "sync_target_id", r.SyncTargetID));
  VT_CHECK(member(body, "deployment_id", r.DeploymentID));
  VT_CHECK(member(body, "name", r.Name));
  VT_CHECK(member(body, "check_type", r.CheckType));
  VT_CHECK(member(body, "interval_seconds", r.IntervalSeconds));
  VT_CHECK(member(body, "timeout_seconds", r.TimeoutSeconds));
  VT_CHECK(member(body, "unhealthy_threshold", r.UnhealthyThreshold));
  VT_CHECK(member(body, "enabled", r.Enabled));
  r.CheckConfig = rawMember(body, "check_config");
  return r;
}

bool runsOrOpens(const std::string& check_type) { return check_type == kCheckExec || check_type == kCheckFile; }

// A command or path of the caller's choosing is the administrator's.
Status requireAdministratorFor(const http::Context& c, const std::string& check_type) {
  if (!runsOrOpens(check_type)) return {};
  const access::Principal* p = access::GetPrincipal(c);
  if (p != nullptr && p->IsSuper) return {};
  return Fail(access::Coded("AUTHZ_ERROR", 403, "exec/file 类型的健康检查需要管理员权限"));
}

}  // namespace

std::shared_ptr<Handler> NewHandler(HandlerDeps deps) { return std::make_shared<Handler>(std::move(deps)); }

std::vector<envelope::Route> Handler::Routes() const {
  auto bind = [this](void (Handler::*h)(http::Context&) const) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  return {
      {"GET", "/projects/:id/monitoring-config", "monitoring:read", bind(&Handler::handleGetMonitoringConfig)},
      {"PUT", "/projects/:id/monitoring-config", "monitoring:write", bind(&Handler::handleUpdateMonitoringConfig)},
      {"POST", "/projects/:id/health-checks", "monitoring:write", bind(&Handler::handleCreateHealthCheck)},
      {"GET", "/projects/:id/health-checks", "monitoring:read", bind(&Handler::handleListHealthChecks)},
      {"GET", "/health-checks/:id", "monitoring:read", bind(&Handler::handleGetHealthCheck)},
      {"PUT", "/health-checks/:id", "monitoring:write", bind(&Handler::handleUpdateHealthCheck)},
      {"DELETE", "/health-checks/:id", "monitoring:write", bind(&Handler::handleDeleteHealthCheck)},
      {"POST", "/health-checks/:id/enable", "monitoring:execute", bind(&Handler::handleEnableHealthCheck)},
      {"POST", "/health-checks/:id/disable", "monitoring:execute", bind(&Handler::handleDisableHealthCheck)},
      {"POST", "/health-checks/:id/probe", "monitoring:execute", bind(&Handler::handleProbeHealthCheck)},
      {"GET", "/health-checks/:id/results", "monitoring:read", bind(&Handler::handleListHealthCheckResults)},
      {"GET", "/projects/:id/health-status", "monitoring:read", bind(&Handler::handleHealthStatus)},
      {"GET", "/projects/:id/dashboards", "monitoring:read", bind(&Handler::handleListDashboards)},
      {"POST", "/projects/:id/dashboards", "monitoring:write", bind(&Handler::handleCreateDashboard)},
      {"DELETE", "/dashboards/:id", "monitoring:write", bind(&Handler::handleDeleteDashboard)},
  };
}

std::vector<std::pair<std::string, std::string>> Handler::BlockingRoutes() {
  return {{"POST", "/health-checks/:id/probe"}};
}

Result<uint64_t> parseEnvIDQuery(const http::Context& c) {
  const std::string v = c.Query("environment_id");
  if (v.empty()) return Fail(ierr::NewInvalidRequestError("缺少查询参数 environment_id"));
  auto id = text::ParseUint(v);
  if (!id || *id == 0) return Fail(ierr::NewInvalidRequestError("invalid environment_id: " + v));
  return *id;
}

Result<HealthCheck> Handler::accessibleCheck(http::Context& c, uint64_t id) const {
  VT_TRY(auto hc, d_.svc->GetHealthCheck(c.Ctx(), id));
  VT_CHECK(scope::checkProjectAccessible(c, d_.db, hc.ProjectID));
  return hc;
}

Result<HealthCheck> Handler::checkOfPath(http::Context& c) const {
  VT_TRY(auto id, scope::parseIDParam(c, "id"));
  return accessibleCheck(c, id);
}

Status Handler::checkDashboardAccessible(http::Context& c, uint64_t id) const {
  // Only the project of the dashboard is read.
  VT_TRY(auto rows, d_.db.Query(c.Ctx(), "SELECT project_id FROM monitoring_dashboards WHERE id = ?", {id}));
  if (rows.empty()) return Fail(ierr::NewNotFoundError(fmt::format("dashboard {} not found", id)));
  VT_TRY(auto project, db::ToInt(rows[0][0]));
  return scope::checkProjectAccessible(c, d_.db, static_cast<uint64_t>(project));
}

void Handler::handleGetMonitoringConfig(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto env = parseEnvIDQuery(c);
  if (!env) return fail(c, env.error());
  auto cfg = d_.svc->GetOrCreateConfig(c.Ctx(), *pid, *env);
  if (!cfg) return fail(c, cfg.error());
  ok(c, hub::RecordJson(*cfg));
}

void Handler::handleUpdateMonitoringConfig(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto env = parseEnvIDQuery(c);
  if (!env) return fail(c, env.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  MonitoringConfigRequest req;
  const MonitoringConfigRequest* sent = nullptr;
  if (*body) {
    const Json& b = **body;
    for (auto st : {member(b, "metrics_enabled", req.MetricsEnabled),
                    member(b, "scrape_interval_seconds", req.ScrapeIntervalSeconds),
                    member(b, "logs_enabled", req.LogsEnabled), member(b, "logs_retention_days", req.LogsRetentionDays),
                    member(b, "traces_enabled", req.TracesEnabled)})
      if (!st) return fail(c, st.error());
    sent = &req;
  }
  auto cfg = d_.svc->UpdateConfig(c.Ctx(), *pid, *env, sent);
  if (!cfg) return fail(c, cfg.error());
  ok(c, hub::RecordJson(*cfg));
}

void Handler::handleCreateHealthCheck(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  std::optional<HealthCheckRequest> req;
  if (*body) {
    auto r = checkRequest(**body);
    if (!r) return fail(c, r.error());
    req = std::move(*r);
    if (req->EnvironmentID == 0) req->EnvironmentID = 1;
    if (auto st = requireAdministratorFor(c, req->CheckType); !st) return fail(c, st.error());
  }
  auto made = d_.svc->CreateHealthCheck(c.Ctx(), *pid, req ? &*req : nullptr);
  if (!made) return fail(c, made.error());
  envelope::okStatus(c, 201, hub::RecordJson(*made));
}

void Handler::handleListHealthChecks(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  const std::string dep = c.Query("deployment_id");
  Result<std::vector<HealthCheck>> list = std::vector<HealthCheck>{};
  if (!dep.empty()) {
    auto id = text::ParseUint(dep);
    if (!id) return fail(c, ierr::NewInvalidRequestError("invalid deployment_id: " + dep));
    list = d_.svc->ListHealthChecksByDeployment(c.Ctx(), *pid, *id);
  } else {
    list = d_.svc->ListHealthChecks(c.Ctx(), *pid);
  }
  if (!list) return fail(c, list.error());
  ok(c, rows(*list));
}

void Handler::handleGetHealthCheck(http::Context& c) const {
  auto hc = checkOfPath(c);
  if (!hc) return fail(c, hc.error());
  ok(c, hub::RecordJson(*hc));
}

void Handler::handleUpdateHealthCheck(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  std::optional<HealthCheckRequest> req;
  if (*body) {
    auto r = checkRequest(**body);
    if (!r) return fail(c, r.error());
    req = std::move(*r);
  }
  auto hc = accessibleCheck(c, *id);
  if (!hc) return fail(c, hc.error());
  if (req) {
    // A change to such a type, or of such a check's settings.
    const std::string type = req->CheckType.empty() ? hc->CheckType : req->CheckType;
    if (!req->CheckType.empty() || !req->CheckConfig.Raw().empty())
      if (auto st = requireAdministratorFor(c, type); !st) return fail(c, st.error());
  }
  auto saved = d_.svc->UpdateHealthCheck(c.Ctx(), *id, req ? &*req : nullptr);
  if (!saved) return fail(c, saved.error());
  ok(c, hub::RecordJson(*saved));
}

void Handler::handleDeleteHealthCheck(http::Context& c) const {
  auto hc = checkOfPath(c);
  if (!hc) return fail(c, hc.error());
  if (auto st = d_.svc->DeleteHealthCheck(c.Ctx(), hc->ID); !st) return fail(c, st.error());
  ok(c, Json{{"id", hc->ID}, {"deleted", true}});
}

void Handler::handleSetHealthCheckEnabled(http::Context& c, bool enabled) const {
  auto hc = checkOfPath(c);
  if (!hc) return fail(c, hc.error());
  auto saved = d_.svc->EnableDisable(c.Ctx(), hc->ID, enabled);
  if (!saved) return fail(c, saved.error());
  ok(c, hub::RecordJson(*saved));
}

void Handler::handleEnableHealthCheck(http::Context& c) const { handleSetHealthCheckEnabled(c, true); }
void Handler::handleDisableHealthCheck(http::Context& c) const { handleSetHealthCheckEnabled(c, false); }

void Handler::handleProbeHealthCheck(http::Context& c) const {
  auto hc = checkOfPath(c);
  if (!hc) return fail(c, hc.error());
  auto result = d_.svc->ProbeAndRecord(c.Ctx(), hc->ID);
  if (!result) return fail(c, result.error());
  ok(c, hub::RecordJson(*result));
}

void Handler::handleListHealthCheckResults(http::Context& c) const {
  auto hc = checkOfPath(c);
  if (!hc) return fail(c, hc.error());
  int64_t limit = 20;
  if (auto n = text::ParseInt(c.Query("limit")); n && *n > 0) limit = *n;
  auto list = d_.svc->ListResults(c.Ctx(), hc->ID, limit);
  if (!list) return fail(c, list.error());
  ok(c, rows(*list));
}

void Handler::handleHealthStatus(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto env = parseEnvIDQuery(c);
  if (!env) return fail(c, env.error());
  auto items = d_.svc->GetLatestStatus(c.Ctx(), *pid, *env);
  if (!items) return fail(c, items.error());
  Json list = Json::array();
  for (const auto& item : *items) list.push_back(ToJson(item));
  ok(c, Json{{"environment_id", *env}, {"items", std::move(list)}});
}

void Handler::handleListDashboards(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  if (auto st = d_.svc->EnsureBuiltinDashboards(c.Ctx(), *pid); !st) return fail(c, st.error());
  auto list = d_.svc->ListDashboards(c.Ctx(), *pid);
  if (!list) return fail(c, list.error());
  ok(c, rows(*list));
}

void Handler::handleCreateDashboard(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  std::optional<DashboardRequest> req;
  if (*body) {
    req.emplace();
    for (auto st : {member(**body, "name", req->Name), member(**body, "template_type", req->TemplateType)})
      if (!st) return fail(c, st.error());
    req->DashboardJSON = rawMember(**body, "dashboard_json");
  }
  auto made = d_.svc->CreateDashboard(c.Ctx(), *pid, req ? &*req : nullptr);
  if (!made) return fail(c, made.error());
  envelope::okStatus(c, 201, hub::RecordJson(*made));
}

void Handler::handleDeleteDashboard(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  if (auto st = checkDashboardAccessible(c, *id); !st) return fail(c, st.error());
  if (auto st = d_.svc->DeleteDashboard(c.Ctx(), *id); !st) return fail(c, st.error());
  ok(c, Json{{"id", *id}, {"deleted", true}});
}

}  // namespace vantri::dorvane::monitoring
