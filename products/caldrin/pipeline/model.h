// SQL pipelines: their definitions and runs, the store over both, and the
// small table-name, row-count and step-SQL utilities the runs and the
// quality checks share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/columns.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/instance/instance.h"
#include "platform/json/json.h"

namespace re2 {
class RE2;
}

namespace vantri::caldrin::pipeline {

struct PipelineDefinition {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  uint64_t SourceConnectorID = 0;
  uint64_t TargetObjectTypeID = 0;
  std::string SQLSteps{};  // JSON list of SQLStep
  std::string WriteMode = "snapshot_replace";
  std::string TriggerType = "manual";
  std::string CronExpr{};
  bool Enabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct SQLStep {
  std::string Name{};
  std::string SQL{};
  std::string TransformType{};
};

struct PipelineRun {
  uint64_t ID = 0;
  uint64_t PipelineID = 0;
  std::string Status = "running";
  Time StartedAt{};
  std::optional<Time> FinishedAt{};
  int64_t RowsIn = 0;
  int64_t RowsOut = 0;
  std::string Error{};
  std::string TriggeredBy = "manual";
  Time CreatedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
};

const db::Table<PipelineDefinition>& DescribeTable(const PipelineDefinition*);
const db::Table<PipelineRun>& DescribeTable(const PipelineRun*);
// The definition with sql_steps as JSON (null when empty).
Json ToJson(const PipelineDefinition& p);
Json ToJson(const PipelineRun& r);
Json ToJson(const SQLStep& s);

struct CreatePipelineRequest {
  std::string Name{};
  std::string Description{};
  uint64_t SourceConnectorID = 0;
  uint64_t TargetObjectTypeID = 0;
  std::vector<SQLStep> SQLSteps{};
  std::string WriteMode{};
  std::string TriggerType{};
  std::string CronExpr{};
  std::optional<bool> Enabled{};
};

struct UpdatePipelineRequest {
  std::string Description{};
  uint64_t SourceConnectorID = 0;
  uint64_t TargetObjectTypeID = 0;
  std::vector<SQLStep> SQLSteps{};
  std::string WriteMode{};
  std::string TriggerType{};
  std::string CronExpr{};
  std::optional<bool> Enabled{};
};

inline constexpr const char* kPipelineRunTask = "pipeline_run";

// The fixed value sets.
const std::vector<std::string>& validWriteModes();
const std::vector<std::string>& pipelineStepKeywords();

// ^[A-Za-z_][A-Za-z0-9_]*$
const re2::RE2& pipelineIdentRe();
bool isPipelineIdent(std::string_view s);
// One identifier, or several joined by full stops.
bool isQualifiedIdent(std::string_view s);

// Trimmed, with every backquote, double quote and square bracket removed.
std::string normalizeTable(std::string_view name);
// A connector value as a signed integer ("cannot convert %T to int64").
Result<int64_t> toInt64(const Json& value);
// SELECT COUNT(*) of the normalised table; 0 for an empty name.
Result<int64_t> countRows(const ctx::Context& c, connector::Connector& conn, std::string_view table);

// The stored steps; "sql_steps is empty" for none.
Result<std::vector<SQLStep>> ParseSQLSteps(std::string_view raw);
std::string EncodeSQLSteps(const std::vector<SQLStep>& steps);

// The first keyword of a step's SQL, upper case (may be empty).
std::string stepSQLKeyword(std::string_view sql);
// VALIDATION_ERROR (422) for a statement the transform type may not hold.
Status validateStepSQL(std::string_view transform_type, std::string_view sql);

// The table a step writes, by the first match of its pattern.
Result<std::string> parseWriteTable(std::string_view transform_type, std::string_view sql);
Result<std::string> parseCreateTableAs(std::string_view sql);
// Every table after FROM, normalised, in order of appearance.
std::vector<std::string> extractFromTables(std::string_view sql);

// "pipeline:<id>"
std::string pipelineJobName(uint64_t id);

class PipelineRepository {
 public:
  explicit PipelineRepository(db::Database db) : db_(std::move(db)) {}
  Status Create(const ctx::Context& c, PipelineDefinition& p) const;
  Result<std::optional<PipelineDefinition>> GetByID(const ctx::Context& c, uint64_t id) const;
  Result<std::optional<PipelineDefinition>> GetByName(const ctx::Context& c, const std::string& name) const;
  // Writes only these columns, and updated_at, of the stored row: what a
  // racing write changed elsewhere stays. NOT_FOUND when no row has the id.
  Status UpdateColumns(const ctx::Context& c, uint64_t id, const db::ColumnValues& columns) const;
  Status Delete(const ctx::Context& c, uint64_t id) const;
  Result<std::vector<PipelineDefinition>> List(const ctx::Context& c, int64_t limit, int64_t offset) const;
  Status CreateRun(const ctx::Context& c, PipelineRun& r) const;
  Result<std::optional<PipelineRun>> GetRun(const ctx::Context& c, uint64_t id) const;
  Status UpdateRun(const ctx::Context& c, PipelineRun& r) const;
  Result<std::vector<PipelineRun>> ListRuns(const ctx::Context& c, uint64_t pipeline_id, int64_t limit,
                                            int64_t offset) const;
  // Runs still "running" become "failed" with the reason; how many.
  // Only runs started before `before` when given.
  Result<int64_t> FailRunning(const ctx::Context& c, const std::string& reason,
                              std::optional<Time> before = std::nullopt) const;
  // Runs still "running" that `gone` matches become "failed"; how many.
  Result<int64_t> FailRunning(const ctx::Context& c, const std::string& reason, const instance::Filter& gone) const;

 private:
  db::Database db_;
};

std::shared_ptr<PipelineRepository> NewPipelineRepository(db::Database db);

// pipeline_definitions, pipeline_runs, data_quality_rules,
// data_quality_issues, in this order.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::caldrin::pipeline
