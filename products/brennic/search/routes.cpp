/*
 * Answers the search request: it checks the keyword, settles the limit and the caller's rights,
 * and passes them to SearchService, whose result or error goes out through the envelope.
 */
#include "products/brennic/search/routes.h"

#include "platform/http/context.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::search {

namespace {

const ierr::QErr ErrMissingQuery = ierr::detail::Predefined("VALIDATION_ERROR", 400, "搜索关键词 q 不能为空");

}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<SearchService> svc, RouteOptions options) {
  api.GET("/search", [svc = std::move(svc), opt = std::move(options)](http::Context& c) {
    const std::string q = c.Query("q");
    if (q.empty()) return envelope::errorResponse(c, ErrMissingQuery);
    int64_t limit = envelope::parseQueryInt(c, "limit", 10);
    // Out of range means 10, not the nearest bound: 50 and 0 both become 10, while 3 stays.
    if (limit <= 0 || limit > 10) limit = 10;
    bool admin = false;
    if (opt.is_admin) {
      auto r = opt.is_admin(c);
      // A failed check ends the request rather than going on as a non-administrator.
      if (!r) return envelope::errorResponse(c, r.error());
      admin = *r;
    }
    const ReadFilter filter = opt.read_filter ? opt.read_filter(c) : ReadFilter{};
    auto found = svc->Search(c, q, limit, admin ? "" : envelope::currentUserID(c), filter);
    if (!found) return envelope::errorResponse(c, found.error());
    envelope::okData(c, ToJson(*found));
  });
}

}  // namespace vantri::brennic::search
