// The geo service: features and layers with their checks, and the spatial
// and statistical reads over the features (box, radius, properties,
// regions, clusters, heat map, trajectories).
//
//   auto geo = geo::NewGeoService(db);
//   VT_TRY(uint64_t id, geo->CreateFeature(c, {.Name = "仓库", .GeometryType = "point",
//                                             .Coordinates = Json::array({116.4, 39.9})}));
//   VT_TRY(auto near, geo->QueryByRadius(c, 116.4, 39.9, 5000));    // metres, at most 100 km
//   VT_TRY(auto cells, geo->GenerateHeatmap(c, {115, 39, 117, 41}, 20));
//
// There is no spatial index: each read parses the coordinates of every
// feature it considers, and a feature whose stored coordinates do not read
// under its type is left out.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/ierr/ierr.h"
#include "products/brennic/geo/model.h"

namespace vantri::brennic::geo {

// ---- errors (the operations give their own details)

inline const ierr::QErr ErrGeoLayerNotFound =
    ierr::detail::Predefined("BRENNIC_GEO_LAYER_NOT_FOUND", 404, "地图图层不存在");
inline const ierr::QErr ErrGeoFeatureNotFound =
    ierr::detail::Predefined("BRENNIC_GEO_FEATURE_NOT_FOUND", 404, "要素不存在");
inline const ierr::QErr ErrGeoInvalidGeometry =
    ierr::detail::Predefined("BRENNIC_GEO_INVALID_GEOMETRY", 400, "几何数据非法");
inline const ierr::QErr ErrGeoRadiusExceeded =
    ierr::detail::Predefined("BRENNIC_GEO_RADIUS_EXCEEDED", 400, "查询半径超过 100km 上限");
inline const ierr::QErr ErrGeoGridTooLarge =
    ierr::detail::Predefined("BRENNIC_GEO_GRID_TOO_LARGE", 400, "grid_size 超出上限（≤200）");

inline constexpr double kMaxRadiusMeters = 100000;
inline constexpr int64_t kDefaultGridSize = 32;
inline constexpr int64_t kMaxGridSize = 200;
// The region label of features without one.
inline constexpr std::string_view kUnlabelledRegion = "未标注";

// ---- geometry

struct Vertex {
  double Lng = 0;
  double Lat = 0;
};

// What a coordinates document holds: its vertices in document order (a
// polygon's rings one after another) and their box.
struct GeometryInfo {
  std::string Type{};
  std::vector<Vertex> Vertices{};
  double MinLng = 180, MinLat = 90, MaxLng = -180, MaxLat = -90;
};

// Reads a coordinates document under a geometry type ("point": [lng, lat]
// or [lng, lat, alt] (the altitude unread); "linestring": positions, at
// least one; "polygon": rings of positions, at least one ring, none empty).
// 400 BRENNIC_GEO_INVALID_GEOMETRY with the reason as detail.
Result<GeometryInfo> ParseCoordinates(std::string_view geometry_type, const JSON& coordinates);
// A number of any JSON form as a double; none for anything else (texts too).
std::optional<double> NumericValue(const Json& v);
// Great-circle distance in metres on a sphere of radius 6 371 000 m.
double DistanceHaversine(double lat1, double lng1, double lat2, double lng2);

// ---- requests

struct CreateFeatureRequest {
  std::string Name{};
  std::string Description{};
  std::string GeometryType{};
  Json Coordinates = nullptr;  // absent: null
  std::optional<Json> Properties{};
  uint64_t SourceID = 0;
  std::optional<std::string> EntityID{};
  std::optional<std::string> Region{};
  std::string CreatedBy{};
};

// Absent or null fields leave the stored value unchanged.
struct UpdateFeatureRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::string> GeometryType{};
  std::optional<Json> Coordinates{};
  std::optional<Json> Properties{};
  std::optional<uint64_t> SourceID{};
  std::optional<std::string> EntityID{};
  std::optional<std::string> Region{};
};

struct CreateLayerRequest {
  std::string Name{};
  std::string LayerType{};
  std::optional<bool> Visible{};
  std::optional<Json> Style{};
};

struct UpdateLayerRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> LayerType{};
  std::optional<bool> Visible{};
  std::optional<Json> Style{};
};

// Decoded bodies (unknown keys ignored); a member of the wrong type is 400
// INVALID_REQUEST "invalid JSON body: ...".
Result<CreateFeatureRequest> CreateFeatureRequestFromJson(const Json& body);
Result<UpdateFeatureRequest> UpdateFeatureRequestFromJson(const Json& body);
Result<CreateLayerRequest> CreateLayerRequestFromJson(const Json& body);
Result<UpdateLayerRequest> UpdateLayerRequestFromJson(const Json& body);

