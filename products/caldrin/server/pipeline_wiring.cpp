/*
 * Builds the pipeline service, ties it to the scheduler and the task manager, and mounts the
 * pipeline, lineage, scheduler and task routes. It also holds the access decisions those parts ask
 * for: who may use a data source, who may see a quality issue or its sample values, and who may
 * change rules. BuildPipelines comes first, since SchedulePipelines works on the service it
 * returns. The route callbacks for rules and issues read the server's services on each call.
 */
#include "products/caldrin/server/pipeline_wiring.h"

#include <algorithm>
#include <climits>

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/task/routes.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/lineage/routes.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/governance/marking.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/pipeline/routes.h"
#include "products/caldrin/server/dataset_wiring.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// Narrows the ontology repository to the one lookup the pipeline code asks for. It shares
// ownership, so the repository lives at least as long as this reader.
class repositoryObjectTypes final : public pipeline::ObjectTypeReader {
 public:
  explicit repositoryObjectTypes(std::shared_ptr<ontology::OntologyRepository> repo) : repo_(std::move(repo)) {}
  Result<std::optional<ontology::OntologyObjectType>> GetObjectTypeByID(const ctx::Context& c, uint64_t id) override {
    return repo_->GetObjectTypeByID(c, id);
  }

 private:
  std::shared_ptr<ontology::OntologyRepository> repo_;
};

// Data sources have no owner: pipelines write to them, so only the server's
// own work and administrators (by stored role, never by name) may use one.
class dsAccessAuthorizer final : public pipeline::DataSourceAuthorizer {
 public:
  Status AuthorizeDataSourceAccess(const ctx::Context& c, uint64_t id) override {
    // Has to come before the caller is looked at: background work may have no caller and would
    // otherwise end in the refusal below.
    if (IsSystemContext(c)) return {};
    const auth::Caller* caller = currentCaller(c);
    // A context with no caller is refused just like an ordinary user.
    if (caller && caller->Admin) return {};
    return Fail(ierr::New(ierr::ErrAuthorization, "数据源 " + std::to_string(id) +
                                                      " 访问被拒绝：数据源表无归属字段（无 created_by），仅 admin 可访问"));
  }
};

// The issue without its sample values (the count stays).
pipeline::DataQualityIssue withoutSample(pipeline::DataQualityIssue issue) {
  auto rows = json::Parse(issue.AffectedRows);
  // Text that is not a JSON object is replaced by an empty one, so nothing unreadable is passed
  // on. {"count":3,"sample":["x"]} becomes {"count":3,"sample":null}, and the sample key is set
  // even if it was absent.
  Json out = rows && rows->is_object() ? *rows : Json::object();
  out["sample"] = nullptr;
  issue.AffectedRows = json::Write(out);
  return issue;
}

// Whether the user may see values of the type's property that holds the
// column: a property of that name or mapped column, no marking hiding it,
// and (but for administrators) a property read permission.
Result<bool> columnReadable(Server& s, const ctx::Context& c, const std::string& user, bool admin,
                            const ontology::OntologyObjectType& type, std::string_view column) {
  const std::string wanted = text::ToLower(text::TrimSpace(column));
  // An empty column is what viewIssue passes when a rule's configuration cannot be decoded. It
  // must not match a property whose mapped column is empty.
  if (wanted.empty()) return false;
  VT_TRY(auto props, s.ontologyRepo->GetPropertiesByObjectType(c, type.ID));
  // Points into props, so props has to stay alive and unchanged until the last use.
  const ontology::OntologyProperty* prop = nullptr;
  for (const auto& p : props)
    if (text::ToLower(p.Name) == wanted || text::ToLower(text::TrimSpace(p.MappedColumn)) == wanted) prop = &p;
  if (!prop) return false;
  // Stands before the administrator shortcut on purpose of order: a marking hides the column from
  // administrators too. Without a marking service the step is skipped.
  if (s.markingSvc) {
    VT_TRY(auto marked, s.markingSvc->ColumnsHiddenByMarking(c, user, type.ID));
    if (std::find(marked.begin(), marked.end(), prop->Name) != marked.end()) return false;
  }
  if (admin) return true;
  VT_TRY(auto level, s.securityService->PropertyPermissionLevel(c, user, type.Name, prop->Name,
                                                                semantic::IsPolicyPropertyJSON(prop->ColumnSecurity)));
  // Levels are ordered, so any level above read is enough as well.
  return level >= auth::PropertyPermissionRead;
}

