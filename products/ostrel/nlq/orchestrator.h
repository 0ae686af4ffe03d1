// The question-to-SQL orchestrator: one natural-language question of one
// user answered over a registered business database. Data source and
// intent, context (data platform ontology, the product's ontology, else
// retrieval), memory, the schema guard on the question, SQL generation,
// honest refusal, the schema guard on the SQL, secured execution with up to
// two repairs, chart and summary, the query log, audit events and memory.
//
//   auto orch = NewOrchestratorWithOAG({.intent = ..., .rag = ..., ...});
//   VT_TRY(auto answer, orch->HandleQuery(c, "各城市销售额", user_id));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/ostrel/nlq/chart.h"

namespace vantri::audit {
class AuditService;
}
namespace vantri::datasource {
class DataCatalogService;
class DataSourceService;
}  // namespace vantri::datasource
namespace vantri::repository {
class NLQQueryLogRepository;
}

namespace vantri::ostrel::nlq {

class IntentRecognitionService;
class RAGService;
class Text2SQLService;
class QueryExecutorService;
class VisualizationService;
class ConversationMemory;

// Context from the data platform's ontology; plugged in by the server.
struct OAGContext {
  std::string Text;
  bool Hit = false;
  int64_t Objects = 0, Metrics = 0, Tokens = 0, Total = 0;
  bool Truncated = false;
  Json Meta = Json::object();  // the "oag" member of the answer
};
class OAGContextService {
 public:
  virtual ~OAGContextService() = default;
  virtual Result<OAGContext> BuildOAGContext(const ctx::Context& c, const std::string& question,
                                             const std::string& dataSource) = 0;
};
// Context from the product's own ontology; plugged in by the server.
class OntologyContextService {
 public:
  virtual ~OntologyContextService() = default;
  // The text and whether it applies.
  virtual std::pair<std::string, bool> BuildOntologyContext(const ctx::Context& c, const std::string& question) = 0;
};

struct SystemResponse {
  std::string Message, Intent;
  double Confidence = 0;
  std::string DataSourceName, SQLQuery, SQLExplanation;
  std::optional<domain::QueryResult> QueryResult;
  Json Visualization;  // null when none
  bool Degraded = false;
  std::string RAGContext;
  int64_t FixAttempts = 0;
  std::optional<ChartDSL> Dsl;
  std::vector<std::string> RAGChannelsUsed;
  bool OntologyHit = false;
  Json OAG;  // null when none
  bool RLSInjected = false, CLSInjected = false, Rejected = false, Truncated = false;
  int64_t TruncatedTo = 0, ReturnedRows = 0, TotalRows = 0;
};
Json ToJson(const SystemResponse& r);

class OrchestrationService {
 public:
  virtual ~OrchestrationService() = default;
  virtual Result<SystemResponse> HandleQuery(const ctx::Context& c, const std::string& question,
                                             const std::string& userID) = 0;
};
// Implemented by the orchestrator: a question on a named data source.
class nlqForcedDataSourceRunner {
 public:
  virtual ~nlqForcedDataSourceRunner() = default;
  virtual Result<SystemResponse> HandleQueryOnDataSource(const ctx::Context& c, const std::string& question,
                                                         const std::string& userID, const std::string& dataSource) = 0;
};

struct OrchestratorDeps {
  log::Logger logger{};
  std::shared_ptr<IntentRecognitionService> intent{};
  std::shared_ptr<RAGService> rag{};
  std::shared_ptr<Text2SQLService> text2sql{};
  std::shared_ptr<QueryExecutorService> executor{};
  std::shared_ptr<VisualizationService> visualization{};
  std::shared_ptr<datasource::DataCatalogService> catalog{};
  std::shared_ptr<datasource::DataSourceService> dataSources{};
  std::shared_ptr<audit::AuditService> audit{};                 // optional
  std::shared_ptr<DSLEngine> dsl{};
  std::shared_ptr<repository::NLQQueryLogRepository> queryLog{};  // optional
  std::shared_ptr<OntologyContextService> ontology{};           // optional
  std::shared_ptr<OAGContextService> oag{};                     // optional
  bool oagEnabled = false;
  // One deadline for the whole of a question: model calls, retrieval and
  // the statements with their repairs.
  std::chrono::milliseconds questionTimeout{std::chrono::seconds(30)};
};

std::shared_ptr<OrchestrationService> NewOrchestratorWithOAG(OrchestratorDeps deps);
// Attaches the memory to an orchestrator built here; false for any other.
bool AttachConversationMemory(const std::shared_ptr<OrchestrationService>& orch,
                              std::shared_ptr<ConversationMemory> memory);

// "default" for an empty or anonymous user, else the user id.
std::string memorySessionKey(const std::string& userID);
std::string stripSQLComments(std::string_view sql);
bool isRefusalSQL(std::string_view sql);
std::string refusalReason(std::string_view sql, std::string_view explanation);

}  // namespace vantri::ostrel::nlq
