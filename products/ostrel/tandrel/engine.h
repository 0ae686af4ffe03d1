// The local tool endpoint: the product's tools served over MCP (JSON-RPC
// 2.0) to agents on this machine through a loopback HTTP listener, and to
// agents elsewhere through an outbound websocket to a hub.
//
//   auto engine = tandrel::New(cfg, deps, {.endpoint_file = "data/tandrel_endpoint"});
//   if (!engine) ...;
//   (*engine)->Start();   // listener and hub loop as configured
//   ...
//   (*engine)->Stop();
//
// Every tool call runs as the stored suite user named by `AsUser`, with
// that user's id and roles; a name of no active user refuses the calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/auth/user_state.h"
#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/scheduler/clock.h"

namespace vantri::datasource {
class DataSourceService;
}
namespace vantri::audit {
class AuditService;
}
namespace vantri::ostrel::nlq {
class OrchestrationService;
}
namespace vantri::http {
class Router;
class Server;
class WebSocketClient;
}  // namespace vantri::http

namespace vantri::ostrel::tandrel {

struct Config {
  bool Enabled = false;
  std::string AsUser{};
  std::string InstanceLabel{};
  std::string HubURL{};
  std::string ClientKey{};
  bool LocalSSE = false;
  std::string LocalListen{};
  int64_t HeartbeatSec = 0;
  int64_t ReconnectSec = 0;
  int64_t MaxConcurrent = 0;
  std::string Name{};
  std::string Version{};
};

// The workflow operations the tools use; answers are the records as the
// workflow routes write them.
class WorkflowPort {
 public:
  struct Page {
    Json Items = Json::array();
    int64_t Total = 0;
  };
  virtual ~WorkflowPort() = default;
  virtual Result<Page> List(const ctx::Context& c, int64_t page, int64_t page_size) = 0;
  virtual Result<Page> ListExecutions(const ctx::Context& c, const std::string& workflow_id, int64_t page,
                                      int64_t page_size) = 0;
  virtual Result<Json> GetExecution(const ctx::Context& c, const std::string& execution_id) = 0;
  virtual Result<Json> Run(const ctx::Context& c, const std::string& workflow_id, const std::string& user_id,
                           const Json& params) = 0;
};

// The stored users that tool calls run as: none when no user has the name
// (or id) or the user is locked.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  virtual Result<std::optional<auth::Caller>> ByName(const ctx::Context& c, const std::string& username) = 0;
  virtual Result<std::optional<auth::Caller>> ByID(const ctx::Context& c, const std::string& user_id) = 0;
};

struct Deps {
  std::shared_ptr<nlq::OrchestrationService> Orchestrator;
  std::shared_ptr<WorkflowPort> Workflow;
  std::shared_ptr<datasource::DataSourceService> DataSources;
  std::shared_ptr<audit::AuditService> Audit;  // optional
  std::string ServiceToken{};
  std::function<std::string()> ServiceTokenFunc;
  // The acting user's own short-lived token for the ontology calls of a
  // question; when set it takes the place of the service token.
  std::function<std::string(const ctx::Context&, const auth::Caller&)> UserTokenFunc;
  // Resolves AsUser; without it calls carry the session's id and name only.
  std::shared_ptr<UserDirectory> Users;
  std::optional<log::Logger> Logger;
};

// The acting user of one message.
struct UserSession {
  std::string UserID{};
  std::string Username{};
};

class Server;
class LocalHandler;
struct Frame;

struct Options {
  // Receives "http://<address>/mcp/<token>" (mode 0600) at every start of
  // the listener, removed when it stops or fails to start; empty: no file.
  std::string endpoint_file{};
  // The clock of the hub loop's waits; none: the system clock.
  std::shared_ptr<const scheduler::Clock> clock{};
  // The local listener's time for a request (from its first byte) and for
  // an idle connection, as the other listeners have, and its own cap of
  // open connections. At the cap a new connection closes the oldest one
  // that has shown no token, so local processes without it cannot keep
  // the token holder out.
  std::chrono::milliseconds local_read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds local_idle_timeout{std::chrono::seconds(120)};
  size_t local_max_connections = 64;
};

inline constexpr const char* kDefaultName = "vantri-ostrel-tandrel-mcp";
inline constexpr const char* kDefaultVersion = "v5-p1-local";
inline constexpr const char* kDefaultAsUser = "norvi";
inline constexpr const char* kDefaultListen = "127.0.0.1:18085";

