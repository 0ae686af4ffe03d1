// The access-policy routes: management (administrators), reads, the what-if
// evaluation and the decision traces.
#include "platform/http/context.h"
#include "platform/rbac/rbac.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

// For a body that is valid JSON but does not convert to the request type. The conversion error is
// kept as text after the prefix, and the code becomes ErrInvalidRequest. Errors of decodeJSON
// itself are passed on unchanged.
Error badBody(const Error& err) { return ierr::New(ierr::ErrInvalidRequest, "invalid JSON body: " + ErrorText(err)); }

// Starts from an explicit array, so no policies answer as [] and not as null.
Json policiesJson(const std::vector<abac::AccessPolicy>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(abac::ToJson(p));
  return out;
}

}  // namespace

void Server::handleListAccessPolicies(http::Context& c) {
  auto list = abacSvc->ListPolicies(c);
  if (!list) return errorResponse(c, list.error());
  okData(c, policiesJson(*list));
}

void Server::handleGetAccessPolicy(http::Context& c) {
  auto id = parseUintID(c);
  if (!id) return errorResponse(c, id.error());
  auto p = abacSvc->GetPolicy(c, *id);
  if (!p) return errorResponse(c, p.error());
  okData(c, abac::ToJson(*p));
}

void Server::handleCreateAccessPolicy(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto req = abac::PolicyCreateRequestFromJson(*body);
  if (!req) return errorResponse(c, badBody(req.error()));
  auto id = abacSvc->CreatePolicy(c, *req);
  if (!id) return errorResponse(c, id.error());
  okData(c, Json{{"id", *id}}, 201);
}

void Server::handleUpdateAccessPolicy(http::Context& c) {
  // The id is parsed before the body, so a request with both wrong is told about the id.
  auto id = parseUintID(c);
  if (!id) return errorResponse(c, id.error());
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto req = abac::PolicyUpdateRequestFromJson(*body);
  if (!req) return errorResponse(c, badBody(req.error()));
  if (auto st = abacSvc->UpdatePolicy(c, *id, *req); !st) return errorResponse(c, st.error());
  okData(c, Json{{"id", *id}});
}

void Server::handleDeleteAccessPolicy(http::Context& c) {
  auto id = parseUintID(c);
  if (!id) return errorResponse(c, id.error());
  if (auto st = abacSvc->DeletePolicy(c, *id); !st) return errorResponse(c, st.error());
  okData(c, Json{{"deleted", *id}});
}

void Server::handleEvaluateAccessPolicy(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto req = abac::EvalRequestFromJson(*body);
  if (!req) return errorResponse(c, badBody(req.error()));
  // Both fields are set after the body is converted, so nothing the body says about them survives.
  // TraceUserID is the signed-in caller, even where the request evaluates some other user.
  req->Simulated = true;
  req->TraceUserID = currentUserID(c);
  auto r = abacSvc->Evaluate(c, *req);
  if (!r) return errorResponse(c, r.error());
  okData(c, abac::ToJson(*r));
}

// A trace names another user's request, resource and attributes: a caller
// who is not an administrator sees only the traces filed under themselves.
void Server::handleListAccessTraces(http::Context& c) {
  std::string user_id = c.Query("user_id");
  // A non-administrator always ends up with their own id in the filter. For caller "7", user_id=8
  // is refused, while user_id=7 and no user_id both list the traces of "7". An administrator's
  // value goes on as given, also when it is empty, so the empty filter must not reach ListTraces
  // for anyone else.
  if (!isAdmin(c)) {
    if (!user_id.empty() && user_id != currentUserID(c))
      return errorResponse(c, ierr::New(ierr::ErrAuthorization, "admin role required"));
    user_id = currentUserID(c);
  }
  auto list = abacSvc->ListTraces(c, user_id, parseQueryInt(c, "limit", 100));
  if (!list) return errorResponse(c, list.error());
  Json out = Json::array();
  for (const auto& t : *list) out.push_back(abac::ToJson(t));
  okData(c, out);
}

}  // namespace vantri::brennic::server
