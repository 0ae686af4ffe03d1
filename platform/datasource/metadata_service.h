// Fills the metadata catalogue (table_schemas, column_schemas) of a data
// source from its live schema, optionally described by a language model,
// and prunes rows the live schema no longer has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/repository/catalog_repository.h"

namespace vantri::datasource {

// The text generation the import needs of the language-model gateway.
class TextGenerationService {
 public:
  virtual ~TextGenerationService() = default;
  // The model's answer to `prompt`, routed by `task_type`.
  virtual Result<std::string> GenerateText(const ctx::Context& ctx, const std::string& prompt,
                                           const std::string& task_type) = 0;
};

// What the sample rows of one table become before they go into a prompt
// (masking, personal-data guard). An error stops the import: nothing of
// the table is sent.
using SampleGuard = std::function<Result<std::vector<std::vector<Json>>>(
    const ctx::Context& ctx, const std::string& table, const domain::QueryResult& sample)>;

class MetadataGenerationService {
 public:
  virtual ~MetadataGenerationService() = default;

  // {"status","message"}.
  virtual Result<Json> DeleteAllMetadataForDataSource(const ctx::Context& ctx, uint64_t id) = 0;
  // Reads the live schema through the cached connector, then imports it.
  virtual Result<Json> GenerateMetadataFromDataSource(const ctx::Context& ctx, uint64_t id, bool regenerate_all,
                                                      bool ai_generate_descriptions, bool prune_stale) = 0;
  // {"status","message","deletedTables","deletedColumns"}. Note the order
  // of the first two flags, unlike GenerateMetadataFromDataSource.
  virtual Result<Json> ImportMetadataFromDataSource(const ctx::Context& ctx, uint64_t id,
                                                    bool ai_generate_descriptions, bool regenerate_all,
                                                    bool prune_stale, const std::vector<Json>& live_tables) = 0;
};

class metadataGenerationServiceImpl final : public MetadataGenerationService {
 public:
  // The catalogue is written on `db`, each import in one transaction.
  metadataGenerationServiceImpl(db::Database db, std::shared_ptr<TextGenerationService> llm,
                                std::shared_ptr<DataSourceService> data_sources,
                                std::shared_ptr<config::Config> cfg, log::Logger logger,
                                std::shared_ptr<ConnectorCacheService> cache);

  // Set before the service is shared; without one, samples go as read.
  void SetSampleGuard(SampleGuard guard) { sample_guard_ = std::move(guard); }

  Result<Json> DeleteAllMetadataForDataSource(const ctx::Context& ctx, uint64_t id) override;
  Result<Json> GenerateMetadataFromDataSource(const ctx::Context& ctx, uint64_t id, bool regenerate_all,
                                              bool ai_generate_descriptions, bool prune_stale) override;
  Result<Json> ImportMetadataFromDataSource(const ctx::Context& ctx, uint64_t id, bool ai_generate_descriptions,
                                            bool regenerate_all, bool prune_stale,
                                            const std::vector<Json>& live_tables) override;

 private:
  struct stats {
    int64_t createdTables = 0, updatedTables = 0, createdColumns = 0, updatedColumns = 0, deletedTables = 0,
            deletedColumns = 0;
  };
  Result<std::vector<Json>> collectLLMInputData(const ctx::Context& ctx, connector::Connector& conn,
                                                const std::vector<Json>& live_tables);
  class storedCatalogue;
  // All or nothing: a failure leaves the stored catalogue as it was.
  Status updateDatabaseMetadata(const ctx::Context& ctx, uint64_t id, const std::vector<Json>& live_tables,
                                const std::vector<Json>& model_tables, bool ai_generate_descriptions,
                                bool regenerate_all, bool prune_stale, stats& st);
  Status pruneStaleMetadata(const ctx::Context& ctx, const db::Tx& tx, uint64_t id,
                            const std::vector<Json>& live_tables, storedCatalogue& stored, stats& st);

  db::Database db_;
  std::shared_ptr<repository::TableSchemaRepository> tables_;
  std::shared_ptr<repository::ColumnSchemaRepository> columns_;
  std::shared_ptr<TextGenerationService> llm_;
  std::shared_ptr<DataSourceService> data_sources_;
  std::shared_ptr<config::Config> cfg_;
  log::Logger logger_;
  std::shared_ptr<ConnectorCacheService> cache_;
  SampleGuard sample_guard_;
};

// Over the platform database; llm may be null (no AI descriptions).
std::shared_ptr<metadataGenerationServiceImpl> NewMetadataGenerationService(
    db::Database db, std::shared_ptr<TextGenerationService> llm, std::shared_ptr<DataSourceService> data_sources,
    std::shared_ptr<config::Config> cfg, std::shared_ptr<ConnectorCacheService> cache);

// The prompt that asks for the metadata of the given table inputs.
std::string constructJsonLlmPrompt(const std::string& source_name, const std::vector<Json>& table_inputs);
// Drops a leading "```json" and a trailing "```" fence.
std::string stripJSONFences(std::string_view text);

// Sample-data budget of one import, in bytes of JSON.
inline constexpr size_t kSampleDataBudget = 204800;

}  // namespace vantri::datasource
