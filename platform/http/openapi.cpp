/*
 * Builds JSON fragments for OpenAPI documents and files operations under their path and method.
 * The schema names defined in the components are the ones a reference can point to once those
 * components stand under the document's "components" key.
 */
#include "platform/http/openapi.h"

#include "platform/text/text.h"

namespace vantri::http::openapi {

Json EnvelopeComponents() {
  return Json{
      {"securitySchemes",
       Json{{"bearerAuth", Json{{"type", "http"},
                                {"scheme", "bearer"},
                                {"bearerFormat", "JWT"},
                                {"description", "JWT Bearer Token（登录接口返回）"}}}}},
      {"schemas",
       Json{{"SuccessResponse",
             Json{{"type", "object"},
                  {"description", "统一成功响应：code=0，data 为业务数据"},
                  {"properties", Json{{"code", Json{{"type", "integer"}, {"example", 0}}},
                                      {"data", Json{{"type", "object"}, {"description", "业务数据，各接口不同"}}}}}}},
            {"ErrorResponse",
             Json{{"type", "object"},
                  {"description", "统一错误响应"},
                  {"properties", Json{{"code", Json{{"type", "string"}, {"example", "INVALID_REQUEST"}}},
                                      {"error", Json{{"type", "string"}, {"example", "错误信息"}}}}}}}}}};
}

Json SchemaContent(std::string_view schema) {
  // The name goes into the reference unchecked, so a misspelt schema shows up only when the
  // document is resolved.
  return Json{
      {"application/json", Json{{"schema", Json{{"$ref", "#/components/schemas/" + std::string(schema)}}}}}};
}

void AddOperation(Json& paths, const std::string& path, std::string_view method, Json op) {
  Json& item = paths[path];
  // An entry that is already an object keeps its other methods, so GET and POST of one path can be
  // added in turn.
  if (!item.is_object()) item = Json::object();
  // OpenAPI path items use lower-case method keys, so "POST" is stored as "post".
  item[text::ToLower(method)] = std::move(op);
}

}  // namespace vantri::http::openapi
