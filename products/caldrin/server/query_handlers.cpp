// Semantic search, and object queries by object type id, name or API name.
// The caller is always the authenticated one: a "user_id" of the body's
// params decides nothing.
#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/search.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

semantic::Caller callerOf(const http::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  return semantic::Caller{.UserID = caller ? caller->UserID : std::string(), .IsAdmin = caller && caller->Admin};
}

// The shared tail: body, object type, request, execution on the type's
// data source.
void executeObjectQuery(Server& s, http::Context& c, uint64_t type_id) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  if (!body->is_object()) return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  auto detail = s.ontologySvc->GetObjectType(c, type_id);
  if (!detail) return errorResponse(c, detail.error());
  if (!detail->object_type) return errorResponse(c, ierr::New(ierr::ErrNotFound, "object type not found"));
  Json j = *body;
  j.erase("object_type_id");  // the object type comes from the path
  auto req = semantic::QueryRequestFromJson(j);
  if (!req) return errorResponse(c, req.error());
  req->ObjectTypeID = detail->object_type->ID;
  // A direct limit is bounded by the default one: a caller cannot have a
  // whole table read into memory at once.
  if (req->Page <= 0 && req->PageSize <= 0) req->Limit = std::min(req->Limit, semantic::kDefaultQueryLimit);
  if (!req->Params.is_object()) req->Params = Json::object();
  req->Params["user_id"] = currentUserID(c);
  auto result = s.semanticSvc->Execute(c, std::move(*req), detail->object_type->DataSourceID, callerOf(c));
  if (!result) return errorResponse(c, result.error());
  okResponse(c, domain::ToJson(*result));
}

}  // namespace

void Server::handleSemanticSearch(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto req = semantic::SemanticSearchRequestFromJson(*body);
  if (!req) return errorResponse(c, req.error());
  ctx::Context search = c.Ctx().WithValue(std::string(semantic::searchUserKey), currentUserID(c));
  auto result = searchSvc->Search(search, *req);
  if (!result) return errorResponse(c, result.error());
  c.JSON(200, semantic::ToJson(*result));
}

void Server::handleObjectQuery(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  executeObjectQuery(*this, c, *id);
}

void Server::handleObjectQueryByAPIName(http::Context& c) {
  const std::string name(text::TrimUnicodeSpace(c.Param("name")));
  if (name.empty()) return errorResponse(c, ierr::NewInvalidRequestError("missing path parameter name"));
  auto id = ontologySvc->ResolveObjectTypeID(c, name);
  if (!id) return errorResponse(c, id.error());
  executeObjectQuery(*this, c, *id);
}

}  // namespace vantri::caldrin::server
