// The release-pipeline service: definitions, numbered runs, their execution
// by a pool of workers (shell steps through the runner, deployment steps
// through the deploy trigger), step artifacts and their references,
// cancellation and the sweep of hanging runs.
//
//   auto svc = pipeline::NewPipelineService(db, nullptr, trigger, nullptr, 0, logger);
//   svc->StartWorker(background);                  // fails what an earlier process left open
//   VT_TRY(auto def, svc->CreateDefinition(ctx, d));
//   auto run = svc->StartRun(ctx, def.ID, "manual", "alice");   // queued "pending"
//   VT_CHECK(svc->CancelRun(ctx, run.Run.ID));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/instance/instance.h"
#include "platform/log/log.h"
#include "products/dorvane/pipeline/file.h"
#include "products/dorvane/pipeline/records.h"
#include "products/dorvane/pipeline/repository.h"
#include "products/dorvane/pipeline/runner.h"

namespace vantri::dorvane::pipeline {

// The bytes of a pipeline file; none (no error) when the file is missing.
class PipelineFileProvider {
 public:
  virtual ~PipelineFileProvider() = default;
  virtual Result<std::optional<std::string>> Load(const ctx::Context& c, uint64_t repo_id,
                                                  const std::string& path) = 0;
};

// Runs the sync of a target for a deployment step.
class DeployTrigger {
 public:
  virtual ~DeployTrigger() = default;
  virtual Status TriggerDeploy(const ctx::Context& c, uint64_t sync_target_id, const std::string& triggered_by) = 0;
};

// Reads the file from the folder of a GitOps repository; the path, with its
// links resolved, must stay inside that folder (400 otherwise).
class LocalPipelineFileProvider final : public PipelineFileProvider {
 public:
  explicit LocalPipelineFileProvider(db::Database db) : db_(std::move(db)) {}
  Result<std::optional<std::string>> Load(const ctx::Context& c, uint64_t repo_id, const std::string& path) override;

 private:
  db::Database db_;
};

// A run and the error that came with it (a run made and then failed has
// both).
struct RunResult {
  std::optional<PipelineRun> Run{};
  Error Err{};
};

// A window of a step's log: the text from Offset on, and the log's whole
// size in bytes.
struct StepLog {
  std::string Text{};
  int64_t Offset = 0;
  int64_t Size = 0;
};

struct PipelineServiceOptions {
  // External runs executing at once; later ones wait.
  int ExternalMax = 8;
  // External runs waiting for one of those; a trigger beyond is refused.
  int ExternalQueueSize = 100;
  int QueueSize = 100;
  // Runs of this process "pending" or "running" longer than this (and not
  // executing) are failed by the sweep; with a registry, those of another
  // process only once that process is gone.
  std::chrono::seconds StaleAfter{30 * 60};
  std::chrono::seconds SweepPeriod{300};
  // The most bytes of a step log one answer carries.
  int64_t LogAnswerMax = 1 << 20;
};

class PipelineService : public std::enable_shared_from_this<PipelineService> {
 public:
  PipelineService(db::Database db, std::shared_ptr<Runner> runner, std::shared_ptr<DeployTrigger> deploy,
                  std::shared_ptr<PipelineFileProvider> provider, int workers, log::Logger logger,
                  PipelineServiceOptions options);
  ~PipelineService();
  PipelineService(const PipelineService&) = delete;
  PipelineService& operator=(const PipelineService&) = delete;

  void SetExecContext(const ctx::Context& c);
  // Runs carry the registry's process id, and only the runs of gone
  // processes are closed as left open: at start and at every recovery pass
  // of the registry. Set before StartWorker and any run.
  void SetRegistry(std::shared_ptr<instance::Registry> registry);
  // Once: fails the runs an earlier process left open (every unfinished one
  // without a registry), then starts the workers and the sweeper, which
  // live as long as c.
  void StartWorker(const ctx::Context& c);

  Result<PipelineDefinition> CreateDefinition(const ctx::Context& c, PipelineDefinition d);
  Result<PipelineDefinition> GetDefinition(const ctx::Context& c, uint64_t id);
  Result<std::vector<PipelineDefinition>> ListDefinitions(const ctx::Context& c, uint64_t project_id, int64_t limit,
                                                          int64_t offset);
  // Writes the fields of d that differ from `read` (the definition as the
  // caller read it); the answer is the stored definition.
  Result<PipelineDefinition> UpdateDefinition(const ctx::Context& c, const PipelineDefinition& read,
                                              PipelineDefinition d);
  Status DeleteDefinition(const ctx::Context& c, uint64_t id);
  Status EnableDefinition(const ctx::Context& c, uint64_t id);
  Status DisableDefinition(const ctx::Context& c, uint64_t id);

  RunResult StartRun(const ctx::Context& c, uint64_t definition_id, const std::string& trigger_type,
                     const std::string& triggered_by);
  RunResult ExternalTrigger(const ctx::Context& c, uint64_t definition_id, const std::string& triggered_by);
  Status CancelRun(const ctx::Context& c, uint64_t run_id);

  Result<std::vector<PipelineRun>> ListRuns(const ctx::Context& c, uint64_t definition_id, int64_t limit,
                                            int64_t offset);
  Result<PipelineRun> GetRun(const ctx::Context& c, uint64_t run_id);
  Result<std::vector<PipelineStageRun>> GetStageRuns(const ctx::Context& c, uint64_t run_id);
  Result<std::vector<PipelineStepRun>> GetStepRuns(const ctx::Context& c, uint64_t run_id);
  // At most LogAnswerMax bytes from offset on, or the log's last bytes
  // without one; the text starts and ends on a code-point boundary.
  Result<StepLog> GetStepLog(const ctx::Context& c, uint64_t run_id, uint64_t step_run_id,
                             std::optional<int64_t> offset = std::nullopt);
  // None when the run stored no manifest.
  Result<std::optional<std::vector<ArtifactEntry>>> GetRunArtifacts(const ctx::Context& c, uint64_t run_id);

