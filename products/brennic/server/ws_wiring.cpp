/*
 * Builds the live-update side of the server: a hub for the connections, a handler that admits them
 * by token and checks subscriptions, and a bridge from the event bus. The hub comes first because
 * the handler, the collaboration service and the bridge share it. BuildWebSocket reads the
 * security service, user states, collaboration service and bus from the Server, so they must be
 * set before it runs; the route is registered only once the handler exists.
 */
#include "products/brennic/server/ws_wiring.h"

#include "platform/auth/user_state.h"
#include "platform/text/text.h"
#include "products/brennic/collab/service.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

void BuildWebSocket(Server& s) {
  s.wsHub = collab::NewHub(s.logger);
  s.wsHandler = collab::NewHandler(s.wsHub, s.logger, wsTokenParser(s));
  ProjectAccess members;
  if (auto svc = s.collabSvc) {
    svc->SetNotifier(s.wsHub);
    members = [svc](const ctx::Context& c, uint64_t project_id, const std::string& user_id) {
      // IsMember takes the user first and the project second, the reverse of ProjectAccess.
      return svc->IsMember(c, user_id, project_id);
    };
  }
  // Set even when `members` is empty, so that the check then refuses.
  s.wsHandler->SetCanSubscribe(wsSubscribeCheck(std::move(members)));
  if (!s.eventBus) return;
  auto sub = s.eventBus->Subscribe(ctx::Background(), std::string(eventbus::kTopicAlertCreated), alertBridge(s.wsHub));
  if (!sub) s.logger.Warn("Brennic 告警事件总线桥接失败（服务继续启动）", {{"error", ErrorText(sub.error())}});
}

collab::Handler::UserParser wsTokenParser(Server& s) {
  // Captures copies of the members, not the Server; replacing one there later does not reach this
  // parser.
  return [security = s.securityService, states = s.userStates,
          logger = s.logger](const std::string& token) -> Result<std::string> {
    auto caller = auth::AdmitToken(ctx::Background(), *security, *states, token);
    if (!caller) {
      logger.Error("Failed to read the token's user", {{"error", ErrorText(caller.error())}});
      return Fail(caller.error());
    }
    // A failed lookup was logged above; an empty result is merely a refused token and is not
    // logged.
    if (!*caller) return Fail(NewError("invalid token"));
    return (*caller)->UserID;
  };
}

collab::Handler::SubscribeCheck wsSubscribeCheck(ProjectAccess access) {
  return [access = std::move(access)](const ctx::Context& c, const std::string& user_id,
                                      const std::string& project_id) -> bool {
    if (!access) return false;
    auto id = text::ParseUint(text::TrimUnicodeSpace(project_id));
    if (!id || *id == 0) return false;
    return access(c, *id, user_id);
  };
}

eventbus::Handler alertBridge(std::shared_ptr<collab::Hub> hub) {
  return [hub = std::move(hub)](const ctx::Context&, const eventbus::Event& e) -> Status {
    hub->Broadcast(collab::Frame("alert", e.Payload));
    return {};
  };
}

void RegisterWebSocketRoutes(Server& s, http::RouterGroup& api) {
  if (s.wsHandler) s.wsHandler->RegisterRoutes(api);
}

}  // namespace vantri::brennic::server
