// The administrator shutdown route: it checks the token itself.
#include "platform/config/config.h"
#include "platform/http/context.h"
#include "platform/auth/user_state.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

void Server::handleShutdown(http::Context& c) {
  std::string token = c.Header("Authorization");
  if (token.starts_with("Bearer ")) token = token.substr(7);
  // The token's user as stored now is an administrator, or the service
  // token carries the role.
  if (!userStates || !auth::IsAdminToken(c, *userStates, token, config->Security.SecretKey))
    return c.JSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}});
  logger.Info(c, "收到关闭指令，正在触发优雅退出", {{"source", "http"}, {"client", c.ClientIP()}});
  shutdown->Trigger();
  c.JSON(200, Json{{"code", 0}, {"message", "shutdown accepted"}});
}

}  // namespace vantri::dorvane::server
