/*
 * Serves the search endpoint: it splits the scopes parameter at commas, passes the query and limit
 * to the service, and wraps the hits or the error in the response envelope.
 */
#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/nexus/nexus.h"

namespace vantri::caldrin::nexus {

// The handler holds its own shared pointer, so the service lives as long as the route.
void RegisterNexusRoutes(http::RouterGroup& g, std::shared_ptr<const Service> svc) {
  g.GET("/nexus/search", [svc](http::Context& c) {
    std::vector<std::string> scopes;
    for (const auto& part : text::Split(c.Query("scopes"), ",")) {
      // Blank parts are dropped: "objects,,metrics " gives "objects" and "metrics".
      std::string item(text::TrimUnicodeSpace(part));
      if (!item.empty()) scopes.push_back(std::move(item));
    }
    auto hits = svc->Search(c, c.Query("q"), scopes, envelope::QueryInt(c, "limit"));
    if (!hits) return envelope::Fail(c, hits.error());
    Json list = Json::array();
    for (const auto& h : *hits) list.push_back(ToJson(h));
    // The total is the number of hits returned after the limit, not of all matches.
    envelope::Ok(c, Json{{"hits", std::move(list)}, {"total", hits->size()}});
  });
}

}  // namespace vantri::caldrin::nexus
