// Pieces of the hand-kept OpenAPI documents of the product servers: the
// reply envelope's schemas with the bearer scheme, schema references and
// the operation table.
//
//   spec["components"] = http::openapi::EnvelopeComponents();
//   http::openapi::AddOperation(spec["paths"], "/auth/login", "POST", op);
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace vantri::http::openapi {

// {"securitySchemes": {"bearerAuth": JWT bearer}, "schemas": {"SuccessResponse"
// ({code: 0, data}), "ErrorResponse" ({code, error})}}.
Json EnvelopeComponents();

// {"application/json": {"schema": {"$ref": "#/components/schemas/<schema>"}}}.
Json SchemaContent(std::string_view schema);

// Stores `op` under the lower-cased method of the path's entry (created when
// missing); a second operation for one path and method replaces the first.
void AddOperation(Json& paths, const std::string& path, std::string_view method, Json op);

}  // namespace vantri::http::openapi
