// The administrator shutdown route, answered before the authentication
// middleware: the suite's products are stopped through it with the AI
// product's service token.
#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/http/context.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

void Server::handleShutdown(http::Context& c) {
  const std::string header = c.Header("Authorization");
  const std::string token = header.starts_with("Bearer ") ? header.substr(7) : header;
  const std::string key = config ? config->Security.SecretKey : std::string();
  // An HS256 token whose user is, as stored now, an administrator, or the
  // suite's service token with the role "admin" among its signed roles.
  const bool admin = userStates && auth::IsAdminToken(c, *userStates, token, key);
  if (!admin || !shutdown) {
    c.JSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}});
    return;
  }
  logger.Info("收到关闭指令，正在触发优雅退出", {{"source", "http"}, {"client", c.ClientIP()}});
  shutdown->Trigger();
  c.JSON(200, Json{{"code", 0}, {"message", "shutdown accepted"}});
}

}  // namespace vantri::caldrin::server