class Engine {
 public:
  Engine(Config cfg, Deps deps, Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Start();
  Status Stop();

  const Config& Cfg() const { return cfg_; }
  const std::string& Token() const { return localToken_; }
  Server& MCP() const { return *server_; }
  // The listener's bound port while it runs; 0 otherwise.
  int LocalPort() const;
  // The acting user of tool calls, as resolved at the last start.
  UserSession Session() const;

 private:
  friend Result<std::unique_ptr<Engine>> New(Config cfg, Deps deps, Options options);
  void resolveUser();
  void startLocal();
  void writeEndpointFile(const std::string& address);
  // While nothing of ours listens, the file would send agents to whoever
  // takes the address.
  void removeEndpointFile();
  // Hub loop (hub.cpp).
  void wsConnectLoop(std::stop_token stop);
  struct dialResult {
    bool registered = false;
    Error err{};
    bool stopped = false;
  };
  dialResult dialOnce(std::stop_token stop);
  Error serveConn(const std::shared_ptr<http::WebSocketClient>& conn, int64_t hub_heartbeat, std::stop_token stop);
  void pingLoop(std::shared_ptr<http::WebSocketClient> conn, int64_t heartbeat, std::stop_token stop);
  // Bytes of the answers of one hub connection waiting for its writer (or
  // being written).
  struct answerQueue {
    std::atomic<size_t> bytes{0};
    // Relayed calls of the connection not yet answered, under tasksMu_.
    size_t calls = 0;
    // A call was refused as busy (read loop only).
    bool refused = false;
  };
  void handleHubRPCRequest(std::shared_ptr<http::WebSocketClient> conn, std::shared_ptr<answerQueue> queued,
                           std::string request_id, std::string message);
  // Sends an rpc_response unless the answer is empty (a notification).
  void respond(http::WebSocketClient& conn, answerQueue& queued, const std::string& request_id, std::string answer);
  void cancelHubRPC(const std::string& request_id, const std::string& reason);
  Status writeWS(http::WebSocketClient& conn, const Frame& frame);
  Status writeWSText(http::WebSocketClient& conn, std::string_view text);
  // Records the connection unless its loop is stopped.
  void setWSConn(std::shared_ptr<http::WebSocketClient> conn, std::stop_token stop);
  void clearWSConn(const std::shared_ptr<http::WebSocketClient>& conn);
  void closeWSConn();
  // Waits until the clock reaches `until` or stop; false on stop.
  bool waitUntil(Time until, std::stop_token stop);

  Config cfg_;
  Deps deps_;
  Options options_;
  log::Logger logger_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<LocalHandler> local_;
  std::string localToken_{};
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> httpSrv_;

  mutable std::mutex sessionMu_;
  UserSession session_;

  std::mutex mu_;
  bool running_ = false;

  std::mutex wsConnMu_;
  std::shared_ptr<http::WebSocketClient> wsConn_;
  std::mutex wsWriteMu_;
  std::optional<std::stop_source> wsStop_;
  std::jthread hubThread_;
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  std::mutex hubInflightMu_;
  std::map<std::string, std::pair<uint64_t, ctx::Context>> hubInflight_;
  uint64_t hubSeq_ = 0;
  // Relayed requests still running; waited for at destruction.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  // Hub loops of earlier starts, ending on their stop signal.
  std::vector<std::jthread> retired_;
};

Result<std::unique_ptr<Engine>> New(Config cfg, Deps deps, Options options = {});

// Relayed requests of one hub connection that may be in flight (waiting
// for a slot, running, or their answer waiting for the writer) beyond the
// tool-call slots; one past them is answered at once with the error of a
// call that found no slot.
inline constexpr size_t kMaxRelayed = 8;
// The same over every connection, those of replaced ones included.
inline constexpr size_t kMaxRelayedAll = 256;
// Bytes of finished answers queued for one hub connection; while more wait,
// further relayed requests are answered at once as busy, unrun.
inline constexpr size_t kMaxQueuedAnswerBytes = size_t{8} << 20;
// An answer that would take the bytes queued for one connection past this
// is not held: the connection is closed, as one whose writes failed.
inline constexpr size_t kMaxHeldAnswerBytes = 2 * kMaxQueuedAnswerBytes;

// The back-off before the next hub attempt: 10 s for attempt 1 or less,
// then doubled per attempt, never above cap (cap <= 0: 1200 s).
std::chrono::seconds HubBackoff(int64_t attempt, int64_t cap_seconds);

}  // namespace vantri::ostrel::tandrel
