// Pipeline definitions and their cron jobs.
#include "products/caldrin/pipeline/service.h"

#include <algorithm>

#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"

namespace vantri::caldrin::pipeline {

namespace {

// Stays usable inside Fail(...) because it yields an Error, not a Status. The ErrValidation code
// puts "VALIDATION_ERROR: " before the message when the error is printed.
Error validation(std::string msg) { return ierr::New(ierr::ErrValidation, std::move(msg)); }

Error notFound(uint64_t id) { return ierr::NewNotFoundError("pipeline " + std::to_string(id) + " not found"); }

// The one rule for whether a pipeline gets a cron job. The trigger must be exactly "cron", and a
// blank expression counts as none. Whether the expression parses is not tested here: "every day"
// passes and is left to Register to refuse.
bool schedulable(const PipelineDefinition& p) {
  return p.Enabled && p.TriggerType == "cron" && !text::TrimSpace(p.CronExpr).empty();
}

// Adapter from the shared platform scheduler to the pipeline interface. It must override Follow as
// well, since the interface's default silently drops the maker and jobs stored by other processes
// would get no work here.
class sharedScheduler final : public Scheduler {
 public:
  explicit sharedScheduler(std::shared_ptr<scheduler::Scheduler> s) : s_(std::move(s)) {}
  Status Register(const std::string& name, const std::string& spec, scheduler::JobFunc fn) override {
    return s_->Register(name, spec, std::move(fn));
  }
  Status Unregister(const std::string& name) override { return s_->Unregister(name); }
  void Follow(const std::string& prefix, scheduler::JobMaker make) override { s_->Follow(prefix, std::move(make)); }