// A quality issue as the caller may read it. A rule's issue names an object
// type (its own scope, or its pipeline's target): shown to administrators
// and readers of the type, its sample only where the rule's column is a
// property the caller may read. A profile's issue names a dataset's table:
// its owner and administrators. Issues naming neither: administrators.
Result<std::optional<pipeline::DataQualityIssue>> viewIssue(Server& s, const http::Context& c,
                                                           pipeline::DataQualityIssue issue) {
  using Shown = std::optional<pipeline::DataQualityIssue>;
  const auth::Caller* caller = currentCaller(c);
  const bool admin = caller && caller->Admin;
  const std::string user = caller ? caller->UserID : std::string();
  // An empty result means the issue is hidden, which is not an error. A caller without a user id
  // sees nothing, since the checks below need one.
  if (user.empty()) return Shown();
  // A rule id of 0 marks an issue that came from a profile. Ownership is then decided by comparing
  // the row table derived from each of the user's datasets with the table the issue names.
  if (issue.RuleID == 0) {
    if (admin) return Shown(std::move(issue));
    VT_TRY(auto mine, s.datasetSvc->List(c, "all", 500, 0, user));
    for (const auto& d : mine)
      if (dataset::RowTableName(d.URI) == issue.AffectedTable) return Shown(std::move(issue));
    return Shown();
  }
  auto rule = s.qualitySvc->GetRule(c, issue.RuleID);
  // A rule that is gone is no failure: type_id stays 0 and the issue falls to administrators.
  // Other errors are passed up, because treating them the same way would make a failed lookup look
  // like a hidden issue.
  if (!rule && !ierr::HasCode(rule.error(), "NOT_FOUND")) return Fail(rule.error());
  uint64_t type_id = 0;
  if (rule && rule->ScopeType == "object") type_id = rule->ScopeID;
  if (rule && rule->ScopeType == "pipeline") {
    auto p = s.pipelineSvc->GetPipeline(c, rule->ScopeID);
    // The same distinction for the pipeline: a missing one leaves type_id at 0, any other error is
    // returned.
    if (!p && !ierr::HasCode(p.error(), "NOT_FOUND")) return Fail(p.error());
    if (p) type_id = p->TargetObjectTypeID;
  }
  std::optional<ontology::OntologyObjectType> type;
  if (type_id != 0) {
    VT_TRY(type, s.ontologyRepo->GetObjectTypeByID(c, type_id));
  }
  // Covers an id of 0 as well as a type that no longer exists. With no type there is no property
  // to judge the sample by, so administrators get the issue unchanged.
  if (!type) return admin ? Shown(std::move(issue)) : Shown();
  if (!admin) {
    // For a type named Customer this asks for "ontology:Customer:read".
    const std::string permission = "ontology:" + type->Name + ":read";
    VT_TRY(bool allowed, s.securityService->AuthorizeUser(c, user, permissionUsername(c), permission));
    if (!allowed) return Shown();
  }
  // A configuration that cannot be decoded yields an empty column, which columnReadable refuses,
  // so the sample is withheld even from administrators while the rest of the issue is shown.
  auto cfg = pipeline::DecodeRuleConfig(rule->RuleConfig);
  VT_TRY(bool readable, columnReadable(s, c, user, admin, *type, cfg ? cfg->Column : std::string()));
  return Shown(readable ? std::move(issue) : withoutSample(std::move(issue)));
}

}  // namespace

// Returns the interface, so the adapter class can stay private to these functions.
std::shared_ptr<pipeline::ObjectTypeReader> PipelineObjectTypes(std::shared_ptr<ontology::OntologyRepository> repo) {
  return std::make_shared<repositoryObjectTypes>(std::move(repo));
}

std::shared_ptr<pipeline::DataSourceAuthorizer> NewDataSourceAccessAuthorizer() {
  return std::make_shared<dsAccessAuthorizer>();
}

std::shared_ptr<pipeline::PipelineService> BuildPipelines(const ctx::Context& bg, db::Database db,
                                                          std::shared_ptr<ontology::OntologyRepository> types,
                                                          ConnectorLookup conn_for,
                                                          std::shared_ptr<pipeline::QualityService> quality,
                                                          std::shared_ptr<lineage::LineageService> lineage_svc,
                                                          task::Manager& tasks, instance::Registry& process,
                                                          const log::Logger& logger) {
  auto svc = pipeline::NewPipelineServiceWithLineage(db, PipelineObjectTypes(std::move(types)), std::move(conn_for),
                                                     std::move(quality), std::move(lineage_svc), logger);
  // Set before the task runner is registered, so that runs started from tasks already carry this
  // process as their owner.
  svc->SetOwner(process.ID());
  // A restored queued task starts a run of its own, owned by this process.
  (void)process.AddRecovery(bg, "pipeline runs",
                            [weak = std::weak_ptr(svc), logger](const ctx::Context& c,
                                                                const instance::Registry& r) -> Status {
                              // The registry holds only a weak reference, so the recovery step
                              // does not keep the service alive. If the service is gone there is
                              // nothing to recover, and that counts as success.
                              auto s = weak.lock();
                              if (!s) return {};
                              VT_TRY(auto n, s->FailRunsOfGoneProcesses(c, r));
                              if (n > 0) logger.Info("管道运行已标记为重启中断", {{"count", n}});
                              return {};
                            });
  // Before any restored task reaches a run.
  svc->SetDataSourceAuthorizer(NewDataSourceAccessAuthorizer());
  // From here on the task manager can start runs, so the owner, the recovery step and the
  // authorizer must be in place before this line.
  tasks.RegisterRunner(pipeline::kPipelineRunTask, svc->TaskRunner());
  return svc;
}

