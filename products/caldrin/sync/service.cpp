/*
 * Keeps the sync targets and carries out their runs, which copy rows from a data source or an
 * object into a dataset's row table. Manual, queued and cron runs each have a stored SyncRun first
 * and meet in executeRun, which calls doSync to fetch, map and write, closes the run and then
 * advances the target's watermark. That mark, kept in the target's row, bounds the next
 * incremental fetch in fetchSource. Changes to targets also update the scheduler, and
 * FailInterruptedRuns closes runs left running by a process that is gone.
 */
#include "products/caldrin/sync/service.h"

#include <set>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::caldrin::sync {

namespace {

void noReport(double, std::string_view) {}

// jobName("") is "sync:", the prefix RestoreSchedules hands to Follow and strips again to get the
// id.
std::string jobName(const std::string& id) { return "sync:" + id; }

// Zero or less means the default of 50 and more than 200 is cut to 200: 0 gives 50, 120 stays, 500
// gives 200.
int64_t clampLimit(int64_t limit) { return limit <= 0 ? 50 : (limit > 200 ? 200 : limit); }

Error dbError(const char* detail, const Error& cause) { return ierr::New(ierr::ErrInternalServer, detail, cause); }

Status datasetUpdate(const db::Database& db, const ctx::Context& c, const std::string& sql, const db::Args& args) {
  VT_TRY(auto res, db.Exec(c, sql, args));
  (void)res;
  return {};
}

// These are source types of the dataset, not of the sync target. Only such a dataset may have an
// empty schema when a run starts; doSync then adopts the columns inferred from the source.
bool isRegisteredSourceType(const std::string& t) { return t == "pipeline_output" || t == "object_snapshot"; }

}  // namespace

SyncService::SyncService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets, ConnectorProvider conn_for,
                         std::shared_ptr<SchedulerLike> sched, log::Logger logger)
    : db_(db),
      datasets_(std::move(datasets)),
      conn_for_(std::move(conn_for)),
      writer_(NewDatabaseWriter(db)),
      sched_(std::move(sched)),
      logger_(std::move(logger)) {}

std::shared_ptr<SyncService> NewSyncService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets,
                                            ConnectorProvider conn_for, std::shared_ptr<SchedulerLike> sched,
                                            log::Logger logger) {
  return std::make_shared<SyncService>(std::move(db), std::move(datasets), std::move(conn_for), std::move(sched),
                                       std::move(logger));
}

// ---- target checks

Status SyncService::validateTargetSpec(const std::string& source_type, const std::string& mode,
                                       const std::optional<FieldMap>& field_map, const TargetSourceRef& ref) {
  // The parts of a target are checked together, since the rules for one depend on another:
  // source_type decides which reference fields are needed and which modes are allowed.
  // CreateTarget passes the request's values, UpdateTarget the stored target with the changes
  // merged in.
  if (source_type == "object") {
    if (text::TrimSpace(ref.ObjectID).empty())
      return Fail(ierr::NewInvalidRequestError("object 来源须提供 source_ref.object_id"));
  } else if (source_type == "platform_ds") {
    if (text::TrimSpace(ref.DsID).empty())
      return Fail(ierr::NewInvalidRequestError("platform_ds 来源须提供 source_ref.ds_id"));
    if (text::TrimSpace(ref.Query).empty())
      return Fail(ierr::NewInvalidRequestError("platform_ds 来源须提供 source_ref.query"));
    VT_CHECK(dataset::EnsureReadOnlySQL(text::TrimSpace(ref.Query)));
  } else {
    return Fail(ierr::NewInvalidRequestError("不支持的 source_type: " + source_type + "（platform_ds|object）"));
  }
  if (mode == "incremental") {
    if (source_type == "object")
      return Fail(ierr::NewInvalidRequestError("object 来源暂仅支持 full 模式（对象增量抽取待后续版本）"));
    // The name must already be in normalized form: "Order Date" is refused, order_date passes. An
    // empty one fails as well, since an incremental run would have no column to filter on.
    if (auto st = validateColumnName(text::TrimSpace(ref.WatermarkCol)); !st)
      return Fail(wrapColumnError("增量模式 watermark_col 非法: ", st.error()));
  } else if (mode != "full") {
    return Fail(ierr::NewInvalidRequestError("不支持的 mode: " + mode + "（full|incremental）"));
  }
  if (field_map) {
    for (const auto& [src, dst] : *field_map) {
      // Source keys are held to the same rule as target names, so a source column headed "Order
      // Date" has to be written as order_date in the map.
      if (auto st = validateColumnName(src); !st) return Fail(wrapColumnError("field_map 源列非法: ", st.error()));
      if (auto st = validateColumnName(dst); !st) return Fail(wrapColumnError("field_map 目标列非法: ", st.error()));
    }
  }
  return {};
}

