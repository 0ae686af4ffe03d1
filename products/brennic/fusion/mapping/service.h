// Graph mappings of database ingestion sources: one table per source whose
// rows become graph nodes, with edge rules that turn foreign-key columns
// into edges; stored in bf_graph_mappings, proposed from the table's schema
// and foreign keys, and run page by page (keyset paging) on demand as
// "brennic_graph_mapping" tasks or after a batch of the source.
//
//   auto maps = mapping::NewGraphMappingService(db, mapping::SourcesOf(fusion_svc), graph_store, logger);
//   fusion_svc->SetGraphMapping(maps);                 // runs after each batch
//   VT_TRY(auto s, maps->InferMapping(c, source_id, "emp"));
//   VT_TRY(Json view, maps->SaveMapping(c, source_id, &request));
//   VT_TRY(task::Task t, maps->MapToGraphAsync(c, source_id, user_id, true));
//   ...
//   maps->Stop(ctx::Background().WithTimeout(5s));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/task/manager.h"
#include "products/brennic/fusion/mapping/rules.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/fusion/service.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::fusion::mapping {

inline constexpr std::string_view kGraphMappingTask = "brennic_graph_mapping";

// Table bf_graph_mappings: at most one mapping per ingestion source.
struct GraphMapping {
  uint64_t ID = 0;
  uint64_t SourceID = 0;
  std::string SourceTable{};
  std::string NodeLabelCol{};
  std::string NodeIDCol{};
  std::string NodeType{};
  fusion::JSON PropCols{};   // object: property name -> column
  std::string TimeCol{};
  fusion::JSON EdgeRules{};  // array of EdgeRule
  int64_t ChunkSize = 1000;
  bool Enabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};
const db::Table<GraphMapping>& DescribeTable(const GraphMapping*);

// The stored mapping as answered: prop_cols an object (null when saved
// without one), edge_rules an array (null when saved without one or when it
// does not decode).
Json ToJson(const GraphMapping& m);
// What a run reads of the row.
MappingSettings specOf(const GraphMapping& m);

// The result of one run (the task's result).
struct GraphMappingResult {
  uint64_t SourceID = 0;
  uint64_t BatchID = 0;
  std::string Table{};
  int64_t NodesImported = 0;
  int64_t EdgesCreated = 0;
  int64_t EdgesSkipped = 0;  // an end node does not exist
  int64_t Pages = 0;         // non-empty pages of the node pass
  Time StartedAt{};
  Time FinishedAt{};
};
Json ToJson(const GraphMappingResult& r);

// The payload of a "brennic_graph_mapping" task.
struct GraphMappingTaskPayload {
  uint64_t SourceID = 0;
  uint64_t BatchID = 0;
  std::string TriggeredBy{};
  bool IncludeIngest = false;
};
Json ToJson(const GraphMappingTaskPayload& p);

// Progress of a run: a fraction from 0 to 1 and a message.
using Reporter = fusion::GraphMappingHook::Reporter;

