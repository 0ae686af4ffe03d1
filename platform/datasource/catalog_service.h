// The read side of the metadata catalogue: tables and columns of data
// sources as maps and as prompt text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/catalog.h"
#include "platform/repository/catalog_repository.h"

namespace vantri::datasource {

class DataCatalogService {
 public:
  virtual ~DataCatalogService() = default;

  // Table maps with their column maps; an empty list takes every source.
  virtual Result<std::vector<Json>> GetAllSchemasAndMetrics(const ctx::Context& ctx,
                                                            const std::vector<std::string>& names) = 0;
  virtual Result<std::string> GetAllSchemasAndMetricsAsStr(const ctx::Context& ctx,
                                                           const std::vector<std::string>& names) = 0;
  // The stored row (password still encrypted); none when absent.
  virtual Result<std::optional<model::DataSource>> GetDataSourceByName(const ctx::Context& ctx,
                                                                       const std::string& name) = 0;
  virtual std::string GetProjectInfo(const ctx::Context& ctx, const std::vector<std::string>& names) = 0;
};

class dataCatalogServiceImpl final : public DataCatalogService {
 public:
  dataCatalogServiceImpl(std::shared_ptr<repository::TableSchemaRepository> tables,
                         std::shared_ptr<repository::ColumnSchemaRepository> columns,
                         std::shared_ptr<repository::DataSourceRepository> data_sources, log::Logger logger);

  Result<std::vector<Json>> GetAllSchemasAndMetrics(const ctx::Context& ctx,
                                                    const std::vector<std::string>& names) override;
  Result<std::string> GetAllSchemasAndMetricsAsStr(const ctx::Context& ctx,
                                                   const std::vector<std::string>& names) override;
  Result<std::optional<model::DataSource>> GetDataSourceByName(const ctx::Context& ctx,
                                                               const std::string& name) override;
  std::string GetProjectInfo(const ctx::Context& ctx, const std::vector<std::string>& names) override;

 private:
  std::shared_ptr<repository::TableSchemaRepository> tables_;
  std::shared_ptr<repository::ColumnSchemaRepository> columns_;
  std::shared_ptr<repository::DataSourceRepository> data_sources_;
  log::Logger logger_;
};

// The schema text of table maps (as GetAllSchemasAndMetrics gives them):
// "Table: t", its description and selection logic, then a line per column.
std::string SchemaText(const std::vector<Json>& tables);

// Over the platform database with the process's logger.
std::shared_ptr<dataCatalogServiceImpl> NewDataCatalogService(db::Database db);

}  // namespace vantri::datasource
