// GET "/event-log".
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/eventbus/eventbus.h"

namespace vantri::brennic::eventbus {

void RegisterRoutes(http::RouterGroup& api, db::Database db, RouteOptions options) {
  std::vector<http::Handler> guards;
  // An empty gate must not be added to the list, as calling an empty std::function throws.
  if (options.admin_gate) guards.push_back(std::move(options.admin_gate));
  auto& g = api.Group("", std::move(guards));
  g.GET("/event-log", [db = std::move(db)](http::Context& c) {
    // Passes the limit on unchecked because ListEventLogs bounds it: limit=9999 gives at most 500
    // rows, and limit=-3 gives 100.
    auto rows = ListEventLogs(c, db, c.Query("topic"), envelope::parseQueryInt(c, "limit", 100));
    if (!rows) return envelope::errorResponse(c, rows.error());
    Json data = Json::array();
    for (const auto& r : *rows) data.push_back(ToJson(r));
    envelope::okData(c, std::move(data));
  });
}

}  // namespace vantri::brennic::eventbus
