/*
 * Puts the monitoring rules between callers and the repositories: requests are validated, defaults
 * filled in and database errors turned into coded ones. The scheduler thread calls RunOnce, which
 * lists the enabled checks and hands their ids to ProbeAndRecord; that reads the check again,
 * probes it, derives a status from earlier results, then writes a result row and the check's last
 * status. Races on settings are left to a unique key, those on built-in dashboards to a row lock.
 * The scheduler's threads share a stop flag and a condition variable under one mutex. SetGate
 * belongs before Start, and a stopped scheduler cannot be started again.
 */
#include "products/dorvane/monitoring/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/records.h"

namespace vantri::dorvane::monitoring {

namespace {

// Used by CreateHealthCheck for values of 0 or less. ProbeAndRecord also falls back to the
// threshold when a stored one is 0 or less.
constexpr int64_t kDefaultInterval = 30;
constexpr int64_t kDefaultTimeout = 5;
constexpr int64_t kDefaultThreshold = 3;

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
// The step text is joined to the error as it stands, so callers end it with ": " themselves;
// wrapDupErr, in contrast, adds that separator to its prefix.
Error internal(const std::string& step, const Error& err) {
  return ierr::NewInternalServerError(step + ErrorText(err));
}
Error checkNotFound(uint64_t id) { return ierr::NewNotFoundError(fmt::format("health check {} not found", id)); }
Error dashboardNotFound(uint64_t id) { return ierr::NewNotFoundError(fmt::format("dashboard {} not found", id)); }

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// A present text key: a JSON string that is not blank.
bool hasText(const Json& cfg, const char* key) {
  // The is_string test has to come before get_ref, which throws when the value has another type.
  // {"host": 5} and {"host": "  "} both count as missing.
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() && !blank(it->get_ref<const std::string&>());
}

Json chart(const char* name, const char* metric, const char* type) {
  return Json{{"name", name}, {"metric", metric}, {"type", type}};
}

// The name serves both as the row's name and as the title inside the JSON. ProjectID stays unset
// here; EnsureBuiltinDashboards fills it in before the insert.
Dashboard builtin(const char* name, const char* template_type, Json charts) {
  return Dashboard{.Name = name,
                   .TemplateType = template_type,
                   .DashboardJSON = JSON::From(Json{{"charts", std::move(charts)}, {"title", name}}),
                   .IsBuiltin = true};
}

}  // namespace

// The last_checked_at key is a string in both cases, so a reader of the JSON meets no null for a
// check that has no result yet.
Json ToJson(const EnvironmentStatusItem& item) {
  return Json{{"check_id", item.CheckID},
              {"check_name", item.CheckName},
              {"check_type", item.CheckType},
              {"last_status", item.LastStatus},
              {"last_checked_at", item.LastCheckedAt ? text::FormatRFC3339(*item.LastCheckedAt)
                                                     : std::string("0001-01-01T00:00:00Z")}};
}

bool isValidCheckType(const std::string& t) {
  return t == kCheckHTTP || t == kCheckTCP || t == kCheckExec || t == kCheckFile;
}

// An empty config or a JSON null is treated as an empty object, so it fails on the type's missing
// key and not as bad JSON: type tcp with no config is refused for its host. Parsing comes before
// the type is looked at, so malformed JSON is reported first even when the type is unknown too.
Status validateCheckConfig(const std::string& check_type, const JSON& config) {
  Json cfg = Json::object();
  if (!config.Raw().empty()) {
    auto parsed = json::ParseExact(config.Raw(), true);
    if (!parsed) return Fail(validation("CheckConfig 非法 JSON: " + ErrorText(parsed.error())));
    if (!parsed->is_null() && !parsed->is_object())
      return Fail(validation("CheckConfig 非法 JSON: json: cannot unmarshal " +
                             std::string(parsed->is_array() ? "array" : "value") + " into a map"));
    if (parsed->is_object()) cfg = std::move(*parsed);
  }
  if (check_type == kCheckTCP) {
    if (!hasText(cfg, "host")) return Fail(validation("tcp 检查缺少 check_config.host"));
    auto it = cfg.find("port");
    const int64_t port = toInt(it == cfg.end() ? nullptr : &*it);
    // Both ends are accepted: 1 and 65535 pass, 0 and 65536 are refused.
    if (port < 1 || port > 65535) return Fail(validation("tcp 检查缺少或非法 check_config.port"));
    return {};
  }
  if (check_type == kCheckExec) {
    if (!hasText(cfg, "command")) return Fail(validation("exec 检查缺少 check_config.command"));
    return {};
  }
  if (check_type == kCheckFile) {
    if (!hasText(cfg, "path")) return Fail(validation("file 检查缺少 check_config.path"));
    return {};
  }
  if (check_type == kCheckHTTP) {
    if (!hasText(cfg, "url")) return Fail(validation("http 检查缺少 check_config.url"));
    return {};
  }
  return Fail(validation("check_type 仅支持 http/tcp/exec/file"));
}

// The typed test comes first; the text search catches errors it does not recognize. The text is
// lowercased because the phrases are written in lower case, so "UNIQUE constraint failed" matches
// "unique constraint".
bool isDupErr(const Error& err) {
  if (repository::IsDuplicateKey(err)) return true;
  const std::string t = text::ToLower(ErrorText(err));
  return t.find("duplicated key not allowed") != std::string::npos ||
         t.find("unique constraint") != std::string::npos || t.find("duplicate entry") != std::string::npos ||
         t.find("duplicate key") != std::string::npos;
}

// For a duplicate the database's own text is left out of the answer; for other errors it is kept
// behind the prefix.
Error wrapDupErr(const std::string& prefix, const Error& err) {
  if (isDupErr(err)) return ierr::New(ierr::ErrDuplicateEntry, prefix + ": 同名/同键记录已存在");
  return ierr::NewInternalServerError(prefix + ": " + ErrorText(err));
}

// EnsureBuiltinDashboards looks a built-in up by this name. After a change of the name, projects
// that hold the old dashboard get a second one beside it.
Dashboard builtinGoAppDashboard() {
  return builtin("Go 应用概览", "go_app",
                 Json::array({chart("QPS", "http_server_requests_total", "line"),
                              chart("P99 延迟", "http_server_request_duration_seconds", "line"),
                              chart("GC 暂停", "go_gc_duration_seconds", "bar")}));
}

Dashboard builtinNginxDashboard() {
  return builtin("Nginx 接入概览", "nginx",
                 Json::array({chart("请求数", "nginx_connections_accepted", "line"),
                              chart("活跃连接", "nginx_connections_active", "line")}));
}

// Members are initialized in the order the class declares them, not in the order written here. db_
// copies the handle before repos_ moves from it, so repos_ has to stay declared after db_.
MonitoringService::MonitoringService(db::Database db, log::Logger logger, MonitoringServiceOptions options)
    : db_(db), logger_(std::move(logger)), options_(std::move(options)), repos_(NewMonitoringRepos(std::move(db))) {}

std::shared_ptr<MonitoringService> NewMonitoringService(db::Database db, log::Logger logger,
                                                        MonitoringServiceOptions options) {
  return std::make_shared<MonitoringService>(std::move(db), std::move(logger), std::move(options));
}

Time MonitoringService::now() const { return options_.Now ? options_.Now() : text::Now(); }

Result<MonitoringConfig> MonitoringService::GetOrCreateConfig(const ctx::Context& c, uint64_t project_id,
                                                              uint64_t environment_id) const {
  // The result has two layers: the outer one fails on a database error, the inner optional is
  // empty when there is no row. Both are tested before the double dereference.
  auto found = repos_.Configs->GetByProjectAndEnvironment(c, project_id, environment_id);
  if (!found) return Fail(internal("查询监控配置失败: ", found.error()));
  if (*found) return **found;
  MonitoringConfig rec{.ProjectID = project_id, .EnvironmentID = environment_id};
  auto made = repos_.Configs->Create(c, rec);
  if (made) return rec;
  // Another first call may have won the unique pair.
  auto again = repos_.Configs->GetByProjectAndEnvironment(c, project_id, environment_id);
  // Example: two calls both find no row and both insert; the unique pair refuses one of them, and
  // that call returns the winner's row from here. If this second read fails or finds nothing, the
  // error of the insert is reported, since that is the step that went wrong first.
  if (again && *again) return **again;
  return Fail(internal("创建监控配置失败: ", made.error()));
}

Result<MonitoringConfig> MonitoringService::UpdateConfig(const ctx::Context& c, uint64_t project_id,
                                                         uint64_t environment_id,
                                                         const MonitoringConfigRequest* req) const {
  // Makes sure the row exists, because UpdateColumns writes to an existing row. The value itself
  // is not needed.
  VT_TRY(auto current, GetOrCreateConfig(c, project_id, environment_id));
  (void)current;
  // Columns are collected first and written in one call, so a refused value leaves the others
  // unwritten too: MetricsEnabled = false together with ScrapeIntervalSeconds = 0 changes nothing.
  std::vector<std::pair<std::string, db::Value>> cols;
  if (req != nullptr) {
    if (req->MetricsEnabled) cols.emplace_back("metrics_enabled", *req->MetricsEnabled);
    if (req->ScrapeIntervalSeconds) {
      if (*req->ScrapeIntervalSeconds <= 0) return Fail(validation("scrape_interval_seconds 必须大于 0"));
      cols.emplace_back("scrape_interval_seconds", *req->ScrapeIntervalSeconds);
    }
    if (req->LogsEnabled) cols.emplace_back("logs_enabled", *req->LogsEnabled);
    if (req->LogsRetentionDays) {
      if (*req->LogsRetentionDays <= 0) return Fail(validation("logs_retention_days 必须大于 0"));
      cols.emplace_back("logs_retention_days", *req->LogsRetentionDays);
    }
    if (req->TracesEnabled) cols.emplace_back("traces_enabled", *req->TracesEnabled);
  }
  if (!cols.empty()) {
    if (auto st = repos_.Configs->UpdateColumns(c, project_id, environment_id, cols); !st)
      return Fail(internal("更新监控配置失败: ", st.error()));
  }
  // Read again so that the caller gets the stored row, including columns this request did not
  // name.
  return GetOrCreateConfig(c, project_id, environment_id);
}

Result<HealthCheck> MonitoringService::CreateHealthCheck(const ctx::Context& c, uint64_t project_id,
                                                         const HealthCheckRequest* req) const {
  if (req == nullptr) return Fail(validation("请求体为空"));
  const std::string name(text::TrimSpace(req->Name));
  if (name.empty()) return Fail(validation("健康检查名称不能为空"));
  if (!isValidCheckType(req->CheckType)) return Fail(validation("check_type 仅支持 http/tcp/exec/file"));
  VT_CHECK(validateCheckConfig(req->CheckType, req->CheckConfig));
  // Numbers of 0 or less mean "not given": an interval of 0 becomes 30, while 10 stays 10. Enabled
  // is optional, so a missing value (which becomes true) can be told from an explicit false. The
  // last status starts as unknown until ProbeAndRecord writes one.
  HealthCheck hc{.ProjectID = project_id,
                 .EnvironmentID = req->EnvironmentID,
                 .SyncTargetID = req->SyncTargetID,
                 .DeploymentID = req->DeploymentID,
                 .Name = name,
                 .CheckType = req->CheckType,
                 .CheckConfig = req->CheckConfig,
                 .IntervalSeconds = req->IntervalSeconds > 0 ? req->IntervalSeconds : kDefaultInterval,
                 .TimeoutSeconds = req->TimeoutSeconds > 0 ? req->TimeoutSeconds : kDefaultTimeout,
                 .UnhealthyThreshold = req->UnhealthyThreshold > 0 ? req->UnhealthyThreshold : kDefaultThreshold,
                 .Enabled = req->Enabled.value_or(true),
                 .LastStatus = kStatusUnknown};
  if (auto st = repos_.Checks->Create(c, hc); !st) return Fail(wrapDupErr("创建健康检查失败", st.error()));
  return hc;
}

// Turns a missing row into NOT_FOUND, so the methods that start with this call need no test of
// their own for it.
Result<HealthCheck> MonitoringService::GetHealthCheck(const ctx::Context& c, uint64_t id) const {
  auto found = repos_.Checks->GetByID(c, id);
  if (!found) return Fail(internal("查询健康检查失败: ", found.error()));
  if (!*found) return Fail(checkNotFound(id));
  return **found;
}

Result<std::vector<HealthCheck>> MonitoringService::ListHealthChecks(const ctx::Context& c,
                                                                     uint64_t project_id) const {
  auto list = repos_.Checks->ListByProject(c, project_id);
  if (!list) return Fail(internal("查询健康检查列表失败: ", list.error()));
  return std::move(*list);
}

Result<std::vector<HealthCheck>> MonitoringService::ListHealthChecksByDeployment(const ctx::Context& c,
                                                                                 uint64_t project_id,
                                                                                 uint64_t deployment_id) const {
  auto list = repos_.Checks->ListByDeployment(c, project_id, deployment_id);
  if (!list) return Fail(internal("按部署查询健康检查失败: ", list.error()));
  return std::move(*list);
}

// Finding no check is a normal answer here, unlike in GetHealthCheck. The name is compared as
// given, while CreateHealthCheck and UpdateHealthCheck store trimmed names, so a caller passing "
// api " does not find "api".
Result<std::optional<HealthCheck>> MonitoringService::GetHealthCheckByDeploymentAndName(
    const ctx::Context& c, uint64_t deployment_id, const std::string& name) const {
  auto found = repos_.Checks->FirstByDeploymentAndName(c, deployment_id, name);
  if (!found) return Fail(internal("按部署与名称查询健康检查失败: ", found.error()));
  return std::move(*found);
}

// Blank text and zero numbers or ids keep the stored value, so this call cannot set an id back to
// 0. A null request returns the check as read and writes nothing.
Result<HealthCheck> MonitoringService::UpdateHealthCheck(const ctx::Context& c, uint64_t id,
                                                         const HealthCheckRequest* req) const {
  VT_TRY(auto hc, GetHealthCheck(c, id));
  if (req == nullptr) return hc;
  // The copy has to be taken before the edits below: UpdateSettings compares hc with it to find
  // the changed columns, and a copy taken later would hide those changes.
  const HealthCheck read = hc;
  if (!blank(req->Name)) hc.Name = std::string(text::TrimSpace(req->Name));
  if (!req->CheckType.empty()) {
    if (!isValidCheckType(req->CheckType)) return Fail(validation("check_type 仅支持 http/tcp/exec/file"));
    hc.CheckType = req->CheckType;
  }
  if (!req->CheckConfig.Raw().empty()) {
    // Checked against hc.CheckType after the type was applied above, so a request that changes
    // type and config together is judged by the new type.
    VT_CHECK(validateCheckConfig(hc.CheckType, req->CheckConfig));
    hc.CheckConfig = req->CheckConfig;
  }
  if (req->EnvironmentID != 0) hc.EnvironmentID = req->EnvironmentID;
  if (req->SyncTargetID != 0) hc.SyncTargetID = req->SyncTargetID;
  if (req->DeploymentID != 0) hc.DeploymentID = req->DeploymentID;
  if (req->IntervalSeconds > 0) hc.IntervalSeconds = req->IntervalSeconds;
  if (req->TimeoutSeconds > 0) hc.TimeoutSeconds = req->TimeoutSeconds;
  if (req->UnhealthyThreshold > 0) hc.UnhealthyThreshold = req->UnhealthyThreshold;
  if (req->Enabled) hc.Enabled = *req->Enabled;
  // The changed settings alone: the last status a probe wrote meanwhile,
  // and a setting another request changed, stay; hc is the stored row.
  if (auto st = repos_.Checks->UpdateSettings(c, hc, read); !st) {
    // The row can vanish between the read above and this write; the caller then gets the same
    // error as for an id that was missing from the start.
    if (auto q = ierr::AsQuendel(st.error()); q && q->Code == "NOT_FOUND") return Fail(checkNotFound(id));
    return Fail(wrapDupErr("更新健康检查失败", st.error()));
  }
  return hc;
}

// The check goes first, so an id without a check ends in NOT_FOUND before any result is touched.
Status MonitoringService::DeleteHealthCheck(const ctx::Context& c, uint64_t id) const {
  auto n = repos_.Checks->DeleteByID(c, id);
  if (!n) return Fail(internal("删除健康检查失败: ", n.error()));
  if (*n == 0) return Fail(checkNotFound(id));
  if (auto st = repos_.Results->DeleteByCheck(c, id); !st) return Fail(internal("清理健康检查结果失败: ", st.error()));
  return {};
}

// When the flag already has the wanted value, no write is made. The returned check is the row as
// read above with the flag set, not a second read.
Result<HealthCheck> MonitoringService::EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) const {
  VT_TRY(auto hc, GetHealthCheck(c, id));
  if (hc.Enabled != enabled) {
    if (auto st = repos_.Checks->SetEnabled(c, id, enabled); !st)
      return Fail(internal("更新健康检查启用状态失败: ", st.error()));
  }
  hc.Enabled = enabled;
  return hc;
}

