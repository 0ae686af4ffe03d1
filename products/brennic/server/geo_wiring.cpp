/*
 * Connects the map service to the server: builds it over the server's database, fills an empty
 * feature table with samples, and mounts its routes. RegisterGeoRoutes reads s.geoSvc, so that
 * member must be set before it runs. Seeding counts rows directly in the database but writes
 * through the service.
 */
#include "products/brennic/server/geo_wiring.h"

#include "platform/db/crud.h"
#include "products/brennic/geo/routes.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

std::shared_ptr<geo::GeoService> BuildGeo(Server& s) { return geo::NewGeoService(s.db); }

// A single existing row, seeded or not, skips the seeding and its count is returned.
Result<int64_t> seedGeo(const ctx::Context& c, geo::GeoService& svc, const db::Database& db) {
  VT_TRY(int64_t n, db::Count<geo::GeoFeature>(c, db, ""));
  if (n > 0) return n;
  // Longitude comes first, as in GeoJSON; swapped, 116.4435 would land as a latitude, beyond the
  // limit of 90.
  auto point = [](double lng, double lat) { return Json::array({lng, lat}); };
  // Coordinates nest by geometry: a point is one pair, a linestring a list of pairs, a polygon a
  // list of rings. The ring repeats its first pair (116.49, 39.79) at the end to close, so five
  // pairs give four corners.
  const geo::CreateFeatureRequest features[] = {
      {.Name = "张伟常驻地", .Description = "北京朝阳区办公地点", .GeometryType = "point",
       .Coordinates = point(116.4435, 39.9219), .Properties = Json{{"timestamp", "2024-03-01T09:00:00Z"}},
       .EntityID = "graph:person:zhangwei", .Region = "华北"},
      {.Name = "张伟出差落脚点", .Description = "上海浦东酒店", .GeometryType = "point",
       .Coordinates = point(121.5055, 31.2453), .Properties = Json{{"timestamp", "2024-03-05T20:00:00Z"}},
       .EntityID = "graph:person:zhangwei", .Region = "华东"},
      {.Name = "李娜会面地点", .Description = "上海静安区咖啡馆", .GeometryType = "point",
       .Coordinates = point(121.4484, 31.2290), .Properties = Json{{"timestamp", "2024-03-06T15:30:00Z"}},
       .EntityID = "graph:person:lina", .Region = "华东"},
      {.Name = "南海航运码头", .Description = "广州南沙港区", .GeometryType = "point",
       .Coordinates = point(113.6120, 22.7580), .Properties = Json{{"kind", "port"}},
       .EntityID = "graph:org:nanhai", .Region = "华南"},
      {.Name = "海星号航线", .Description = "上海至广州沿海航线", .GeometryType = "linestring",
       .Coordinates = Json::array({point(121.50, 31.23), point(120.15, 27.50), point(118.10, 24.45),
                                   point(113.61, 22.76)}),
       .Properties = Json{{"vessel", "海星号"}}, .EntityID = "graph:ship:haixing", .Region = "华东"},
      {.Name = "华辰集团园区", .Description = "北京亦庄园区范围", .GeometryType = "polygon",
       .Coordinates = Json::array({Json::array({point(116.49, 39.79), point(116.53, 39.79), point(116.53, 39.82),
                                                point(116.49, 39.82), point(116.49, 39.79)})}),
       .Properties = Json{{"kind", "campus"}}, .EntityID = "graph:org:huachen", .Region = "华北"},
  };
  for (const auto& f : features) {
    // The array is const, so the creator is set on a copy.
    auto req = f;
    req.CreatedBy = "bootstrap-seed";
    VT_CHECK(svc.CreateFeature(c, req));
  }
  return static_cast<int64_t>(std::size(features));
}

void RegisterGeoRoutes(Server& s, http::RouterGroup& tok) {
  // Without a service no map route is mounted.
  if (!s.geoSvc) return;
  // Both callbacks hold the server by reference and entity_visible needs a request's context, so
  // the server must outlive the routes.
  geo::RegisterRoutes(tok, s.geoSvc,
                      {.guard = [&s](std::string resource, std::string action) {
                         return s.abacPEP(std::move(resource), std::move(action));
                       },
                       .entity_visible = [&s](http::Context& c, const std::string& id) { return s.entityVisible(c, id); }});
}

}  // namespace vantri::brennic::server
