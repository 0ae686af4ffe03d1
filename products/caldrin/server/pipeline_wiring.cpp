#include "products/caldrin/server/pipeline_wiring.h"

#include <algorithm>
#include <climits>

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/task/routes.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/lineage/routes.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/pipeline/routes.h"
#include "products/caldrin/server/dataset_wiring.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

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
    if (IsSystemContext(c)) return {};
    const auth::Caller* caller = currentCaller(c);
    if (caller && caller->Admin) return {};
    return Fail(ierr::New(ierr::ErrAuthorization, "数据源 " + std::to_string(id) +
                                                      " 访问被拒绝：数据源表无归属字段（无 created_by），仅 admin 可访问"));
  }
};

}  // namespace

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
                                                          task::Manager& tasks, const log::Logger& logger) {
  auto svc = pipeline::NewPipelineServiceWithLineage(db, PipelineObjectTypes(std::move(types)), std::move(conn_for),
                                                     std::move(quality), std::move(lineage_svc), logger);
  // A restored queued task starts a run of its own, so every run still
  // "running" now belongs to a process that is gone.
  if (auto n = svc->FailInterruptedRuns(bg); !n)
    logger.Warn("管道运行启动恢复失败（忽略）", {{"error", ErrorText(n.error())}});
  else if (*n > 0)
    logger.Info("管道运行已标记为重启中断", {{"count", *n}});
  // Before any restored task reaches a run.
  svc->SetDataSourceAuthorizer(NewDataSourceAccessAuthorizer());
  tasks.RegisterRunner(pipeline::kPipelineRunTask, svc->TaskRunner());
  return svc;
}

void SchedulePipelines(const ctx::Context& bg, pipeline::PipelineService& svc,
                       std::shared_ptr<scheduler::Scheduler> sched, const log::Logger& logger) {
  svc.SetScheduler(pipeline::SchedulerOf(std::move(sched)));
  if (auto st = svc.RegisterScheduled(bg); !st)
    logger.Warn("管道定时调度注册失败（忽略）", {{"error", ErrorText(st.error())}});
}

void RegisterPipelineWiring(http::RouterGroup& authed, http::RouterGroup& admin, Server& s) {
  auto may_change_rules = [&s](const http::Context& c, const std::string& scope_type, uint64_t scope_id) -> Status {
    const auth::Caller* caller = currentCaller(c);
    if (caller && caller->Admin) return {};
    if (scope_type == "pipeline") return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
    // A missing object type is the service's 404.
    VT_TRY(auto type, s.ontologyRepo->GetObjectTypeByID(c, scope_id));
    if (!type) return {};
    return s.authorizeTypeWrite(c, type->Name);
  };
  pipeline::RegisterRoutes(authed, admin,
                           {.pipelines = s.pipelineSvc,
                            .quality = s.qualitySvc,
                            .tasks = s.taskMgr,
                            .may_change_rules = std::move(may_change_rules),
                            .logger = s.logger,
                            .wait = [&s] { return s.pipelineRunWait; }});
  lineage::RegisterRoutes(authed, s.lineageSvc);

  authed.GET("/scheduler/jobs", [sched = s.scheduler](http::Context& c) {
    auto jobs = sched->ListJobs(c);
    if (!jobs) return envelope::Fail(c, jobs.error());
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
  if (s.taskMgr) task::RegisterRoutes(authed.Group("/system"), s.taskMgr);
}

}  // namespace vantri::caldrin::server
