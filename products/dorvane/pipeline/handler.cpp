#include "products/dorvane/pipeline/handler.h"

#include "platform/text/text.h"
#include "products/dorvane/hub/json.h"
#include "products/dorvane/scope/scope.h"

namespace vantri::dorvane::pipeline {

using envelope::fail;
using envelope::ok;

namespace {

Json listJson(const auto& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(hub::RecordJson(r));
  return out;
}

// A list member, re-encoded; absent or null is none.
Result<std::optional<JSON>> triggersMember(const Json& body) {
  auto it = body.find("triggers");
  if (it == body.end() || it->is_null()) return std::optional<JSON>();
  if (!it->is_array()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: triggers must be a list"));
  return std::optional<JSON>(JSON::From(*it));
}

}  // namespace

std::shared_ptr<Handler> NewHandler(HandlerDeps deps) { return std::make_shared<Handler>(std::move(deps)); }

std::vector<envelope::Route> Handler::Routes() const {
  auto bind = [this](void (Handler::*h)(http::Context&) const) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  return {
      {"POST", "/projects/:id/pipelines", "pipeline:write", bind(&Handler::handleCreatePipeline)},
      {"GET", "/projects/:id/pipelines", "pipeline:read", bind(&Handler::handleListPipelines)},
      {"GET", "/pipelines/:id", "pipeline:read", bind(&Handler::handleGetPipeline)},
      {"PUT", "/pipelines/:id", "pipeline:write", bind(&Handler::handleUpdatePipeline)},
      {"DELETE", "/pipelines/:id", "pipeline:write", bind(&Handler::handleDeletePipeline)},
      {"POST", "/pipelines/:id/enable", "pipeline:execute", bind(&Handler::handleEnablePipeline)},
      {"POST", "/pipelines/:id/disable", "pipeline:execute", bind(&Handler::handleDisablePipeline)},
      {"POST", "/pipelines/:id/run", "pipeline:execute", bind(&Handler::handleRunPipeline)},
      {"POST", "/pipelines/:id/external-trigger", "pipeline:execute", bind(&Handler::handleExternalTriggerPipeline)},
      {"GET", "/pipelines/:id/runs", "pipeline:read", bind(&Handler::handleListPipelineRuns)},
      {"GET", "/pipeline-runs/:id", "pipeline:read", bind(&Handler::handleGetPipelineRun)},
      {"POST", "/pipeline-runs/:id/cancel", "pipeline:execute", bind(&Handler::handleCancelPipelineRun)},
      {"GET", "/pipeline-runs/:id/logs/:step_id", "pipeline:read", bind(&Handler::handleGetPipelineStepLog)},
      {"GET", "/pipeline-runs/:id/artifacts", "pipeline:read", bind(&Handler::handleGetPipelineRunArtifacts)},
  };
}

void Handler::audit(http::Context& c, const std::string& event, uint64_t ref, const Json& details) const {
  if (d_.audit) d_.audit(c, event, envelope::strconvUint(ref), "success", details);
}

Result<PipelineDefinition> Handler::checkPipelineAccessible(http::Context& c, uint64_t id) const {
  VT_TRY(auto d, d_.svc->GetDefinition(c.Ctx(), id));
  VT_CHECK(scope::checkProjectAccessible(c, d_.db, d.ProjectID));
  return d;
}

Result<PipelineRun> Handler::checkPipelineRunAccessible(http::Context& c, uint64_t id) const {
  VT_TRY(auto run, d_.svc->GetRun(c.Ctx(), id));
  VT_CHECK(checkPipelineAccessible(c, run.DefinitionID));
  return run;
}

void Handler::handleCreatePipeline(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string name, path;
  uint64_t repo = 0;
  if (auto st = envelope::member(*body, "name", name); !st) return fail(c, st.error());
  if (auto st = envelope::member(*body, "git_repo_id", repo); !st) return fail(c, st.error());
  if (auto st = envelope::member(*body, "pipeline_file_path", path); !st) return fail(c, st.error());
  auto triggers = triggersMember(*body);
  if (!triggers) return fail(c, triggers.error());
  name = std::string(text::TrimSpace(name));
  if (name.empty()) return fail(c, ierr::NewInvalidRequestError("name 不能为空"));
  if (repo == 0) return fail(c, ierr::NewInvalidRequestError("git_repo_id 不能为空"));
  if (auto st = scope::checkProjectExists(c.Ctx(), d_.db, *pid); !st) return fail(c, st.error());
  PipelineDefinition def{.ProjectID = *pid, .Name = name, .GitRepoID = repo, .PipelineFilePath = path,
                         .Triggers = triggers->value_or(JSON{}), .Status = "",
                         .CreatedBy = envelope::currentUsername(c)};
  auto made = d_.svc->CreateDefinition(c.Ctx(), def);
  if (!made) return fail(c, made.error());
  audit(c, "PIPELINE_CREATE", made->ID,
        Json{{"project_id", made->ProjectID}, {"name", made->Name}, {"git_repo_id", made->GitRepoID}});
  Json out = hub::RecordJson(*made);
  if (!out.contains("triggers")) out["triggers"] = nullptr;
  envelope::okStatus(c, 201, std::move(out));
}

void Handler::handleListPipelines(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto list = d_.svc->ListDefinitions(c.Ctx(), *pid, 0, 0);
  if (!list) return fail(c, list.error());
  ok(c, listJson(*list));
}

void Handler::handleGetPipeline(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto d = checkPipelineAccessible(c, *id);
  if (!d) return fail(c, d.error());
  ok(c, hub::RecordJson(*d));
}

void Handler::handleUpdatePipeline(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::optional<std::string> name, path, status;
  std::optional<uint64_t> repo;
  for (auto [key, field] : {std::pair{"name", &name}, {"pipeline_file_path", &path}, {"status", &status}})
    if (auto st = envelope::member(*body, key, *field); !st) return fail(c, st.error());
  if (auto st = envelope::member(*body, "git_repo_id", repo); !st) return fail(c, st.error());
  auto triggers = triggersMember(*body);
  if (!triggers) return fail(c, triggers.error());
  auto d = checkPipelineAccessible(c, *id);
  if (!d) return fail(c, d.error());
  const PipelineDefinition read = *d;
  if (name) {
    const std::string trimmed(text::TrimSpace(*name));
    if (trimmed.empty()) return fail(c, ierr::NewInvalidRequestError("name 不能为空"));
    d->Name = trimmed;
  }
  if (repo) d->GitRepoID = *repo;
  if (path) d->PipelineFilePath = *path;
  if (status) d->Status = *status;
  if (*triggers) d->Triggers = **triggers;
  auto saved = d_.svc->UpdateDefinition(c.Ctx(), read, *d);
  if (!saved) return fail(c, saved.error());
  audit(c, "PIPELINE_UPDATE", saved->ID, Json::object());
  ok(c, hub::RecordJson(*saved));
}

void Handler::handleDeletePipeline(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto d = checkPipelineAccessible(c, *id);
  if (!d) return fail(c, d.error());
  if (auto st = d_.svc->DeleteDefinition(c.Ctx(), *id); !st) return fail(c, st.error());
  audit(c, "PIPELINE_DELETE", *id, Json::object());
  ok(c, Json{{"deleted", *id}});
}

void Handler::setStatus(http::Context& c, bool enable) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto d = checkPipelineAccessible(c, *id);
  if (!d) return fail(c, d.error());
  auto st = enable ? d_.svc->EnableDefinition(c.Ctx(), *id) : d_.svc->DisableDefinition(c.Ctx(), *id);
  if (!st) return fail(c, st.error());
  ok(c, Json{{"id", *id}, {"status", enable ? kDefinitionEnabled : kDefinitionDisabled}});
}

void Handler::handleEnablePipeline(http::Context& c) const { setStatus(c, true); }
void Handler::handleDisablePipeline(http::Context& c) const { setStatus(c, false); }

void Handler::answerRun(http::Context& c, const PipelineDefinition& d, const RunResult& r, const char* event) const {
  if (r.Err) return fail(c, r.Err);
  audit(c, event, r.Run->ID,
        Json{{"pipeline_id", d.ID}, {"run_number", r.Run->RunNumber}, {"status", r.Run->Status}});
  ok(c, hub::RecordJson(*r.Run));
}

void Handler::handleRunPipeline(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto d = checkPipelineAccessible(c, *id);
  if (!d) return fail(c, d.error());
  // Always the caller: a deployment step makes it the author of desired
  // states, so a body's triggered_by is not read.
  const std::string by = envelope::defaultString(envelope::currentUsername(c), "manual");
  answerRun(c, *d, d_.svc->StartRun(c.Ctx(), *id, kTriggerManual, by), "PIPELINE_RUN");
}

void Handler::handleExternalTriggerPipeline(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto d = checkPipelineAccessible(c, *id);
  if (!d) return fail(c, d.error());
  const std::string by = envelope::defaultString(envelope::currentUsername(c), "external");
  answerRun(c, *d, d_.svc->ExternalTrigger(c.Ctx(), *id, by), "PIPELINE_EXTERNAL_TRIGGER");
}

void Handler::handleListPipelineRuns(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto d = checkPipelineAccessible(c, *id);
  if (!d) return fail(c, d.error());
  auto runs = d_.svc->ListRuns(c.Ctx(), *id, 0, 0);
  if (!runs) return fail(c, runs.error());
  ok(c, listJson(*runs));
}

void Handler::handleGetPipelineRun(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto run = checkPipelineRunAccessible(c, *id);
  if (!run) return fail(c, run.error());
  auto stages = d_.svc->GetStageRuns(c.Ctx(), *id);
  if (!stages) return fail(c, stages.error());
  auto steps = d_.svc->GetStepRuns(c.Ctx(), *id);
  if (!steps) return fail(c, steps.error());
  Json out = hub::RecordJson(*run);
  out["stages"] = listJson(*stages);
  out["steps"] = listJson(*steps);
  ok(c, std::move(out));
}

void Handler::handleCancelPipelineRun(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto run = checkPipelineRunAccessible(c, *id);
  if (!run) return fail(c, run.error());
  if (auto st = d_.svc->CancelRun(c.Ctx(), *id); !st) return fail(c, st.error());
  ok(c, Json{{"id", *id}, {"status", kStatusCancelled}});
}

void Handler::handleGetPipelineStepLog(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto step = scope::parseIDParam(c, "step_id");
  if (!step) return fail(c, step.error());
  auto run = checkPipelineRunAccessible(c, *id);
  if (!run) return fail(c, run.error());
  // A log is answered in windows: its tail, or from "offset" on.
  std::optional<int64_t> offset;
  if (const std::string q = c.Query("offset"); !q.empty()) {
    offset = text::ParseInt(q);
    if (!offset || *offset < 0) return fail(c, ierr::NewInvalidRequestError("invalid offset: " + q));
  }
  auto log = d_.svc->GetStepLog(c.Ctx(), *id, *step, offset);
  if (!log) return fail(c, log.error());
  // Where the next window starts: bytes that are no UTF-8 reach the caller
  // as U+FFFD, so the text's length does not tell.
  const int64_t next = log->Offset + static_cast<int64_t>(log->Text.size());
  ok(c, Json{{"run_id", *id}, {"step_id", *step}, {"log", log->Text}, {"offset", log->Offset}, {"next_offset", next},
             {"size", log->Size}});
}

void Handler::handleGetPipelineRunArtifacts(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto run = checkPipelineRunAccessible(c, *id);
  if (!run) return fail(c, run.error());
  auto arts = d_.svc->GetRunArtifacts(c.Ctx(), *id);
  if (!arts) return fail(c, arts.error());
  Json list = nullptr;
  if (*arts) {
    list = Json::array();
    for (const auto& e : **arts) list.push_back(ToJson(e));
  }
  ok(c, Json{{"run_id", *id}, {"artifacts", std::move(list)}});
}

}  // namespace vantri::dorvane::pipeline