Status SyncService::authorizeTargetSource(const ctx::Context& c, const TargetSourceRef& ref) {
  if (!ds_auth_ || text::TrimSpace(ref.DsID).empty()) return {};
  return ds_auth_->AuthorizeDataSourceRead(c, ref.DsID);
}

// ---- targets

Status SyncService::syncSchedule(const SyncTarget& t) {
  // Brings the scheduler in line with the target: a disabled target or a blank schedule removes
  // the job, anything else registers it under a name made from the id. Without a scheduler the
  // schedule is merely stored.
  if (!sched_) return {};
  if (!t.Enabled || text::TrimSpace(t.Schedule).empty()) return sched_->Unregister(jobName(t.ID));
  return sched_->Register(jobName(t.ID), t.Schedule, cronJobFunc(t.ID));
}

Result<SyncTarget> SyncService::GetTarget(const ctx::Context& c, const std::string& id) {
  auto t = db::First<SyncTarget>(c, db_, "id = ?", {id});
  if (!t) return Fail(dbError("查询同步目标失败", t.error()));
  if (!*t) return Fail(ierr::NewNotFoundError("同步目标不存在: " + id));
  return std::move(**t);
}

Result<SyncTarget> SyncService::CreateTarget(const ctx::Context& c, const CreateTargetRequest& req,
                                             const std::string& created_by) {
  std::string name(text::TrimSpace(req.name));
  if (name.empty()) return Fail(ierr::NewInvalidRequestError("同步目标名称 name 不能为空"));
  if (text::TrimSpace(req.dataset_id).empty()) return Fail(ierr::NewInvalidRequestError("dataset_id 不能为空"));
  VT_TRY(auto ds, datasets_->Get(c, req.dataset_id));
  if (ds.Status == "archived")
    return Fail(ierr::NewInvalidRequestError("目标数据集已归档，不可作为同步目标: " + req.dataset_id));
  std::string source_type(text::TrimSpace(req.source_type));
  std::string mode(text::TrimSpace(req.mode));
  if (mode.empty()) mode = "full";
  std::optional<FieldMap> fm;
  if (!req.field_map.empty()) fm = req.field_map;
  VT_CHECK(validateTargetSpec(source_type, mode, fm, req.source_ref));
  VT_CHECK(authorizeTargetSource(c, req.source_ref));

  SyncTarget t;
  t.ID = util::NewUUID();
  t.Name = name;
  t.DatasetID = req.dataset_id;
  t.SourceType = source_type;
  t.SourceRef = req.source_ref.Encode();
  t.Mode = mode;
  t.Schedule = std::string(text::TrimSpace(req.schedule));
  t.FieldMap = encodeFieldMap(req.field_map);
  t.Enabled = req.enabled.value_or(true);
  if (auto st = db::Insert(c, db_, t); !st) return Fail(dbError("创建同步目标失败", st.error()));
  // The row goes in first, as the job looks its target up by id when it fires. If the registration
  // fails, the row is deleted again under a background context, so a request cancelled meanwhile
  // does not stop the cleanup.
  if (auto st = syncSchedule(t); !st) {
    (void)db::Delete<SyncTarget>(ctx::Background(), db_, "id = ?", {t.ID});
    return Fail(st.error());
  }
  logger_.Info(c, "同步目标已创建",
               {{"id", t.ID}, {"name", t.Name}, {"dataset_id", t.DatasetID}, {"source_type", t.SourceType},
                {"mode", t.Mode}, {"schedule", t.Schedule}, {"created_by", created_by}});
  return t;
}