void SchedulePipelines(const ctx::Context& bg, pipeline::PipelineService& svc,
                       std::shared_ptr<scheduler::Scheduler> sched, const log::Logger& logger) {
  // The scheduler has to be set before RegisterScheduled adds the stored schedules to it. A
  // failure there is logged and does not stop the start-up.
  svc.SetScheduler(pipeline::SchedulerOf(std::move(sched)));
  if (auto st = svc.RegisterScheduled(bg); !st)
    logger.Warn("管道定时调度注册失败（忽略）", {{"error", ErrorText(st.error())}});
}

void RegisterPipelineWiring(http::RouterGroup& authed, http::RouterGroup& admin, Server& s) {
  // Administrators may change any rule, and rules scoped to a pipeline are theirs alone. Any other
  // scope id is read as an object type, where write permission on that type decides.
  auto may_change_rules = [&s](const http::Context& c, const std::string& scope_type, uint64_t scope_id) -> Status {
    const auth::Caller* caller = currentCaller(c);
    if (caller && caller->Admin) return {};
    if (scope_type == "pipeline") return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
    // A missing object type is the service's 404.
    VT_TRY(auto type, s.ontologyRepo->GetObjectTypeByID(c, scope_id));
    if (!type) return {};
    return s.authorizeTypeWrite(c, type->Name);
  };
  // These callbacks hold the server by reference, so it must outlive the routes. The wait time is
  // read on each call, so a later change to it takes effect.
  pipeline::RegisterRoutes(authed, admin,
                           {.pipelines = s.pipelineSvc,
                            .quality = s.qualitySvc,
                            .tasks = s.taskMgr,
                            .may_change_rules = std::move(may_change_rules),
                            .issue_view = [&s](const http::Context& c, pipeline::DataQualityIssue issue) {
                              return viewIssue(s, c, std::move(issue));
                            },
                            .may_change_issues =
                                [&s](const http::Context& c) {
                                  // The same text serves the check and the refusal message, so the
                                  // message names the permission that was asked for.
                                  const std::string permission(kQualityWritePermission);
                                  return s.authorizePermission(c, permission, "无数据质量问题处理权限（" + permission + "）");
                                },
                            .logger = s.logger,
                            .wait = [&s] { return s.pipelineRunWait; }});
  lineage::RegisterRoutes(authed, s.lineageSvc);

  // The scheduler is copied into the handler at registration, unlike the server above, so it has
  // to be set before this function runs.
  authed.GET("/scheduler/jobs", [sched = s.scheduler](http::Context& c) {
    auto jobs = sched->ListJobs(c);
    if (!jobs) return envelope::Fail(c, jobs.error());
    // Starts as an array, so an empty job list is sent as [] and not as null.
    Json out = Json::array();
    for (const auto& j : *jobs) out.push_back(scheduler::ToJson(j));
    envelope::Ok(c, std::move(out));
  });
  authed.GET("/scheduler/jobs/:name/runs", [sched = s.scheduler](http::Context& c) {
    // Unreadable numbers count as 0; the scheduler bounds both.
    const auto limit = static_cast<int>(std::clamp<int64_t>(envelope::QueryInt(c, "limit"), 0, 1000));
    const auto offset = static_cast<int>(std::clamp<int64_t>(envelope::QueryInt(c, "offset"), 0, INT32_MAX));
    auto runs = sched->ListRuns(c, c.Param("name"), limit, offset);
    if (!runs) return envelope::Fail(c, runs.error());
    Json out = Json::array();
    for (const auto& r : *runs) out.push_back(scheduler::ToJson(r));
    envelope::Ok(c, std::move(out));
  });
  // The task manager is optional; without one the /system task routes do not exist.
  if (s.taskMgr) task::RegisterRoutes(authed.Group("/system"), s.taskMgr);
}

}  // namespace vantri::caldrin::server
