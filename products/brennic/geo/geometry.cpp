// Coordinates documents: their reading and checks, numbers and distances.
#include <cmath>

#include "products/brennic/geo/service.h"

namespace vantri::brennic::geo {

namespace {

// The faults in a document share one code; only the detail tells them apart.
Error invalid(std::string detail) { return ierr::New(ErrGeoInvalidGeometry, std::move(detail)); }

// Appends one vertex once its checks have passed. A third element is counted but never read, so
// [1, 2, "high"] is valid.
Status parsePosition(const Json& v, GeometryInfo& out) {
  if (!v.is_array()) return Fail(invalid("坐标必须是数值数组"));
  if (v.size() != 2 && v.size() != 3) return Fail(invalid("坐标须为 [lng,lat] 或 [lng,lat,alt]"));
  auto lng = NumericValue(v[0]), lat = NumericValue(v[1]);
  if (!lng || !lat) return Fail(invalid("坐标元素必须是数值"));
  // The limits themselves are allowed: [180, 90] passes, [180.5, 0] does not.
  if (*lng < -180 || *lng > 180 || *lat < -90 || *lat > 90)
    return Fail(invalid("坐标超出范围：lng=" + text::FormatFloat(*lng) + " lat=" + text::FormatFloat(*lat) +
                        "（lng[-180,180]/lat[-90,90]）"));
  out.Vertices.push_back({*lng, *lat});
  return {};
}

// Also reads polygon rings, which is why a ring that is no array gets the linestring message. An
// empty list passes, so the caller has to refuse it.
Status parsePositionList(const Json& v, GeometryInfo& out) {
  if (!v.is_array()) return Fail(invalid("linestring 坐标必须是数组"));
  for (const auto& p : v) VT_CHECK(parsePosition(p, out));
  return {};
}

}  // namespace

std::optional<double> NumericValue(const Json& v) { return json::NumberAsDouble(v); }

// Compares the type exactly, so callers must trim and lowercase it first.
Result<GeometryInfo> ParseCoordinates(std::string_view geometry_type, const JSON& coordinates) {
  if (coordinates.Empty()) return Fail(invalid("coordinates 不能为空"));
  auto doc = json::Parse(coordinates.String());
  if (!doc) return Fail(invalid("coordinates JSON 解析失败"));
  GeometryInfo g{.Type = std::string(geometry_type)};
  if (geometry_type == "point") {
    VT_CHECK(parsePosition(*doc, g));
  } else if (geometry_type == "linestring") {
    VT_CHECK(parsePositionList(*doc, g));
    if (doc->empty()) return Fail(invalid("linestring 至少包含一个坐标"));
  } else if (geometry_type == "polygon") {
    if (!doc->is_array()) return Fail(invalid("polygon 坐标必须是环数组"));
    for (const auto& ring : *doc) VT_CHECK(parsePositionList(ring, g));
    if (doc->empty()) return Fail(invalid("polygon 至少包含一个环"));
    // Runs after the rings have been read, so in [[], 5] the number is reported and not the empty
    // ring.
    for (const auto& ring : *doc)
      if (ring.empty()) return Fail(invalid("polygon 环不能为空"));
  } else {
    return Fail(invalid("不支持的 geometry_type"));
  }
  // Widens the box over the vertices of all rings, which needs starting values beyond any
  // coordinate: from 0, a lowest latitude of 2 would come out as 0.
  for (const auto& v : g.Vertices) {
    g.MinLng = std::min(g.MinLng, v.Lng);
    g.MinLat = std::min(g.MinLat, v.Lat);
    g.MaxLng = std::max(g.MaxLng, v.Lng);
    g.MaxLat = std::max(g.MaxLat, v.Lat);
  }
  return g;
}

// Haversine on a sphere, in metres. The cosines shrink the longitude part towards the poles.
double DistanceHaversine(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kEarthRadius = 6371000;
  constexpr double kRad = M_PI / 180;
  const double dlat = (lat2 - lat1) * kRad, dlng = (lng2 - lng1) * kRad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlng / 2) * std::sin(dlng / 2);
  return kEarthRadius * 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

}  // namespace vantri::brennic::geo
