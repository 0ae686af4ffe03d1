/*
 * Binds the map's HTTP routes to GeoService: a handler reads the path, query or body, calls the
 * service and wraps the result or error in the shared envelope. Single features pass through one
 * visibility lookup, which the writes also run before they touch anything. Lists, statistics and
 * trajectories apply the same entity filter, each in the form its result needs. Layers carry no
 * entity, so only the guard on their writes applies to them.
 */
#include "products/brennic/geo/routes.h"
#include "products/brennic/abac/shown.h"

#include <algorithm>

#include "platform/http/context.h"

namespace vantri::brennic::geo {

namespace {

using envelope::errorResponse;
using envelope::okData;
using envelope::parseQueryFloat;


// ToJson is chosen by overload from T, so one helper serves both features and layers.
template <class T>
void replyOne(http::Context& c, const Result<T>& r) {
  if (!r) return errorResponse(c, r.error());
  okData(c, ToJson(*r));
}

// Decodes the body with `decode`, then answers what `act` answers.
template <class Req, class Act>
void withBody(http::Context& c, Result<Req> (*decode)(const Json&), Act act) {
  // A body that cannot be read or decoded is answered here and `act` does not run. Once it runs,
  // `act` must send the answer itself. It receives a modifiable request, which the feature route
  // uses to set the creator.
  auto body = envelope::decodeJSONExact(c);
  if (!body) return errorResponse(c, body.error());
  auto req = decode(*body);
  if (!req) return errorResponse(c, req.error());
  act(*req);
}


}  // namespace

// Handlers hold their own copies of the service pointer and the filter, so both outlast this call
// and the local `options`.
void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<GeoService> svc, RouteOptions options) {
  auto& g = api.Group("/map");
  const auto& guard = options.guard;
  const auto visible = options.entity_visible;
  // The feature of ":id" as the caller may see it; a hidden one is missing.
  auto readable = [svc, visible](http::Context& c, uint64_t id) -> Result<GeoFeature> {
    VT_TRY(auto f, svc->GetFeature(c, id));
    // Same code and text as GetFeature gives for an unknown ID, so the reply does not reveal that
    // a hidden feature exists.
    if (!abac::ShownToReader(c, visible, f)) return Fail(ierr::New(ErrGeoFeatureNotFound, "要素 " + std::to_string(id) + " 不存在"));
    return f;
  };

  g.GET("/features", [svc, visible](http::Context& c) {
    FeatureFilter f{.GeometryType = c.Query("geometry_type"),
                    .Region = c.Query("region"),
                    .EntityID = c.Query("entity_id"),
                    .SourceID = text::ParseUint(c.Query("source_id")),
                    .Limit = envelope::parseQueryInt(c, "limit", 100),
                    .Offset = envelope::parseQueryInt(c, "offset", 0)};
    // Without a filter nothing is removed afterwards, so the database can apply limit and offset
    // itself.
    if (!visible) return envelope::okList(c, svc->ListFeatures(c, f));
    // The offset and limit count the features the caller may see: pages
    // are read until the limit is filled, so hidden ones take no place.
    envelope::okList(c, abac::KeptPages<GeoFeature>(
                            f.Limit > 0 ? f.Limit : 0, f.Offset > 0 ? f.Offset : 0,  // limit 0: all
                            [&](int64_t offset, int64_t size) {
                              // Keeps the caller's conditions and replaces only the window, since
                              // KeptPages chooses which raw rows to read.
                              FeatureFilter one = f;
                              one.Limit = size;
                              one.Offset = offset;
                              return svc->ListFeatures(c, one);
                            },
                            [&](std::vector<GeoFeature> page) {
                              // Hidden rows go before the page is counted. With limit 2 and
                              // features 1, 2 and 3, of which 2 is hidden, the caller gets 1 and
                              // 3.
                              std::erase_if(page, [&](GeoFeature& g) { return !abac::ShownToReader(c, visible, g); });
                              return page;
                            }));
  });
  g.POST("/features", envelope::Guarded(guard, "geo.feature", "execute:write", [svc](http::Context& c) {
    withBody(c, &CreateFeatureRequestFromJson, [&](CreateFeatureRequest& req) {
      // Replaces any created_by sent in the body, so a caller cannot name someone else as creator.
      req.CreatedBy = envelope::currentUserID(c);
      auto id = svc->CreateFeature(c, req);
      if (!id) return errorResponse(c, id.error());
      okData(c, envelope::IDData(*id), 201);
    });
  }));
  // Before "/features/:id".
  g.GET("/features/bbox", [svc, visible](http::Context& c) {
    // Absent edges default to 0. With none given, the box is the single point 0, 0, which passes
    // the range check. Hidden features are removed after the query.
    envelope::okList(c, abac::ShownToReader(c, visible,
                                  svc->QueryByBBox(c, parseQueryFloat(c, "minLng", 0), parseQueryFloat(c, "minLat", 0),
                                                   parseQueryFloat(c, "maxLng", 0), parseQueryFloat(c, "maxLat", 0))));
  });
  g.GET("/features/radius", [svc, visible](http::Context& c) {
    // An absent radius becomes 0, which the service refuses, so radiusMeters is in effect
    // required; the centre falls back to 0, 0.
    envelope::okList(c, abac::ShownToReader(c, visible,
                                  svc->QueryByRadius(c, parseQueryFloat(c, "lng", 0), parseQueryFloat(c, "lat", 0),
                                                     parseQueryFloat(c, "radiusMeters", 0))));
  });
  g.GET("/features/:id", [readable](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    replyOne(c, readable(c, *id));
  });
  g.PUT("/features/:id", envelope::Guarded(guard, "geo.feature", "execute:write", [svc, readable](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    // Comes before the body is decoded, so a hidden feature answers as missing whatever the body
    // holds.
    if (auto f = readable(c, *id); !f) return errorResponse(c, f.error());
    withBody(c, &UpdateFeatureRequestFromJson, [&](const UpdateFeatureRequest& req) {
      if (auto st = svc->UpdateFeature(c, *id, req); !st) return errorResponse(c, st.error());
      okData(c, envelope::IDData(*id));
    });
  }));
  g.DELETE("/features/:id", envelope::Guarded(guard, "geo.feature", "execute:delete", [svc, readable](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    // The service deletes by ID alone and knows nothing of visibility, so the check has to be made
    // here.
    if (auto f = readable(c, *id); !f) return errorResponse(c, f.error());
    if (auto st = svc->DeleteFeature(c, *id); !st) return errorResponse(c, st.error());
    okData(c, envelope::DeletedData(*id));
  }));
  // Statistics count the features the caller may see.
  auto keep = [visible](http::Context& c) -> FeatureKeep {
    // An empty predicate also selects the grouped query in AggregateByRegion, so unfiltered
    // counting stays in the database.
    if (!visible) return {};
    // Holds the request context by reference, so the predicate must not outlive the handler. Both
    // uses below pass it straight into the service call.
    return [&c, visible](const std::string& entity) { return visible(c, entity); };
  };
  g.GET("/aggregate/regions", [svc, keep](http::Context& c) { envelope::okList(c, svc->AggregateByRegion(c, keep(c))); });
  g.GET("/heatmap", [svc, keep](http::Context& c) {
    // These parameters use snake case, unlike minLng and the others of the bbox route. An absent
    // grid_size is passed as 0 and becomes the default grid.
    BBox box{parseQueryFloat(c, "min_lng", 0), parseQueryFloat(c, "min_lat", 0), parseQueryFloat(c, "max_lng", 0),
             parseQueryFloat(c, "max_lat", 0)};
    envelope::okList(c, svc->GenerateHeatmap(c, box, envelope::parseQueryInt(c, "grid_size", 0), keep(c)));
  });
  g.GET("/trajectory/:entity_id", [svc, visible](http::Context& c) {
    // A hidden entity's trajectory is a missing one's: no points.
    if (visible && !visible(c, c.Param("entity_id"))) return okData(c, Json::array());
    auto points = svc->GetTrajectory(c, c.Param("entity_id"));
    if (!points) return errorResponse(c, points.error());
    // Null answers a blank ID, while an entity with no points gets an empty array.
    if (!*points) return okData(c, nullptr);
    Json out = Json::array();
    // Iterates over copies, because the properties are replaced by their masked form before the
    // point is serialised. A track point is not a GeoFeature, so the masking is done here by hand.
    for (auto p : **points) {
      p.Properties = JSON(abac::MaskDocumentText(p.Properties.String()));
      out.push_back(ToJson(p));
    }
    okData(c, std::move(out));
  });
  // Layers are shown to every caller of this route; no entity filter applies.
  g.GET("/layers", [svc](http::Context& c) { envelope::okList(c, svc->ListLayers(c)); });
  g.POST("/layers", envelope::Guarded(guard, "geo.layer", "execute:write", [svc](http::Context& c) {
    withBody(c, &CreateLayerRequestFromJson, [&](const CreateLayerRequest& req) {
      auto id = svc->CreateLayer(c, req);
      if (!id) return errorResponse(c, id.error());
      okData(c, envelope::IDData(*id), 201);
    });
  }));
  g.GET("/layers/:id", [svc](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    replyOne(c, svc->GetLayer(c, *id));
  });
  // No visibility lookup here, unlike the feature routes: the guard decides, and UpdateLayer
  // reports an unknown ID.
  g.PUT("/layers/:id", envelope::Guarded(guard, "geo.layer", "execute:write", [svc](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    withBody(c, &UpdateLayerRequestFromJson, [&](const UpdateLayerRequest& req) {
      if (auto st = svc->UpdateLayer(c, *id, req); !st) return errorResponse(c, st.error());
      okData(c, envelope::IDData(*id));
    });
  }));
  g.DELETE("/layers/:id", envelope::Guarded(guard, "geo.layer", "execute:delete", [svc](http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    if (auto st = svc->DeleteLayer(c, *id); !st) return errorResponse(c, st.error());
    okData(c, envelope::DeletedData(*id));
  }));
}

}  // namespace vantri::brennic::geo
