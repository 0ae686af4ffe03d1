// Retrieval for question answering: the keyword schema context and the
// multi-channel recall (metadata, knowledge, history, few-shot, entity) run
// in parallel and fused into ranked documents and context texts; the
// channel settings, the metadata vector index and the "/rag" routes.
//
//   auto rag = NewMultiRAGService(logger, db, store, embedding, knowledge, catalog, data_sources);
//   VT_TRY(auto res, rag->RetrieveMulti(WithRAGUser(c, user_id), question, "warehouse", 0));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_retrieval.h"

namespace vantri::vector {
class VectorStore;
}
namespace vantri::llm {
class EmbeddingService;
}
namespace vantri::datasource {
class DataCatalogService;
class DataSourceService;
}  // namespace vantri::datasource
namespace vantri::http {
class RouterGroup;
}

namespace vantri::ostrel::nlq {

inline constexpr const char* kMetadataCollection = "metadata_embeddings";

struct RAGDocument {
  std::string Channel;
  std::string Content;
  double Score = 0;
  std::string Source;
  std::string TableName;
  std::string DocType;
};
Json ToJson(const RAGDocument& d);

struct RAGContexts {
  std::string TableSchemas, ColumnSynonyms, KnowledgeContext, HistoryContext, FewShotExamples, EntityContext;
};
Json ToJson(const RAGContexts& c);

struct RAGMultiResult {
  std::vector<RAGDocument> Documents;
  RAGContexts Contexts;
  std::vector<std::string> ChannelsUsed;
};

// One result of the knowledge base search; plugged in by the server when
// the knowledge service exists.
struct KnowledgeHit {
  std::string Title;
  std::string Content;
  double Score = 0;
};
class KnowledgeSearcher {
 public:
  virtual ~KnowledgeSearcher() = default;
  virtual Result<std::vector<KnowledgeHit>> Search(const ctx::Context& c, const std::string& query, int limit) = 0;
};

struct EntityHit {
  std::string EntityName, EntityType;
  std::vector<std::string> Aliases;
  std::string Attributes, DocID;
  int64_t ChunkIndex = 0;
  std::string URI, ChunkText;
};
class EntityStore {
 public:
  virtual ~EntityStore() = default;
  virtual Result<std::vector<EntityHit>> MatchEntityHits(const ctx::Context& c, const std::string& question,
                                                         int limit) = 0;
};

class RAGService {
 public:
  virtual ~RAGService() = default;
  virtual std::vector<model::RAGChannelConfig> ListChannels(const ctx::Context& c) = 0;
  virtual Result<Json> RebuildMetadataIndex(const ctx::Context& c, const std::string& dataSourceName) = 0;
  virtual Result<std::string> RetrieveContext(const ctx::Context& c, const std::string& question,
                                              const std::string& dataSourceName,
                                              datasource::DataCatalogService* catalog) = 0;
  virtual Result<RAGMultiResult> RetrieveMulti(const ctx::Context& c, const std::string& question,
                                               const std::string& dataSourceName, int topK) = 0;
  virtual Status UpdateChannels(const ctx::Context& c, const std::vector<model::RAGChannelConfig>& channels) = 0;
};

std::shared_ptr<RAGService> NewMultiRAGService(log::Logger logger, db::Database db,
                                               std::shared_ptr<vector::VectorStore> store,
                                               std::shared_ptr<llm::EmbeddingService> embedding,
                                               std::shared_ptr<KnowledgeSearcher> knowledge,
                                               std::shared_ptr<datasource::DataCatalogService> catalog,
                                               std::shared_ptr<datasource::DataSourceService> dataSources);
std::shared_ptr<RAGService> NewRAGService(log::Logger logger);
bool AttachEntityStore(const std::shared_ptr<RAGService>& svc, std::shared_ptr<EntityStore> store);
// The guardrail over retrieved text: a recalled document (or table text)
// whose text it refuses is left out of the results and the contexts.
using RetrievedTextCheck = std::function<Status(const ctx::Context&, const std::string&)>;
bool AttachRetrievedTextCheck(const std::shared_ptr<RAGService>& svc, RetrievedTextCheck check);

// The retrieval user: none for an empty id or "anonymous".
ctx::Context WithRAGUser(const ctx::Context& c, const std::string& user_id);
// The retrieval user, else the request's user_id, else empty.
std::string RAGUserFromContext(const ctx::Context& c);

std::vector<model::RAGChannelConfig> defaultRAGChannels();
// Min-max rescaling in place (all equal: positives become 1).
void normalizeMinMax(std::vector<double>& v);

// "/rag" routes: retrieve and channel list (signed-in), channel update and
// index rebuild (administrator). `read_gate`, when set, runs before
// retrieve, which reads a data source's schema for the caller.
void RegisterRAGRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<RAGService> svc,
                       std::shared_ptr<datasource::DataSourceService> dsSvc, log::Logger logger,
                       http::Handler read_gate = {});

}  // namespace vantri::ostrel::nlq
