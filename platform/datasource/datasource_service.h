// The registry of business databases: rows of data_sources with encrypted
// passwords (answered as "****"), connection tests, live table lists and
// the active list of the running configuration.
//
//   auto cache = std::make_shared<ConnectorCacheService>(db, kDefaultCacheExpiry);
//   auto svc = NewDataSourceServiceWithCache(db, audit, cfg, cache);
//   VT_TRY(auto ds, svc->CreateDataSource(ctx, req, user_id));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/target_policy.h"
#include "platform/db/db.h"
#include "platform/domain/datasource.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/repository/catalog_repository.h"

namespace vantri::datasource {

class DataSourceService {
 public:
  virtual ~DataSourceService() = default;

  virtual Result<domain::DataSourceSchema> CreateDataSource(const ctx::Context& ctx,
                                                            const domain::DataSourceCreate& req,
                                                            const std::string& current_user_id) = 0;
  virtual Result<bool> DeleteDataSource(const ctx::Context& ctx, uint64_t id, const std::string& current_user_id) = 0;
  virtual Result<std::vector<domain::DataSourceSchema>> GetAllDataSources(const ctx::Context& ctx, int64_t skip,
                                                                          int64_t limit) = 0;
  virtual Result<domain::DataSourceSchema> GetDataSourceByID(const ctx::Context& ctx, uint64_t id) = 0;
  // A flat list: each table entry followed by its column entries.
  virtual Result<std::vector<Json>> GetTableSchemasFromDataSource(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Status RefreshActiveDataSources(const ctx::Context& ctx) = 0;
  // {"success","message"}; a failed test is an answer, not an error.
  virtual Result<Json> TestDataSourceConnection(const ctx::Context& ctx, const domain::DataSourceCreate& req) = 0;
  virtual Result<Json> TestDataSourceConnectionByID(const ctx::Context& ctx, uint64_t id,
                                                    const std::optional<domain::DataSourceCreate>& override_req) = 0;
  virtual Result<domain::DataSourceSchema> UpdateDataSource(const ctx::Context& ctx, uint64_t id,
                                                            const domain::DataSourceUpdate& update,
                                                            const std::string& current_user_id) = 0;
};

class dataSourceServiceImpl final : public DataSourceService {
 public:
  dataSourceServiceImpl(db::Database db, std::shared_ptr<audit::AuditService> audit,
                        std::shared_ptr<config::Config> cfg, std::shared_ptr<ConnectorCacheService> cache,
                        ConnectorFactory factory = {});

  Result<domain::DataSourceSchema> CreateDataSource(const ctx::Context& ctx, const domain::DataSourceCreate& req,
                                                    const std::string& current_user_id) override;
  Result<bool> DeleteDataSource(const ctx::Context& ctx, uint64_t id, const std::string& current_user_id) override;
  Result<std::vector<domain::DataSourceSchema>> GetAllDataSources(const ctx::Context& ctx, int64_t skip,
                                                                  int64_t limit) override;
  Result<domain::DataSourceSchema> GetDataSourceByID(const ctx::Context& ctx, uint64_t id) override;
  Result<std::vector<Json>> GetTableSchemasFromDataSource(const ctx::Context& ctx, uint64_t id) override;
  Status RefreshActiveDataSources(const ctx::Context& ctx) override;
  Result<Json> TestDataSourceConnection(const ctx::Context& ctx, const domain::DataSourceCreate& req) override;
  Result<Json> TestDataSourceConnectionByID(const ctx::Context& ctx, uint64_t id,
                                            const std::optional<domain::DataSourceCreate>& override_req) override;
  Result<domain::DataSourceSchema> UpdateDataSource(const ctx::Context& ctx, uint64_t id,
                                                    const domain::DataSourceUpdate& update,
                                                    const std::string& current_user_id) override;

  std::shared_ptr<ConnectorCacheService> ConnectorCache() const { return cache_; }
  // Connector creation for connection tests (uncached); tests replace it.
  void SetConnectorFactory(ConnectorFactory factory) { factory_ = std::move(factory); }
  void SetLogger(log::Logger logger) { logger_ = std::move(logger); }
  // The store of data-source rows read outside transactions; tests wrap it.
  void SetDataSourceRepository(std::shared_ptr<repository::DataSourceRepository> repo) {
    data_sources_ = std::move(repo);
  }
  // Creations, updates and tests that reach what the policy forbids are
  // refused with INVALID_REQUEST (400); the test factory is guarded too.
  // Set after SetConnectorFactory.
  void SetTargetPolicy(std::shared_ptr<const TargetPolicy> policy);

 private:
  // An update applied to a stored row: the row with the new name, type and
  // (when the update carries connection changes) settings, the settings
  // with the password in plain text, and the columns it writes.
  struct plannedUpdate {
    model::DataSource row;
    domain::ConnectionConfigSchema settings;
    bool connection_changes = false;
    std::vector<std::string> columns;
  };
  Result<plannedUpdate> planUpdate(const ctx::Context& ctx, const model::DataSource& stored,
                                   const domain::DataSourceUpdate& update) const;
  crypto::Bytes masterKey() const;
  Status checkTarget(const std::string& type, const domain::ConnectionConfigSchema& settings) const;
  Json testConnectorConnection(const ctx::Context& ctx, const std::string& name, const std::string& type,
                               const domain::ConnectionConfigSchema& settings);
  // Deletes the row of row.ID and its catalogue; `row` becomes the row as
  // it was deleted. NOT_FOUND when it is gone.
  Status deleteRowAndCatalogue(const ctx::Context& ctx, model::DataSource& row);

  db::Database db_;
  std::shared_ptr<repository::DataSourceRepository> data_sources_;
  std::shared_ptr<repository::TableSchemaRepository> tables_;
  std::shared_ptr<repository::ColumnSchemaRepository> columns_;
  std::shared_ptr<audit::AuditService> audit_;
  log::Logger logger_;
  std::shared_ptr<ConnectorCacheService> cache_;
  std::shared_ptr<config::Config> cfg_;
  ConnectorFactory factory_;
  std::shared_ptr<const TargetPolicy> policy_;
};

// Builds its own cache over db (300 s, master key from the configuration).
std::shared_ptr<dataSourceServiceImpl> NewDataSourceService(db::Database db,
                                                            std::shared_ptr<audit::AuditService> audit,
                                                            std::shared_ptr<config::Config> cfg);
// The given cache (required) gets the configuration's master key.
std::shared_ptr<dataSourceServiceImpl> NewDataSourceServiceWithCache(db::Database db,
                                                                     std::shared_ptr<audit::AuditService> audit,
                                                                     std::shared_ptr<config::Config> cfg,
                                                                     std::shared_ptr<ConnectorCacheService> cache);

// A row as the service answers it: password "****" when set, an empty
// description filled in. A stored connection_config that does not parse
// fails with "failed to unmarshal connection config: ...".
Result<domain::DataSourceSchema> convertModelToSchema(const model::DataSource& row);
// True for a PostgreSQL 23505 in the chain or a text that mentions 23505
// or "unique".
bool isUniqueConstraintError(const vantri::Error& err);
// The live schema as the import takes it: table maps with their columns.
std::vector<Json> modelSchemasToMaps(const std::vector<model::TableSchema>& tables);

}  // namespace vantri::datasource
