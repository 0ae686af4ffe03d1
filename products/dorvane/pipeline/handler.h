// The pipeline routes of the delivery server, under "/api/v1": definitions
// of a project, enabling and disabling, manual and external starts, runs
// with their stages and steps, cancellation, step logs and artifacts.
//
//   auto h = pipeline::NewHandler({.db = db, .svc = svc, .audit = audit});
//   server.mountRoutes(authed, h->Routes());   // each behind RequirePerm(r.Perm)
//
// Every route checks the caller's access to the pipeline's project; a run
// is always started in the caller's name.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/context.h"
#include "products/dorvane/envelope/envelope.h"
#include "products/dorvane/pipeline/service.h"

namespace vantri::dorvane::pipeline {

struct HandlerDeps {
  db::Database db;
  std::shared_ptr<PipelineService> svc;
  envelope::AuditFunc audit;
};

class Handler {
 public:
  explicit Handler(HandlerDeps deps) : d_(std::move(deps)) {}

  // The fourteen guarded routes, paths relative to "/api/v1".
  std::vector<envelope::Route> Routes() const;

  void handleCreatePipeline(http::Context& c) const;
  void handleListPipelines(http::Context& c) const;
  void handleGetPipeline(http::Context& c) const;
  void handleUpdatePipeline(http::Context& c) const;
  void handleDeletePipeline(http::Context& c) const;
  void handleEnablePipeline(http::Context& c) const;
  void handleDisablePipeline(http::Context& c) const;
  void handleRunPipeline(http::Context& c) const;
  void handleExternalTriggerPipeline(http::Context& c) const;
  void handleListPipelineRuns(http::Context& c) const;
  void handleGetPipelineRun(http::Context& c) const;
  void handleCancelPipelineRun(http::Context& c) const;
  void handleGetPipelineStepLog(http::Context& c) const;
  void handleGetPipelineRunArtifacts(http::Context& c) const;

 private:
  Result<PipelineDefinition> checkPipelineAccessible(http::Context& c, uint64_t id) const;
  Result<PipelineRun> checkPipelineRunAccessible(http::Context& c, uint64_t id) const;
  void audit(http::Context& c, const std::string& event, uint64_t ref, const Json& details) const;
  void setStatus(http::Context& c, bool enable) const;
  void answerRun(http::Context& c, const PipelineDefinition& d, const RunResult& r, const char* event) const;

  HandlerDeps d_;
};

std::shared_ptr<Handler> NewHandler(HandlerDeps deps);

}  // namespace vantri::dorvane::pipeline
