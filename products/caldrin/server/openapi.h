// The program's API document ("/api/docs") and its browser page
// ("/api/docs/ui"). The document is a hand-kept list of the "/api/v1"
// operations; the served copy leaves out every listed operation that the
// running router does not register, so groups mounted later appear by
// themselves.
//
//   RegisterDocsRoutes(router);            // last registration on the root
//   Json doc = ServedOpenAPISpec(router);  // what GET "/api/docs" writes, keys sorted
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace vantri::http {
class Router;
}

namespace vantri::caldrin::server {

// The standard response set: "200", "201", "400", "401", "403", "404" and
// "500", each {description, content -> schema $ref}; new maps on every call.
Json responses();

// Files the operation under the path and the lower-cased method; another
// operation of the same path and method is replaced.
void addOp(Json& paths, const std::string& path, std::string_view method, Json op);

// The five operations of a collection: GET and POST on base, GET, PUT and
// DELETE on base + "/{id}", each with its own responses and `id` parameter.
void crudWithID(Json& paths, const std::string& base, const std::string& resource);

// Files every documented operation into `paths`.
void buildPaths(Json& paths);

// The whole document: every documented operation.
Json OpenAPISpec();

// The document less the operations the router registers no route for under
// "/api/v1" (placeholders match whatever they are named).
Json ServedOpenAPISpec(const http::Router& router);

// One row of the page's own list: method, path, label.
struct DocRow {
  std::string method;
  std::string path;
  std::string label;
};

// The page's rows for a document: its operations in the list's order, less
// the ones the page has never listed.
std::vector<DocRow> DocPageRows(const Json& spec);

// The documentation page with the rows of the document.
std::string DocPage(const Json& spec);

// GET "/api/docs", GET "/api/docs/ui" and the viewer's files under
// "/api/docs/ui/assets" (CALDRIN_SWAGGER_UI_DIR, else "swagger-ui" beside
// the executable), public, on the router's root.
void RegisterDocsRoutes(http::Router& router);

}  // namespace vantri::caldrin::server
