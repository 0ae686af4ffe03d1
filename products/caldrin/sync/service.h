// Sync targets: copies of a data source's read-only query (or an ontology
// object's rows) into a dataset's row table, full or above a watermark, on
// demand (as "sync_run" background tasks) or by cron ("sync:<id>" jobs).
//
//   auto svc = NewSyncService(db, dataset_service, conn_for, sched, logger);
//   svc->SetTaskManager(tasks); svc->SetQualityRunner(bridge); ...
//   tasks->RegisterRunner(kSyncRunTask, svc->TaskRunner());   // before Restore
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/manager.h"
#include "products/caldrin/sync/fetch.h"
#include "products/caldrin/sync/model.h"
#include "products/caldrin/sync/writer.h"

namespace vantri::caldrin::sync {

inline constexpr const char* kSyncRunTask = "sync_run";

using dataset::ConnectorProvider;
using dataset::DataSourceAuthorizer;
using dataset::LineageRecorder;

class SchedulerLike {
 public:
  virtual ~SchedulerLike() = default;
  virtual Status Register(const std::string& name, const std::string& spec, scheduler::JobFunc fn) = 0;
  virtual Status Unregister(const std::string& name) = 0;
  // Stored jobs of that prefix that other processes register get their
  // work from `make`; nothing by default.
  virtual void Follow(const std::string& prefix, scheduler::JobMaker make) { (void)prefix, (void)make; }
};

class TaskManagerLike {
 public:
  virtual ~TaskManagerLike() = default;
  virtual Result<task::Task> Submit(const ctx::Context& c, const std::string& type, const Json& payload,
                                    const std::string& created_by, task::Runner runner) = 0;
};

class QualityRunner {
 public:
  virtual ~QualityRunner() = default;
  virtual Status RunProfileByDataset(const ctx::Context& c, const std::string& dataset_id) = 0;
};

class ObjectRowReader {
 public:
  virtual ~ObjectRowReader() = default;
  virtual Result<QueryResult> ReadObjectRows(const ctx::Context& c, const std::string& object_id) = 0;
};

class SyncService {
 public:
  SyncService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets, ConnectorProvider conn_for,
              std::shared_ptr<SchedulerLike> sched, log::Logger logger);

  void SetTaskManager(std::shared_ptr<TaskManagerLike> m) { mgr_ = std::move(m); }
  void SetLineage(std::shared_ptr<LineageRecorder> l) { lineage_ = std::move(l); }
  void SetQualityRunner(std::shared_ptr<QualityRunner> q) { quality_ = std::move(q); }
  void SetObjectReader(std::shared_ptr<ObjectRowReader> r) { objects_ = std::move(r); }
  void SetDataSourceAuthorizer(std::shared_ptr<DataSourceAuthorizer> a) { ds_auth_ = std::move(a); }
  void SetWriter(std::shared_ptr<DatasetWriter> w) {
    if (w) writer_ = std::move(w);
  }

  Result<SyncTarget> CreateTarget(const ctx::Context& c, const CreateTargetRequest& req, const std::string& created_by);
  Result<SyncTarget> UpdateTarget(const ctx::Context& c, const std::string& id, const UpdateTargetRequest& req);
  Status DeleteTarget(const ctx::Context& c, const std::string& id);
  Result<SyncTarget> GetTarget(const ctx::Context& c, const std::string& id);
  Result<std::vector<SyncTarget>> ListTargets(const ctx::Context& c, const std::string& dataset_id, int64_t limit,
                                              int64_t offset);

  // The run, and on a failure inside the request the run and the error.
  struct RunOutcome {
    SyncRun run;
    Error error;
  };
  Result<RunOutcome> RunSync(const ctx::Context& c, const std::string& target_id, const std::string& triggered_by);
  Result<std::vector<SyncRun>> ListRuns(const ctx::Context& c, const std::string& target_id, int64_t limit,
                                        int64_t offset);
  Result<SyncRun> getRun(const ctx::Context& c, const std::string& id);

  // The runner of "sync_run" tasks.
  task::Runner TaskRunner();
  // Runs left "running" by an earlier process become "failed" "服务重启中断",
  // except those whose task `task_open` names as still queued or running
  // (restored, it carries the run on).
  // With `before`, only runs started before it (later ones may belong to a
  // live instance).
  Result<int64_t> FailInterruptedRuns(const ctx::Context& c,
                                      const std::function<bool(const std::string& task_id)>& task_open = {},
                                      std::optional<Time> before = std::nullopt);
  // Only the runs `gone` matches (Registry::GoneOwners on owner and
  // started_at), but for those `task_open` names.
  Result<int64_t> FailInterruptedRuns(const ctx::Context& c, const std::function<bool(const std::string& task_id)>& task_open,
                                      const instance::Filter& gone);
  // The registry id that the runs of this process record.
  void SetOwner(std::string id) { owner_ = std::move(id); }
  // Registers again the schedule of every enabled target with a schedule.
  void RestoreSchedules(const ctx::Context& c);

  Status validateTargetSpec(const std::string& source_type, const std::string& mode,
                            const std::optional<FieldMap>& field_map, const TargetSourceRef& ref);
  Status authorizeTargetSource(const ctx::Context& c, const TargetSourceRef& ref);
  Result<QueryResult> fetchSource(const ctx::Context& c, const SyncTarget& t);
  // The watermark as the source stores the column `col` of the query's
  // result (a time in the layout of a stored value); other marks unchanged.
  Result<std::string> storedWatermark(const ctx::Context& c, connector::Connector& conn, const std::string& query,
                                      const std::string& col, const std::string& watermark);

 private:
  struct syncOutcome {
    int64_t rows = 0;
    int64_t bytes = 0;
    std::string watermark;
  };
  Status syncSchedule(const SyncTarget& t);
  scheduler::JobFunc cronJobFunc(const std::string& target_id);
  SyncRun newRun(const SyncTarget& t, const std::string& triggered_by);
  Status executeRun(const ctx::Context& c, const SyncTarget& t, SyncRun& run, const task::ReportFunc& report);
  void finishRun(SyncRun& run, const std::string& status, int64_t rows, const std::string& error);
  Status doSync(const ctx::Context& c, const SyncTarget& t, syncOutcome& out, const task::ReportFunc& report);
  Status writeTarget(const ctx::Context& c, const SyncTarget& t, bool insert);

  db::Database db_;
  std::string owner_;
  std::shared_ptr<const dataset::DatasetService> datasets_;
  ConnectorProvider conn_for_;
  std::shared_ptr<DatasetWriter> writer_;
  std::shared_ptr<SchedulerLike> sched_;
  std::shared_ptr<TaskManagerLike> mgr_;
  std::shared_ptr<LineageRecorder> lineage_;
  std::shared_ptr<QualityRunner> quality_;
  std::shared_ptr<ObjectRowReader> objects_;
  std::shared_ptr<DataSourceAuthorizer> ds_auth_;
  log::Logger logger_;
};

std::shared_ptr<SyncService> NewSyncService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets,
                                            ConnectorProvider conn_for, std::shared_ptr<SchedulerLike> sched,
                                            log::Logger logger = {});

}  // namespace vantri::caldrin::sync