Result<SyncTarget> SyncService::UpdateTarget(const ctx::Context& c, const std::string& id,
                                             const UpdateTargetRequest& req) {
  // The request is applied to a copy of the stored target and the result is checked as a whole:
  // switching only mode to incremental also needs the stored watermark_col to be valid. Nothing is
  // written before the checks have passed.
  VT_TRY(SyncTarget t, GetTarget(c, id));
  // The columns this request sets: what another update or a run changes
  // meanwhile in the others stays.
  std::vector<std::string> columns;
  if (req.name) {
    std::string name(text::TrimSpace(*req.name));
    if (name.empty()) return Fail(ierr::NewInvalidRequestError("同步目标名称不能为空"));
    t.Name = name;
    columns.emplace_back("name");
  }
  if (req.source_type) {
    t.SourceType = std::string(text::TrimSpace(*req.source_type));
    columns.emplace_back("source_type");
  }
  if (req.source_ref) {
    t.SourceRef = req.source_ref->Encode();
    columns.emplace_back("source_ref");
  }
  if (req.mode) {
    t.Mode = std::string(text::TrimSpace(*req.mode));
    columns.emplace_back("mode");
  }
  if (req.schedule) {
    t.Schedule = std::string(text::TrimSpace(*req.schedule));
    columns.emplace_back("schedule");
  }
  if (req.field_map) {
    t.FieldMap = encodeFieldMap(*req.field_map);
    columns.emplace_back("field_map");
  }
  if (req.enabled) {
    t.Enabled = *req.enabled;
    columns.emplace_back("enabled");
  }
  const TargetSourceRef ref = ParseTargetSourceRef(t.SourceRef);
  const auto fm = parseFieldMap(t.FieldMap);
  VT_CHECK(validateTargetSpec(t.SourceType, t.Mode, fm, ref));
  if (req.dataset_id) {
    std::string ds_id(text::TrimSpace(*req.dataset_id));
    if (ds_id.empty()) return Fail(ierr::NewInvalidRequestError("dataset_id 不能为空"));
    if (ds_id != t.DatasetID) {
      VT_TRY(auto ds, datasets_->Get(c, ds_id));
      if (ds.Status == "archived")
        return Fail(ierr::NewInvalidRequestError("目标数据集已归档，不可作为同步目标: " + ds_id));
      const auto cols = dataset::ParseSchema(ds);
      if (!cols.empty() && fm) {
        std::set<std::string> names;
        for (const auto& col : cols) names.insert(col.Name);
        for (const auto& [src, dst] : *fm)
          if (!names.contains(normalizeColumnName(dst)))
            return Fail(ierr::NewInvalidRequestError("field_map 目标列 " + text::Quote(dst) + "（源列 " +
                                                     text::Quote(src) + "）不存在于目标数据集 schema，无法变更数据集"));
      }
      t.DatasetID = ds_id;
      // The mark says how far the old dataset was filled. Kept for the new one, it would make the
      // next incremental run skip the older rows; empty, it makes that run copy the whole source.
      // dataset_id and the cleared mark go out in the same update.
      t.WatermarkValue.clear();
      columns.insert(columns.end(), {"dataset_id", "watermark_value"});
    }
  }
  VT_CHECK(authorizeTargetSource(c, ref));
  // With an empty request, as RestoreSchedules sends it, there is nothing to write and the call
  // only repeats the checks and the registration. Zero rows updated means the target was deleted
  // since it was read.
  if (!columns.empty()) {
    auto n = db::UpdateFields(c, db_, t, columns);
    if (!n) return Fail(dbError("更新同步目标失败", n.error()));
    if (*n == 0) return Fail(ierr::NewNotFoundError("同步目标不存在: " + id));
  }
  // The schedule as stored now, with what other updates wrote meanwhile.
  VT_TRY(SyncTarget now, GetTarget(c, id));
  // The update is already stored, so a failed registration is logged and not returned, unlike in
  // CreateTarget.
  if (auto st = syncSchedule(now); !st)
    logger_.Warn(c, "同步目标调度注册失败", {{"id", now.ID}, {"schedule", now.Schedule}, {"error", ErrorText(st.error())}});
  return now;
}

// The job goes before the row. Should it stay registered after a failure, its next firing finds no
// target and ends with a not-found error before a run is recorded.
Status SyncService::DeleteTarget(const ctx::Context& c, const std::string& id) {
  VT_TRY(SyncTarget t, GetTarget(c, id));
  if (sched_)
    if (auto st = sched_->Unregister(jobName(t.ID)); !st)
      logger_.Warn(c, "同步目标调度反注册失败（不阻断删除）", {{"id", t.ID}, {"error", ErrorText(st.error())}});
  if (auto n = db::Delete<SyncTarget>(c, db_, "id = ?", {t.ID}); !n) return Fail(dbError("删除同步目标失败", n.error()));
  logger_.Info(c, "同步目标已删除", {{"id", t.ID}});
  return {};
}

Result<std::vector<SyncTarget>> SyncService::ListTargets(const ctx::Context& c, const std::string& dataset_id,
                                                         int64_t limit, int64_t offset) {
  db::Select sel{.order_by = "created_at DESC, id", .limit = clampLimit(limit), .offset = offset < 0 ? 0 : offset};
  auto list = text::TrimSpace(dataset_id).empty() ? db::Find<SyncTarget>(c, db_, "", {}, sel)
                                                   : db::Find<SyncTarget>(c, db_, "dataset_id = ?", {dataset_id}, sel);
  if (!list) return Fail(dbError("查询同步目标列表失败", list.error()));
  return std::move(*list);
}

void SyncService::RestoreSchedules(const ctx::Context& c) {
  // Targets that other instances schedule from now on run here too.
  if (sched_)
    sched_->Follow(jobName(""), [this](const std::string& name) -> scheduler::JobFunc {
      // The target is looked up by the id in the job's name, as another instance may have created
      // it. One that is gone, disabled or without a schedule yields an empty function instead of a
      // job.
      const std::string id = name.substr(jobName("").size());
      auto t = db::First<SyncTarget>(ctx::Background(), db_, "id = ?", {id});
      if (!t || !*t || !(*t)->Enabled || text::TrimSpace((*t)->Schedule).empty()) return {};
      return cronJobFunc(id);
    });
  auto list = db::Find<SyncTarget>(c, db_, "", {});
  if (!list) {
    logger_.Warn(c, "同步目标调度注册查询失败（忽略）", {{"error", ErrorText(list.error())}});
    return;
  }
  for (const auto& t : *list) {
    if (!t.Enabled || text::TrimSpace(t.Schedule).empty()) continue;
    // The empty request changes no column, but unlike a direct call of syncSchedule it validates
    // the target and its access to the source again. A target that fails is logged and the loop
    // goes on with the rest.
    if (auto st = UpdateTarget(c, t.ID, {}); !st)
      logger_.Warn(c, "同步目标调度注册失败（忽略）", {{"target_id", t.ID}, {"error", ErrorText(st.error())}});
  }
}

