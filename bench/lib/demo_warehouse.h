// The demonstration warehouse in a fresh temporary folder, a platform
// database that names it as the data source "ostrel_demo_warehouse", and a
// connector cache that opens it: the set-up of the benchmarks that run
// statements on the warehouse.
#pragma once

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/connector/connector.h"
#include "platform/datasource/connector_cache.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/catalog.h"
#include "products/ostrel/server/bootstrap.h"

namespace vantri::bench {

struct DemoWarehouse {
  std::string dir;
  std::string demo;
  db::Database platform;
  std::shared_ptr<datasource::ConnectorCacheService> cache;
};

// `prefix` names the folder under /tmp; `url_options` follow the platform
// database's path (e.g. "?_pragma=busy_timeout(5000)"); `migrate` prepares
// the platform database before the data source is written.
inline Result<DemoWarehouse> OpenDemoWarehouse(const ctx::Context& c, const log::Logger& logger,
                                               const std::string& prefix, const std::string& url_options,
                                               const std::function<Status(db::Database&)>& migrate) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) return Fail(ierr::NewInternalServerError("mkdtemp failed"));
  const std::string demo = tmpl + "/demo.db";
  VT_CHECK(ostrel::server::createDemoDataFileAt(demo, text::Now(), logger));
  VT_TRY(auto platform, db::Database::Open("sqlite://" + tmpl + "/platform.db" + url_options));
  VT_CHECK(migrate(platform));
  model::DataSource ds{.Name = "ostrel_demo_warehouse", .Type = "SQLITE", .ConnectionConfig = "{}"};
  VT_CHECK(db::Insert(c, platform, ds));
  datasource::ConnectorCacheService::Options opts;
  opts.factory = [demo](const domain::DataSource&) {
    domain::ConnectionConfigSchema cfg;
    cfg.Database = demo;
    return connector::NewSQLiteConnector(cfg);
  };
  auto cache = std::make_shared<datasource::ConnectorCacheService>(platform, std::chrono::seconds(300), opts);
  return DemoWarehouse{tmpl, demo, std::move(platform), std::move(cache)};
}

}  // namespace vantri::bench
