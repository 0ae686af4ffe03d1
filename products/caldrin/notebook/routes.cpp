// The twelve "/notebooks" routes.
#include "platform/http/context.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/notebook/notebook.h"

namespace vantri::caldrin::notebook {
namespace {

namespace env = envelope;

// The record type picks the ToJson overload, so the same helper serves notebooks, cells and runs.
template <class T>
Json list(const std::vector<T>& recs) {
  // Created as an array, so that a list without records answers [] and not null.
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// The user id for the handlers that create notebooks, run cells and list runs. The service turns a
// blank id into "system" where it stores or looks up an owner or runner.
std::string currentUser(const http::Context& c) { return env::ActingUser(c, ""); }

// A chart_config member: any JSON value, stored as received.
std::optional<JSON> chartConfigOf(const env::Body& b) {
  // nullopt means the body has no such member. PUT hands that on, and the service leaves the
  // stored configuration alone; POST turns it into an empty JSON.
  auto v = b.Value("chart_config");
  if (!v) return std::nullopt;
  return JSON::Of(*v);
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the service lives as long as the
// routes do. Handlers only read input and shape answers; existence, permission and validation are
// decided in Service.
void RegisterRoutes(http::RouterGroup& parent, std::shared_ptr<Service> svc) {
  auto& g = parent.Group("/notebooks");
  g.SetBodyLimit(env::kBodyLimit);
  g.GET("", [svc](http::Context& c) {
    auto nbs = svc->ListNotebooks(c);
    if (!nbs) return env::Fail(c, nbs.error());
    env::Ok(c, Json{{"notebooks", list(*nbs)}, {"total", nbs->size()}});
  });
  g.POST("", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    auto name = b->Text("name");
    auto description = b->Text("description");
    // With both members wrong, the error of the name is the one answered.
    for (const auto* r : {&name, &description})
      if (!*r) return env::Fail(c, r->error());
    auto nb = svc->CreateNotebook(c, *name, *description, currentUser(c));
    if (!nb) return env::Fail(c, nb.error());
    env::Ok(c, ToJson(*nb));
  });
  g.GET("/:id", [svc](http::Context& c) {
    auto nb = svc->GetNotebook(c, c.Param("id"));
    if (!nb) return env::Fail(c, nb.error());
    // A second read outside any transaction: a cell added after the notebook was loaded already
    // shows here.
    auto cells = svc->ListCells(c, nb->ID);
    if (!cells) return env::Fail(c, cells.error());
    env::Ok(c, Json{{"notebook", ToJson(*nb)}, {"cells", list(*cells)}});
  });
  g.PUT("/:id", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    // Optional keeps an absent member apart from a given one: the service writes only the columns
    // of given members, so {"name":"q2"} leaves the description as it is.
    auto name = b->Optional("name");
    auto description = b->Optional("description");
    for (const auto* r : {&name, &description})
      if (!*r) return env::Fail(c, r->error());
    auto nb = svc->UpdateNotebook(c, c.Param("id"), *name, *description);
    if (!nb) return env::Fail(c, nb.error());
    env::Ok(c, ToJson(*nb));
  });
  g.DELETE("/:id", [svc](http::Context& c) {
    if (auto st = svc->DeleteNotebook(c, c.Param("id")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  g.GET("/:id/cells", [svc](http::Context& c) {
    // Loaded first, so that a missing notebook answers NOT_FOUND.
    auto nb = svc->GetNotebook(c, c.Param("id"));
    if (!nb) return env::Fail(c, nb.error());
    auto cells = svc->ListCells(c, nb->ID);
    if (!cells) return env::Fail(c, cells.error());
    env::Ok(c, Json{{"cells", list(*cells)}, {"total", cells->size()}});
  });
  g.POST("/:id/cells", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    auto type = b->Text("cell_type");
    auto content = b->Text("content");
    for (const auto* r : {&type, &content})
      if (!*r) return env::Fail(c, r->error());
    // Without a chart_config the service gets an empty JSON, which it refuses for a chart cell and
    // stores for the other types.
    auto cell = svc->AddCell(c, c.Param("id"), *type, *content, chartConfigOf(*b).value_or(JSON{}));
    if (!cell) return env::Fail(c, cell.error());
    env::Ok(c, ToJson(*cell));
  });
  g.PUT("/:id/cells/:cid", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    auto type = b->Optional("cell_type");
    auto content = b->Optional("content");
    for (const auto* r : {&type, &content})
      if (!*r) return env::Fail(c, r->error());
    auto cell = svc->UpdateCell(c, c.Param("id"), c.Param("cid"), *type, *content, chartConfigOf(*b));
    if (!cell) return env::Fail(c, cell.error());
    env::Ok(c, ToJson(*cell));
  });
  g.DELETE("/:id/cells/:cid", [svc](http::Context& c) {
    if (auto st = svc->DeleteCell(c, c.Param("id"), c.Param("cid")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  g.POST("/:id/cells/:cid/run", [svc](http::Context& c) {
    // A cell that fails still answers through Ok, with status "error" in the result. Fail is
    // reached only when the cell cannot be loaded.
    auto r = svc->RunCell(c, c.Param("id"), c.Param("cid"), currentUser(c));
    if (!r) return env::Fail(c, r.error());
    env::Ok(c, ToJson(*r));
  });
  g.POST("/:id/run", [svc](http::Context& c) {
    auto run = svc->RunAll(c, c.Param("id"), currentUser(c));
    if (!run) return env::Fail(c, run.error());
    env::Ok(c, ToJson(*run));
  });
  g.GET("/:id/runs", [svc](http::Context& c) {
    // The limit goes on unchecked; ListRuns turns zero and below into 20 and cuts anything above
    // 200.
    auto runs = svc->ListRuns(c, c.Param("id"), env::QueryInt(c, "limit"), currentUser(c));
    if (!runs) return env::Fail(c, runs.error());
    // total counts the runs in this answer, not those stored: with limit 7 and 30 visible runs it
    // is 7.
    env::Ok(c, Json{{"runs", list(*runs)}, {"total", runs->size()}});
  });
}

}  // namespace vantri::caldrin::notebook