// What the mappings use of the ingestion service: its sources (database
// sources with their decrypted settings and connectors), a batch run in
// the caller, and the end of a batch whose mapping failed.
class IngestionSources {
 public:
  virtual ~IngestionSources() = default;
  // Masked; BRENNIC_INGESTION_SOURCE_NOT_FOUND when missing.
  virtual Result<IngestionSource> GetSource(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<std::vector<IngestionSource>> ListSources(const ctx::Context& c) = 0;
  virtual Result<FusionService::SourceForExec> GetSourceForExec(const ctx::Context& c, uint64_t id) = 0;
  // Not connected yet.
  virtual Result<connector::ConnectorPtr> BuildConnector(const IngestionSource& source,
                                                         const ConnectionConfig& connection) = 0;
  virtual Result<IngestionBatch> Ingest(const ctx::Context& c, uint64_t source_id, const std::string& triggered_by) = 0;
  virtual Status MarkBatchGraphMappingFailed(const ctx::Context& c, uint64_t batch_id, const Error& cause) = 0;
  virtual void PublishBatchTerminal(const ctx::Context& c, uint64_t batch_id) = 0;
};
// The ingestion service as IngestionSources.
std::shared_ptr<IngestionSources> SourcesOf(std::shared_ptr<FusionService> fusion);

class GraphMappingService final : public fusion::GraphMappingHook,
                                  public std::enable_shared_from_this<GraphMappingService> {
 public:
  GraphMappingService(db::Database db, std::shared_ptr<IngestionSources> sources,
                      std::shared_ptr<graph::GraphStore> store, log::Logger logger);
  ~GraphMappingService() override;

  // ---- stored mappings
  // NOT_FOUND (BRENNIC_GRAPH_MAPPING_NOT_FOUND) when the source has none.
  Result<Json> GetMapping(const ctx::Context& c, uint64_t source_id);
  // {"mappings": [view + "source_name", "configured"], "unconfigured_source_ids": [...]}
  // over every source (ids empty) or the sources named, ID ascending.
  Result<Json> ListMappings(const ctx::Context& c, const std::vector<uint64_t>& source_ids);
  // Creates or replaces the source's mapping (database sources only).
  Result<Json> SaveMapping(const ctx::Context& c, uint64_t source_id, const GraphMappingRequest* req);
  // A proposal for `table` from the source database's schema and foreign
  // keys; nothing is stored.
  Result<GraphMappingSuggestion> InferMapping(const ctx::Context& c, uint64_t source_id, const std::string& table);

  // ---- runs
  // Queues a "brennic_graph_mapping" task (a fresh ingestion of the source
  // first when include_ingest) and answers its record as queued.
  Result<task::Task> MapToGraphAsync(const ctx::Context& c, uint64_t source_id, const std::string& user_id,
                                     bool include_ingest);
  // The run in the caller, without progress.
  Result<GraphMappingResult> MapRowsToGraph(const ctx::Context& c, uint64_t source_id, uint64_t batch_id);
  // The task runner of "brennic_graph_mapping".
  Result<std::optional<Json>> RunTask(const ctx::Context& c, const task::Task& t, const task::ReportFunc& report);

  // ---- after a batch (fusion::GraphMappingHook)
  bool HasEnabledMapping(const ctx::Context& c, uint64_t source_id) override;
  Result<std::optional<Json>> AfterIngest(const ctx::Context& c, uint64_t source_id, uint64_t batch_id,
                                          const Reporter& reporter) override;

  // Stops the service's task manager (bounded by c).
  void Stop(const ctx::Context& c);

 private:
  void ensureMigrated(const ctx::Context& c);
  Result<std::optional<GraphMapping>> getMappingRow(const ctx::Context& c, uint64_t source_id);
  // The mapping a run needs: present and enabled.
  Result<GraphMapping> enabledMapping(const ctx::Context& c, uint64_t source_id);
  std::shared_ptr<task::Manager> taskManager();
  Result<GraphMappingResult> mapRowsToGraph(const ctx::Context& c, uint64_t source_id, uint64_t batch_id,
                                            const Reporter& report);

  db::Database db_;
  std::shared_ptr<IngestionSources> sources_;
  std::shared_ptr<graph::GraphStore> store_;
  log::Logger logger_;
  std::once_flag migrated_;
  std::once_flag tasks_once_;
  std::shared_ptr<task::Manager> tasks_;
};

std::shared_ptr<GraphMappingService> NewGraphMappingService(db::Database db,
                                                            std::shared_ptr<IngestionSources> sources,
                                                            std::shared_ptr<graph::GraphStore> store,
                                                            log::Logger logger = {});

// The five mapping routes on the signed-in group (list, read) and the
// administrators' group (suggest, save, map-to-graph: they connect to the
// source and can run an ingestion). guards[0], when given, runs before the
// save, guards[1] before map-to-graph.
void RegisterGraphMappingRoutes(http::RouterGroup& signed_in, http::RouterGroup& admin,
                                std::shared_ptr<GraphMappingService> svc, std::vector<http::Handler> guards = {});

}  // namespace vantri::brennic::fusion::mapping