// Reads the check by id instead of taking it from the caller, so a check disabled after RunOnce
// made its list is refused here and not probed.
Result<HealthCheckResult> MonitoringService::ProbeAndRecord(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto hc, GetHealthCheck(c, id));
  if (!hc.Enabled) return Fail(ierr::NewInvalidRequestError(fmt::format("health check {} 已禁用，跳过探测", id)));
  const ProbeResult probe =
      RunProbe(c, hc.CheckType, hc.CheckConfig, std::chrono::seconds(hc.TimeoutSeconds), options_.Probes);
  std::string status = kStatusHealthy;
  if (!probe.OK) {
    const int64_t t = hc.UnhealthyThreshold > 0 ? hc.UnhealthyThreshold : kDefaultThreshold;
    status = kStatusUnhealthy;
    // The current failure is not stored yet, so t - 1 earlier results complete the streak. With t
    // = 3, two earlier results that are both not healthy give unhealthy; fewer than two, or a
    // healthy one among them, give degraded. With t = 1 the first failure is unhealthy without a
    // query. A failed read of the history also gives degraded and does not stop the recording.
    if (t > 1) {
      auto recent = repos_.Results->ListNewest(c, id, t - 1);
      if (!recent || static_cast<int64_t>(recent->size()) < t - 1 ||
          std::any_of(recent->begin(), recent->end(), [](const auto& r) { return r.Status == kStatusHealthy; }))
        status = kStatusDegraded;
    }
  }
  HealthCheckResult result{.HealthCheckID = id,
                           .Status = status,
                           .StatusCode = probe.StatusCode,
                           .ResponseTimeMs = probe.ResponseTimeMs,
                           .ErrorMessage = probe.Error,
                           .CheckedAt = now()};
  // Stored after the streak was counted; an earlier insert would make ListNewest return this very
  // result as one of the t - 1. The check's last status follows only once the result row exists.
  if (auto st = repos_.Results->Create(c, result); !st) return Fail(internal("写入健康检查结果失败: ", st.error()));
  if (auto st = repos_.Checks->SetLastStatus(c, id, status); !st)
    return Fail(internal("更新健康检查状态失败: ", st.error()));
  logger_.Info(c, "健康检查完成", {{"check_id", id}, {"status", status}, {"response_time_ms", probe.ResponseTimeMs}});
  return result;
}

