// A new connector for a data source id, built from its stored row: every
// call reads the row and builds a connector that is not yet connected (the
// query runners connect for one statement and close again).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/datasource/connector_cache.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/repository/catalog_repository.h"

namespace vantri::caldrin::server {

using ConnectorLookup = std::function<Result<connector::ConnectorPtr>(const ctx::Context&, uint64_t)>;

// Failures: NOT_FOUND "data source %d not found"; INTERNAL_SERVER_ERROR
// "failed to load data source", "failed to parse data source connection
// config" (also a stored secret that does not decrypt) and "create connector
// for data source %d", each with its cause.
ConnectorLookup NewConnectorLookup(std::shared_ptr<repository::DataSourceRepository> rows,
                                   datasource::ConnectorFactory make, std::vector<uint8_t> master_key,
                                   log::Logger logger);

// The data source's shared connector from the cache (created once, kept
// open, replaced when the data source is changed or removed), borrowed:
// closing it leaves it open. Failures as NewConnectorLookup's, the
// cache's own with "create connector for data source %d".
ConnectorLookup NewPooledConnectorLookup(std::shared_ptr<repository::DataSourceRepository> rows,
                                         std::shared_ptr<datasource::ConnectorCacheService> cache);

}  // namespace vantri::caldrin::server
