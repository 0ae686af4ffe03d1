// The reads over the features: box, radius, properties, regions, clusters,
// heat map and trajectories.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_map>

#include "platform/db/crud.h"
#include "platform/text/template.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/geo/internal.h"

namespace vantri::brennic::geo {

namespace {

// Wraps a message as an ErrValidation error, the code for input the caller can correct.
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// Equal edges pass, so a box may shrink to a line or a point. A box across the 180° meridian, such
// as 170 to -170, is refused by the first test because its west edge is the larger number.
Status checkBox(double min_lng, double min_lat, double max_lng, double max_lat) {
  if (min_lng > max_lng || min_lat > max_lat)
    return Fail(validation("bbox 参数非法：需满足 minLng≤maxLng 且 minLat≤maxLat"));
  // Written so that a NaN edge is out of range too.
  if (!(min_lng >= -180 && max_lng <= 180 && min_lat >= -90 && max_lat <= 90))
    return Fail(validation("bbox 超出经纬度范围"));
  return {};
}

// x·10^n + 0.5 truncated toward zero, over 10^n.
double roundFloat(double x, int n) {
  const double p = std::pow(10.0, n);
  // With n = 4, 0.33333 becomes 3333.3, then 3333.8, is cut to 3333 and comes back as 0.3333.
  return std::trunc(x * p + 0.5) / p;
}

// Numbers as numbers, anything else by its default text form.
bool equalAny(const Json& a, const Json& b) {
  auto x = NumericValue(a), y = NumericValue(b);
  // Both sides must be numeric to compare by value; a number against a non-number falls through to
  // the text forms below.
  if (x && y) return *x == *y;
  return tmpl::DefaultText(a) == tmpl::DefaultText(b);
}

// A time of a document value: text in the usual forms, milliseconds above
// 1e12, seconds above 1e9; the zero time otherwise.
Time parseAnyTime(const Json& v) {
  if (v.is_string()) return envelope::ParseTimeText(v.get<std::string>()).value_or(Time{});
  auto n = NumericValue(v);
  // NaN and infinity have to leave here, since converting them to int64_t below would be undefined
  // behaviour.
  if (!n || !std::isfinite(*n)) return Time{};
  using namespace std::chrono;
  // The larger threshold goes first, as milliseconds also exceed 1e9. 1700000000000 is read as
  // milliseconds and 1700000000 as seconds, and both give the same instant.
  if (*n > 1e12) return Time(duration_cast<Time::duration>(milliseconds(static_cast<int64_t>(*n))));
  if (*n > 1e9) return Time(duration_cast<Time::duration>(seconds(static_cast<int64_t>(*n))));
  return Time{};
}

// Takes the first key, in the order listed, whose value reads as a time. A key that is present but
// unreadable does not end the search, so {"timestamp": "?", "ts": 1700000000} still yields the
// time of "ts". The creation time stands in when nothing fits.
Time featureTimestamp(const GeoFeature& f) {
  auto props = f.Properties.Parse();
  if (!props || !props->is_object()) return f.CreatedAt;
  for (const char* key : {"timestamp", "occurred_at", "occurredAt", "time", "ts"}) {
    auto it = props->find(key);
    if (it == props->end()) continue;
    if (Time t = parseAnyTime(*it); t != Time{}) return t;
  }
  return f.CreatedAt;
}

}  // namespace

Result<std::vector<GeoFeature>> geoService::listAll(const ctx::Context& c) {
  return db::Find<GeoFeature>(c, db_, "", {}, {.order_by = "id ASC"});
}

// Reads just the columns the geometry queries need and leaves the full rows to featuresByID. A row
// whose coordinates do not parse under its type is dropped without an error, while a failed column
// conversion fails the whole call.
Result<std::vector<geoService::located>> geoService::listGeometries(const ctx::Context& c) {
  VT_TRY(auto rows, db_.Query(c, "SELECT id, geometry_type, coordinates, entity_id FROM geo_features ORDER BY id"));
  std::vector<located> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    VT_TRY(auto id, db::ToInt(row[0]));
    VT_TRY(auto type, db::ToText(row[1]));
    VT_TRY(auto coordinates, JSON::FromColumnValue(row[2]));
    auto g = ParseCoordinates(type, coordinates);
    if (g) out.push_back({static_cast<uint64_t>(id), std::move(*g), std::string(row.Text(3))});
  }
  return out;
}