// ---- runs

SyncRun SyncService::newRun(const SyncTarget& t, const std::string& triggered_by) {
  SyncRun r;
  r.ID = util::NewUUID();
  r.TargetID = t.ID;
  r.Status = "running";
  r.Mode = t.Mode;
  r.Owner = owner_;
  r.StartedAt = text::Now();
  r.TriggeredBy = text::TrimSpace(triggered_by).empty() ? "manual" : triggered_by;
  return r;
}

Result<SyncRun> SyncService::getRun(const ctx::Context& c, const std::string& id) {
  auto r = db::First<SyncRun>(c, db_, "id = ?", {id});
  if (!r) return Fail(dbError("查询同步运行记录失败", r.error()));
  if (!*r) return Fail(ierr::NewNotFoundError("同步运行记录不存在: " + id));
  return std::move(**r);
}

Result<SyncService::RunOutcome> SyncService::RunSync(const ctx::Context& c, const std::string& target_id,
                                                     const std::string& triggered_by) {
  VT_TRY(SyncTarget t, GetTarget(c, target_id));
  if (!t.Enabled) return Fail(ierr::NewInvalidRequestError("同步目标已停用，不可运行: " + t.Name));
  VT_CHECK(authorizeTargetSource(c, ParseTargetSourceRef(t.SourceRef)));
  SyncRun run = newRun(t, triggered_by);
  // Stored before the task is submitted, as TaskRunner loads the run by the run_id in the payload.
  if (auto st = db::Insert(c, db_, run); !st) return Fail(dbError("创建同步运行记录失败", st.error()));
  if (mgr_) {
    Json payload{{"target_id", t.ID}, {"run_id", run.ID}, {"triggered_by", run.TriggeredBy}};
    auto task = mgr_->Submit(c, kSyncRunTask, payload, run.TriggeredBy, TaskRunner());
    if (task) {
      // Only the task_id column is written: the task may have started or even finished by now, and
      // writing the whole record would put "running" back.
      run.TaskID = task->ID;
      (void)db_.Exec(c, "UPDATE cs_sync_runs SET task_id = ? WHERE id = ?", {run.TaskID, run.ID});
      return RunOutcome{run, nullptr};
    }
    logger_.Warn(c, "同步任务化失败，降级同步执行",
                 {{"target_id", t.ID}, {"run_id", run.ID}, {"error", ErrorText(task.error())}});
  }
  auto st = executeRun(c, t, run, noReport);
  return RunOutcome{run, st ? nullptr : st.error()};
}

task::Runner SyncService::TaskRunner() {
  return [this](const ctx::Context& c, const task::Task& task, const task::ReportFunc& report)
             -> Result<std::optional<Json>> {
    auto p = json::Parse(task.Payload);
    if (!p || !p->is_object() || !(*p)["target_id"].is_string() || !(*p)["run_id"].is_string())
      return Fail(ierr::New(ierr::ErrInternalServer, "同步任务 payload 解析失败"));
    // Kept as a Result instead of returning at once: the run has to be loaded first so that it can
    // be closed when the target is gone.
    auto t = GetTarget(c, (*p)["target_id"].get<std::string>());
    VT_TRY(SyncRun run, getRun(c, (*p)["run_id"].get<std::string>()));
    if (!t) {
      // The target went while the task waited: the run ends with the reason.
      if (run.Status == "running") finishRun(run, "failed", 0, ErrorText(t.error()));
      return Fail(t.error());
    }
    // A run closed meanwhile (at a restart) stays as it was closed.
    if (run.Status != "running")
      return Fail(ierr::NewInvalidRequestError("同步运行已结束（" + run.Status + "），不再执行: " + run.ID));
    VT_CHECK(executeRun(c, *t, run, report));
    return std::optional<Json>(Json{{"run_id", run.ID}, {"status", run.Status}, {"rows_synced", run.RowsSynced}});
  };
}

// Captures the id and not the target, so each firing reads the target as it is then, and edits of
// the query or mode need no new registration. The sync runs within the job itself, without a task.
// Like the function from TaskRunner it captures this, so the service has to outlive the jobs it
// hands out.
scheduler::JobFunc SyncService::cronJobFunc(const std::string& target_id) {
  return [this, target_id](const ctx::Context& c, const std::string&) -> Status {
    VT_TRY(SyncTarget t, GetTarget(c, target_id));
    SyncRun run = newRun(t, "cron");
    if (auto st = db::Insert(c, db_, run); !st) return Fail(dbError("创建同步运行记录失败", st.error()));
    return executeRun(c, t, run, noReport);
  };
}

