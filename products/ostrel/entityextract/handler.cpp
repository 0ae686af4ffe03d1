// Routes of entity extraction; they answer {"code":0,"data"} or
// {"code","error"}.
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/entityextract/service.h"

namespace vantri::ostrel::entityextract {

namespace {

// Gives the id recorded as the creator of the extraction task; a request without a signed-in user
// counts as "system".
std::string actingUser(const http::Context& c) {
  std::string id = c.GetString(ctx::kUserID);
  return id.empty() ? "system" : id;
}

// A missing, unreadable or negative limit becomes 0, which leaves the number of rows to the
// service. Large values are cut before the cast so that they fit an int: 5000000 gives 1000000, -3
// and "abc" give 0.
int limitOf(const http::Context& c) {
  auto n = text::ParseInt(c.Query("limit"));
  if (!n) return 0;
  return *n > 1000000 ? 1000000 : *n < 0 ? 0 : static_cast<int>(*n);
}

// Works for any row type that has a ToJson overload. No rows give an empty array, not null.
template <class T>
Json listOf(const std::vector<T>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(ToJson(r));
  return list;
}

}  // namespace

// The group a route is added to decides who may call it; the handlers do not check roles
// themselves. Each handler holds its own copy of svc, which keeps the service alive as long as the
// routes.
void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<Service> svc) {
  // Extraction and review change what every user's retrieval reads:
  // administrators only. Extraction may wait on the model.
  admin
      .POST("/knowledge/documents/:id/extract",
            [svc](http::Context& c) {
              auto out = svc->ExtractDocument(c, c.Param("id"), actingUser(c));
              out ? envelope::DataOk(c, ToJson(*out)) : envelope::CodeError(c, out.error());
            })
      .Blocking();
  authed.GET("/knowledge/documents/:id/graph", [svc](http::Context& c) {
    auto g = svc->Graph(c, c.Param("id"));
    g ? envelope::DataOk(c, ToJson(*g)) : envelope::CodeError(c, g.error());
  });
  authed.GET("/entities", [svc](http::Context& c) {
    auto rows = svc->ListEntities(c, {.DocID = c.Query("doc_id"), .Status = c.Query("status"), .Limit = limitOf(c)});
    if (!rows) return envelope::CodeError(c, rows.error());
    // total counts the rows in this answer, after the limit, not all rows stored: with 250
    // entities and no usable limit it is 200.
    envelope::DataOk(c, Json{{"entities", listOf(*rows)}, {"total", rows->size()}});
  });
  authed.GET("/relations", [svc](http::Context& c) {
    auto rows = svc->ListRelations(c, {.DocID = c.Query("doc_id"), .Limit = limitOf(c)});
    if (!rows) return envelope::CodeError(c, rows.error());
    envelope::DataOk(c, Json{{"relations", listOf(*rows)}, {"total", rows->size()}});
  });
  admin.POST("/entities/:id/confirm", [svc](http::Context& c) {
    auto e = svc->ConfirmEntity(c, c.Param("id"));
    e ? envelope::DataOk(c, ToJson(*e)) : envelope::CodeError(c, e.error());
  });
  admin.POST("/entities/:id/reject", [svc](http::Context& c) {
    auto e = svc->RejectEntity(c, c.Param("id"));
    e ? envelope::DataOk(c, ToJson(*e)) : envelope::CodeError(c, e.error());
  });
  // doc_id may be left out; the runs are then listed without naming a document.
  authed.GET("/extract_runs", [svc](http::Context& c) {
    auto rows = svc->ListRuns(c, c.Query("doc_id"), limitOf(c));
    if (!rows) return envelope::CodeError(c, rows.error());
    envelope::DataOk(c, Json{{"runs", listOf(*rows)}, {"total", rows->size()}});
  });
}

}  // namespace vantri::ostrel::entityextract
