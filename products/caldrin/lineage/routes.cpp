/*
 * Serves the lineage query over HTTP: it refuses a request without type or id, picks the plain or
 * the field-filtered trace, and writes the graph or the service's error.
 */
#include "products/caldrin/lineage/routes.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::lineage {

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<LineageService> svc) {
  g.GET("/lineage", [svc](http::Context& c) {
    const std::string type = c.Query("type"), id = c.Query("id");
    if (type.empty() || id.empty())
      return envelope::Fail(c, ierr::NewInvalidRequestError("lineage query requires type and id"));
    // Clamped before narrowing, so a depth of 5000000000 becomes INT32_MAX instead of wrapping to
    // some other number.
    const auto depth = static_cast<int>(std::clamp<int64_t>(envelope::QueryInt(c, "depth"), INT32_MIN, INT32_MAX));
    const std::string direction = c.Query("direction"), field = c.Query("field");
    auto graph = field.empty() ? svc->Trace(c, type, id, direction, depth)
                               : svc->TraceField(c, type, id, direction, depth, field);
    if (!graph) return envelope::Fail(c, graph.error());
    envelope::Ok(c, ToJson(*graph));
  });
}

}  // namespace vantri::caldrin::lineage
