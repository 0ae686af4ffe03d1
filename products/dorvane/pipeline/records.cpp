/*
 * Maps the pipeline record structs to their database tables and creates those tables. Each
 * DescribeTable overload ties the fields of one struct to column names, constraints, defaults and
 * JSON names, so the stored row and its JSON form follow from one description. AutoMigrate passes
 * the four record types to the migration in turn, and the repositories' generic queries work on
 * the same types. A description is built on first use and shared by later callers.
 */
#include "products/dorvane/pipeline/records.h"

#include "platform/db/migrate.h"

namespace vantri::dorvane::pipeline {

namespace {
// Column type shared by the two JSON fields, a definition's triggers and a run's artifacts.
constexpr const char* kJsonb = "jsonb";
}

// Artifact entries have no table of their own; they are kept as a list inside a run's artifacts
// column. Renaming a key here would therefore make new runs differ from the rows already stored.
Json ToJson(const ArtifactEntry& e) {
  return Json{{"step_id", e.StepID},
              {"step_name", e.StepName},
              {"path", e.Path},
              {"size_bytes", e.SizeBytes},
              {"sha256", e.SHA256}};
}

// The parameter is unnamed and never read: its type alone selects the overload, so a null pointer
// of the record type is enough.
const db::Table<PipelineDefinition>& DescribeTable(const PipelineDefinition*) {
  using R = PipelineDefinition;
  // A function-local static is initialised once, and concurrent first callers wait for it, so the
  // returned reference stays valid afterwards. Default values are SQL text, hence the inner quotes
  // around 'enabled'. They repeat the member defaults in records.h, so the two must change
  // together. The unique index lets projects 1 and 2 each own a "build" pipeline, but not project
  // 1 twice.
  static const auto t = db::Table<R>("dorvane_pipeline_definitions")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
      .Column("git_repo_id", &R::GitRepoID, {.not_null = true, .indexed = true, .json = "git_repo_id"})
      .Column("pipeline_file_path", &R::PipelineFilePath,
              {.size = 512, .not_null = true, .default_value = "'.meravoy.yml'", .json = "pipeline_file_path"})
      .Column("triggers", &R::Triggers, {.type = kJsonb, .json = "triggers", .omit_empty = true})
      .Column("status", &R::Status,
              {.size = 16, .not_null = true, .default_value = "'enabled'", .indexed = true, .json = "status"})
      .Column("created_by", &R::CreatedBy, {.size = 64, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_pipeline_project_name", {"project_id", "name"}, true);
  return t;
}

const db::Table<PipelineRun>& DescribeTable(const PipelineRun*) {
  using R = PipelineRun;
  // definition_id has no index of its own because the unique index begins with it and also serves
  // lookups by definition alone. That index guards the numbering too: if two starts both read 4 as
  // the highest number and both insert 5, the second insert fails. Unlike the other columns, owner
  // is given no JSON name.
  static const auto t = db::Table<R>("dorvane_pipeline_runs")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("definition_id", &R::DefinitionID, {.not_null = true, .json = "definition_id"})
      .Column("run_number", &R::RunNumber, {.not_null = true, .json = "run_number"})
      .Column("trigger_type", &R::TriggerType, {.size = 16, .not_null = true, .indexed = true, .json = "trigger_type"})
      .Column("git_commit_sha", &R::GitCommitSHA, {.size = 64, .json = "git_commit_sha", .omit_empty = true})
      .Column("git_branch", &R::GitBranch, {.size = 64, .json = "git_branch", .omit_empty = true})
      .Column("status", &R::Status,
              {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
      .Column("duration_ms", &R::DurationMs, {.not_null = true, .default_value = "0", .json = "duration_ms"})
      .Column("triggered_by", &R::TriggeredBy, {.size = 64, .json = "triggered_by"})
      .Column("started_at", &R::StartedAt, {.json = "started_at", .omit_empty = true})
      .Column("finished_at", &R::FinishedAt, {.json = "finished_at", .omit_empty = true})
      .Column("artifacts", &R::Artifacts, {.type = kJsonb, .json = "artifacts", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"})
      .Index("idx_pipeline_run_definition_number", {"definition_id", "run_number"}, true);
  return t;
}

const db::Table<PipelineStageRun>& DescribeTable(const PipelineStageRun*) {
  using R = PipelineStageRun;
  // The column name "order" is a reserved word in SQL, so handwritten queries must quote it, as
  // ListByRun of the stage repository does.
  static const auto t = db::Table<R>("dorvane_pipeline_stage_runs")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("run_id", &R::RunID, {.not_null = true, .indexed = true, .json = "run_id"})
      .Column("stage_name", &R::StageName, {.size = 128, .not_null = true, .json = "stage_name"})
      .Column("status", &R::Status,
              {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
      .Column("order", &R::Order, {.not_null = true, .default_value = "0", .json = "order"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<PipelineStepRun>& DescribeTable(const PipelineStepRun*) {
  using R = PipelineStepRun;
  // run_id repeats what stage_run_id already leads to, so that the steps of a run can be listed or
  // closed by one condition without a join through the stages. Both ids must therefore name the
  // same run.
  static const auto t = db::Table<R>("dorvane_pipeline_step_runs")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("run_id", &R::RunID, {.not_null = true, .indexed = true, .json = "run_id"})
      .Column("stage_run_id", &R::StageRunID, {.not_null = true, .indexed = true, .json = "stage_run_id"})
      .Column("step_name", &R::StepName, {.size = 128, .not_null = true, .json = "step_name"})
      .Column("command", &R::Command, {.size = 2048, .json = "command", .omit_empty = true})
      .Column("step_type", &R::StepType,
              {.size = 32, .not_null = true, .default_value = "'shell'", .json = "step_type"})
      .Column("exit_code", &R::ExitCode, {.not_null = true, .default_value = "0", .json = "exit_code"})
      .Column("log_path", &R::LogPath, {.size = 512, .json = "log_path", .omit_empty = true})
      .Column("log_offset", &R::LogOffset, {.not_null = true, .default_value = "0", .json = "log_offset"})
      .Column("status", &R::Status,
              {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// Each table is migrated by its own call, with no transaction around the four here. When one
// fails, the later ones are not attempted.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<PipelineDefinition>(c, db));
  VT_CHECK(db::Migrate<PipelineRun>(c, db));
  VT_CHECK(db::Migrate<PipelineStageRun>(c, db));
  return db::Migrate<PipelineStepRun>(c, db);
}

}  // namespace vantri::dorvane::pipeline
