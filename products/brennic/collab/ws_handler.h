// GET "/ws": the live-update endpoint over the hub. The handshake checks
// its own token (the query parameter `token`, else the Authorization
// header) and the origin before the upgrade; the connection then pings
// every 30 s, is dropped after 60 s without a pong and closes on a message
// over 4096 bytes. Clients send {"type": "subscribe"|"unsubscribe",
// "project_id": "<id>"}; the server never answers them.
//
//   auto handler = collab::NewHandler(hub, logger, [](const std::string& token) -> Result<std::string> {...});
//   handler->SetCanSubscribe([](const ctx::Context& c, const std::string& user, const std::string& project) {...});
//   handler->RegisterRoutes(api);   // outside the authentication middleware
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "products/brennic/collab/hub.h"

namespace vantri::http {
class Context;
class RouterGroup;
namespace detail {
class WorkerPool;
}
}  // namespace vantri::http

namespace vantri::brennic::collab {

// The 401 body of a handshake without a valid token (45 bytes).
inline constexpr std::string_view kWsAuthErrorBody = R"({"code":"AUTH_ERROR","error":"invalid token"})";
inline constexpr auto kWsPingInterval = std::chrono::seconds(30);
inline constexpr auto kWsPongDeadline = std::chrono::seconds(60);
inline constexpr size_t kWsReadLimit = 4096;
// Client messages waiting for their turn; a client that sends more before
// they are handled is closed.
inline constexpr size_t kWsPendingLimit = 64;

// The token of a handshake: the query parameter `token` trimmed; else the
// Authorization header after "Bearer " (exact case, not trimmed), or the
// whole header without that prefix.
std::string resolveToken(const http::Context& c);

// Whether the handshake's Origin may open a connection: none at all, or one
// whose host[:port] equals (ASCII case aside) the Host header, or the
// X-Forwarded-Host header when the peer is a trusted proxy.
bool originAllowed(const http::Context& c);

class Handler {
 public:
  // Token text to the user id; an error refuses the handshake (401).
  using UserParser = std::function<Result<std::string>(const std::string& token)>;
  // Whether the user may subscribe to the project (id as sent).
  using SubscribeCheck =
      std::function<bool(const ctx::Context& c, const std::string& user_id, const std::string& project_id)>;

  Handler(std::shared_ptr<Hub> hub, log::Logger logger, UserParser parse_user);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Installed once, before the first request; none allows every
  // subscription.
  void SetCanSubscribe(SubscribeCheck check);
  // GET "/ws" on `api`, with no authentication middleware of its own group.
  void RegisterRoutes(http::RouterGroup& api);

  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  struct Conn;
  void admit(http::Context& c);
  void handle(const std::shared_ptr<Conn>& conn, std::string text);
  void drain(const std::shared_ptr<Conn>& conn);
  bool canSubscribe(const std::string& user_id, const std::string& project_id);

  std::shared_ptr<Hub> hub_;
  log::Logger logger_;
  UserParser parse_user_;
  SubscribeCheck can_subscribe_;
  // Subscription checks run here, off the I/O threads; last, so that it
  // finishes its tasks before the rest goes.
  std::unique_ptr<http::detail::WorkerPool> pool_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Hub> hub, log::Logger logger, Handler::UserParser parse_user);

}  // namespace vantri::brennic::collab
