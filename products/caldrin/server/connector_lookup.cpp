#include "products/caldrin/server/connector_lookup.h"

#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::caldrin::server {

ConnectorLookup NewConnectorLookup(std::shared_ptr<repository::DataSourceRepository> rows,
                                   datasource::ConnectorFactory make, std::vector<uint8_t> master_key,
                                   log::Logger logger) {
  return [rows = std::move(rows), make = std::move(make), key = std::move(master_key),
          logger = std::move(logger)](const ctx::Context& c, uint64_t id) -> Result<connector::ConnectorPtr> {
    auto row = rows->GetByID(c, id);
    if (!row) return Fail(ierr::NewInternalServerError("failed to load data source", {row.error()}));
    if (!*row) return Fail(ierr::NewNotFoundError("data source " + std::to_string(id) + " not found"));
    auto ds = datasource::StoredDataSource(**row, key, logger);
    if (!ds) return Fail(ierr::NewInternalServerError("failed to parse data source connection config", {ds.error()}));
    auto conn = make(*ds);
    if (!conn)
      return Fail(ierr::NewInternalServerError("create connector for data source " + std::to_string(id), {conn.error()}));
    return std::move(*conn);
  };
}

ConnectorLookup NewPooledConnectorLookup(std::shared_ptr<repository::DataSourceRepository> rows,
                                         std::shared_ptr<datasource::ConnectorCacheService> cache) {
  return [rows = std::move(rows), cache = std::move(cache)](const ctx::Context& c,
                                                            uint64_t id) -> Result<connector::ConnectorPtr> {
    auto row = rows->GetByID(c, id);
    if (!row) return Fail(ierr::NewInternalServerError("failed to load data source", {row.error()}));
    if (!*row) return Fail(ierr::NewNotFoundError("data source " + std::to_string(id) + " not found"));
    auto conn = cache->GetConnector(c, (*row)->Name);
    if (!conn)
      return Fail(ierr::NewInternalServerError("create connector for data source " + std::to_string(id), {conn.error()}));
    return datasource::Borrowed(std::move(*conn));
  };
}

}  // namespace vantri::caldrin::server
