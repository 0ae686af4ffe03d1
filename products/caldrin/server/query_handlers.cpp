// Object queries by object type id, name or API name.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/server/query.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// The shared tail: body, object type, request with the caller as user_id
// (whatever the body says), execution on the type's data source.
void executeObjectQuery(Server& s, http::Context& c, uint64_t type_id) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  if (!body->is_object() && !body->is_null())
    return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  auto detail = s.ontologySvc->GetObjectType(c, type_id);
  if (!detail) return errorResponse(c, detail.error());
  if (!detail->object_type) return errorResponse(c, ierr::New(ierr::ErrNotFound, "object type not found"));
  Json j = body->is_null() ? Json::object() : *body;
  j.erase("object_type_id");
  auto req = semantic::QueryRequestFromJson(j);
  if (!req) return errorResponse(c, req.error());
  req->ObjectTypeID = detail->object_type->ID;
  if (!req->Params.is_object()) req->Params = Json::object();
  req->Params["user_id"] = currentUserID(c);
  auto result = s.queryExecutor->Execute(c, detail->object_type->DataSourceID, *req);
  if (!result) return errorResponse(c, result.error());
  okResponse(c, domain::ToJson(*result));
}

}  // namespace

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
