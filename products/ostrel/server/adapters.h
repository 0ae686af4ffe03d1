// Small adapters of the server: the chat bot as a notification channel, the
// gateway as the metadata import's text generator, the data-source
// connection function, the default data source, the health checks, and the
// collaborators question answering takes from the product's security and
// ontology and from the data platform's ontology.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/metadata_service.h"
#include "platform/db/db.h"
#include "platform/domain/datasource.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"

namespace vantri::config {
struct Config;
}
namespace vantri::llm {
class Gateway;
}
namespace vantri::vector {
class VectorStore;
}
namespace vantri::datasource {
class DataSourceService;
}
namespace vantri::ostrel::monitoring {
class Checker;
}
namespace vantri::ostrel::nlq {
class ResultMasker;
class OntologyContextService;
class OAGContextService;
}  // namespace vantri::ostrel::nlq
namespace vantri::ostrel::security {
class Service;
}
namespace vantri::ostrel::nlq {
class nlqForcedDataSourceRunner;
class RAGService;
}  // namespace vantri::ostrel::nlq
namespace vantri::ostrel::decision {
class NLQRunner;
class Retriever;
}  // namespace vantri::ostrel::decision
namespace vantri::ostrel::ontology {
class Service;
}
namespace vantri::ostrel::oag {
class Service;
}

namespace vantri::ostrel::server {

// The chat bot as the notification channel "feishu"; metadata "recipients"
// holds the open ids, separated by commas.
class feishuNotifyChannel final : public notify::Channel {
 public:
  using SendFunc = std::function<Status(const ctx::Context&, const std::vector<std::string>& recipients,
                                        const std::string& subject, const std::string& body)>;
  explicit feishuNotifyChannel(SendFunc s = nullptr) : send(std::move(s)) {}

  std::string Name() const override { return "feishu"; }
  Status Send(const ctx::Context& c, std::string_view title, std::string_view body,
              const notify::Metadata& meta) override;

  SendFunc send;
};

// The gateway as the text generator of the metadata import.
class gatewayTextGeneration final : public datasource::TextGenerationService {
 public:
  explicit gatewayTextGeneration(std::shared_ptr<llm::Gateway> gw) : gw_(std::move(gw)) {}
  Result<std::string> GenerateText(const ctx::Context& ctx, const std::string& prompt,
                                   const std::string& task_type) override;

 private:
  std::shared_ptr<llm::Gateway> gw_;
};

// Trimmed app.default_data_source_name; the demonstration source
// "ostrel_demo_warehouse" when it is empty or the configuration default.
std::string resolveDefaultDataSourceName(const config::Config& cfg, const log::Logger& logger);

// Registers "database", "vector", "llm_gateway" (watching
// "deepseek-v4-flash", "qwen", "local_rule") and "disk_space" ("./temp").
void registerHealthChecks(monitoring::Checker& checker, const db::Database& db,
                          std::shared_ptr<vector::VectorStore> store, std::shared_ptr<llm::Gateway> gw);

// The data source of a decimal id text as a connector needs it: the row of
// the data-source service with its stored password decrypted under
// master_key. INVALID_REQUEST "数据源 ID 须为正整数: <id>" for an id that is
// not a positive integer; the service's error unchanged.
Result<domain::DataSource> dataSourceForConnection(const ctx::Context& c, datasource::DataSourceService& svc,
                                                   const db::Database& db, const crypto::Bytes& master_key,
                                                   const std::string& id);

// A new, unconnected connector for a data source id (change capture), made
// by `factory` (empty: connector::CreateConnector).
using DataSourceConnectionFunc =
    std::function<Result<connector::ConnectorPtr>(const ctx::Context& c, const std::string& id)>;
DataSourceConnectionFunc newDataSourceConnection(std::shared_ptr<datasource::DataSourceService> svc,
                                                 db::Database db, crypto::Bytes master_key,
                                                 datasource::ConnectorFactory factory = {});

class ChatInputChecker;

// Masking of every query result by the registered sensitive columns, read
// afresh for each statement (security::PlanStatementMasking before it runs,
// ApplyColumnMasking after); the hash method is keyed by a key derived from
// the master key.
std::shared_ptr<nlq::ResultMasker> newSensitiveColumnMasker(std::shared_ptr<ostrel::security::Service> svc,
                                                            std::span<const std::uint8_t> master_key);
// The product's own ontology as the question pipeline's ontology context.
std::shared_ptr<nlq::OntologyContextService> newOntologyContext(std::shared_ptr<ontology::Service> svc);
// The data platform's ontology context: its text and meta facts. The
// search carries the token the request context holds under
// oag::TokenCtxKey, so the data platform applies the asking user's rights.
std::shared_ptr<nlq::OAGContextService> newOAGContext(std::shared_ptr<oag::Service> svc);
// The input guardrail of the chat route.
std::shared_ptr<ChatInputChecker> newChatGuard(std::shared_ptr<ostrel::security::Service> svc);

// The evidence answers' query channel over the orchestrator: the question
// on the named data source, run as the asking user (the retrieval user or
// the request's user_id; none is refused with "决策结构化通道：缺少用户身份"),
// the answer checked to come from that data source, its first 20 rows.
std::shared_ptr<decision::NLQRunner> newDecisionNLQAdapter(std::shared_ptr<nlq::nlqForcedDataSourceRunner> runner,
                                                           log::Logger logger);
// The product's retrieval as the evidence answers' document channel.
std::shared_ptr<decision::Retriever> newDecisionRetriever(std::shared_ptr<nlq::RAGService> rag);

}  // namespace vantri::ostrel::server