 private:
  std::shared_ptr<scheduler::Scheduler> s_;
};

}  // namespace

std::shared_ptr<Scheduler> SchedulerOf(std::shared_ptr<scheduler::Scheduler> s) {
  return std::make_shared<sharedScheduler>(std::move(s));
}

// scheduler_ and authorizer_ start out null, and the service works that way: without the first no
// jobs are kept, without the second no access check is made. A null objects reader is tolerated
// until a draft names a target object type.
PipelineService::PipelineService(db::Database db, std::shared_ptr<ObjectTypeReader> objects,
                                 ConnectorProvider conn_for, std::shared_ptr<QualityService> quality,
                                 std::shared_ptr<lineage::LineageRecorder> lineage, log::Logger logger)
    : db_(db),
      repo_(NewPipelineRepository(db)),
      objects_(std::move(objects)),
      conn_for_(std::move(conn_for)),
      quality_(std::move(quality)),
      lineage_(std::move(lineage)),
      logger_(std::move(logger)) {}

std::shared_ptr<PipelineService> NewPipelineServiceWithLineage(db::Database db,
                                                               std::shared_ptr<ObjectTypeReader> objects,
                                                               ConnectorProvider conn_for,
                                                               std::shared_ptr<QualityService> quality,
                                                               std::shared_ptr<lineage::LineageRecorder> lineage,
                                                               log::Logger logger) {
  // Shared ownership is required, not a convenience: the job functions hold weak_from_this(),
  // which is empty for a service no shared_ptr owns, and each firing would then report the service
  // as stopped.
  return std::make_shared<PipelineService>(std::move(db), std::move(objects), std::move(conn_for),
                                           std::move(quality), std::move(lineage), std::move(logger));
}

void PipelineService::SetScheduler(std::shared_ptr<Scheduler> s) {
  std::lock_guard lock(mu_);
  scheduler_ = std::move(s);
}
void PipelineService::SetDataSourceAuthorizer(std::shared_ptr<DataSourceAuthorizer> a) {
  std::lock_guard lock(mu_);
  authorizer_ = std::move(a);
}
// Hands out a copy of the pointer, so callers use the scheduler without holding mu_ and keep it
// alive even if SetScheduler swaps it meanwhile.
std::shared_ptr<Scheduler> PipelineService::scheduler() {
  std::lock_guard lock(mu_);
  return scheduler_;
}
std::shared_ptr<DataSourceAuthorizer> PipelineService::authorizer() {
  std::lock_guard lock(mu_);
  return authorizer_;
}

// Shared by create and update, and writes nothing. The first failed check is returned, so the
// order decides which message a draft with several faults gets. Callers fill in defaults or stored
// values first, so trigger_type and write_mode are the values that will be in effect.
Status PipelineService::validatePipelineDraft(const ctx::Context& c, const std::vector<SQLStep>& steps,
                                              uint64_t source_id, uint64_t target_id,
                                              const std::string& trigger_type, const std::string& cron_expr,
                                              const std::string& write_mode) {
  if (steps.empty()) return Fail(validation("pipeline requires at least one sql step"));
  static const std::vector<std::string> transforms{"select", "insert", "update", "create_table_as"};
  for (size_t i = 0; i < steps.size(); ++i) {
    const SQLStep& s = steps[i];
    // A nameless step can only be told by position, counted from 1: the entry at i = 2 is reported
    // as "sql step 3". The later messages quote the name, which is known to be non-blank by then.
    if (text::TrimSpace(s.Name).empty()) return Fail(validation("sql step " + std::to_string(i + 1) + " missing name"));
    if (text::TrimSpace(s.SQL).empty()) return Fail(validation("sql step " + text::Quote(s.Name) + " missing sql"));
    if (std::find(transforms.begin(), transforms.end(), s.TransformType) == transforms.end())
      return Fail(validation("sql step " + text::Quote(s.Name) + " unsupported transform_type " +
                             text::Quote(s.TransformType)));
    // Comes after the transform check, so the guard is only asked about the four listed types. Its
    // error text goes in whole, so the message shows the error code twice.
    if (auto st = validateStepSQL(s.TransformType, s.SQL); !st)
      return Fail(validation("sql step " + text::Quote(s.Name) + ": " + ErrorText(st.error())));
  }
  if (source_id == 0) return Fail(validation("pipeline requires source_connector_id"));
  // Asked after the zero test and before the query for the row, so a refusal is returned unchanged
  // and wins over "not found".
  if (auto authz = authorizer()) VT_CHECK(authz->AuthorizeDataSourceAccess(c, source_id));
  VT_TRY(auto row, db_.QueryRow(c, "SELECT COUNT(*) FROM data_sources WHERE id = ?", {static_cast<int64_t>(source_id)}));
  VT_TRY(auto n, db::ToInt(row[0]));
  if (n == 0) return Fail(ierr::NewNotFoundError("data source " + std::to_string(source_id) + " not found"));
  if (trigger_type == "cron" && text::TrimSpace(cron_expr).empty())
    return Fail(validation("cron trigger requires cron_expr"));
  if (trigger_type != "manual" && trigger_type != "cron")
    return Fail(validation("unsupported trigger_type " + text::Quote(trigger_type)));
  const auto& modes = validWriteModes();
  // An empty mode is let through. "changelog" is in the list of valid modes and passes here, to be
  // refused with its own message just below.
  if (!write_mode.empty() && std::find(modes.begin(), modes.end(), write_mode) == modes.end()) {
    std::string all;
    for (const auto& m : modes) all += (all.empty() ? "" : ", ") + m;
    return Fail(validation("unsupported write_mode " + text::Quote(write_mode) + " (expect one of " + all + ")"));
  }
  if (write_mode == "changelog")
    return Fail(ierr::NewInvalidRequestError(
        "write_mode=changelog 暂未实现，请使用 append/append_only_new/snapshot_replace/snapshot_replace_and_remove"));
  // Zero means the pipeline has no target. Returning here is also what lets a service without an
  // object type reader accept such drafts.
  if (target_id == 0) return {};
  if (!objects_) return Fail(ierr::NewInternalServerError("pipeline service missing object type reader"));
  VT_TRY(auto type, objects_->GetObjectTypeByID(c, target_id));
  if (!type) return Fail(ierr::NewNotFoundError("target object type " + std::to_string(target_id) + " not found"));
  return {};
}

// Checks the name, then the draft, inserts the row and finally brings the job in line with it. The
// name is stored as sent, spaces included. A cron expression the scheduler refuses does not fail
// the call: the pipeline is stored, its id returned and a warning logged.
Result<uint64_t> PipelineService::CreatePipeline(const ctx::Context& c, const CreatePipelineRequest& req) {
  if (text::TrimSpace(req.Name).empty()) return Fail(validation("pipeline name is required"));
  VT_TRY(auto existing, repo_->GetByName(c, req.Name));
  if (existing) return Fail(ierr::New(ierr::ErrDuplicateEntry, "pipeline " + text::Quote(req.Name) + " already exists"));
  // The defaults are settled before validation, so what is checked is what gets stored. A request
  // without a trigger becomes "manual" and needs no cron_expr.
  const std::string trigger = req.TriggerType.empty() ? "manual" : req.TriggerType;
  const std::string mode = req.WriteMode.empty() ? "snapshot_replace" : req.WriteMode;
  VT_CHECK(validatePipelineDraft(c, req.SQLSteps, req.SourceConnectorID, req.TargetObjectTypeID, trigger,
                                 req.CronExpr, mode));
  PipelineDefinition p{.Name = req.Name,
                       .Description = req.Description,
                       .SourceConnectorID = req.SourceConnectorID,
                       .TargetObjectTypeID = req.TargetObjectTypeID,
                       .SQLSteps = EncodeSQLSteps(req.SQLSteps),
                       .WriteMode = mode,
                       .TriggerType = trigger,
                       .CronExpr = req.CronExpr,
                       .Enabled = req.Enabled.value_or(true)};
  if (auto st = repo_->Create(c, p); !st) {
    // A create of the same name that won the race.
    if (repository::IsDuplicateKey(st.error()))
      return Fail(ierr::New(ierr::ErrDuplicateEntry, "pipeline " + text::Quote(req.Name) + " already exists"));
    return Fail(st.error());
  }
  resyncSchedule(c, p.ID);
  return p.ID;
}

// Turns an absent row into NOT_FOUND, which the repository reports as an empty optional rather
// than an error.
Result<PipelineDefinition> PipelineService::load(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto p, repo_->GetByID(c, id));
  if (!p) return Fail(notFound(id));
  return *p;
}

