// The HTTP routes of pipelines and rule-based data quality:
//
//   GET    /pipelines                     every definition, ascending id
//   POST   /pipelines                     create (201 {id})
//   GET    /pipelines/:id                 one
//   PUT    /pipelines/:id                 update
//   DELETE /pipelines/:id                 delete                 admin group
//   GET    /pipelines/:id/runs            runs, newest first (limit, offset)
//   POST   /pipelines/:id/enable          switch on              admin group
//   POST   /pipelines/:id/disable         switch off             admin group
//   POST   /pipelines/:id/run             run as a task          admin group
//   GET    /quality/rules                 rules (scope_type, scope_id)
//   POST   /quality/rules                 create (201 {id})
//   PUT    /quality/rules/:id             update fields and/or enabled
//   DELETE /quality/rules/:id             delete
//   GET    /quality/issues                issues the caller may read, newest first (status)
//   POST   /quality/issues/:id/acknowledge
//   POST   /quality/issues/:id/fix        both: an issue the caller may read
//                                         (404 otherwise), and the change check
//
// Creating and changing a pipeline pass the service's data-source check.
// A run is a "pipeline_run" task the request waits for (15 s by default):
// 200 with the run and task_id when it ends in time, else 202 with the
// task id; the run keeps the caller's identity (also as its triggered_by)
// and stops when the task is cancelled, not when the request ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/task/manager.h"
#include "platform/task/wait.h"
#include "products/caldrin/pipeline/quality.h"
#include "products/caldrin/pipeline/service.h"

namespace vantri::caldrin::pipeline {

// Whether the request's caller may create, change or delete quality rules
// of the scope (scope_type "pipeline" or "object", its id); the refusal
// otherwise. Other scope types are left to the service's validation.
using RuleScopeCheck = std::function<Status(const http::Context&, const std::string& scope_type, uint64_t scope_id)>;
// The issue as the request's caller may read it (its sample left out where
// the caller may not see the values), none when the caller may not read it.
using IssueView =
    std::function<Result<std::optional<DataQualityIssue>>(const http::Context&, DataQualityIssue issue)>;
// Whether the caller may acknowledge and fix the issues it can read.
using IssueChangeCheck = std::function<Status(const http::Context&)>;

struct RouteOptions {
  std::shared_ptr<PipelineService> pipelines;
  std::shared_ptr<QualityService> quality;
  // None: runs execute inside the request.
  std::shared_ptr<task::Manager> tasks;
  // None: rule changes are refused to everybody.
  RuleScopeCheck may_change_rules;
  // None: no issue is shown, and none changed.
  IssueView issue_view;
  IssueChangeCheck may_change_issues;
  log::Logger logger;
  // How long a run request waits for its task, asked per request; none:
  // task::kRequestWait.
  std::function<std::chrono::milliseconds()> wait;
};

// `authed` holds the signed-in routes, `admin` (a group below it behind
// the administrator gate) the delete, enable, disable and run routes.
void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, RouteOptions opts);

}  // namespace vantri::caldrin::pipeline