Result<std::vector<SyncRun>> SyncService::ListRuns(const ctx::Context& c, const std::string& target_id, int64_t limit,
                                                   int64_t offset) {
  db::Select sel{.order_by = "started_at DESC, id", .limit = clampLimit(limit), .offset = offset < 0 ? 0 : offset};
  auto list = db::Find<SyncRun>(c, db_, "target_id = ?", {target_id}, sel);
  if (!list) return Fail(dbError("查询同步运行历史失败", list.error()));
  return std::move(*list);
}

Result<int64_t> SyncService::FailInterruptedRuns(const ctx::Context& c,
                                                 const std::function<bool(const std::string&)>& task_open,
                                                 std::optional<Time> before) {
  return FailInterruptedRuns(c, task_open, instance::BegunBefore(before, "started_at"));
}

Result<int64_t> SyncService::FailInterruptedRuns(const ctx::Context& c,
                                                 const std::function<bool(const std::string&)>& task_open,
                                                 const instance::Filter& gone) {
  // The status test is part of the update, so a run that finishes between the read and the write
  // below keeps its own result and is not counted.
  const std::string close =
      "UPDATE cs_sync_runs SET status = ?, error = ?, finished_at = ? WHERE status = ?";
  if (!task_open) {
    // The values for the four placeholders of close come first, as the filter's text is appended
    // behind them. Without a way to ask about tasks, the running runs that the filter admits are
    // closed in one statement.
    db::Args args{"failed", "服务重启中断", text::Now(), "running"};
    const std::string older = instance::And(gone, args);
    VT_TRY(auto res, db_.Exec(c, close + older, args));
    return res.rows_affected;
  }
  db::Args find_args{"running"};
  const std::string older = instance::And(gone, find_args);
  VT_TRY(auto left, db::Find<SyncRun>(c, db_, "status = ?" + older, find_args));
  int64_t closed = 0;
  for (const auto& r : left) {
    // An open task may still carry its run out, so that run is left alone. A run without a task id
    // has no task to wait for and is closed.
    if (!r.TaskID.empty() && task_open(r.TaskID)) continue;
    VT_TRY(auto res, db_.Exec(c, close + " AND id = ?", {"failed", "服务重启中断", text::Now(), "running", r.ID}));
    closed += res.rows_affected;
  }
  return closed;
}

// Carries one run to its stored end: doSync does the copying, finishRun writes the status, and
// then the target's mark moves. The mark comes last, so a stop in between means the same rows are
// fetched again, not left out.
Status SyncService::executeRun(const ctx::Context& c, const SyncTarget& t, SyncRun& run,
                               const task::ReportFunc& report) {
  syncOutcome out;
  auto st = doSync(c, t, out, report);
  if (!st) {
    // out.rows is set once the rows are written, so a failure in the later metadata steps still
    // records how many were copied.
    finishRun(run, "failed", out.rows, ErrorText(st.error()));
    logger_.Warn(c, "同步执行失败", {{"target_id", t.ID}, {"run_id", run.ID}, {"error", ErrorText(st.error())}});
    return st;
  }
  finishRun(run, "success", out.rows, "");
  const Time now = text::Now();
  // An empty mark, from a run with no rows or no watermark column, leaves the stored one alone.
  // The background context keeps a cancelled run context from stopping this update.
  auto adv = out.watermark.empty()
                 ? db_.Exec(ctx::Background(), "UPDATE cs_sync_targets SET last_run_at = ?, updated_at = ? WHERE id = ?",
                            {now, now, t.ID})
                 // The mark of the dataset this run wrote: a target moved
                 // meanwhile keeps its cleared one.
                 : db_.Exec(ctx::Background(),
                            "UPDATE cs_sync_targets SET last_run_at = ?, updated_at = ?, watermark_value = CASE WHEN "
                            "dataset_id = ? THEN ? ELSE watermark_value END WHERE id = ?",
                            {now, now, t.DatasetID, out.watermark, t.ID});
  if (!adv) logger_.Error(c, "推进同步水位失败（运行已成功）", {{"target_id", t.ID}, {"error", ErrorText(adv.error())}});
  logger_.Info(c, "同步执行成功",
               {{"target_id", t.ID}, {"run_id", run.ID}, {"rows", out.rows}, {"watermark", out.watermark}});
  return {};
}