  // One pass of the sweep; the runs this process executes are passed over.
  void sweepStaleRuns(const ctx::Context& c);
  // Fails the unfinished runs of gone processes (all without a registry);
  // the runs this process executes are passed over. How many.
  Result<int64_t> closeLeftOpen(const ctx::Context& c);
  const PipelineRepos& repos() const { return repos_; }

 private:
  using Manifest = std::vector<ArtifactEntry>;

  ctx::Context execContext(const ctx::Context& c) const;
  Result<PipelineRun> allocateRun(const ctx::Context& c, uint64_t definition_id, const std::string& trigger_type,
                                  const std::string& triggered_by, const std::string& status);
  Result<PipelineFile> loadAndParse(const ctx::Context& c, const PipelineDefinition& d);
  Status checkRepo(const ctx::Context& c, const PipelineDefinition& d);
  Result<PipelineDefinition> definitionOf(const ctx::Context& c, uint64_t id);

  void worker(ctx::Context c);
  void sweeper(ctx::Context c);
  void executeRun(const ctx::Context& c, uint64_t run_id);
  Status executeExternalRun(const ctx::Context& c, PipelineRun& run, const PipelineDefinition& d,
                            const PipelineFile& file);
  std::pair<bool, Error> executeStage(const ctx::Context& c, const PipelineRun& run, const PipelineDefinition& d,
                                      const StageDef& stage, const PipelineStageRun& sr, const std::string& work,
                                      Manifest& manifest);
  void markSkippedSteps(const ctx::Context& c, const PipelineRun& run, const PipelineStageRun& sr,
                        std::span<const StepDef> steps);
  StepOutcome runShellStep(const ctx::Context& c, const PipelineRun& run, const PipelineDefinition& d,
                           const StepDef& step, const PipelineStepRun& sr, const std::string& work,
                           const Manifest& manifest);
  StepOutcome runDeployStep(const ctx::Context& c, const PipelineRun& run, const PipelineDefinition& d,
                            const StepDef& step);
  void finishRun(const ctx::Context& c, PipelineRun& run, const std::string& status);
  bool isRunCancelled(const ctx::Context& c, uint64_t run_id);
  // Gone, or no longer "running" (a read error counts as still running).
  bool runEnded(const ctx::Context& c, uint64_t run_id);

  Result<std::string> stepLogPath(const PipelineRun& run, const PipelineStepRun& sr);
  Result<std::string> artifactDir(uint64_t run_id);
  Status collectStepArtifacts(const StepDef& step, const PipelineStepRun& sr, const std::string& work,
                              Manifest& manifest);
  // The command with its artifact references replaced by their files; each
  // file named goes to *named when it is given.
  Result<std::string> resolveArtifactRefs(const ctx::Context& c, const PipelineRun& run, const PipelineDefinition& d,
                                          const std::string& command, const Manifest& manifest,
                                          std::vector<std::string>* named = nullptr);
  Result<std::string> lookupArtifactRef(const ctx::Context& c, const PipelineRun& run, const PipelineDefinition& d,
                                        std::string_view body, const Manifest& manifest);
  void saveRunArtifacts(const ctx::Context& c, uint64_t run_id, const Manifest& manifest);

  // An external run waiting for, or holding, an execution slot.
  struct externalJob {
    ctx::Context ec;
    PipelineRun run;
    PipelineDefinition def;
    PipelineFile file;
  };
  // Executes the job, then the queued ones, while there are any.
  void externalExecutor(externalJob job);

  bool enqueue(const ctx::Context& c, uint64_t run_id);
  void beginExecuting(uint64_t run_id);
  void endExecuting(uint64_t run_id);

  db::Database db_;
  PipelineRepos repos_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<DeployTrigger> deploy_;
  std::shared_ptr<PipelineFileProvider> provider_;
  log::Logger logger_;
  PipelineServiceOptions options_;
  int workers_;
  std::shared_ptr<instance::Registry> registry_;
  std::string owner_;

  mutable std::mutex startMu_;
  bool started_ = false;
  std::optional<ctx::Context> execCtx_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<uint64_t> queue_;
  std::deque<externalJob> externalQueue_;
  bool stopping_ = false;
  int externalActive_ = 0;
  int externalTasks_ = 0;
  std::multiset<uint64_t> executing_;
  // The context of each run's current shell step; a cancel ends it.
  std::map<uint64_t, ctx::Context> stepCtx_;
  std::vector<std::thread> threads_;
};

// A worker count of 0 or less means 3; absent collaborators get the
// defaults (a ShellRunner over data/pipeline_logs, the local file provider).
std::shared_ptr<PipelineService> NewPipelineService(db::Database db, std::shared_ptr<Runner> runner,
                                                    std::shared_ptr<DeployTrigger> deploy,
                                                    std::shared_ptr<PipelineFileProvider> provider, int workers,
                                                    std::optional<log::Logger> logger,
                                                    PipelineServiceOptions options = {});

// The base path within the folder, both with their links resolved.
bool pathWithin(const std::string& base, const std::string& path);

}  // namespace vantri::dorvane::pipeline
