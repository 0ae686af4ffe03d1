// The pipeline service: definitions (validated, with the step SQL guard),
// their "pipeline:<id>" cron jobs, and runs that execute the steps on the
// source data source, gate the result with the pipeline's quality rules,
// write it into the target object type's base table and record lineage.
//
//   auto svc = NewPipelineServiceWithLineage(db, objects, conn_for, quality, lineage_svc);
//   svc->SetScheduler(jobs); svc->SetDataSourceAuthorizer(authz);
//   svc->RegisterScheduled(system_ctx);
//   VT_TRY(auto id, svc->CreatePipeline(c, req));
//   VT_TRY(auto run, svc->RunPipeline(c, id, "manual"));   // run.Status "success" or "failed"
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/manager.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/pipeline/model.h"
#include "products/caldrin/pipeline/quality.h"

namespace vantri::caldrin::pipeline {

class ObjectTypeReader {
 public:
  virtual ~ObjectTypeReader() = default;
  // None when no such object type exists.
  virtual Result<std::optional<ontology::OntologyObjectType>> GetObjectTypeByID(const ctx::Context& c,
                                                                                uint64_t id) = 0;
};

// A new, unconnected connector for a data source id.
using ConnectorProvider = std::function<Result<connector::ConnectorPtr>(const ctx::Context&, uint64_t)>;

class DataSourceAuthorizer {
 public:
  virtual ~DataSourceAuthorizer() = default;
  // Nothing when the caller of the context may use the data source.
  virtual Status AuthorizeDataSourceAccess(const ctx::Context& c, uint64_t data_source_id) = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Status Register(const std::string& name, const std::string& spec, scheduler::JobFunc fn) = 0;
  virtual Status Unregister(const std::string& name) = 0;
  // Stored jobs of that prefix that other processes register get their
  // work from `make`; nothing by default.
  virtual void Follow(const std::string& prefix, scheduler::JobMaker make) { (void)prefix, (void)make; }
};
// The shared scheduler behind the interface.
std::shared_ptr<Scheduler> SchedulerOf(std::shared_ptr<scheduler::Scheduler> s);

inline constexpr const char* kInterruptedRun = "服务重启中断";

class PipelineService : public std::enable_shared_from_this<PipelineService> {
 public:
  PipelineService(db::Database db, std::shared_ptr<ObjectTypeReader> objects, ConnectorProvider conn_for,
                  std::shared_ptr<QualityService> quality, std::shared_ptr<lineage::LineageRecorder> lineage,
                  log::Logger logger = {});

  // Both may be set while runs are under way.
  void SetScheduler(std::shared_ptr<Scheduler> s);
  void SetDataSourceAuthorizer(std::shared_ptr<DataSourceAuthorizer> a);

  Result<uint64_t> CreatePipeline(const ctx::Context& c, const CreatePipelineRequest& req);
  Status UpdatePipeline(const ctx::Context& c, uint64_t id, const UpdatePipelineRequest& req);
  Result<PipelineDefinition> GetPipeline(const ctx::Context& c, uint64_t id);
  Result<std::vector<PipelineDefinition>> ListPipelines(const ctx::Context& c);
  Status DeletePipeline(const ctx::Context& c, uint64_t id);
  Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled);
  // Registers the job of every schedulable pipeline; only the listing fails.
  Status RegisterScheduled(const ctx::Context& c);

  // An error without a run: refused before the run record existed. A run
  // with an error: its final save failed (retried once).
  struct RunOutcome {
    std::optional<PipelineRun> run;
    Error error;
  };
  RunOutcome RunPipelineOutcome(const ctx::Context& c, uint64_t id, const std::string& triggered_by);
  // The finished run, or the refusal or final save failure.
  Result<PipelineRun> RunPipeline(const ctx::Context& c, uint64_t id, const std::string& triggered_by);
  Result<std::vector<PipelineRun>> ListRuns(const ctx::Context& c, uint64_t pipeline_id, int64_t limit,
                                            int64_t offset);
  Result<PipelineRun> GetRun(const ctx::Context& c, uint64_t run_id);
  Status RecordLineage(const ctx::Context& c, const PipelineRun& run);

  // Start-up: runs an earlier process left "running" become "failed"
  // "服务重启中断"; how many. With `before`, only runs started before it
  // (later ones may belong to a live instance).
  Result<int64_t> FailInterruptedRuns(const ctx::Context& c, std::optional<Time> before = std::nullopt);
  // Runs this process starts carry its registry id; set before any run.
  void SetOwner(std::string owner_id);
  // The runs of gone processes as the registry sees them now become
  // "failed" "服务重启中断"; how many. A step of the registry's recovery.
  Result<int64_t> FailRunsOfGoneProcesses(const ctx::Context& c, const instance::Registry& registry);
  // The runner of "pipeline_run" tasks (payload pipeline_id, triggered_by):
  // the run goes on the task's context, so cancelling the task cancels it.
  // With `values` (a request's, detached from its cancellation) the run
  // carries those values, the caller among them, and is still cancelled
  // with the task.
  task::Runner TaskRunner(std::optional<ctx::Context> values = std::nullopt);

  // Internal steps, reachable by the tests.
  Status validatePipelineDraft(const ctx::Context& c, const std::vector<SQLStep>& steps, uint64_t source_id,
                               uint64_t target_id, const std::string& trigger_type, const std::string& cron_expr,
                               const std::string& write_mode);
  Result<int64_t> syncToTargetObject(const ctx::Context& c, connector::Connector& conn,
                                     const PipelineDefinition& p, const ontology::OntologyObjectType& type,
                                     const std::string& result_table);
  Result<std::vector<std::string>> resultTableColumns(const ctx::Context& c, connector::Connector& conn,
                                                      const std::string& table);
  scheduler::JobFunc pipelineJobFunc(uint64_t id);

 private:
  Result<PipelineDefinition> load(const ctx::Context& c, uint64_t id);
  void syncSchedule(const PipelineDefinition& p);
  void resyncSchedule(const ctx::Context& c, uint64_t id);
  void executeRun(const ctx::Context& c, const PipelineDefinition& p, const std::vector<SQLStep>& steps,
                  PipelineRun& run);
  std::shared_ptr<Scheduler> scheduler();
  std::shared_ptr<DataSourceAuthorizer> authorizer();

  db::Database db_;
  std::shared_ptr<PipelineRepository> repo_;
  std::shared_ptr<ObjectTypeReader> objects_;
  ConnectorProvider conn_for_;
  std::shared_ptr<QualityService> quality_;
  std::shared_ptr<lineage::LineageRecorder> lineage_;
  log::Logger logger_;
  std::mutex mu_;  // guards the two collaborators set later
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<DataSourceAuthorizer> authorizer_;
  std::string owner_;  // set before any run
  std::mutex sync_mu_;  // one schedule re-read and registration at a time
};

std::shared_ptr<PipelineService> NewPipelineServiceWithLineage(db::Database db,
                                                               std::shared_ptr<ObjectTypeReader> objects,
                                                               ConnectorProvider conn_for,
                                                               std::shared_ptr<QualityService> quality,
                                                               std::shared_ptr<lineage::LineageRecorder> lineage,
                                                               log::Logger logger = {});

}  // namespace vantri::caldrin::pipeline
