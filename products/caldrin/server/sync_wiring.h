// Adapters between the server and the sync and quality packages: the
// scheduler and task manager as their collaborators, the quality run after
// a sync, the issue filed for a low score, and their routes.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/instance/instance.h"
#include "platform/log/log.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/manager.h"
#include "products/caldrin/pipeline/quality.h"
#include "products/caldrin/quality/profile.h"
#include "products/caldrin/sync/service.h"

namespace vantri::caldrin::server {

std::shared_ptr<sync::SchedulerLike> SchedulerAdapter(std::shared_ptr<scheduler::Scheduler> s);
std::shared_ptr<sync::TaskManagerLike> TaskManagerAdapter(std::shared_ptr<task::Manager> m);
// The sync service's quality runner: every enabled dataset-scope profile of
// the dataset, newest first.
std::shared_ptr<sync::QualityRunner> DatasetProfileBridge(std::shared_ptr<quality::ProfileService> s);
// The quality service's issue creator over the rule-based issues.
std::shared_ptr<quality::IssueCreator> ProfileIssueBridge(std::shared_ptr<pipeline::QualityService> s);

// Start-up: runs a gone process left running are closed failed (but those
// of tasks still open, which carry them on), now and at every recovery pass
// of the registry; the jobs of profiles and scheduled targets are
// registered again.
void RecoverSyncAndQuality(const ctx::Context& bg, std::shared_ptr<sync::SyncService> sync_svc,
                           quality::ProfileService& profiles, std::shared_ptr<task::Manager> tasks,
                           instance::Registry& process);

// "/quality/profiles" and "/sync/targets" on the signed-in group; the sync
// administrator routes behind the administrator role.
void RegisterSyncQualityRoutes(http::RouterGroup& authed, std::shared_ptr<sync::SyncService> sync_svc,
                               std::shared_ptr<quality::ProfileService> profiles);

}  // namespace vantri::caldrin::server
