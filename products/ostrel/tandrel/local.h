// The loopback HTTP transport: an event stream on GET that names the path
// to post to, and JSON-RPC messages on POST answered in the response body.
// Every request must name a loopback host, come from no page of another
// origin and present the endpoint token (in the path or in X-MCP-Token).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/log/log.h"
#include "products/ostrel/tandrel/engine.h"

namespace vantri::http {
class Context;
class Router;
}  // namespace vantri::http

namespace vantri::ostrel::tandrel {

class LocalHandler {
 public:
  LocalHandler(std::shared_ptr<Server> server, std::function<UserSession()> user, std::string token,
               log::Logger logger, std::chrono::seconds heartbeat);

  void ServeHTTP(http::Context& c);
  // Mounts "/mcp" (the token hint) and every path below "/mcp/".
  void Mount(http::Router& router);
  // Ends the open event streams.
  void CloseStreams();

 private:
  void handleSSE(http::Context& c);
  void handleRPC(http::Context& c);

  std::shared_ptr<Server> server_;
  std::function<UserSession()> user_;
  std::string token_;
  log::Logger logger_;
  std::chrono::seconds heartbeat_;
  std::mutex streamsMu_;
  uint64_t nextStream_ = 0;
  std::map<uint64_t, ctx::Context> streams_;
};

// Loopback by name: "127.0.0.1", "localhost" or "::1" (port and brackets
// removed, case-sensitive, nothing resolved).
bool isLocalHost(std::string_view host);
bool isLocalOrigin(std::string_view origin);
// The path is "/mcp/<token>" exactly, or the header equals the token
// (compared in constant time).
bool tokenMatch(std::string_view path, std::string_view header, std::string_view token);

inline constexpr const char* kTokenHint =
    "not found: mcp endpoint requires access token, see server startup log (/mcp/<token>)";

}  // namespace vantri::ostrel::tandrel