void SyncService::finishRun(SyncRun& run, const std::string& status, int64_t rows, const std::string& error) {
  run.Status = status;
  run.RowsSynced = rows;
  run.Error = error;
  run.FinishedAt = text::Now();
  const ctx::Context bg = ctx::Background();
  // Only a run still running: one that start-up closed meanwhile stays closed.
  if (auto st = db_.Exec(bg,
                         "UPDATE cs_sync_runs SET status = ?, rows_synced = ?, error = ?, finished_at = ? "
                         "WHERE id = ? AND status = 'running'",
                         {run.Status, run.RowsSynced, run.Error, *run.FinishedAt, run.ID});
      !st)
    logger_.Error("写同步运行终态失败", {{"run_id", run.ID}, {"error", ErrorText(st.error())}});
  if (auto st = db_.Exec(bg, "UPDATE cs_sync_targets SET last_run_at = ?, updated_at = ? WHERE id = ?",
                         {*run.FinishedAt, *run.FinishedAt, run.TargetID});
      !st)
    logger_.Error("更新同步目标 last_run_at 失败", {{"target_id", run.TargetID}, {"error", ErrorText(st.error())}});
}

// Reads the source rows of a run. An object is read through objects_. A data source gets the
// stored query, unchanged for a full run or while no mark is stored, else wrapped in a filter for
// rows above the mark.
Result<QueryResult> SyncService::fetchSource(const ctx::Context& c, const SyncTarget& t) {
  const TargetSourceRef ref = ParseTargetSourceRef(t.SourceRef);
  if (t.SourceType == "object") {
    if (!objects_)
      return Fail(ierr::New(ierr::ErrServiceUnavailable,
                            "对象行读取器未注入（source_type=object 需接线注入 ObjectRowReader）"));
    return objects_->ReadObjectRows(c, ref.ObjectID);
  }
  if (t.SourceType != "platform_ds") return Fail(ierr::NewInvalidRequestError("不支持的 source_type: " + t.SourceType));
  auto conn = conn_for_(c, ref.DsID);
  if (!conn) return Fail(ierr::New(ierr::ErrDataSourceNotFound, "获取数据源 " + ref.DsID + " 连接器失败", conn.error()));
  struct closer {
    connector::ConnectorPtr p;
    ~closer() { (void)p->Close(); }
  } close_after{*conn};
  const std::string query(text::TrimSpace(ref.Query));
  if (query.empty()) return Fail(ierr::NewInvalidRequestError("source_ref.query 不能为空"));
  // Checked at each run because cron runs come here without passing the check in RunSync, and
  // access may have changed since the target was saved.
  if (ds_auth_) VT_CHECK(ds_auth_->AuthorizeDataSourceRead(c, ref.DsID));
  VT_CHECK(dataset::EnsureReadOnlySQL(query));
  // The whole result: a sync copies every row.
  const connector::ReadLimits all{.keep_rows = 0, .max_bytes = 0, .max_cell_bytes = 0};
  std::string watermark(text::TrimSpace(t.WatermarkValue));
  if (t.Mode != "incremental" || watermark.empty()) return connector::ExecuteReadOnlySQL(**conn, c, query, all);
  std::string col = normalizeColumnName(ref.WatermarkCol);
  if (auto st = validateColumnName(col); !st) return Fail(wrapColumnError("watermark_col 非法: ", st.error()));
  // The mark was taken from the source column the field map turns into the
  // watermark column (as resolveSourceColumn reads it): filter on that one.
  if (auto fm = parseFieldMap(t.FieldMap))
    for (const auto& [src, dst] : *fm)
      if (normalizeColumnName(dst) == col) {
        // With field_map {"ts": "updated_at"} and updated_at as the watermark column, the filter
        // goes on ts, the name the source query returns. A source name that does not validate
        // leaves col as it was.
        if (std::string from = normalizeColumnName(src); validateColumnName(from)) col = from;
        break;
      }
  const db::Dialect dialect = connector::DatabaseDialect(**conn);
  // Decided on the mark as stored, before storedWatermark rewrites it in the source's layout. The
  // text is matched against itself merely to learn whether it reads as a time.
  const bool time_mark = connector::StoredTimeText(watermark, watermark).has_value();
  VT_TRY(watermark, storedWatermark(c, **conn, query, col, watermark));
  // SQLite keeps times as texts of any layout: compared as instants.
  const bool instants = time_mark && dialect == db::Dialect::SQLite;
  const std::string sql = instants ? sqliteTimeStatement(query, col) : incrementalStatement(query, col, dialect);
  db::Args args;
  // The number of values has to match the placeholders: four in the SQLite time statement, one in
  // the other.
  if (instants) args.assign(4, db::Arg(watermark));
  else args.push_back(watermarkBindValue(watermark, dialect));
  auto res = connector::ExecuteReadOnlySQL(**conn, c, sql, all, nullptr, args);
  if (!res) {
    if (ierr::AsQuendel(res.error())) return Fail(res.error());
    return Fail(ierr::New(ierr::ErrSQLExecution, "执行同步源查询失败", res.error()));
  }
  return res;
}

