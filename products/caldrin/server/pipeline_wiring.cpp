#include "products/caldrin/server/pipeline_wiring.h"

#include "platform/auth/user_state.h"
#include "platform/ierr/ierr.h"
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

}  // namespace vantri::caldrin::server
