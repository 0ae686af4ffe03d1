// The pipeline tables: definitions, runs, stage runs and step runs, and the
// entry of a collected artifact kept in a run's `artifacts` list.
//
//   VT_CHECK(pipeline::AutoMigrate(ctx, db));
//   Json answer = hub::RecordJson(run);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::pipeline {

using JSON = hub::JSON;

inline constexpr const char* kDefinitionEnabled = "enabled";
inline constexpr const char* kDefinitionDisabled = "disabled";

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCancelled = "cancelled";
inline constexpr const char* kStatusSkipped = "skipped";

inline constexpr const char* kTriggerManual = "manual";
inline constexpr const char* kTriggerExternal = "external";

inline constexpr const char* kDefaultPipelineFile = ".meravoy.yml";

// Table dorvane_pipeline_definitions; (project_id, name) is unique.
struct PipelineDefinition {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  uint64_t GitRepoID = 0;
  std::string PipelineFilePath = kDefaultPipelineFile;
  // As the client sent it; read by nothing.
  JSON Triggers{};
  // Only "enabled" lets runs start.
  std::string Status = kDefinitionEnabled;
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table dorvane_pipeline_runs; (definition_id, run_number) is unique.
struct PipelineRun {
  uint64_t ID = 0;
  uint64_t DefinitionID = 0;
  int64_t RunNumber = 0;
  std::string TriggerType{};
  std::string GitCommitSHA{};
  std::string GitBranch{};
  std::string Status = kStatusPending;
  int64_t DurationMs = 0;
  std::string TriggeredBy{};
  std::optional<Time> StartedAt{};
  std::optional<Time> FinishedAt{};
  // A JSON list of ArtifactEntry objects.
  JSON Artifacts{};
  Time CreatedAt{};
  // The registry id of the process that executes it ("" before owners were
  // recorded, or without a registry).
  std::string Owner{};
};

// Table dorvane_pipeline_stage_runs.
struct PipelineStageRun {
  uint64_t ID = 0;
  uint64_t RunID = 0;
  std::string StageName{};
  std::string Status = kStatusPending;
  // Position of the stage in the file, from 0.
  int64_t Order = 0;
  Time CreatedAt{};
};

// Table dorvane_pipeline_step_runs.
struct PipelineStepRun {
  uint64_t ID = 0;
  uint64_t RunID = 0;
  uint64_t StageRunID = 0;
  std::string StepName{};
  std::string Command{};
  std::string StepType = "shell";
  // -1 when the command did not run.
  int64_t ExitCode = 0;
  std::string LogPath{};
  int64_t LogOffset = 0;
  std::string Status = kStatusPending;
  Time CreatedAt{};
};

// One collected file of a run.
struct ArtifactEntry {
  uint64_t StepID = 0;
  std::string StepName{};
  // As declared, "/" separated.
  std::string Path{};
  int64_t SizeBytes = 0;
  // Lowercase hex.
  std::string SHA256{};
};

// {"step_id","step_name","path","size_bytes","sha256"}.
Json ToJson(const ArtifactEntry& e);

const db::Table<PipelineDefinition>& DescribeTable(const PipelineDefinition*);
const db::Table<PipelineRun>& DescribeTable(const PipelineRun*);
const db::Table<PipelineStageRun>& DescribeTable(const PipelineStageRun*);
const db::Table<PipelineStepRun>& DescribeTable(const PipelineStepRun*);

// Creates or completes the four tables; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::pipeline