// The id is not looked up among the checks, so an unknown one gives an empty list and not
// NOT_FOUND.
Result<std::vector<HealthCheckResult>> MonitoringService::ListResults(const ctx::Context& c, uint64_t id,
                                                                      int64_t limit) const {
  if (limit <= 0) limit = 20;
  if (limit > 1000) limit = 1000;
  auto list = repos_.Results->ListNewest(c, id, limit);
  if (!list) return Fail(internal("查询健康检查结果失败: ", list.error()));
  return std::move(*list);
}

Result<std::vector<EnvironmentStatusItem>> MonitoringService::GetLatestStatus(const ctx::Context& c,
                                                                             uint64_t project_id,
                                                                             uint64_t environment_id) const {
  auto checks = repos_.Checks->ListByProjectAndEnvironment(c, project_id, environment_id);
  if (!checks) return Fail(internal("查询环境健康检查失败: ", checks.error()));
  std::vector<EnvironmentStatusItem> items;
  items.reserve(checks->size());
  for (const auto& hc : *checks) {
    EnvironmentStatusItem item{
        .CheckID = hc.ID, .CheckName = hc.Name, .CheckType = hc.CheckType, .LastStatus = hc.LastStatus};
    // The status comes from the check's row, the time from its newest result, at the cost of one
    // more query per check. A failed read here is treated like no result: the item stays in the
    // list without a time.
    if (auto latest = repos_.Results->Latest(c, hc.ID); latest && *latest) item.LastCheckedAt = (*latest)->CheckedAt;
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<Dashboard>> MonitoringService::ListDashboards(const ctx::Context& c, uint64_t project_id) const {
  auto list = repos_.Dashboards->ListByProject(c, project_id);
  if (!list) return Fail(internal("查询仪表盘失败: ", list.error()));
  return std::move(*list);
}

Result<Dashboard> MonitoringService::CreateDashboard(const ctx::Context& c, uint64_t project_id,
                                                     const DashboardRequest* req) const {
  if (req == nullptr) return Fail(validation("请求体为空"));
  const std::string name(text::TrimSpace(req->Name));
  if (name.empty()) return Fail(validation("仪表盘名称不能为空"));
  // An empty dashboard JSON becomes a valid one with no charts and the name as title. IsBuiltin is
  // fixed to false, so a request cannot create a dashboard that DeleteDashboard would refuse to
  // remove.
  Dashboard d{.ProjectID = project_id,
              .Name = name,
              .TemplateType = req->TemplateType.empty() ? std::string("custom") : req->TemplateType,
              .DashboardJSON = req->DashboardJSON.Raw().empty()
                                   ? JSON::From(Json{{"charts", Json::array()}, {"title", name}})
                                   : req->DashboardJSON,
              .IsBuiltin = false};
  if (auto st = repos_.Dashboards->Create(c, d); !st) return Fail(internal("创建仪表盘失败: ", st.error()));
  return d;
}

Status MonitoringService::DeleteDashboard(const ctx::Context& c, uint64_t id) const {
  auto found = repos_.Dashboards->GetByID(c, id);
  if (!found) return Fail(internal("查询仪表盘失败: ", found.error()));
  if (!*found) return Fail(dashboardNotFound(id));
  // The row is read first so that a built-in dashboard gets its own error; DeleteUserDashboard
  // would report 0 rows for it, the same as for a missing one. A count of 0 further down therefore
  // means the row went away after this read.
  if ((*found)->IsBuiltin) return Fail(ierr::NewInvalidRequestError("内置仪表盘不允许删除"));
  auto n = repos_.Dashboards->DeleteUserDashboard(c, id);
  if (!n) return Fail(internal("删除仪表盘失败: ", n.error()));
  if (*n == 0) return Fail(dashboardNotFound(id));
  return {};
}

Status MonitoringService::EnsureBuiltinDashboards(const ctx::Context& c, uint64_t project_id) const {
  // The project's row lock makes the check and the create one step across
  // instances; stored duplicates of a name stay readable (no unique key).
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // A second caller waits here until the first transaction ends, then finds the dashboards and
    // skips them. The reads and inserts below use tx and not repos_, so they belong to the
    // transaction that holds the lock.
    if (auto st = db::LockRow(c, tx, db::TableOf<access::Project>().Name(), project_id); !st)
      return Fail(internal("锁定项目失败: ", st.error()));
    // Taken by value because the elements of the list are const and ProjectID is set on d below.
    for (Dashboard d : {builtinGoAppDashboard(), builtinNginxDashboard()}) {
      auto found = db::First<Dashboard>(c, tx, "project_id = ? AND name = ?", {project_id, d.Name}, {.order_by = "id"});
      if (!found) return Fail(internal("查询内置仪表盘失败: ", found.error()));
      // The name alone decides: a user's own dashboard with the same name also keeps the built-in
      // one from being created.
      if (*found) continue;
      d.ProjectID = project_id;
      if (auto st = db::Insert(c, tx, d); !st) return Fail(internal("创建内置仪表盘失败: ", st.error()));
    }
    return {};
  });
}