// Loads full rows in chunks, so 1200 IDs take three queries of 500, 500 and 200. Each chunk is
// sorted on its own, so the whole result is in ID order only if `ids` already ascends, as the
// lists built from listGeometries do. Empty input runs no query, and an ID deleted in the meantime
// is simply absent.
Result<std::vector<GeoFeature>> geoService::featuresByID(const ctx::Context& c, const std::vector<uint64_t>& ids) {
  constexpr size_t kChunk = 500;
  std::vector<GeoFeature> out;
  out.reserve(ids.size());
  for (size_t from = 0; from < ids.size(); from += kChunk) {
    db::List chunk;
    for (size_t i = from; i < std::min(ids.size(), from + kChunk); ++i) chunk.emplace_back(static_cast<int64_t>(ids[i]));
    VT_TRY(auto part, db::Find<GeoFeature>(c, db_, "id IN ?", {std::move(chunk)}, {.order_by = "id ASC"}));
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  return out;
}

Result<std::vector<GeoFeature>> geoService::QueryByBBox(const ctx::Context& c, double min_lng, double min_lat,
                                                        double max_lng, double max_lat) {
  VT_CHECK(checkBox(min_lng, min_lat, max_lng, max_lat));
  VT_TRY(auto all, listGeometries(c));
  std::vector<uint64_t> ids;
  // Compares extents, not exact shapes: a polygon counts once its bounding box meets the query
  // box, even if its outline does not. Touching is enough, so a feature spanning 10 to 12 matches
  // a box ending at 10.
  for (const auto& [id, g, entity] : all)
    if (g.MinLng <= max_lng && g.MaxLng >= min_lng && g.MinLat <= max_lat && g.MaxLat >= min_lat) ids.push_back(id);
  return featuresByID(c, ids);
}

Result<std::vector<GeoFeature>> geoService::QueryByRadius(const ctx::Context& c, double lng, double lat,
                                                          double radius_meters) {
  if (!(lng >= -180 && lng <= 180 && lat >= -90 && lat <= 90)) return Fail(validation("查询中心超出经纬度范围"));
  // The negated form also refuses NaN, for which a plain `<= 0` would be false.
  if (!(radius_meters > 0)) return Fail(validation("radiusMeters 必须大于 0"));
  if (radius_meters > kMaxRadiusMeters) return Fail(ErrGeoRadiusExceeded);
  VT_TRY(auto all, listGeometries(c));
  std::vector<uint64_t> ids;
  for (const auto& [id, g, entity] : all) {
    // Distance is measured to vertices only. A long line crossing the circle with no vertex inside
    // it is not found.
    for (const auto& v : g.Vertices) {
      if (DistanceHaversine(lat, lng, v.Lat, v.Lng) <= radius_meters) {
        ids.push_back(id);
        // One vertex is enough; going on would add the same ID again.
        break;
      }
    }
  }
  return featuresByID(c, ids);
}

Result<std::vector<GeoFeature>> geoService::QueryByProperties(const ctx::Context& c,
                                                              const std::map<std::string, Json>& filter) {
  VT_TRY(auto all, listAll(c));
  // Returns before any document is parsed, so an empty filter also yields features whose
  // properties are unreadable.
  if (filter.empty()) return all;
  std::vector<GeoFeature> out;
  for (auto& f : all) {
    // Empty or null properties count as an empty object. A document that does not parse, or is an
    // array or a scalar, excludes the feature.
    Json props = Json::object();
    if (!f.Properties.Empty()) {
      auto p = f.Properties.Parse();
      if (!p || !(p->is_object() || p->is_null())) continue;
      if (p->is_object()) props = std::move(*p);
    }
    bool all_match = true;
    // All keys must match; a missing key is a mismatch, even when the wanted value is null.
    for (const auto& [key, want] : filter) {
      auto it = props.find(key);
      if (it == props.end() || !equalAny(*it, want)) {
        all_match = false;
        break;
      }
    }
    if (all_match) out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<RegionAgg>> geoService::AggregateByRegion(const ctx::Context& c, const FeatureKeep& keep) {
  // The predicate judges each row's entity, which a grouped query no longer carries, so this
  // branch counts row by row. Without a predicate the database does the grouping.
  if (keep) {
    VT_TRY(auto rows, db_.Query(c, "SELECT COALESCE(region, '未标注'), entity_id FROM geo_features"));
    std::map<std::string, int64_t> counts;
    for (const auto& row : rows)
      if (keep(std::string(row.Text(1)))) ++counts[std::string(row.Text(0))];
    std::vector<RegionAgg> out;
    for (auto& [region, n] : counts) out.push_back({.Region = region, .Count = n});
    // The map yields regions in ascending order and the stable sort keeps that order for equal
    // counts, the rule of the SQL branch: A 3, B 3, C 5 becomes C, A, B.
    std::stable_sort(out.begin(), out.end(), [](const RegionAgg& a, const RegionAgg& b) { return a.Count > b.Count; });
    return out;
  }
  // Grouped by the label, so a region named 未标注 and the features without
  // one make one row.
  VT_TRY(auto rows, db_.Query(c,
                              "SELECT COALESCE(region, '未标注') AS region, COUNT(*) AS count FROM geo_features "
                              "GROUP BY COALESCE(region, '未标注') ORDER BY count DESC, region ASC"));
  std::vector<RegionAgg> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    RegionAgg r;
    VT_TRY(r.Region, db::ToText(row[0]));
    VT_TRY(r.Count, db::ToInt(row[1]));
    out.push_back(std::move(r));
  }
  return out;
}

Status geoService::RefreshClusters(const ctx::Context& c) {
  // The empty predicate makes the stored counts cover every feature, whoever may see them.
  VT_TRY(auto aggs, AggregateByRegion(c, {}));
  // Deleting and inserting share one transaction, so the old counts are not given up without the
  // new ones.
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Delete<GeoCluster>(c, tx, "1 = 1"));
    // Taken once, so all rows of a refresh carry the same time.
    const Time now = std::chrono::system_clock::now();
    for (const auto& a : aggs) {
      GeoCluster row{.Region = a.Region, .Count = a.Count, .CreatedAt = now};
      VT_CHECK(db::Insert(c, tx, row));
    }
    return {};
  });
}