// Empty texts and no source: no condition; limit and offset apply above 0.
struct FeatureFilter {
  std::string GeometryType{};
  std::string Region{};
  std::string EntityID{};
  std::optional<uint64_t> SourceID{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// ---- query records

// Minimum longitude, minimum latitude, maximum longitude, maximum latitude.
struct BBox {
  double MinLng = 0, MinLat = 0, MaxLng = 0, MaxLat = 0;
};

struct RegionAgg {
  std::string Region{};
  int64_t Count = 0;
  bool operator==(const RegionAgg&) const = default;
};
Json ToJson(const RegionAgg& r);

// A grid cell: its centre (6 decimals), its vertex count and that count
// over the largest cell's (4 decimals).
struct HeatCell {
  double Lat = 0, Lng = 0;
  int64_t Count = 0;
  double Intensity = 0;
  bool operator==(const HeatCell&) const = default;
};
Json ToJson(const HeatCell& h);

struct TrackPoint {
  double Lat = 0, Lng = 0;
  Time Timestamp{};
  JSON Properties{};
};
Json ToJson(const TrackPoint& p);

// ---- the service

// Which features a statistic counts, by the entity each names (blank when
// none). Empty: all.
using FeatureKeep = std::function<bool(const std::string& entity_id)>;

class GeoService {
 public:
  virtual ~GeoService() = default;

  // Features per COALESCE(region, '未标注'), by count descending, then region
  // (in byte order when `keep` is given).
  virtual Result<std::vector<RegionAgg>> AggregateByRegion(const ctx::Context& c, const FeatureKeep& keep = {}) = 0;
  virtual Result<uint64_t> CreateFeature(const ctx::Context& c, const CreateFeatureRequest& req) = 0;
  virtual Result<uint64_t> CreateLayer(const ctx::Context& c, const CreateLayerRequest& req) = 0;
  virtual Status DeleteFeature(const ctx::Context& c, uint64_t id) = 0;
  virtual Status DeleteLayer(const ctx::Context& c, uint64_t id) = 0;
  // Vertices inside the box counted per cell of a grid_size × grid_size
  // grid (0 or less: 32; above 200: 400); a vertex on the maximum edge falls
  // in the last column or row. Cells in no fixed order.
  virtual Result<std::vector<HeatCell>> GenerateHeatmap(const ctx::Context& c, const BBox& box, int64_t grid_size,
                                                        const FeatureKeep& keep = {}) = 0;
  // 404 BRENNIC_GEO_FEATURE_NOT_FOUND "要素 <id> 不存在".
  virtual Result<GeoFeature> GetFeature(const ctx::Context& c, uint64_t id) = 0;
  // 404 BRENNIC_GEO_LAYER_NOT_FOUND "地图图层 <id> 不存在".
  virtual Result<GeoLayer> GetLayer(const ctx::Context& c, uint64_t id) = 0;
  // The first vertex of each feature of the entity, in time order (the
  // properties' timestamp/occurred_at/occurredAt/time/ts, else created_at);
  // none for a blank ID.
  virtual Result<std::optional<std::vector<TrackPoint>>> GetTrajectory(const ctx::Context& c,
                                                                       const std::string& entity_id) = 0;
  virtual Result<std::vector<GeoCluster>> ListClusters(const ctx::Context& c) = 0;
  virtual Result<std::vector<GeoFeature>> ListFeatures(const ctx::Context& c, const FeatureFilter& f) = 0;
  virtual Result<std::vector<GeoLayer>> ListLayers(const ctx::Context& c) = 0;
  // Features whose box overlaps the query box (edges included), ID order.
  virtual Result<std::vector<GeoFeature>> QueryByBBox(const ctx::Context& c, double min_lng, double min_lat,
                                                      double max_lng, double max_lat) = 0;
  // Features holding every key with an equal value (numbers as numbers,
  // anything else by its text form).
  virtual Result<std::vector<GeoFeature>> QueryByProperties(const ctx::Context& c,
                                                            const std::map<std::string, Json>& filter) = 0;
  // Features with a vertex within `radius_meters` of the centre, ID order.
  virtual Result<std::vector<GeoFeature>> QueryByRadius(const ctx::Context& c, double lng, double lat,
                                                        double radius_meters) = 0;
  // Replaces geo_clusters with AggregateByRegion in one transaction.
  virtual Status RefreshClusters(const ctx::Context& c) = 0;
  virtual Status UpdateFeature(const ctx::Context& c, uint64_t id, const UpdateFeatureRequest& req) = 0;
  virtual Status UpdateLayer(const ctx::Context& c, uint64_t id, const UpdateLayerRequest& req) = 0;
};

std::shared_ptr<GeoService> NewGeoService(db::Database db);

}  // namespace vantri::brennic::geo