// A mix of replace and patch. Description, source, target and steps are written as sent, so
// leaving out the target sets it to 0, while an empty write mode or trigger and an unset Enabled
// keep the stored value. The name is not touched.
Status PipelineService::UpdatePipeline(const ctx::Context& c, uint64_t id, const UpdatePipelineRequest& req) {
  VT_TRY(auto p, load(c, id));
  const std::string trigger = req.TriggerType.empty() ? p.TriggerType : req.TriggerType;
  const std::string mode = req.WriteMode.empty() ? p.WriteMode : req.WriteMode;
  // The expression checked is the request's, not the stored one, so a pipeline that stays on cron
  // must send its cron_expr again.
  VT_CHECK(validatePipelineDraft(c, req.SQLSteps, req.SourceConnectorID, req.TargetObjectTypeID, trigger,
                                 req.CronExpr, mode));
  // Only what the request sets: a racing switch or update keeps its columns.
  db::ColumnValues columns{{"description", req.Description},
                           {"source_connector_id", req.SourceConnectorID},
                           {"target_object_type_id", req.TargetObjectTypeID},
                           {"sql_steps", EncodeSQLSteps(req.SQLSteps)}};
  if (!req.WriteMode.empty()) columns.emplace_back("write_mode", req.WriteMode);
  if (!req.TriggerType.empty()) columns.emplace_back("trigger_type", req.TriggerType);
  // On a manual pipeline an empty expression leaves the stored one alone: "0 0 1 * * *" survives
  // an update that omits it.
  if (!req.CronExpr.empty() || trigger == "cron") columns.emplace_back("cron_expr", req.CronExpr);
  if (req.Enabled) columns.emplace_back("enabled", *req.Enabled);
  // Updates the existing row instead of saving the loaded copy, so a pipeline deleted since load()
  // is reported as not found and not brought back.
  VT_CHECK(repo_->UpdateColumns(c, id, columns));
  resyncSchedule(c, id);
  return {};
}

Result<PipelineDefinition> PipelineService::GetPipeline(const ctx::Context& c, uint64_t id) { return load(c, id); }

Result<std::vector<PipelineDefinition>> PipelineService::ListPipelines(const ctx::Context& c) {
  return repo_->List(c, 0, 0);
}

Status PipelineService::DeletePipeline(const ctx::Context& c, uint64_t id) {
  VT_CHECK(load(c, id));
  VT_CHECK(repo_->Delete(c, id));
  // The row is gone by now, so the re-read finds nothing and the job is unregistered.
  resyncSchedule(c, id);
  return {};
}

Status PipelineService::EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) {
  // Writes the one column without loading the row first, so a concurrent update keeps its steps
  // and expression. A missing id is refused by the update itself.
  VT_CHECK(repo_->UpdateColumns(c, id, {{"enabled", enabled}}));
  resyncSchedule(c, id);
  return {};
}

