// Release pipelines in the program: the service over the shell runner, its
// deployment steps through the GitOps sync engine, its workers and routes.
#include "platform/config/config.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/pipeline/handler.h"
#include "products/dorvane/pipeline/service.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

namespace {

// A deployment step syncs its target with the trigger "pipeline".
class gitopsDeployTrigger final : public pipeline::DeployTrigger {
 public:
  explicit gitopsDeployTrigger(std::shared_ptr<gitops::SyncEngine> engine) : engine_(std::move(engine)) {}
  // The step learns only whether the sync call failed; the run that Sync returns is dropped.
  Status TriggerDeploy(const ctx::Context& c, uint64_t sync_target_id, const std::string& triggered_by) override {
    // The pointer is taken once, in wirePipelines. An engine assigned to the server later is not
    // seen here, and deployment steps keep failing with this error.
    if (!engine_) return Fail(ierr::NewInternalServerError("GitOps 同步引擎未初始化，无法触发部署"));
    auto run = engine_->Sync(c, sync_target_id, "pipeline", triggered_by);
    if (!run) return Fail(run.Err);
    return {};
  }

 private:
  std::shared_ptr<gitops::SyncEngine> engine_;
};

}  // namespace

void wirePipelines(Server& s) {
  auto runner = std::make_shared<pipeline::ShellRunner>();
  // Zero or a negative setting keeps the runner's own limit; the external maximum below follows
  // the same rule.
  if (const int64_t max = s.config->Dorvane.PipelineLogMaxBytes; max > 0) runner->LogMaxBytes = max;
  pipeline::PipelineServiceOptions options;
  if (const int64_t n = s.config->Dorvane.PipelineExternalMax; n > 0) options.ExternalMax = static_cast<int>(n);
  s.pipelineSvc = pipeline::NewPipelineService(s.db, runner, std::make_shared<gitopsDeployTrigger>(s.gitopsEngine),
                                               nullptr, 0, s.logger, options);
  s.pipelineSvc->SetRegistry(s.process);
  // The audit callback keeps this plain pointer for as long as the handler lives, so the Server
  // must stay at the same address and outlive its use.
  Server* server = &s;
  s.pipelineRoutes = pipeline::NewHandler(
      {.db = s.db,
       .svc = s.pipelineSvc,
       .audit = [server](http::Context& c, const std::string& event, const std::string& ref,
                         const std::string& result, const Json& details) {
         server->recordAudit(c, event, ref, result, details);
       }});
}

void Server::StartPipelineWorker(const ctx::Context& c) {
  if (!pipelineSvc) return;
  // The context is set before the worker starts, so that a run picked up at once already has it.
  pipelineSvc->SetExecContext(c);
  pipelineSvc->StartWorker(c);
}

}  // namespace vantri::dorvane::server
