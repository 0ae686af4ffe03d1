/*
 * Turns errors into JSON answers and reads the signed-in caller back out of the request. The
 * caller is the value that the authentication middleware stored under kCallerKey, so the role
 * check depends on that middleware having run first. Without it, currentCaller gives null and the
 * role check refuses.
 */
#include <string>
#include <string_view>

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

void errorResponse(http::Context& c, const Error& err) {
  // A null err fails this cast too and ends as a 500 with an empty error text.
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"error", q->Detail}, {"code", q->Code}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", err ? err->Error() : std::string()}});
}

void invalidRequest(http::Context& c, std::string message) {
  errorResponse(c, ierr::NewInvalidRequestError(std::move(message)));
}

std::string currentUserID(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUserID);
  if (v) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return "anonymous";
}

// True means the refusal is already written and the handler must return at once.
bool refusedWithoutRole(http::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  if (caller && (caller->Admin || (caller->State && !caller->State->User.Roles.empty()))) return false;
  errorResponse(c, ierr::New(ierr::ErrAuthorization, std::string(nlq::kNoDataSourceGrant)));
  return true;
}

void roleGuard(http::Context& c) {
  if (refusedWithoutRole(c)) c.Abort();
}

const auth::Caller* currentCaller(const http::Context& c) {
  const std::any* v = c.Get(kCallerKey);
  if (!v) return nullptr;
  // The cast matches the exact stored type only, shared_ptr to const Caller. The raw pointer
  // returned is owned by the request.
  const auto* caller = std::any_cast<std::shared_ptr<const auth::Caller>>(v);
  return caller ? caller->get() : nullptr;
}

}  // namespace vantri::ostrel::server
