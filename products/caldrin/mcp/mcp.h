// The data platform's MCP endpoint: JSON-RPC 2.0 over one message at a
// time, with five tools that search the ontology, query objects, read
// metrics, execute actions and read datasets as the calling user.
//
//   auto srv = mcp::NewServer({.Enabled = true}, deps);   // ErrDisabled when off
//   std::string answer = (*srv)->ServeRPC(c, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session);
//   group.POST("/mcp", (*srv)->Handler(resolver));        // the HTTP transport
//
// The server is built once and read-only afterwards; the session of a call
// travels in its context. Tools reach the collaborators through small ports
// (ports.cpp adapts the program's services to them).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/metric/model.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/semantic/search.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::audit {
class AuditService;
}
namespace vantri::http {
class Context;
}
namespace vantri::caldrin::ontology {
class OntologyService;
}
namespace vantri::caldrin::metric {
class MetricService;
}

namespace vantri::caldrin::mcp {

inline constexpr const char* kDefaultName = "vantri-caldrin-mcp";
inline constexpr const char* kDefaultVersion = "v5-stage5-b7-3";
inline constexpr const char* kProtocolVersion = "2025-03-26";
// Bytes of one message on either transport.
inline constexpr size_t kMaxMessage = size_t{4} << 20;

// "mcp server is disabled (caldrin.mcp.enabled=false)".
extern const Error ErrDisabled;

struct Config {
  bool Enabled = false;
  // The service account of the stdio transport.
  std::string UserID{};
  std::string Name{};
  std::string Version{};
};

// The calling user. Admin is the caller's administrator role as the
// authentication decided it; it is not part of the JSON.
struct UserSession {
  std::string UserID{};
  std::string Username{};
  bool Admin = false;
};
Json ToJson(const UserSession& s);

using UserResolver = std::function<UserSession(const http::Context&)>;

// ---- collaborators

class OntologyPort {
 public:
  virtual ~OntologyPort() = default;
  virtual Result<uint64_t> ResolveObjectTypeID(const ctx::Context& c, const std::string& name) = 0;
  virtual Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context& c, uint64_t id) = 0;
  // Ascending id order.
  virtual Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context& c,
                                                                           const std::string& status) = 0;
  virtual Result<std::optional<ontology::OntologyAction>> GetActionByName(const ctx::Context& c, uint64_t type_id,
                                                                          const std::string& name) = 0;
};

class SemanticQuerier {
 public:
  virtual ~SemanticQuerier() = default;
  virtual Result<domain::QueryResult> Execute(const ctx::Context& c, semantic::QueryRequest req,
                                              uint64_t data_source_id, const semantic::Caller& caller) = 0;
};

class SemanticSearcher {
 public:
  virtual ~SemanticSearcher() = default;
  // The searching user is the context's semantic::searchUserKey.
  virtual Result<semantic::SemanticSearchResponse> Search(const ctx::Context& c,
                                                          const semantic::SemanticSearchRequest& req) = 0;
};

class MetricQuerier {
 public:
  virtual ~MetricQuerier() = default;
  virtual Result<metric::MetricQueryResult> QueryMetric(const ctx::Context& c, const metric::QueryMetricRequest& req) = 0;
};

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual writepath::Outcome Execute(const ctx::Context& c, writepath::ExecuteRequest req) = 0;
};

class DatasetPort {
 public:
  virtual ~DatasetPort() = default;
  virtual Result<std::vector<dataset::Dataset>> List(const ctx::Context& c, const std::string& status, int64_t limit,
                                                     int64_t offset) = 0;
  virtual Result<dataset::Dataset> Get(const ctx::Context& c, const std::string& id) = 0;
  virtual Result<dataset::PreviewResult> Preview(const ctx::Context& c, const std::string& id, int64_t limit) = 0;
};

struct Deps {
  std::shared_ptr<OntologyPort> Ontology;
  std::shared_ptr<SemanticQuerier> Semantic;
  std::shared_ptr<SemanticSearcher> Search;
  std::shared_ptr<MetricQuerier> Metrics;
  std::shared_ptr<ActionExecutor> Executor;
  std::shared_ptr<DatasetPort> Datasets;
  std::shared_ptr<audit::AuditService> Audit;  // optional
  std::optional<log::Logger> Logger;           // the process default when absent
};

// The ports over the program's services.
std::shared_ptr<OntologyPort> OntologyOf(std::shared_ptr<ontology::OntologyService> svc);
std::shared_ptr<SemanticQuerier> QuerierOf(std::shared_ptr<semantic::SemanticQueryService> svc);
std::shared_ptr<SemanticSearcher> SearcherOf(std::shared_ptr<semantic::SemanticSearchService> svc);
std::shared_ptr<MetricQuerier> MetricsOf(std::shared_ptr<metric::MetricService> svc);
std::shared_ptr<ActionExecutor> ExecutorOf(std::shared_ptr<const writepath::Executor> svc);
std::shared_ptr<DatasetPort> DatasetsOf(std::shared_ptr<dataset::DatasetService> svc);

// ---- tools

// context (the Server inside), arguments (numbers as exact number texts;
// an object, or null when none came), the caller.
using ToolHandler = std::function<Result<Json>(const ctx::Context&, const Json& args, const UserSession&)>;

struct Tool {
  std::string Name;
  std::string Description;
  Json InputSchema;
  ToolHandler Handler;
};

// The five tools (in table order; the server sorts them).
std::vector<Tool> tools();

// Argument readers.
// A JSON string's value; anything else is empty.
std::string argText(const Json& args, std::string_view key);
// See the tool table: absent/null the default; whole numbers in 64 bits;
// strings read from their start; anything else the default.
int64_t toInt(const Json& v, int64_t def);
// One text per non-null list element; no list for anything else.
std::vector<std::string> toStringSlice(const Json& v);
// The filters of the object query; 422 "filters 非法: ..." when unreadable.
Result<std::vector<semantic::Filter>> toFilters(const Json& v);

class Server {
 public:
  Server(Config cfg, Deps deps);

  const std::string& Name() const { return cfg_.Name; }
  const std::string& Version() const { return cfg_.Version; }
  const Deps& deps() const { return deps_; }
  const std::vector<Tool>& Tools() const { return tools_; }

  // The answer to one message; empty for a notification. Never fails.
  std::string ServeRPC(const ctx::Context& c, std::string_view raw, const UserSession& user) const;

  // The line transport: one message per line, answers one per line, as the
  // configured service user. Refuses to start without one.
  Status RunStdio(const ctx::Context& c, std::istream& in, std::ostream& out) const;

  // The HTTP transport: JSON-RPC over POST; a GET asking for
  // "text/event-stream" gets the endpoint event and pings every 30 s.
  std::function<void(http::Context&)> Handler(UserResolver resolver) const;

 private:
  struct rpcError {
    int code = 0;
    std::string message;
    Json data;
  };
  struct outcome {
    Json result;
    std::optional<rpcError> error;
  };
  outcome dispatch(const ctx::Context& c, const std::string& method, const Json* params) const;
  outcome toolsCall(const ctx::Context& c, const Json* params) const;
  void stream(http::Context& c, const UserResolver& resolver) const;

  Config cfg_;
  Deps deps_;
  log::Logger logger_;
  std::vector<Tool> tools_;
  std::map<std::string, const Tool*, std::less<>> byName_;
};

Result<std::shared_ptr<Server>> NewServer(Config cfg, Deps deps);

// The Server of a tool call's context; null outside one.
const Server* serverOf(const ctx::Context& c);

}  // namespace vantri::caldrin::mcp
