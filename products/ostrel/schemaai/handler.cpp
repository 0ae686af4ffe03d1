// Routes of schema inference; they answer {"code":0,"data"} or
// {"code","error"}.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/schemaai/service.h"

namespace vantri::ostrel::schemaai {

namespace {

// Falls back to "anonymous" when the context holds no user ID, so InferDataSource is never handed
// an empty one.
std::string currentUserID(const http::Context& c) {
  std::string id = c.GetString(ctx::kUserID);
  return id.empty() ? "anonymous" : id;
}

// Gives 0 for a limit that is missing, not a number, below 1 or above 100000. A value out of range
// is not clamped: limit=500 gives 500, while limit=100001 gives 0.
int limitOf(const http::Context& c) {
  auto n = text::ParseInt(c.Query("limit"));
  return n && *n > 0 && *n <= 100000 ? static_cast<int>(*n) : 0;
}

template <class T>
Json listOf(const std::vector<T>& rows) {
  // Starting from an array makes an empty result print as [] and not as null.
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(ToJson(r));
  return list;
}

}  // namespace

// Each handler captures the shared_ptr by value, so the service lives at least as long as the
// routes that call it.
void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<Service> svc) {
  // Runs read the data source's rows and call the model: administrators only.
  admin.POST("/datasources/:id/infer-relationships", [svc](http::Context& c) {
    auto out = svc->InferDataSource(c, c.Param("id"), currentUserID(c));
    out ? envelope::DataOk(c, ToJson(*out)) : envelope::CodeError(c, out.error());
  });
  authed.GET("/datasources/:id/relationships", [svc](http::Context& c) {
    auto rows = svc->ListRelationships(c, c.Param("id"), c.Query("status"), c.Query("relation_type"), limitOf(c));
    // The error must return here: the next statement dereferences rows.
    if (!rows) return envelope::CodeError(c, rows.error());
    // total is the number of rows in this reply, taken from the same list.
    envelope::DataOk(c, Json{{"relationships", listOf(*rows)}, {"total", rows->size()}});
  });
  authed.GET("/datasources/:id/annotations", [svc](http::Context& c) {
    auto rows = svc->ListAnnotations(c, c.Param("id"), c.Query("status"), c.Query("semantic_type"), limitOf(c));
    if (!rows) return envelope::CodeError(c, rows.error());
    envelope::DataOk(c, Json{{"annotations", listOf(*rows)}, {"total", rows->size()}});
  });
  auto& g = authed.Group("/schemaai");
  // In this group :id names one stored suggestion, not a data source as in the routes above.
  g.POST("/relationships/:id/confirm", [svc](http::Context& c) {
    auto r = svc->ConfirmRelationship(c, c.Param("id"));
    r ? envelope::DataOk(c, ToJson(*r)) : envelope::CodeError(c, r.error());
  });
  g.POST("/relationships/:id/reject", [svc](http::Context& c) {
    auto r = svc->RejectRelationship(c, c.Param("id"));
    r ? envelope::DataOk(c, ToJson(*r)) : envelope::CodeError(c, r.error());
  });
  g.POST("/annotations/:id/confirm", [svc](http::Context& c) {
    auto r = svc->ConfirmAnnotation(c, c.Param("id"));
    r ? envelope::DataOk(c, ToJson(*r)) : envelope::CodeError(c, r.error());
  });
}

}  // namespace vantri::ostrel::schemaai