// A time mark (stored as the connector renders it) is bound as the source
// stores the column: SQLite compares its time texts as texts, MySQL reads
// a text with a zone badly. PostgreSQL reads the mark in the column's type.
Result<std::string> SyncService::storedWatermark(const ctx::Context& c, connector::Connector& conn,
                                                 const std::string& query, const std::string& col,
                                                 const std::string& watermark) {
  const db::Dialect dialect = connector::DatabaseDialect(conn);
  if (dialect == db::Dialect::Postgres || !connector::StoredTimeText(watermark, watermark)) return watermark;
  // One row with a value serves as the pattern for the layout of the whole column, which is why
  // nulls are left out and a single row is enough.
  const std::string quoted = db::QuoteIdent(dialect, col);
  // The stored text, and the value as the connector renders it.
  const std::string sql = "SELECT CAST(" + quoted + (dialect == db::Dialect::MySQL ? " AS CHAR)" : " AS TEXT)") + ", " +
                          quoted + " FROM (" + query + ") AS vt_src WHERE " + quoted + " IS NOT NULL LIMIT 1";
  auto sample = connector::ExecuteReadOnlySQL(conn, c, sql, connector::ReadLimits{.keep_rows = 1});
  if (!sample) {
    if (ierr::AsQuendel(sample.error())) return Fail(sample.error());
    return Fail(ierr::New(ierr::ErrSQLExecution, "执行同步源查询失败", sample.error()));
  }
  // Without a sample there is no layout to copy, so the mark is bound as it stands.
  if (!sample->Rows || sample->Rows->empty() || sample->Rows->front().empty() ||
      !sample->Rows->front()[0].is_string())
    return watermark;
  const std::string stored = sample->Rows->front()[0].get<std::string>();
  // A value shown at another wall clock than it is stored (a MySQL
  // TIMESTAMP, read in the session's UTC, shown in the machine's zone): the
  // stored text is UTC, and so is the mark bound.
  const auto& shown = sample->Rows->front().size() > 1 ? sample->Rows->front()[1] : Json();
  if (dialect == db::Dialect::MySQL && shown.is_string()) {
    // The Z is added to the pattern to ask for the mark in UTC and cut off again to fit the stored
    // layout: for the pattern "2024-05-01 10:00:00Z" an answer "2024-05-01 08:30:00Z" is bound as
    // "2024-05-01 08:30:00". Without such an answer the plain conversion at the end applies.
    auto again = connector::StoredTimeText(shown.get<std::string>(), stored);
    if (again && *again != stored)
      if (auto utc = connector::StoredTimeText(watermark, stored + "Z"); utc && utc->ends_with('Z'))
        return utc->substr(0, utc->size() - 1);
  }
  return connector::StoredTimeText(watermark, stored).value_or(watermark);
}