// Fails only when the list of checks cannot be loaded; the error of a single check goes to the
// log.
Status MonitoringService::RunOnce() const {
  // A background context, so the end of the context given to Scheduler::Start does not cut a pass
  // short; the loop notices it after the pass.
  const ctx::Context c = ctx::Background();
  auto checks = repos_.Checks->ListEnabled(c);
  if (!checks) return Fail(internal("加载 enabled 健康检查失败: ", checks.error()));
  for (const auto& hc : *checks) {
    if (auto r = ProbeAndRecord(c, hc.ID); !r)
      logger_.Warn("单条健康检查探测失败", {{"check_id", hc.ID}, {"error", ErrorText(r.error())}});
  }
  return {};
}

// The jthread would join by itself, but the loop watches stop_ and not the thread's own stop
// token. Without this call the destructor would wait until the context ends.
Scheduler::~Scheduler() { Stop(); }

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<MonitoringService> svc) {
  return std::make_shared<Scheduler>(std::move(svc));
}

void Scheduler::Start(const ctx::Context& c, std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(30);
  std::lock_guard lock(mu_);
  // loop_ stays joinable after the loop ended through its context, and stop_ is not reset
  // anywhere, so a later Start does nothing in either case.
  if (loop_.joinable() || stop_) return;
  loop_ = std::jthread([this, c, interval] {
    // Must be built before mu_ is taken below: if the context has already ended, the callback runs
    // inside this constructor and would deadlock on a mutex its own thread holds. On return the
    // lock is released first, and the callback's destructor can then wait for a callback still
    // running on another thread.
    std::stop_callback on_end(c.StopToken(), [this] {
      // Notifying under the mutex keeps the wake-up from falling between the loop's test of its
      // condition and its sleep, where it would be lost until the next tick.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait_until(l, next, [&] { return stop_ || c.Done(); });
      if (stop_ || c.Done()) return;
      // A pass runs only when its tick is due; any earlier wake-up goes back to waiting.
      if (std::chrono::steady_clock::now() < next) continue;
      // The mutex is free during a pass, so Stop can set its flag and the context's callback can
      // finish meanwhile. The flag is tested again before another pass starts.
      l.unlock();
      // A gate that answers false uses up the tick: the loop waits for the next one and does not
      // ask again sooner.
      if (!gate_ || gate_()) {
        if (auto st = svc_->RunOnce(); !st) log::Default().Error("监控定时探测失败", {{"error", ErrorText(st.error())}});
      }
      l.lock();
      // Ticks count from the planned time, not from the end of the pass. With 30 s, a pass from 30
      // to 40 is followed by one at 60. A pass from 30 to 100 makes next 60, which is moved to
      // 100: one pass runs at once, the one after it is due at 130, and the tick of 90 is dropped.
      next += interval;
      // A pass that overran: one tick waits, the others are dropped.
      if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
    }
  });
}

void Scheduler::Stop() {
  {
    // The lock ends with this block, before the join: the loop needs mu_ again after a pass, so
    // joining while holding it would deadlock.
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // A call from the loop's own thread, for example out of the gate, cannot join itself; it leaves
  // the flag set and the loop ends after the current pass. A repeated Stop finds nothing left to
  // join.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

}  // namespace vantri::dorvane::monitoring
