// Validation and execution of an ontology action against its source
// database. The caller is always the authenticated one: a user id or name
// in the body decides nothing.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/server/server.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::caldrin::server {

namespace {

// The executor's request from the body, the path and the caller; the path's
// action name wins over the body's.
Result<writepath::ExecuteRequest> buildExecuteRequest(const http::Context& c) {
  VT_TRY(auto body, decodeJSON(c));
  auto req = writepath::ExecuteRequestFromJson(body);
  if (!req) {
    auto q = ierr::AsQuendel(req.error());
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + (q ? q->Detail : ErrorText(req.error()))));
  }
  if (std::string name = c.Param("name"); !name.empty()) req->ActionName = std::move(name);
  req->UserID = currentUserID(c);
  req->Username = permissionUsername(c);
  return std::move(*req);
}

// A response is always answered in the success envelope, with the status
// of the error that came with it ("replayed" always 200); an error alone
// goes through errorResponse.
void writeActionResponse(http::Context& c, const writepath::Outcome& out) {
  if (!out.Response) return errorResponse(c, out.Err);
  int status = 200;
  if (out.Err) {
    auto q = ierr::AsQuendel(out.Err);
    status = q ? q->Status : 500;
  }
  if (out.Response->Status == writepath::StatusReplayed) status = 200;
  okResponse(c, writepath::ToJson(*out.Response), status);
}

}  // namespace

void Server::handleActionValidate(http::Context& c) {
  auto req = buildExecuteRequest(c);
  if (!req) return errorResponse(c, req.error());
  req->Mode = writepath::ModeValidate;
  writeActionResponse(c, executor->Execute(c, std::move(*req)));
}

void Server::handleActionExecute(http::Context& c) {
  auto req = buildExecuteRequest(c);
  if (!req) return errorResponse(c, req.error());
  if (req->Mode.empty()) req->Mode = writepath::ModeValidateAndExecute;
  if (req->Mode != writepath::ModeValidate && req->IdempotencyKey.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(
                                "idempotency_key is required for run modes (RUN/ASYNC/VALIDATE_AND_EXECUTE)"));
  writeActionResponse(c, executor->Execute(c, std::move(*req)));
}

}  // namespace vantri::caldrin::server