// Copies the source into the dataset in a fixed order: fetch, map, write the rows, update the
// metadata, then lineage and profile. Fetching, schema and mapping come before the first call to
// the writer, so an error there leaves the target table untouched.
Status SyncService::doSync(const ctx::Context& c, const SyncTarget& t, syncOutcome& out,
                           const task::ReportFunc& report) {
  report(0.05, "加载数据集");
  VT_TRY(dataset::Dataset ds, datasets_->Get(c, t.DatasetID));
  if (ds.Status == "archived") return Fail(ierr::NewInvalidRequestError("目标数据集已归档，无法同步: " + ds.ID));
  report(0.15, "拉取源数据");
  VT_TRY(QueryResult src, fetchSource(c, t));
  if (src.Columns.empty()) return Fail(ierr::New(ierr::ErrValidation, "源查询结果无列，无法同步"));
  auto cols = dataset::ParseSchema(ds);
  const bool adopt = cols.empty();
  if (adopt) {
    if (!isRegisteredSourceType(ds.SourceType))
      return Fail(ierr::NewInvalidRequestError("目标数据集 schema 为空，数据异常: " + ds.ID));
    VT_TRY(cols, dataset::InferColumnsFromResult(&src));
  }
  const TargetSourceRef ref = ParseTargetSourceRef(t.SourceRef);
  const auto fm = parseFieldMap(t.FieldMap);
  std::optional<int> wm_col;
  // An incremental run must find its watermark column or fail. In a full run the column is
  // optional; if it is there, its greatest value is stored as the mark, so a later switch to
  // incremental starts after these rows.
  if (t.Mode == "incremental") {
    VT_TRY(auto found, resolveSourceColumn(src.Columns, ref.WatermarkCol, fm));
    wm_col = found.first;
  } else if (std::string want = normalizeColumnName(ref.WatermarkCol); !want.empty()) {
    for (size_t i = 0; i < src.Columns.size() && !wm_col; ++i)
      if (normalizeColumnName(src.Columns[i]) == want) wm_col = static_cast<int>(i);
  }
  VT_TRY(auto mapping, buildColumnMapping(cols, src.Columns, fm));
  std::vector<std::string> keys;
  // The schema columns that the map fills become the key columns for AppendRows, each once:
  // {"a":"x","b":"x"} gives the single key x. Without a map, or in a full run, the list stays
  // empty.
  if (t.Mode == "incremental" && fm) {
    std::set<std::string> names;
    for (const auto& col : cols) names.insert(col.Name);
    std::set<std::string> taken;  // several sources onto one target: one key column
    for (const auto& [src_col, dst] : *fm)
      if (names.contains(normalizeColumnName(dst)) && taken.insert(normalizeColumnName(dst)).second) keys.push_back(dst);
  }
  static const std::vector<std::vector<Json>> kNoRows;
  // Rows may be null, and the reference still needs something to refer to; the static empty list
  // outlives this call.
  const auto& src_rows = src.Rows ? *src.Rows : kNoRows;
  std::vector<RowValues> rows;
  rows.reserve(src_rows.size());
  for (const auto& r : src_rows) {
    RowValues row(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      int m = mapping[i];
      // The cells follow the order of cols, not that of the source. An unmapped column (-1) or a
      // row too short for its index gives null: with the mapping {2, -1} the row [a, b, c] becomes
      // [c, null].
      row[i] = m >= 0 && static_cast<size_t>(m) < r.size() ? coerceValue(r[static_cast<size_t>(m)]) : Json(nullptr);
    }
    rows.push_back(std::move(row));
  }
  // Taken from the source rows as fetched, not from the mapped ones, so the watermark column need
  // not exist in the dataset.
  out.watermark = maxWatermarkOfColumn(src_rows, wm_col);

  report(0.45, "写入目标数据集");
  const std::string table = dataset::RowTableName(ds.URI);
  if (t.Mode != "full" && t.Mode != "incremental")
    return Fail(ierr::NewInvalidRequestError("不支持的同步模式: " + t.Mode));
  VT_CHECK(writer_->EnsureTable(c, table, cols));
  VT_TRY(WriteCount written, t.Mode == "full" ? writer_->ReplaceRows(c, table, cols, rows)
                                              : writer_->AppendRows(c, table, cols, rows, keys));
  out.rows = written.rows;
  out.bytes = written.bytes;

  report(0.75, "更新数据集元数据");
  // The adopted schema is stored only after the rows were written, so after a failed write it is
  // still empty and the next run infers it again.
  if (adopt) {
    const std::string schema = dataset::encodeColumnsJSON(cols);
    if (auto st = datasetUpdate(db_, c, "UPDATE cd_datasets SET schema_json = ?, updated_at = ? WHERE id = ?",
                                {schema, text::Now(), ds.ID});
        !st)
      return Fail(ierr::New(ierr::ErrInternalServer, "写回目标数据集 schema 失败", st.error()));
    logger_.Info(c, "登记型数据集已采纳推断 schema", {{"dataset_id", ds.ID}, {"rid", ds.RID}, {"cols", cols.size()}});
  }
  VT_TRY(int64_t count, writer_->CountRows(c, table));
  const Time now = text::Now();
  Status stats;
  // row_count comes from counting the table, but size_bytes from the bytes written: a full run of
  // 200 bytes sets it to 200, an incremental one adds 200 to a stored 1000 and gives 1200. An
  // incremental run that wrote no bytes leaves the size as it is.
  if (t.Mode == "full")
    stats = datasetUpdate(db_, c, "UPDATE cd_datasets SET row_count = ?, size_bytes = ?, updated_at = ? WHERE id = ?",
                          {count, out.bytes, now, ds.ID});
  else if (out.bytes > 0)
    stats = datasetUpdate(db_, c,
                          "UPDATE cd_datasets SET row_count = ?, size_bytes = size_bytes + ?, updated_at = ? WHERE id = ?",
                          {count, out.bytes, now, ds.ID});
  else
    stats = datasetUpdate(db_, c, "UPDATE cd_datasets SET row_count = ?, updated_at = ? WHERE id = ?", {count, now, ds.ID});
  if (!stats)
    return Fail(ierr::New(ierr::ErrInternalServer, "更新数据集统计失败", stats.error()));

  report(0.9, "血缘与质量画像");
  // The rows and their metadata are stored by now, so trouble with lineage or the profile is
  // logged and the run remains a success. Either helper may be absent.
  if (lineage_) {
    const bool object = t.SourceType == "object";
    if (auto st = lineage_->RecordFieldMapping(c, object ? "object" : "datasource", object ? ref.ObjectID : ref.DsID,
                                               "dataset", ds.RID, fm);
        !st)
      logger_.Warn(c, "同步血缘打点失败（不阻断）",
                   {{"target_id", t.ID}, {"dataset_rid", ds.RID}, {"error", ErrorText(st.error())}});
  }
  if (quality_)
    if (auto st = quality_->RunProfileByDataset(c, ds.ID); !st)
      logger_.Warn(c, "同步后质量画像触发失败（不阻断）", {{"dataset_id", ds.ID}, {"error", ErrorText(st.error())}});
  return {};
}

}  // namespace vantri::caldrin::sync
