/*
 * Checks the coordinates parser and the distance function directly, and the geo service through a
 * real database. The service tests share one fixture, which migrates the tables, builds the
 * service over the same database and stores features through the public create call, so the checks
 * on creation run there too. Results are mostly compared as ID lists in the order returned, and
 * refusals by code, status and exact detail text. One test writes with raw SQL, to reach a state
 * the service would refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/db/crud.h"
#include "products/brennic/geo/service.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::geo {
namespace {

using vantri::testing::Must;

Json J(std::string_view text) { return Must(json::Parse(text)); }
// An error of another kind gives "?", so a comparison fails with a readable mismatch instead of a
// null dereference.
std::string Code(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Code : "?"; }
std::string Detail(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Detail : ErrorText(e); }
// 0 is no HTTP status, so an error without one cannot match an expected 400, 404 or 422.
int Status(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Status : 0; }

// Feeds raw document text to the parser with no service in between, so neither the type nor the
// numbers are normalised first.
TEST(ParseCoordinatesTest, AcceptsAndRefusesAsDocumented) {
  struct Case {
    const char* type;
    const char* doc;
    const char* detail;  // empty: valid
  } cases[] = {
      {"point", R"([180, 90])", ""},
      {"point", R"([-180, -90])", ""},
      {"point", R"([1, 2, "high"])", ""},
      {"point", R"([1, 2, {"x": true}])", ""},
      {"point", R"([1])", "坐标须为 [lng,lat] 或 [lng,lat,alt]"},
      {"point", R"([1, 2, 3, 4])", "坐标须为 [lng,lat] 或 [lng,lat,alt]"},
      {"point", R"(["116.4", 39.9])", "坐标元素必须是数值"},
      {"point", R"([180.5, 0])", "坐标超出范围：lng=180.5 lat=0（lng[-180,180]/lat[-90,90]）"},
      {"point", R"([200, 1e-7])", "坐标超出范围：lng=200 lat=1e-07（lng[-180,180]/lat[-90,90]）"},
      {"point", R"({"lng": 1})", "坐标必须是数值数组"},
      {"point", "", "coordinates 不能为空"},
      {"point", "[1,", "coordinates JSON 解析失败"},
      {"circle", "[1, 2]", "不支持的 geometry_type"},
      {"linestring", R"([[0, 0], [1, 1]])", ""},
      {"linestring", R"([])", "linestring 至少包含一个坐标"},
      {"linestring", R"([[0, 0], [1, 100]])", "坐标超出范围：lng=1 lat=100（lng[-180,180]/lat[-90,90]）"},
      {"linestring", "null", "linestring 坐标必须是数组"},
      {"polygon", R"([[[0, 0]]])", ""},
      {"polygon", R"([])", "polygon 至少包含一个环"},
      {"polygon", R"([[]])", "polygon 环不能为空"},
      {"polygon", R"([[[0, 0]], []])", "polygon 环不能为空"},
      {"polygon", R"([[[0, 0]], 5])", "linestring 坐标必须是数组"},
      {"polygon", R"({"rings": []})", "polygon 坐标必须是环数组"},
  };
  for (const auto& tc : cases) {
    auto g = ParseCoordinates(tc.type, JSON(tc.doc));
    // An empty detail marks a document that must parse. Any other detail is compared in full, so
    // rewording a message in the parser means changing it here too.
    if (std::string_view(tc.detail).empty()) {
      EXPECT_TRUE(g) << tc.type << " " << tc.doc << ": " << (g ? "" : ErrorText(g.error()));
    } else {
      // ASSERT rather than EXPECT, because the lines below read g.error(), which exists only on
      // failure.
      ASSERT_FALSE(g) << tc.type << " " << tc.doc;
      EXPECT_EQ(Code(g.error()), "BRENNIC_GEO_INVALID_GEOMETRY");
      EXPECT_EQ(Status(g.error()), 400);
      EXPECT_EQ(Detail(g.error()), tc.detail) << tc.type << " " << tc.doc;
    }
  }
  // The box spans the vertices of both rings: longitudes 1, 3, -4 give -4 to 3, and latitudes 5,
  // 2, 9 give 2 to 9.
  auto poly = Must(ParseCoordinates("polygon", JSON(R"([[[1, 5], [3, 2]], [[-4, 9]]])")));
  EXPECT_EQ(poly.Vertices.size(), 3u);
  EXPECT_EQ(std::vector<double>({poly.MinLng, poly.MinLat, poly.MaxLng, poly.MaxLat}),
            std::vector<double>({-4, 2, 3, 9}));
}

// Parameterised by database dialect, so a TEST_P body here must not lean on the behaviour of a
// single one.
class GeoTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // migration would still run.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    svc = NewGeoService(db);
  }
  // Stores a feature named "f" and returns its ID. Leaving out region or entity passes nullopt,
  // which is not the same as an empty string.
  uint64_t Add(const char* type, const char* coordinates, std::optional<std::string> region = {},
               std::optional<std::string> entity = {}, const char* props = "{}") {
    return Must(svc->CreateFeature(ctx, {.Name = "f", .GeometryType = type, .Coordinates = J(coordinates),
                                         .Properties = J(props), .EntityID = entity, .Region = region}));
  }
  // Keeps the order of the items, so comparing with a list of IDs checks the sorting as well as
  // the membership.
  template <class T>
  static std::vector<uint64_t> IDs(const std::vector<T>& items) {
    std::vector<uint64_t> out;
    for (const auto& i : items) out.push_back(i.ID);
    return out;
  }
  std::shared_ptr<GeoService> svc;
};

TEST_P(GeoTest, CreateNormalisesAndChecksInOrder) {
  // The name and type carry blanks and capitals, and the number a trailing zero. The name is
  // trimmed, the type trimmed and lowercased, and 1.50 is stored as 1.5.
  auto id = Must(svc->CreateFeature(ctx, {.Name = " 仓库 ", .GeometryType = " Point ", .Coordinates = J("[1.50, 2]")}));
  auto f = Must(svc->GetFeature(ctx, id));
  EXPECT_EQ(f.Name, "仓库");
  EXPECT_EQ(f.GeometryType, "point");
  EXPECT_EQ(f.Coordinates.String(), "[1.5,2]");
  // Properties left out of the request are stored as an empty object, while a missing region comes
  // out as JSON null.
  EXPECT_EQ(f.Properties.String(), "{}");
  EXPECT_EQ(ToJson(f)["region"], nullptr);

  // Several cases break more than one rule, so the detail shows which check runs first: name, then
  // type, then coordinates. The first has a blank name and a bad type, and the name is reported.
  struct Case {
    CreateFeatureRequest req;
    const char* code;
    const char* detail;
  } cases[] = {
      {{.Name = " ", .GeometryType = "circle"}, "VALIDATION_ERROR", "要素 name 不能为空"},
      {{.Name = "a", .GeometryType = "circle", .Coordinates = J("[1,2]")}, "VALIDATION_ERROR",
       "不支持的 geometry_type \"circle\"（合法值：point/linestring/polygon）"},
      {{.Name = "a", .GeometryType = "point"}, "BRENNIC_GEO_INVALID_GEOMETRY", "坐标必须是数值数组"},
      {{.Name = "a", .GeometryType = "polygon"}, "BRENNIC_GEO_INVALID_GEOMETRY", "polygon 坐标必须是环数组"},
  };
  // Missing coordinates reach the parser as a document that is no array, hence the per-type array
  // messages and not the one for empty coordinates.
  for (const auto& tc : cases) {
    auto r = svc->CreateFeature(ctx, tc.req);
    ASSERT_FALSE(r) << tc.detail;
    EXPECT_EQ(Code(r.error()), tc.code);
    EXPECT_EQ(Detail(r.error()), tc.detail);
  }
  // Only the feature from the top of the test is there: a refused create stores no row.
  EXPECT_EQ(Must(db::Count<GeoFeature>(ctx, db, "")), 1);
}

TEST_P(GeoTest, ChangingTheTypeAloneRechecksTheStoredCoordinates) {
  auto id = Add("point", "[10, 20]");
  // No coordinates are sent, so the stored [10, 20] has to pass as a polygon. Without that recheck
  // the row would hold a type its coordinates cannot be read under.
  auto r = svc->UpdateFeature(ctx, id, {.GeometryType = "polygon"});
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "BRENNIC_GEO_INVALID_GEOMETRY");
  EXPECT_EQ(Detail(r.error()), "linestring 坐标必须是数组");  // each ring of [10, 20] is a number
  // The refused update left the stored row as it was.
  EXPECT_EQ(Must(svc->GetFeature(ctx, id)).GeometryType, "point");

  // Type and coordinates together; the name is checked first.
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->UpdateFeature(ctx, id, {.Name = "", .GeometryType = "x"}))), "要素 name 不能为空");
  // The new pair is judged together: the line would fail under the old type, and the old point
  // under the new one. The region is set to an empty string, which stays distinct from null.
  ASSERT_TRUE(svc->UpdateFeature(ctx, id, {.GeometryType = "LineString", .Coordinates = J("[[10, 20], [11, 21]]"),
                                           .Region = ""}));
  auto f = Must(svc->GetFeature(ctx, id));
  EXPECT_EQ(f.GeometryType, "linestring");
  EXPECT_EQ(f.Region, std::optional<std::string>(""));
  // The box holds neither vertex. It matches because it overlaps the line's own box, 10 to 11 by
  // 20 to 21, so the query must be using the new geometry.
  EXPECT_EQ(IDs(Must(svc->QueryByBBox(ctx, 10.5, 20.5, 10.6, 20.6))), std::vector<uint64_t>{id});

  // A request with no changes still looks the feature up, so an unknown ID is a 404 and not a
  // silent success.
  auto missing = svc->UpdateFeature(ctx, 7, {});
  EXPECT_EQ(Status(missing.error()), 404);
  EXPECT_EQ(Detail(missing.error()), "要素 7 不存在");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->DeleteFeature(ctx, 7))), "要素 7 不存在");
}

TEST_P(GeoTest, ListFiltersAndPages) {
  auto a = Add("point", "[1, 1]", "华北", "e1");
  auto b = Add("point", "[2, 2]", "华北");
  Add("linestring", "[[0, 0], [1, 1]]", "华南", "e1");
  EXPECT_EQ(IDs(Must(svc->ListFeatures(ctx, {.GeometryType = "point", .Region = "华北"}))),
            (std::vector<uint64_t>{a, b}));
  // Unlike create and update, the list filter does not normalise the type: "Point" is compared
  // with the stored "point" and finds nothing.
  EXPECT_EQ(IDs(Must(svc->ListFeatures(ctx, {.GeometryType = "Point"}))), std::vector<uint64_t>{});
  // Two features carry e1; the limit of 1 keeps the one with the lower ID.
  EXPECT_EQ(IDs(Must(svc->ListFeatures(ctx, {.EntityID = "e1", .Limit = 1}))), std::vector<uint64_t>{a});
  // A negative limit is not an error and does not cut this list of three.
  EXPECT_EQ(Must(svc->ListFeatures(ctx, {.Limit = -1})).size(), 3u);
  EXPECT_EQ(Must(svc->ListFeatures(ctx, {.SourceID = 5})).size(), 0u);
}

TEST_P(GeoTest, Layers) {
  // On create an empty layer type means the default, point, and a layer is visible unless told
  // otherwise.
  auto id = Must(svc->CreateLayer(ctx, {.Name = " 热力 ", .LayerType = ""}));
  auto l = Must(svc->GetLayer(ctx, id));
  EXPECT_EQ(l.LayerType, "point");
  EXPECT_TRUE(l.Visible);
  EXPECT_EQ(ToJson(l)["style"], nullptr);
  EXPECT_EQ(l.Name, "热力");

  // On update an empty type is a value that was given, so it is refused instead of falling back to
  // point as on create.
  auto empty = svc->UpdateLayer(ctx, id, {.LayerType = ""});
  EXPECT_EQ(Status(empty.error()), 422);
  EXPECT_EQ(Detail(empty.error()), "不支持的 layer_type \"\"（合法值：point/line/heat/entity）");
  ASSERT_TRUE(svc->UpdateLayer(ctx, id, {.LayerType = "HEAT", .Visible = false, .Style = J(R"({"c":1})")}));
  l = Must(svc->GetLayer(ctx, id));
  EXPECT_EQ(l.LayerType, "heat");
  EXPECT_FALSE(l.Visible);
  EXPECT_EQ(l.Style.String(), R"({"c":1})");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->GetLayer(ctx, 7))), "地图图层 7 不存在");
  ASSERT_TRUE(svc->DeleteLayer(ctx, id));
  EXPECT_TRUE(Must(svc->ListLayers(ctx)).empty());
}

TEST_P(GeoTest, BoxMatchesOverlappingBoundingBoxes) {
  auto origin = Add("point", "[0, 0]");
  auto line = Add("linestring", "[[0, 0], [10, 10]]");
  auto far = Add("point", "[50, 50]");
  // A feature left unreadable by a direct write is skipped, not an error.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE geo_features SET geometry_type = 'polygon' WHERE id = ?", {far}));
  // No vertex lies between 4 and 6, but the line's box, 0 to 10 both ways, encloses the query box.
  EXPECT_EQ(IDs(Must(svc->QueryByBBox(ctx, 4, 4, 6, 6))), std::vector<uint64_t>{line});
  // A box of no size is valid and the edges count as inside, so the point at the origin and the
  // line starting there both match.
  EXPECT_EQ(IDs(Must(svc->QueryByBBox(ctx, 0, 0, 0, 0))), (std::vector<uint64_t>{origin, line}));
  // Even the whole world returns two features, so the third is missing for being unreadable and
  // not for its place.
  EXPECT_TRUE(Must(svc->QueryByBBox(ctx, -180, -90, 180, 90)).size() == 2);

  // The first case is both inverted (10 > 5) and out of range (latitude 200). The answer names the
  // inversion, so that check comes first. NaN compares false with everything, so it gets by that
  // check and has to be caught by the range check.
  struct Case {
    double a, b, c, d;
    const char* detail;
  } cases[] = {
      {10, 100, 5, 200, "bbox 参数非法：需满足 minLng≤maxLng 且 minLat≤maxLat"},
      {-181, 0, 0, 0, "bbox 超出经纬度范围"},
      {0, 0, 0, 91, "bbox 超出经纬度范围"},
      // "nan" reads as a number from a query: never inside the ranges.
      {NAN, 0, 0, 0, "bbox 超出经纬度范围"},
      {0, 0, 0, NAN, "bbox 超出经纬度范围"},
  };
  for (const auto& tc : cases) {
    auto r = svc->QueryByBBox(ctx, tc.a, tc.b, tc.c, tc.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(Status(r.error()), 422);
    EXPECT_EQ(Detail(r.error()), tc.detail);
  }
}

TEST_P(GeoTest, RadiusJudgesVerticesOnly) {
  auto near = Add("point", "[116.40, 39.90]");
  // The ends are 1.4 and 1.6 degrees of longitude away, about 119 km and 136 km at this latitude,
  // so both lie beyond even the largest radius.
  auto farline = Add("linestring", "[[115.0, 39.90], [118.0, 39.90]]");  // passes the centre
  // One vertex in reach is enough: the second is about 140 m from the centre, the first thousands
  // of kilometres.
  auto second = Add("linestring", "[[0, 0], [116.401, 39.901]]");
  EXPECT_EQ(IDs(Must(svc->QueryByRadius(ctx, 116.40, 39.90, 1000))), (std::vector<uint64_t>{near, second}));
  // 100000 is the limit itself and still accepted; the cases below show half a metre more being
  // refused.
  EXPECT_EQ(IDs(Must(svc->QueryByRadius(ctx, 116.40, 39.90, 100000))).size(), 2u);
  (void)farline;

  // Passing the upper limit is a 400, while a bad centre or a radius of 0 is a 422.
  struct Case {
    double lng, lat, r;
    int status;
    const char* detail;
  } cases[] = {
      {181, 0, 10, 422, "查询中心超出经纬度范围"},
      {0, 0, 0, 422, "radiusMeters 必须大于 0"},
      {0, 0, 100000.5, 400, "查询半径超过 100km 上限"},
  };
  for (const auto& tc : cases) {
    auto r = svc->QueryByRadius(ctx, tc.lng, tc.lat, tc.r);
    ASSERT_FALSE(r);
    EXPECT_EQ(Status(r.error()), tc.status);
    EXPECT_EQ(Detail(r.error()), tc.detail);
  }
}

TEST_P(GeoTest, PropertiesCompareNumbersAsNumbers) {
  auto a = Add("point", "[1, 1]", {}, {}, R"({"level": 3})");
  auto b = Add("point", "[1, 1]", {}, {}, R"({"level": 3.0, "x": true})");
  auto c = Add("point", "[1, 1]", {}, {}, R"({"level": "3"})");
  Add("point", "[1, 1]", {}, {}, R"({"level": 4})");
  // 3, 3.0 and the text "3" all match the number 3; only level 4 is left out.
  EXPECT_EQ(IDs(Must(svc->QueryByProperties(ctx, {{"level", Json(3)}}))), (std::vector<uint64_t>{a, b, c}));
  // The conditions must hold together, and the text "true" matches the boolean true. Query values
  // arriving as text can therefore match typed properties.
  EXPECT_EQ(IDs(Must(svc->QueryByProperties(ctx, {{"level", Json(3)}, {"x", Json("true")}}))),
            std::vector<uint64_t>{b});
  // An empty filter leaves nothing out.
  EXPECT_EQ(Must(svc->QueryByProperties(ctx, {})).size(), 4u);
}

TEST_P(GeoTest, RegionsGroupTheUnlabelledOnceAndClustersRefresh) {
  Add("point", "[1, 1]", "华东");
  Add("point", "[1, 1]", "华东");
  Add("point", "[1, 1]");
  // A feature labelled with the placeholder itself joins the one with no region, giving one group
  // of 2 instead of two groups under the same name.
  Add("point", "[1, 1]", std::string(kUnlabelledRegion));
  Add("point", "[1, 1]", "华北");
  std::vector<RegionAgg> want{{"未标注", 2}, {"华东", 2}, {"华北", 1}};
  // The expected order is count descending, then region by its bytes. At count 2 that puts 华东
  // before 未标注, and 华北 with count 1 comes last.
  std::sort(want.begin(), want.end(), [](const RegionAgg& x, const RegionAgg& y) {
    return x.Count != y.Count ? x.Count > y.Count : x.Region < y.Region;
  });
  EXPECT_EQ(Must(svc->AggregateByRegion(ctx)), want);
  ASSERT_TRUE(svc->RefreshClusters(ctx));
  ASSERT_TRUE(svc->RefreshClusters(ctx));  // replaces the rows
  auto clusters = Must(svc->ListClusters(ctx));
  ASSERT_EQ(clusters.size(), 3u);
  // The stored clusters are listed in the same order as the live aggregate.
  for (size_t i = 0; i < clusters.size(); ++i) {
    EXPECT_EQ(clusters[i].Region, want[i].Region);
    EXPECT_EQ(clusters[i].Count, want[i].Count);
  }
}

TEST_P(GeoTest, HeatmapGridEdgesAndLimits) {
  Add("point", "[10, 0]");                      // the maximum edge: last column
  Add("point", "[0, 0]");
  Add("linestring", "[[0, 0], [5, 5], [20, 20]]");  // two vertices inside
  // A grid of 2 over 0 to 10 has cells 5 wide, with centres at 2.5 and 7.5. The fullest cell holds
  // 2 vertices, so its weight is 1 and a cell with one vertex gets 0.5.
  auto cells = Must(svc->GenerateHeatmap(ctx, {0, 0, 10, 10}, 2));
  // Sorted here so that the test does not depend on the order in which cells are returned.
  std::sort(cells.begin(), cells.end(), [](const HeatCell& a, const HeatCell& b) {
    return std::pair(a.Lng, a.Lat) < std::pair(b.Lng, b.Lat);
  });
  // (0,0) twice in the first cell; (10,0) on the maximum edge in the last
  // column; (5,5) in the last column and row.
  std::vector<HeatCell> want{{2.5, 2.5, 2, 1}, {2.5, 7.5, 1, 0.5}, {7.5, 7.5, 1, 0.5}};
  EXPECT_EQ(cells, want);
  // A grid of 0 is accepted. Whatever size is used, the counts must add up to the 4 vertices in
  // the box; (20, 20) stays outside.
  auto more = Must(svc->GenerateHeatmap(ctx, {0, 0, 10, 10}, 0));
  int64_t total = 0;
  for (const auto& c : more) total += c.Count;
  EXPECT_EQ(total, 4);

  // A box of zero width: every vertex on the meridian in column 0.
  auto line = Must(svc->GenerateHeatmap(ctx, {0, 0, 0, 10}, 4));
  // Both vertices on the meridian are at latitude 0, so they share the bottom one of the four
  // rows.
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Count, 2);  // the point and the line's first vertex
  EXPECT_EQ(line[0].Lng, 0);
  // A box with no vertices gives an empty list, not an error.
  EXPECT_TRUE(Must(svc->GenerateHeatmap(ctx, {100, 50, 101, 51}, 4)).empty());
  auto big = svc->GenerateHeatmap(ctx, {0, 0, 1, 1}, 201);
  EXPECT_EQ(Code(big.error()), "BRENNIC_GEO_GRID_TOO_LARGE");
  EXPECT_EQ(Detail(big.error()), "grid_size 超出上限（≤200）");
  // A NaN edge would give every vertex a NaN cell.
  auto nan = svc->GenerateHeatmap(ctx, {NAN, 0, 10, 10}, 2);
  ASSERT_FALSE(nan);
  EXPECT_EQ(Detail(nan.error()), "bbox 超出经纬度范围");
}

TEST_P(GeoTest, TrajectoryOrdersByTheFeaturesTimes) {
  // The size of ts decides its unit: this value is read as milliseconds, the ten-digit one below
  // as seconds.
  auto ms = Add("point", "[1, 1]", {}, "e1", R"({"ts": 1700000000000})");          // 2023-11-14T22:13:20Z
  auto secs = Add("point", "[2, 2]", {}, "e1", R"({"ts": 1600000000})");            // 2020-09-13T12:26:40Z
  auto date = Add("linestring", "[[3, 3], [4, 4]]", {}, "e1", R"({"timestamp": "2021-05-01"})");
  // 12345 is too small to be taken for a time, so the reading moves on to the "time" property.
  auto small = Add("point", "[5, 5]", {}, "e1", R"({"ts": 12345, "time": "2022-01-01 08:00:00"})");
  Add("point", "[9, 9]", {}, "e2");
  auto points = Must(svc->GetTrajectory(ctx, "e1"));
  ASSERT_TRUE(points);
  std::vector<std::string> got;
  // The longitudes differ per feature and so identify them. The line appears once, at 3, so only
  // its first vertex becomes a track point.
  for (const auto& p : *points) got.push_back(text::FormatRFC3339(p.Timestamp) + "@" + text::FormatFloat(p.Lng));
  EXPECT_EQ(got, (std::vector<std::string>{"2020-09-13T12:26:40Z@2", "2021-05-01T00:00:00Z@3",
                                           "2022-01-01T08:00:00Z@5", "2023-11-14T22:13:20Z@1"}));
  (void)ms, (void)secs, (void)date, (void)small;
  // A blank entity gives no value at all. " e1" is not trimmed, so it is a valid entity without
  // features and gives an empty list.
  EXPECT_FALSE(Must(svc->GetTrajectory(ctx, "  ")).has_value());
  EXPECT_TRUE(Must(svc->GetTrajectory(ctx, " e1")).value().empty());
}

// TEST_P bodies run only once the suite is instantiated.
VT_INSTANTIATE_DIALECTS(GeoTest);

TEST(HaversineTest, KnownDistance) {
  // One degree of latitude on the 6 371 km sphere.
  EXPECT_NEAR(DistanceHaversine(0, 0, 1, 0), 111194.93, 0.01);
  EXPECT_NEAR(DistanceHaversine(39.9042, 116.4074, 31.2304, 121.4737), 1067310, 1000);
}

}  // namespace
}  // namespace vantri::brennic::geo
