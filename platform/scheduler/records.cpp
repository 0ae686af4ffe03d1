/*
 * Ties the scheduler's row types to their database tables and turns jobs, runs and list entries
 * into JSON. The pointer that each DescribeTable takes just selects the overload and is not read.
 * The JSON of jobs and runs comes from the same column descriptions, so a column's json name is
 * part of what callers see.
 */
#include "platform/scheduler/records.h"

#include "platform/model/json.h"

namespace vantri::scheduler {

// The unique index on product and name lets one of two processes registering a job insert its row;
// Scheduler::Register counts on the other's insert failing.
const db::Table<SchedulerJob>& DescribeTable(const SchedulerJob*) {
  using R = SchedulerJob;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto t = db::Table<R>("scheduler_jobs")
      .Column("id", &R::ID, {.primary_key = true, .json = "id"})
      .Column("name", &R::Name, {.type = "varchar(255)", .not_null = true, .json = "name"})
      .Column("spec", &R::Spec, {.json = "spec"})
      .Column("enabled", &R::Enabled, {.default_value = "true", .json = "enabled"})
      .Column("last_run_id", &R::LastRunID, {.json = "last_run_id"})
      .Column("next_run_at", &R::NextRunAt, {.json = "next_run_at"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
      .Column("product", &R::Product, {.size = 64, .not_null = true, .default_value = "''"})
      .Column("running_owner", &R::RunningOwner, {.size = 64, .not_null = true, .default_value = "''"})
      .Column("running_at", &R::RunningAt)
      .Index("idx_scheduler_jobs_product_name", {"product", "name"}, true);
  return t;
}

// The indexes serve the scheduler's reads, which filter by product and job name and sort by start
// time.
const db::Table<SchedulerRun>& DescribeTable(const SchedulerRun*) {
  using R = SchedulerRun;
  static const auto t = db::Table<R>("scheduler_runs")
      .Column("id", &R::ID, {.primary_key = true, .json = "id"})
      .Column("job_name", &R::JobName, {.type = "varchar(255)", .json = "job_name"})
      .Column("trigger_type", &R::TriggerType, {.json = "trigger_type"})
      .Column("started_at", &R::StartedAt, {.json = "started_at"})
      .Column("finished_at", &R::FinishedAt, {.json = "finished_at"})
      .Column("status", &R::Status, {.json = "status"})
      .Column("error", &R::Error, {.json = "error"})
      .Column("duration_ms", &R::DurationMs, {.json = "duration_ms"})
      .Column("product", &R::Product, {.size = 64, .not_null = true, .default_value = "''", .indexed = true})
      .Index("idx_scheduler_runs_job_started", {"job_name", "started_at"});
  return t;
}

// The key of product and name keeps one row per job, so claimTick can offer its first row again
// and again without adding a second.
const db::Table<SchedulerTick>& DescribeTable(const SchedulerTick*) {
  using R = SchedulerTick;
  static const auto t = db::Table<R>("scheduler_ticks")
      .Column("product", &R::Product, {.size = 64, .primary_key = true})
      .Column("name", &R::Name, {.size = 255, .primary_key = true})
      .Column("tick", &R::Tick, {.not_null = true, .default_value = "0"});
  return t;
}

Json ToJson(const SchedulerJob& job) { return model::ColumnsToJson(job); }
Json ToJson(const SchedulerRun& run) { return model::ColumnsToJson(run); }

// Written out by hand, as JobInfo has no table. A job without a next firing shows null, not an
// empty string.
Json ToJson(const JobInfo& info) {
  return Json{{"name", info.Name},
              {"spec", info.Spec},
              {"enabled", info.Enabled},
              {"last_run_id", info.LastRunID},
              {"last_status", info.LastStatus},
              {"next_run_at", info.NextRunAt ? Json(text::FormatRFC3339(*info.NextRunAt)) : Json(nullptr)}};
}

}  // namespace vantri::scheduler
