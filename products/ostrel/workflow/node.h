// The node contract of workflows: what the engine hands a node (NodeInput),
// what a node answers (NodeOutput), and the shared services a node may call
// (Deps).
//
// A node reports one of three outcomes:
//   success        output with Status "success", no error;
//   soft failure   output with Status "error" and a text in Error, no error:
//                  not retried, the run goes on and ends "failed";
//   hard failure   an error (with or without an output): retried, three
//                  attempts in all, then the run stops.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::llm {
class LLMService;
}
namespace vantri::datasource {
class ConnectorCacheService;
class DataCatalogService;
class DataSourceService;
}  // namespace vantri::datasource
namespace vantri::auth {
class SecurityService;
}
namespace vantri::audit {
class AuditService;
}
namespace vantri::ostrel::nlq {
class QueryExecutorService;
class OrchestrationService;
}  // namespace vantri::ostrel::nlq
namespace vantri::ostrel::oag {
class Client;
}

namespace vantri::ostrel::workflow {

// Maps of text to any value are JSON objects; null stands for an absent map.
// Numbers that came from JSON documents keep their decimal text (see
// platform/json's exact reading).

struct NodeOutput {
  Json Data = Json::object();  // null: no data
  std::string Status;          // "success" or "error"
  std::string Error;           // the failure text when Status is "error"
  // Empty: every outgoing edge is followed; otherwise only the edges to
  // these ids.
  std::vector<std::string> NextNodes;
};
using NodeOutputPtr = std::shared_ptr<const NodeOutput>;

// What the nodes of one engine run share (the bounds used so far, the run's
// template data). Set by the engine; nodes only hand the input on.
struct RunScope;

// The maps a node reads are borrowed from the run (they outlive every
// Execute call); null pointers stand for absent maps.
struct NodeInput {
  const Json* Config = nullptr;  // the node's "config"
  Json Data = Json::object();    // predecessors' output data, merged in edge order
  const Json* Variables = nullptr;  // the stored global variables (the trigger data never replaces one)
  std::string ExecutionID;
  std::string NodeID;
  std::string TriggerType;
  const Json* TriggerData = nullptr;  // the data that came with the trigger
  // Outputs of the nodes of this run that have run so far, by node id.
  std::map<std::string, NodeOutputPtr> NodeOutputs;
  std::string UserID;
  std::string WorkflowName;
  // The opened secrets of the run (header values, secret global variables);
  // null: none.
  const std::vector<std::string>* Secrets = nullptr;

  RunScope* Scope = nullptr;  // null outside an engine run: no run bound

  // The borrowed maps, or a null value when absent.
  const Json& config() const;
  const Json& variables() const;
  const Json& triggerData() const;
};

// The answer of one Execute: an output (may be null) and an error (null on
// success and on a soft failure).
struct NodeResult {
  NodeOutputPtr Output;
  vantri::Error Err;
};

// Shorthands for node types.
NodeResult Succeed(Json data, std::vector<std::string> next_nodes = {});
NodeResult HardFailure(vantri::Error err, NodeOutputPtr output = nullptr);

class WorkflowNode {
 public:
  virtual ~WorkflowNode() = default;
  virtual NodeResult Execute(const ctx::Context& c, const NodeInput& in) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Type() const = 0;
  // Checks the settings Execute cannot do without. Nothing calls it.
  virtual Status Validate(const Json& config) const = 0;
};

// Delivery functions the server supplies. The e-mail one's log lines write
// the subject as `shown_subject` (the run's secrets masked).
using FeishuNotifyFunc = std::function<Status(const ctx::Context& c, const std::vector<std::string>& recipients,
                                              const std::string& subject, const std::string& body)>;
using EmailNotifyFunc =
    std::function<Status(const ctx::Context& c, const std::vector<std::string>& recipients, const std::string& subject,
                         const std::string& body, const std::map<std::string, std::string>& metadata,
                         const std::string& shown_subject)>;

// The shared services of the nodes and the workflow service. Every member
// may be absent; a node that needs an absent one says so when it runs.
struct Deps {
  db::Database DB;
  log::Logger Logger;  // default: the process-wide logger
  std::shared_ptr<llm::LLMService> LLM;
  std::shared_ptr<datasource::ConnectorCacheService> ConnectorCache;
  std::shared_ptr<nlq::QueryExecutorService> Executor;
  std::shared_ptr<auth::SecurityService> Security;
  std::shared_ptr<datasource::DataCatalogService> Catalog;
  std::shared_ptr<datasource::DataSourceService> DataSourceSvc;
  std::shared_ptr<nlq::OrchestrationService> Orchestrator;
  std::shared_ptr<audit::AuditService> Audit;
  FeishuNotifyFunc FeishuNotify;
  EmailNotifyFunc EmailNotify;
  std::string DefaultDataSourceName;
  std::shared_ptr<oag::Client> OAGClient;
  std::string CaldrinBaseURL;
  std::string CaldrinServiceToken;
  std::function<std::string()> CaldrinServiceTokenFunc;
  std::chrono::milliseconds EventPollInterval{0};  // 0: the scheduler's default
};

// Reading settings: a text setting counts only when the configuration holds
// a JSON string under the key (anything else is the empty text); an object
// setting only when it holds a JSON object (otherwise null).
std::string ConfigString(const Json& config, std::string_view key);
const Json* ConfigObject(const Json& config, std::string_view key);

}  // namespace vantri::ostrel::workflow
