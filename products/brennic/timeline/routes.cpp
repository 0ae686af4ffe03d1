/*
 * Maps HTTP requests under "/timeline" onto TimelineService and wraps its results or errors in the
 * envelope answers. Two closures built from options.entity_visible carry the caller's view: one
 * loads a single event, the other is handed to the service as an EventKeep for lists and
 * statistics. The service applies that filter while it selects or counts, so hidden entities
 * neither use up a limit nor show in a total. Update and delete load the event through the same
 * view before they write. The handlers share ownership of the service, which keeps it alive after
 * registration returns.
 */
#include "products/brennic/timeline/routes.h"
#include "products/brennic/abac/shown.h"

#include "platform/http/context.h"

namespace vantri::brennic::timeline {

namespace {

using envelope::errorResponse;
using envelope::okData;


// An absent or empty parameter means "day"; other text goes on unchanged, and the service judges
// it.
std::string bucketParam(const http::Context& c) {
  std::string b = c.Query("bucket");
  return b.empty() ? "day" : b;
}

// The comma-separated IDs, each trimmed, empty ones dropped.
std::vector<std::string> entityIDs(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  // " a, ,b" gives "a" and "b". Order and duplicates are kept.
  for (const auto& part : text::Split(raw, ",")) {
    auto id = text::TrimSpace(part);
    if (!id.empty()) out.emplace_back(id);
  }
  return out;
}


}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<TimelineService> svc, RouteOptions options) {
  auto& g = api.Group("/timeline");
  const auto& guard = options.guard;
  // Copied because the handlers run after options has gone out of scope.
  const auto visible = options.entity_visible;
  // The event of ":id" as the caller may see it; a hidden one is missing.
  auto readable = [svc, visible](http::Context& c, uint64_t id) -> Result<TimelineEvent> {
    // A hidden event gets the same error and text as the service gives for an unknown ID, so the
    // answer does not reveal that the event exists.
    VT_TRY(auto e, svc->GetEvent(c, id));
    if (!abac::ShownToReader(c, visible, e))
      return Fail(ierr::New(ErrTimelineEventNotFound, "时间轴事件 " + std::to_string(id) + " 不存在"));
    return e;
  };

  // What the caller may read; pages are filled with it alone.
  auto keep = [visible](http::Context& c) -> EventKeep {
    // The empty function is a signal, not a filter that refuses: the service tests for it and then
    // runs one plain query instead of reading page by page.
    if (!visible) return {};
    // The predicate holds the request context by reference, so it must not be kept beyond the
    // handler that made it.
    return [&c, visible](const std::string& entity) { return visible(c, entity); };
  };
  g.GET("/events", [svc, visible, keep](http::Context& c) {
    EventFilter f{.EventType = c.Query("event_type"),
                  .EntityID = c.Query("entity_id"),
                  .Location = c.Query("location"),
                  .Severity = c.Query("severity"),
                  .Limit = envelope::parseQueryInt(c, "limit", 100),
                  .Offset = envelope::parseQueryInt(c, "offset", 0)};
    // The filter is passed into the query as well as applied to the result: filtering only
    // afterwards would return short pages and shift the offsets.
    envelope::okList(c, abac::ShownToReader(c, visible, svc->ListEvents(c, f, keep(c))));
  });
  g.POST("/events", envelope::Guarded(guard, "timeline.event", "execute:write", [svc](http::Context& c) {
    auto body = envelope::decodeJSONExact(c);
    if (!body) return errorResponse(c, body.error());
    auto req = CreateEventRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    // Replaces whatever created_by the body carried, so an event is recorded under the signed-in
    // user. It has to come after decoding and before CreateEvent.
    req->CreatedBy = envelope::currentUserID(c);
    auto id = svc->CreateEvent(c, *req);
    if (!id) return errorResponse(c, id.error());
    okData(c, envelope::IDData(*id), 201);
  }));
  // Before "/events/:id".
  g.GET("/events/range", [svc, visible, keep](http::Context& c) {
    envelope::okList(c, abac::ShownToReader(c, visible,
                                  svc->QueryByTimeRange(c, envelope::parseTimeParam(c, "start"),
                                                        envelope::parseTimeParam(c, "end"), c.Query("type"),
                                                        c.Query("entityId"), envelope::parseQueryInt(c, "limit", 100),
                                                        keep(c))));
  });
  g.GET("/events/:id", [readable](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto e = readable(c, *id);
    if (!e) return errorResponse(c, e.error());
    okData(c, ToJson(*e));
  });
  g.PUT("/events/:id", envelope::Guarded(guard, "timeline.event", "execute:write", [svc, readable](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    // UpdateEvent takes no visibility filter, so the check is made here. Coming before the body is
    // decoded, it answers a hidden event as missing even when the body is malformed.
    if (auto e = readable(c, *id); !e) return errorResponse(c, e.error());
    auto body = envelope::decodeJSONExact(c);
    if (!body) return errorResponse(c, body.error());
    auto req = UpdateEventRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    if (auto st = svc->UpdateEvent(c, *id, *req); !st) return errorResponse(c, st.error());
    okData(c, envelope::IDData(*id));
  }));
  g.DELETE("/events/:id", envelope::Guarded(guard, "timeline.event", "execute:delete", [svc, readable](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    // DeleteEvent knows nothing of the caller's view either, so a hidden event is turned away
    // here.
    if (auto e = readable(c, *id); !e) return errorResponse(c, e.error());
    if (auto st = svc->DeleteEvent(c, *id); !st) return errorResponse(c, st.error());
    okData(c, envelope::DeletedData(*id));
  }));
  // Statistics count the events the caller may see.
  g.GET("/aggregate", [svc, keep](http::Context& c) {
    envelope::okList(c, svc->AggregateByBucket(c, envelope::parseTimeParam(c, "start"), envelope::parseTimeParam(c, "end"),
                                    bucketParam(c), c.Query("type"), keep(c)));
  });
  g.GET("/forecast", [svc, keep](http::Context& c) {
    // Zero for window or horizon is below 1 and so asks the service for its own defaults.
    envelope::okList(c, svc->Forecast(c, c.Query("event_type"), bucketParam(c), envelope::parseQueryInt(c, "window", 0),
                           envelope::parseQueryInt(c, "horizon", 0), keep(c)));
  });
  g.GET("/periods", [svc, keep](http::Context& c) {
    envelope::okList(c, svc->DetectPeriods(c, c.Query("event_type"), bucketParam(c), keep(c)));
  });
  g.GET("/compare", [svc, keep](http::Context& c) {
    auto ids = entityIDs(c.Query("entity_ids"));
    // The count is taken after blanks are dropped but with duplicates included: 50 IDs pass, and
    // 51 copies of one ID are refused.
    if (ids.size() > kMaxCompareEntities)
      return errorResponse(c, ierr::New(ierr::ErrInvalidRequest,
                                        "entity_ids 数量超过上限 " + std::to_string(kMaxCompareEntities)));
    // A hidden entity counts as an ID without events.
    envelope::okList(c, svc->CompareEntities(c, ids, bucketParam(c), keep(c)));
  });
}

}  // namespace vantri::brennic::timeline