Result<std::vector<GeoCluster>> geoService::ListClusters(const ctx::Context& c) {
  return db::Find<GeoCluster>(c, db_, "", {}, {.order_by = "count DESC, region ASC"});
}

Result<std::vector<HeatCell>> geoService::GenerateHeatmap(const ctx::Context& c, const BBox& box, int64_t grid_size,
                                                          const FeatureKeep& keep) {
  VT_CHECK(checkBox(box.MinLng, box.MinLat, box.MaxLng, box.MaxLat));
  // Zero or a negative size means "use the default"; the routes pass 0 when the query names none.
  if (grid_size <= 0) grid_size = kDefaultGridSize;
  if (grid_size > kMaxGridSize) return Fail(ErrGeoGridTooLarge);
  VT_TRY(auto all, listGeometries(c));
  const double n = static_cast<double>(grid_size);
  double width = (box.MaxLng - box.MinLng) / n, height = (box.MaxLat - box.MinLat) / n;
  // A box without width would give 0 / 0 for the column, and NaN has no valid integer conversion.
  // With this tiny width its vertices land in column 0.
  if (width == 0) width = 1e-9;
  if (height == 0) height = 1e-9;

  std::unordered_map<int64_t, int64_t> cells;  // column * grid + row
  int64_t max_count = 0;
  for (const auto& [id, g, entity] : all) {
    if (keep && !keep(entity)) continue;
    // Every vertex inside the box counts, so a line with five vertices there adds five, not one.
    for (const auto& v : g.Vertices) {
      if (v.Lng < box.MinLng || v.Lng > box.MaxLng || v.Lat < box.MinLat || v.Lat > box.MaxLat) continue;
      auto col = static_cast<int64_t>((v.Lng - box.MinLng) / width);
      auto row = static_cast<int64_t>((v.Lat - box.MinLat) / height);
      // A vertex on the far edge falls one past the last cell: in a box from 0 to 10 with grid 10,
      // longitude 10 gives column 10 and is moved to 9.
      col = std::min(col, grid_size - 1);
      row = std::min(row, grid_size - 1);
      max_count = std::max(max_count, ++cells[col * grid_size + row]);
    }
  }
  std::vector<HeatCell> out;
  out.reserve(cells.size());
  for (const auto& [key, count] : cells) {
    // Undoes the packed key, which is unique because row < grid_size: with grid 10, key 37 is
    // column 3, row 7. The map has no order, so neither have the returned cells.
    const double col = static_cast<double>(key / grid_size), row = static_cast<double>(key % grid_size);
    // The cell is placed at its centre: column 3 of width 1 from 0 gives 3.5. A cell exists only
    // after a count, so max_count is at least 1 in the division.
    out.push_back({.Lat = roundFloat((row + 0.5) * height + box.MinLat, 6),
                   .Lng = roundFloat((col + 0.5) * width + box.MinLng, 6),
                   .Count = count,
                   .Intensity = roundFloat(static_cast<double>(count) / static_cast<double>(max_count), 4)});
  }
  return out;
}

Result<std::optional<std::vector<TrackPoint>>> geoService::GetTrajectory(const ctx::Context& c,
                                                                         const std::string& entity_id) {
  // A blank ID gives no value at all, which differs from the empty list of an entity without
  // usable features.
  if (text::TrimSpace(entity_id).empty()) return std::optional<std::vector<TrackPoint>>();
  VT_TRY(auto features, db::Find<GeoFeature>(c, db_, "entity_id = ?", {entity_id}, {.order_by = "id ASC"}));
  std::vector<TrackPoint> out;
  for (const auto& f : features) {
    auto g = ParseCoordinates(f.GeometryType, f.Coordinates);
    if (!g || g->Vertices.empty()) continue;
    // The first vertex stands for the whole feature, so a line or polygon adds a single point.
    out.push_back({.Lat = g->Vertices[0].Lat, .Lng = g->Vertices[0].Lng, .Timestamp = featureTimestamp(f),
                   .Properties = f.Properties});
  }
  // Rows arrive in ID order and the sort is stable, so points with equal times stay in ID order.
  std::stable_sort(out.begin(), out.end(),
                   [](const TrackPoint& a, const TrackPoint& b) { return a.Timestamp < b.Timestamp; });
  return std::optional(std::move(out));
}

}  // namespace vantri::brennic::geo
