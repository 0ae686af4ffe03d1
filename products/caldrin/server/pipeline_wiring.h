// Adapters between the server and the pipeline package: the object types
// and the data-source check it asks, its start-up steps and its routes.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/instance/instance.h"
#include "platform/log/log.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/manager.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/pipeline/service.h"
#include "products/caldrin/server/connector_lookup.h"

namespace vantri::caldrin::server {

std::shared_ptr<pipeline::ObjectTypeReader> PipelineObjectTypes(std::shared_ptr<ontology::OntologyRepository> repo);
// The system context, or administrators by role (an API-key caller carries
// its owner's roles); anyone else 403.
std::shared_ptr<pipeline::DataSourceAuthorizer> NewDataSourceAccessAuthorizer();

// The pipeline service over the platform database, a fresh connector per
// run, the quality service, the lineage graph and the data-source check.
// Runs carry this process's id; those a gone process left "running" are
// closed failed now and at every recovery pass of the registry, and the
// "pipeline_run" runner is registered: call before the task manager's
// Restore.
std::shared_ptr<pipeline::PipelineService> BuildPipelines(const ctx::Context& bg, db::Database db,
                                                          std::shared_ptr<ontology::OntologyRepository> types,
                                                          ConnectorLookup conn_for,
                                                          std::shared_ptr<pipeline::QualityService> quality,
                                                          std::shared_ptr<lineage::LineageService> lineage_svc,
                                                          task::Manager& tasks, instance::Registry& process,
                                                          const log::Logger& logger);

// After Restore and before the scheduler starts: the scheduler is attached
// and every cron pipeline's job registered.
void SchedulePipelines(const ctx::Context& bg, pipeline::PipelineService& svc,
                       std::shared_ptr<scheduler::Scheduler> sched, const log::Logger& logger);

class Server;

// The pipeline and quality-rule routes (delete, enable, disable and run on
// `admin`), GET "/lineage", GET "/scheduler/jobs" and
// "/scheduler/jobs/:name/runs", and the task routes under "/system".
// Quality rules of a pipeline are changed by administrators, those of an
// object type by administrators and holders of "ontology:<name>:write".
void RegisterPipelineWiring(http::RouterGroup& authed, http::RouterGroup& admin, Server& s);

}  // namespace vantri::caldrin::server
