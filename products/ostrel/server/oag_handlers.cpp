// The ontology action proxy: validation, execution and run status of the
// data platform's ontology actions, carrying the caller's own token.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

// Built once, on the first call, and shared by the three routes. Initialization of a local static
// is thread-safe, so concurrent requests may make that first call.
const ierr::QErr& proxyDisabled() {
  static const ierr::QErr err =
      ierr::New(ierr::ErrNotFound, "OAG 动作代理未启用：请配置 caldrin.oag.enabled=true 与 Caldrin base_url");
  return err;
}

// On failure the 400 has already been written here. A caller that gets nullopt must just return,
// or it would answer twice.
std::optional<oag::ActionExecuteRequest> bindOAGActionRequest(http::Context& c) {
  auto req = c.BindJson<oag::ActionExecuteRequest>();
  if (!req) {
    invalidRequest(c, "invalid request body");
    return std::nullopt;
  }
  return std::move(*req);
}

}  // namespace

void Server::handleOAGActionValidate(http::Context& c) {
  if (!oagClient) return errorResponse(c, proxyDisabled());
  auto req = bindOAGActionRequest(c);
  if (!req) return;
  // Set after binding, so the route decides and not the body: a body with mode "EXECUTE" is still
  // only validated.
  req->mode = "VALIDATE";
  auto out = oagClient->ExecuteAction(callerTokenContext(c), c.Param("name"), *req);
  out ? c.JSON(200, oag::ToJson(*out)) : errorResponse(c, out.error());
}

void Server::handleOAGActionExecute(http::Context& c) {
  if (!oagClient) return errorResponse(c, proxyDisabled());
  auto req = bindOAGActionRequest(c);
  if (!req) return;
  // Here the mode goes on as the caller sent it, so "validate" on this route asks for a
  // validation.
  auto out = oagClient->ExecuteAction(callerTokenContext(c), c.Param("name"), *req);
  out ? c.JSON(200, oag::ToJson(*out)) : errorResponse(c, out.error());
}

void Server::handleOAGActionRunStatus(http::Context& c) {
  if (!oagClient) return errorResponse(c, proxyDisabled());
  auto out = oagClient->GetActionRunStatus(callerTokenContext(c), c.Param("id"));
  out ? c.JSON(200, Json{{"code", 0}, {"data", std::move(*out)}}) : errorResponse(c, out.error());
}

}  // namespace vantri::ostrel::server
