// The scheduler's tables: one row per job and one per run. Each row carries
// the product that owns it, so that products sharing one database keep their
// jobs and runs apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::scheduler {

// One row of scheduler_jobs per product and job name.
struct SchedulerJob {
  std::string ID{};
  std::string Name{};
  std::string Spec{};
  bool Enabled = true;
  std::string LastRunID{};
  std::optional<Time> NextRunAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Product{};
  // The process (its registry id) whose run of the job is going, and since
  // when; "" when none.
  std::string RunningOwner{};
  std::optional<Time> RunningAt{};
};

inline constexpr std::string_view kTriggerCron = "cron";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSuccess = "success";
inline constexpr std::string_view kRunFailed = "failed";

// One row of scheduler_runs per run.
struct SchedulerRun {
  std::string ID{};
  std::string JobName{};
  std::string TriggerType{};
  Time StartedAt{};
  std::optional<Time> FinishedAt{};
  std::string Status{};
  std::string Error{};
  int64_t DurationMs = 0;
  std::string Product{};
};

// One row of scheduler_ticks per product and job: the latest tick that a
// process of the database claimed, so that each tick runs once.
struct SchedulerTick {
  std::string Product{};
  std::string Name{};
  int64_t Tick = 0;
};

// One entry of ListJobs.
struct JobInfo {
  std::string Name{};
  std::string Spec{};
  bool Enabled = false;
  std::string LastRunID{};
  std::string LastStatus{};
  std::optional<Time> NextRunAt{};
};

const db::Table<SchedulerJob>& DescribeTable(const SchedulerJob*);
const db::Table<SchedulerRun>& DescribeTable(const SchedulerRun*);
const db::Table<SchedulerTick>& DescribeTable(const SchedulerTick*);

// JSON of the records under their keys (the owning product is not shown).
Json ToJson(const SchedulerJob& job);
Json ToJson(const SchedulerRun& run);
Json ToJson(const JobInfo& info);

}  // namespace vantri::scheduler
