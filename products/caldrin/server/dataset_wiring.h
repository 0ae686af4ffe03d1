// Adapters between the server and the dataset and lineage packages.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/dataset/handler.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/server/connector_lookup.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::caldrin::server {

// Work the server started itself (scheduler, tasks, start-up): no admitted
// caller and no user id in the context.
bool IsSystemContext(const ctx::Context& ctx);

std::shared_ptr<writepath::LineageRecorder> ActionLineage(std::shared_ptr<lineage::LineageService> s);
std::shared_ptr<dataset::LineageRecorder> DatasetLineage(std::shared_ptr<lineage::LineageService> s);
// The data-source read check of datasets and sync: administrators by role,
// the system context, nobody else; the id must be a positive integer.
std::shared_ptr<dataset::DataSourceAuthorizer> NewDataSourceReadAuthorizer();
// ds_id text -> a new connector of that data source (NOT_FOUND for an id
// that is no positive integer).
dataset::ConnectorProvider DatasetConnectorProvider(ConnectorLookup lookup);

void RegisterDatasetRoutes(http::RouterGroup& authed, std::shared_ptr<dataset::DatasetService> svc);

}  // namespace vantri::caldrin::server