// The job holds the id, not a copy of the definition. It fails only when RunPipeline returns an
// error; a run that was recorded and ended as "failed" still counts as a successful job.
scheduler::JobFunc PipelineService::pipelineJobFunc(uint64_t id) {
  // The scheduler may outlive the service: a late firing finds it gone.
  return [self = weak_from_this(), id](const ctx::Context& c, const std::string&) -> Status {
    // The locked pointer keeps the service alive until the run is over.
    auto svc = self.lock();
    if (!svc) return Fail(ierr::New(ierr::ErrServiceUnavailable, "pipeline service stopped"));
    VT_CHECK(svc->RunPipeline(c, id, "cron"));
    return {};
  };
}

// Call with sync_mu_ held and a freshly read row, as resyncSchedule does; an older copy could undo
// a newer registration. A failed registration is logged, not returned, because the row is already
// stored.
void PipelineService::syncSchedule(const PipelineDefinition& p) {
  auto s = scheduler();
  if (!s) return;
  if (!schedulable(p)) {
    (void)s->Unregister(pipelineJobName(p.ID));
    return;
  }
  if (auto st = s->Register(pipelineJobName(p.ID), p.CronExpr, pipelineJobFunc(p.ID)); !st)
    logger_.Warn("管道 cron 注册失败",
                 {{"pipeline_id", p.ID}, {"cron_expr", p.CronExpr}, {"error", ErrorText(st.error())}});
}

// The job follows the row as stored after the caller's write. Reads and
// registrations are serialised, so the last one sees the last write and
// the scheduler is left agreeing with the row.
void PipelineService::resyncSchedule(const ctx::Context& c, uint64_t id) {
  auto s = scheduler();
  if (!s) return;
  // Held across the read and the registration. Otherwise a disable could read enabled = false, a
  // racing enable could write true and register, and the first thread would then unregister a job
  // the row asks for.
  std::lock_guard lock(sync_mu_);
  auto p = repo_->GetByID(c, id);
  // A failed read leaves the job as it was. The caller's write has succeeded, so this is only
  // logged.
  if (!p) {
    logger_.Warn("管道 cron 注册失败", {{"pipeline_id", id}, {"error", ErrorText(p.error())}});
    return;
  }
  if (!*p) {
    (void)s->Unregister(pipelineJobName(id));
    return;
  }
  syncSchedule(**p);
}

Status PipelineService::RegisterScheduled(const ctx::Context& c) {
  auto s = scheduler();
  if (!s) return {};
  // Pipelines that other instances schedule from now on run here too.
  const std::string prefix = pipelineJobName(0).substr(0, pipelineJobName(0).size() - 1);
  // The prefix is the name for id 0 without its last digit: "pipeline:0" gives "pipeline:", and
  // "pipeline:12" then yields id 12. The maker may be called long after this method returns, hence
  // the weak pointer.
  s->Follow(prefix, [self = weak_from_this(), prefix](const std::string& name) -> scheduler::JobFunc {
    auto svc = self.lock();
    auto id = text::ParseUint(name.substr(prefix.size()));
    // Rebuilding the name admits only its exact spelling: a "pipeline:012" read as 12 would
    // rebuild to "pipeline:12" and be turned down. An empty function means there is no work for
    // that name.
    if (!svc || !id || pipelineJobName(*id) != name) return {};
    // Uses a background context since the caller's may have ended by then. The row is read afresh,
    // so a pipeline disabled or deleted in the meantime gets no job.
    auto p = svc->repo_->GetByID(ctx::Background(), *id);
    if (!p || !*p || !schedulable(**p)) return {};
    return svc->pipelineJobFunc(*id);
  });
  VT_TRY(auto all, repo_->List(c, 0, 0));
  for (const auto& p : all) {
    if (!schedulable(p)) continue;
    // One bad expression is logged and skipped, so it cannot keep the remaining pipelines from
    // being scheduled.
    if (auto st = s->Register(pipelineJobName(p.ID), p.CronExpr, pipelineJobFunc(p.ID)); !st)
      logger_.Warn("管道 cron 注册失败（跳过该管道）",
                   {{"pipeline_id", p.ID}, {"cron_expr", p.CronExpr}, {"error", ErrorText(st.error())}});
  }
  return {};
}

}  // namespace vantri::caldrin::pipeline
