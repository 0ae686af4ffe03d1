// Typed repositories of the pipeline tables over the generic record
// repository (products/dorvane/store/record_repo.h), and the digest of a
// collected file.
//
//   auto repos = pipeline::NewPipelineRepos(db);
//   VT_TRY(auto n, repos.Runs->MaxRunNumber(ctx, definition_id));   // 0 without runs
//   VT_CHECK(repos.Runs->Finish(ctx, run_id, "success", 1200, now));  // keeps a final state
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/instance/instance.h"
#include "products/dorvane/pipeline/records.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::pipeline {

class PipelineDefinitionRepository : public store::RecordOperations<PipelineDefinition> {
 public:
  // The first definition of (project, name); none without error.
  virtual Result<std::optional<PipelineDefinition>> GetByName(const ctx::Context& c, uint64_t project_id,
                                                              const std::string& name) const = 0;
  // Every definition of the project, id ascending.
  virtual Result<std::vector<PipelineDefinition>> ListByProject(const ctx::Context& c,
                                                                uint64_t project_id) const = 0;
  // NOT_FOUND "pipeline definition %d not found" without the row.
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
};

class PipelineRunRepository : public store::RecordOperations<PipelineRun> {
 public:
  // Newest first; limit and offset apply when above 0.
  virtual Result<std::vector<PipelineRun>> ListByDefinition(const ctx::Context& c, uint64_t definition_id,
                                                            int64_t limit, int64_t offset) const = 0;
  // The largest run number of the definition; 0 without runs.
  virtual Result<int64_t> MaxRunNumber(const ctx::Context& c, uint64_t definition_id) const = 0;
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  // Sets status "running" only on a run that is still "pending"; false when
  // the run has moved on meanwhile (a cancel won). NOT_FOUND without it.
  virtual Result<bool> MarkRunning(const ctx::Context& c, uint64_t id) const = 0;
  // Ends a "pending" or "running" run, and in the same transaction gives its
  // stage and step runs still "pending" or "running" the same status; a run
  // already in a final state is left as it is, without error. NOT_FOUND
  // without the row.
  virtual Status Finish(const ctx::Context& c, uint64_t id, const std::string& status, int64_t duration_ms,
                        Time finished_at) const = 0;
  // Stores the manifest on a run still "pending" or "running"; a run in a
  // final state keeps what it has, without error. NOT_FOUND without the row.
  virtual Status SaveArtifacts(const ctx::Context& c, uint64_t id, const JSON& artifacts) const = 0;
  // Runs still "pending" or "running", id ascending.
  virtual Result<std::vector<PipelineRun>> ListUnfinished(const ctx::Context& c) const = 0;
  // Those of them that `owners` matches.
  virtual Result<std::vector<PipelineRun>> ListUnfinished(const ctx::Context& c,
                                                          const instance::Filter& owners) const = 0;
  // Stage and step runs still "pending" or "running" under a run that has
  // ended (left so by an earlier release) take the run's status; the number
  // of rows changed.
  virtual Result<int64_t> CloseLeftOpen(const ctx::Context& c) const = 0;
};

class PipelineStageRunRepository : public store::RecordOperations<PipelineStageRun> {
 public:
  // By "order" ascending.
  virtual Result<std::vector<PipelineStageRun>> ListByRun(const ctx::Context& c, uint64_t run_id) const = 0;
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  // Inserts rec only while its run is "running", in one transaction that
  // holds the run's row, so that a closing of the run (a cancel, a sweep,
  // another instance's recovery) comes wholly before or after it. False
  // when the run has ended; NOT_FOUND without the run.
  virtual Result<bool> CreateWhileRunning(const ctx::Context& c, PipelineStageRun& rec) const = 0;
  // Moves rec's row from `from` to `to` only while its run is "running",
  // under the run's row as above; false when the run or the row has moved
  // on.
  virtual Result<bool> Transition(const ctx::Context& c, const PipelineStageRun& rec, const std::string& from,
                                  const std::string& to) const = 0;
};

class PipelineStepRunRepository : public store::RecordOperations<PipelineStepRun> {
 public:
  // In the order they were made (id ascending).
  virtual Result<std::vector<PipelineStepRun>> ListByRun(const ctx::Context& c, uint64_t run_id) const = 0;
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  virtual Status SetResult(const ctx::Context& c, uint64_t id, int64_t exit_code,
                           const std::string& log_path) const = 0;
  // As for stage runs.
  virtual Result<bool> CreateWhileRunning(const ctx::Context& c, PipelineStepRun& rec) const = 0;
  virtual Result<bool> Transition(const ctx::Context& c, const PipelineStepRun& rec, const std::string& from,
                                  const std::string& to) const = 0;
};

struct PipelineRepos {
  std::shared_ptr<PipelineDefinitionRepository> Definitions;
  std::shared_ptr<PipelineRunRepository> Runs;
  std::shared_ptr<PipelineStageRunRepository> StageRuns;
  std::shared_ptr<PipelineStepRunRepository> StepRuns;
};

PipelineRepos NewPipelineRepos(db::Database db);

// Lowercase hex SHA-256 of the file's whole content, read in blocks; the
// system's error when it can't be opened or read.
Result<std::string> sha256File(const std::string& path);

}  // namespace vantri::dorvane::pipeline
