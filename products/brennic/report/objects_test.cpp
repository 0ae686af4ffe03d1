/*
 * Exercises embedded report objects from creation through refresh to export, against a temporary
 * SQLite database and a graph store kept in a file. The fixture wires real graph, map and timeline
 * services into one report service and creates one report. Tests add objects with chosen
 * parameters, then read the snapshots back through the listing call and compare IDs and keys.
 * Callers with limited access are played by lambdas that drop or change nodes. A last test feeds
 * hand-written snapshots straight to the block conversion and needs no fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "products/brennic/geo/model.h"
#include "products/brennic/geo/service.h"
#include "products/brennic/graph/factory.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/report/service.h"
#include "products/brennic/timeline/timeline.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::report {
namespace {

using vantri::testing::Must;

// Each test gets a new instance, and so its own database, graph file and report.
class ReportObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database has to exist before the migrations, and the tables before CreateReport at the
    // end of this method.
    tdb.emplace(Must(vantri::testing::TempSQLite()));
    db = tdb->db();
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(geo::AutoMigrate(ctx, db));
    ASSERT_TRUE(timeline::AutoMigrate(ctx, db));
    // Process ID and test name together keep test processes running side by side out of each
    // other's graph file.
    dir = std::filesystem::temp_directory_path() / ("report_graph_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    store = Must(graph::NewGraphStore("file", (dir / "g.json").string(), "", "", "", std::nullopt));
    geoSvc = geo::NewGeoService(db);
    timelineSvc = timeline::NewTimelineService(db);
    svc = NewReportService(db);
    // Without the readers each renderer returns its "not injected" error, and AddObject would fail
    // for all three types.
    svc->SetReaders({.Graph = store, .Geo = geoSvc, .Timeline = timelineSvc});
    report = Must(svc->CreateReport(ctx, {.Title = "r"}));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // a - b - c - d, and a node e apart.
  void Chain() {
    // An ASSERT in a helper returns only from the helper, so after a failure here the calling test
    // still runs on.
    for (const char* id : {"a", "b", "c", "d", "e"})
      ASSERT_TRUE(store->UpsertNode(ctx, {.ID = id, .Type = "person", .Label = std::string("L") + id}));
    for (auto [s, t] : {std::pair{"a", "b"}, {"b", "c"}, {"c", "d"}})
      ASSERT_TRUE(store->UpsertEdge(ctx, {.ID = std::string(s) + t, .Type = "knows", .SourceID = s, .TargetID = t}));
  }
  // Lists without a view, so the result is the snapshot as stored. An unknown ID records a failure
  // and gives null JSON, which lets the test go on to its own checks.
  Json Snapshot(uint64_t object_id) {
    auto objects = Must(svc->ListObjects(ctx, report));
    for (const auto& o : objects)
      if (o.ID == object_id) return Must(o.DataSnapshot.Parse());
    ADD_FAILURE() << "no object " << object_id;
    return {};
  }
  static std::vector<std::string> IDs(const Json& list) {
    std::vector<std::string> out;
    // Graph IDs are strings, while other lists may carry numbers, which are written out as JSON
    // text.
    for (const auto& e : list) out.push_back(e["id"].is_string() ? e["id"].get<std::string>() : json::Write(e["id"]));
    return out;
  }

  ctx::Context ctx = ctx::Background();
  // Members are destroyed in reverse order, so the services and the database handle go before the
  // temporary database they were built on.
  std::optional<vantri::testing::TestDB> tdb;
  db::Database db;
  std::filesystem::path dir;
  std::shared_ptr<graph::GraphStore> store;
  std::shared_ptr<geo::GeoService> geoSvc;
  std::shared_ptr<timeline::TimelineService> timelineSvc;
  std::shared_ptr<ReportService> svc;
  uint64_t report = 0;
};

// Covers how the depth parameter is read, through the nodes reached from a: depth 1 gives a and b,
// depth 2 adds c, depth 3 adds d.
TEST_F(ReportObjectsTest, GraphDepthDefaultsAndRounding) {
  Chain();
  // Depth 2.5 rounds to 3 and so reaches d. Zero, negative, hexadecimal, infinite and non-numeric
  // depths all fall back to 2 and stop at c. Without an entity_id the unconnected e appears as
  // well.
  struct Case {
    const char* params;
    std::vector<std::string> nodes;
  } cases[] = {
      {R"({"entity_id":"a"})", {"a", "b", "c"}},
      {R"({"entity_id":"a","depth":0})", {"a", "b", "c"}},
      {R"({"entity_id":"a","depth":-1})", {"a", "b", "c"}},
      {R"({"entity_id":"a","depth":"far"})", {"a", "b", "c"}},
      {R"({"entity_id":"a","depth":2.5})", {"a", "b", "c", "d"}},
      {R"({"entity_id":"a","depth":"1"})", {"a", "b"}},
      {R"({"entity_id":"a","depth":1})", {"a", "b"}},
      {R"({"entity_id":"a","depth":"0x1p0"})", {"a", "b", "c"}},
      {R"({"entity_id":"a","depth":"Infinity"})", {"a", "b", "c"}},
      {R"({"entity_id":"a","depth":"NaN"})", {"a", "b", "c"}},
      {R"({})", {"a", "b", "c", "d", "e"}},
  };
  // Request bodies arrive with exact numbers.
  for (bool exact : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.params) + (exact ? " (exact)" : ""));
      Json params = Must(exact ? json::ParseExact(tc.params) : json::Parse(tc.params));
      // The spaces around the type check that it is trimmed, and ObjectType is compared with the
      // bare word further down.
      uint64_t id = Must(svc->AddObject(ctx, report, {.ObjectType = " graph ", .QueryParams = params}));
      Json snap = Snapshot(id);
      EXPECT_EQ(IDs(snap["nodes"]), tc.nodes);
      EXPECT_EQ(snap["type"], "graph");
    }
  }
  auto objects = Must(svc->ListObjects(ctx, report));
  EXPECT_EQ(objects[0].Title, "关联关系图快照");
  EXPECT_EQ(objects[0].ObjectType, "graph");
  // A root that does not exist must surface as the graph's own error code.
  auto missing = svc->AddObject(ctx, report, {.ObjectType = "graph", .QueryParams = Json{{"entity_id", "zz"}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Code, ierr::AsQuendel(graph::ErrNodeNotFound)->Code);
  // Eleven cases run twice give 22 objects. The count also shows that the failed call above stored
  // nothing.
  EXPECT_EQ(Must(svc->ListObjects(ctx, report)).size(), 2 * std::size(cases));
  auto bad = svc->AddObject(ctx, report, {.ObjectType = "chart"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(ierr::AsQuendel(bad.error())->Code, "VALIDATION_ERROR");
  // The type is valid here, so the error can only come from the report check.
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->AddObject(ctx, 999, {.ObjectType = "graph"})))->Code, "BRENNIC_REPORT_NOT_FOUND");
}

TEST_F(ReportObjectsTest, GraphSnapshotsSeeWhatTheCallerSees) {
  Chain();
  // Writes node a again, now with a phone number for the view to mask.
  ASSERT_TRUE(store->UpsertNode(ctx, {.ID = "a", .Type = "person", .Label = "La", .Properties = Json{{"phone", "13812345678"}}}));
  // A caller for whom b is hidden and phone numbers are masked.
  NodeView view = [](std::vector<graph::GraphNode> nodes) {
    std::vector<graph::GraphNode> out;
    for (auto& n : nodes) {
      // Skipping b takes edges ab and bc with it, which leaves cd as the only edge.
      if (n.ID == "b") continue;
      if (n.Properties.is_object() && n.Properties.contains("phone")) n.Properties["phone"] = "138****5678";
      out.push_back(std::move(n));
    }
    return out;
  };
  uint64_t id = Must(svc->AddObject(ctx, report, {.ObjectType = "graph"}, view));
  // Read back without a view, so a missing b and a masked phone show that the filter acted before
  // the snapshot was stored.
  Json snap = Snapshot(id);
  EXPECT_EQ(IDs(snap["nodes"]), (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_EQ(IDs(snap["edges"]), (std::vector<std::string>{"cd"}));
  EXPECT_EQ(snap["nodes"][0]["properties"]["phone"], "138****5678");
  // Asking for the hidden node as root must give the same code as asking for one that does not
  // exist.
  auto hidden_root = svc->AddObject(ctx, report, {.ObjectType = "graph", .QueryParams = Json{{"entity_id", "b"}}}, view);
  ASSERT_FALSE(hidden_root);
  EXPECT_EQ(ierr::AsQuendel(hidden_root.error())->Code, ierr::AsQuendel(graph::ErrNodeNotFound)->Code);
  // Refresh renders anew for the refreshing caller: without the filter, b is back.
  EXPECT_EQ(Must(svc->SnapshotReportObjects(ctx, report)), 1);
  EXPECT_EQ(IDs(Snapshot(id)["nodes"]), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(ReportObjectsTest, RefreshSkipsObjectsThatNoLongerRender) {
  Chain();
  uint64_t keep = Must(svc->AddObject(ctx, report, {.ObjectType = "graph", .QueryParams = Json{{"entity_id", "a"}, {"depth", 1}}}));
  // Rooted at d with depth 1, so its first snapshot holds c and d.
  uint64_t gone = Must(svc->AddObject(ctx, report, {.ObjectType = "graph", .QueryParams = Json{{"entity_id", "d"}, {"depth", 1}}}));
  ASSERT_TRUE(store->DeleteNode(ctx, "d"));
  // A new neighbour of a changes what the first object renders, which tells a real refresh from a
  // snapshot left alone.
  ASSERT_TRUE(store->UpsertNode(ctx, {.ID = "a2", .Type = "person"}));
  ASSERT_TRUE(store->UpsertEdge(ctx, {.ID = "aa2", .Type = "knows", .SourceID = "a", .TargetID = "a2"}));
  // Only the object rooted at a can be rendered, so the count is 1 of 2.
  EXPECT_EQ(Must(svc->SnapshotReportObjects(ctx, report)), 1);
  // a2 sorts between a and b because the lists are ordered by ID as text.
  EXPECT_EQ(IDs(Snapshot(keep)["nodes"]), (std::vector<std::string>{"a", "a2", "b"}));
  // The object whose root is gone keeps its earlier snapshot, deleted node included.
  EXPECT_EQ(IDs(Snapshot(gone)["nodes"]), (std::vector<std::string>{"c", "d"}));
}

// Guards the choice of a plain UPDATE in the refresh: saving the whole object again could recreate
// the row.
TEST_F(ReportObjectsTest, RefreshDoesNotBringBackAnObjectDeletedMeanwhile) {
  Chain();
  uint64_t id = Must(svc->AddObject(ctx, report, {.ObjectType = "graph", .QueryParams = Json{{"entity_id", "a"}}}));
  // The object is deleted while its graph is being read.
  NodeView deleting = [&](std::vector<graph::GraphNode> nodes) {
    // The view runs during rendering, after the objects were listed and before the update, so the
    // delete falls exactly between the two.
    EXPECT_TRUE(svc->DeleteObject(ctx, id));
    return nodes;
  };
  // The update then matches no row, and the object is not counted.
  EXPECT_EQ(Must(svc->SnapshotReportObjects(ctx, report, deleting)), 0);
  EXPECT_TRUE(Must(svc->ListObjects(ctx, report)).empty());
}

TEST_F(ReportObjectsTest, MapAndTimelineParameters) {
  // This point lies inside the default box of 73 to 135 by 18 to 54. The next one, at 10, 10, lies
  // outside, so a result of one feature shows that the default was used.
  ASSERT_TRUE(geoSvc->CreateFeature(ctx, {.Name = "码头", .GeometryType = "point", .Coordinates = Json::array({113.6, 22.7}),
                                          .Region = "华南"}));
  ASSERT_TRUE(geoSvc->CreateFeature(ctx, {.Name = "远方", .GeometryType = "point", .Coordinates = Json::array({10, 10})}));
  // Three numbers, a value that is no number, and text in place of a boolean: each is ignored and
  // not reported as an error.
  for (const char* params : {R"({"bbox":[1,2,3]})", R"({"bbox":[1,2,"x",4]})", R"({"heatmap":"true"})"}) {
    SCOPED_TRACE(params);
    Json snap = Snapshot(Must(svc->AddObject(ctx, report, {.ObjectType = "map", .QueryParams = Must(json::Parse(params))})));
    EXPECT_EQ(snap["bbox"], Json::array({73, 18, 135, 54}));
    ASSERT_TRUE(snap.contains("features"));
    EXPECT_EQ(snap["features"].size(), 1u);
    // A feature without an entity carries an empty text, not a missing key.
    EXPECT_EQ(snap["features"][0]["entity_id"], "");
  }
  Json heat = Snapshot(Must(svc->AddObject(ctx, report, {.ObjectType = "map", .QueryParams = Json{{"heatmap", true}}})));
  ASSERT_TRUE(heat.contains("heatmap"));
  EXPECT_FALSE(heat.contains("features"));

  // Two days back falls within the default range of the last 30 days.
  ASSERT_TRUE(timelineSvc->CreateEvent(ctx, {.Title = "入港", .EventTime = text::Now() - std::chrono::hours(48),
                                              .EventType = "incident", .Location = "南沙"}));
  // The unreadable start leaves the default range, so the event is still found. The horizon of 31
  // makes the forecast fail, which must cost only the "forecast" key.
  Json tl = Snapshot(Must(svc->AddObject(ctx, report, {.ObjectType = "timeline", .QueryParams = Json{{"start", "yesterday"}, {"horizon", 31}}})));
  EXPECT_FALSE(tl.contains("forecast"));
  ASSERT_EQ(tl["events"].size(), 1u);
  EXPECT_EQ(tl["events"][0]["location"], "南沙");
  EXPECT_EQ(tl["bucket"], "day");
  Json withForecast = Snapshot(Must(svc->AddObject(ctx, report, {.ObjectType = "timeline"})));
  EXPECT_TRUE(withForecast.contains("forecast"));
  // Both dates are readable, so they replace the defaults and the reversed range is refused.
  // Unreadable text would have been ignored.
  auto reversed = svc->AddObject(ctx, report, {.ObjectType = "timeline", .QueryParams = Json{{"start", "2025-03-02"}, {"end", "2025-03-01"}}});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(ErrorText(reversed.error()), "时间轴快照时间范围非法：start 需早于等于 end");
  // Unlike a bad horizon, a bad bucket fails the whole call, because the aggregate cannot be
  // built.
  auto bucket = svc->AddObject(ctx, report, {.ObjectType = "timeline", .QueryParams = Json{{"bucket", "hour"}}});
  ASSERT_FALSE(bucket);
  EXPECT_EQ(ierr::AsQuendel(bucket.error())->Code, "BRENNIC_TIMELINE_INVALID_BUCKET");
}

TEST_F(ReportObjectsTest, ExportResolvesObjectsInMemoryOnly) {
  Chain();
  uint64_t oid = Must(svc->AddObject(ctx, report, {.ObjectType = "graph", .Title = "网络", .QueryParams = Json{{"entity_id", "c"}, {"depth", 1}}}));
  // One block that resolves, one with an ID that is not stored, and one with ID 0, which counts as
  // missing data.
  std::vector<Block> content = {Block{"embedded_object", ToJSON(Json{{"object_id", oid}})},
                                Block{"embedded_object", ToJSON(Json{{"object_id", 999}})},
                                Block{"embedded_object", ToJSON(Json{{"object_id", 0}})}};
  ASSERT_TRUE(svc->UpdateReport(ctx, report, {.Title = "r", .Content = content}));
  std::string html = Must(svc->RenderHTML(ctx, report));
  // The object's own title comes before the headings of its tables. Node b is the first row
  // because depth 1 around c gives b, c and d in ID order.
  EXPECT_NE(html.find("<h3>网络</h3>\n<h3>图节点</h3>\n<table><thead><tr><th>节点 ID</th><th>类型</th><th>标签</th></tr></thead>"
                      "<tbody><tr><td>b</td><td>person</td><td>Lb</td></tr>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<p>（嵌入对象 #999 不存在，已跳过）</p>"), std::string::npos);
  EXPECT_NE(html.find("<p>（嵌入对象数据缺失，已跳过）</p>"), std::string::npos);
  // Rendering must not have written the resolved blocks back: the stored content still begins with
  // the reference.
  auto stored = Must(decodeBlocks(Must(svc->GetReport(ctx, report)).Content));
  EXPECT_EQ(stored[0].Type, "embedded_object");
  EXPECT_TRUE(svc->ExportDocx(ctx, report));
  EXPECT_TRUE(svc->ExportPDF(ctx, report));
  ASSERT_TRUE(svc->DeleteObject(ctx, oid));
  // The row is already gone, so the second delete has to report that and not pass quietly.
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->DeleteObject(ctx, oid)))->Code, "BRENNIC_REPORT_OBJECT_NOT_FOUND");
}

// Pins the exact JSON of the blocks, including the placeholder for each kind of unusable snapshot.
TEST(SnapshotBlocksTest, CellsAndPlaceholders) {
  auto one = [](const char* type, const char* snap) {
    // A null pointer stands for an object with no snapshot at all, which is different from the
    // empty object "{}" tested below.
    auto blocks = snapshotToBlocks(type, snap ? JSON(snap) : JSON());
    std::string out;
    for (const auto& b : blocks) out += b.Type + ":" + b.Data.String() + "\n";
    return out;
  };
  EXPECT_EQ(one("graph", nullptr), "paragraph:{\"text\":\"（快照为空）\"}\n");
  // Valid JSON that is not an object gets the same text as JSON that cannot be parsed.
  EXPECT_EQ(one("graph", "[1]"), "paragraph:{\"text\":\"（快照解析失败）\"}\n");
  EXPECT_EQ(one("chart", "{}"), "paragraph:{\"text\":\"（未知对象类型的快照）\"}\n");
  EXPECT_EQ(one("graph", "{}"), "paragraph:{\"text\":\"（快照无可用数据）\"}\n");
  // The empty type prints "-", the absent label prints "<nil>" (escaped in the block's JSON), and
  // the bare 7 gives no row.
  EXPECT_EQ(one("graph", R"({"nodes":[{"id":"n1","type":"","label":"x"},{"id":"n2","type":"t"},7]})"),
            "heading:{\"text\":\"图节点\",\"level\":3}\n"
            "table:{\"headers\":[\"节点 ID\",\"类型\",\"标签\"],\"rows\":[[\"n1\",\"-\",\"x\"],[\"n2\",\"t\",\"\\u003cnil\\u003e\"]]}\n");
  // The input names lat first, yet the item must print lng first.
  EXPECT_EQ(one("map", R"({"heatmap":[{"lat":22.5,"lng":113,"count":3}]})"),
            "heading:{\"text\":\"热力分布\",\"level\":3}\nlist:{\"items\":[\"(113, 22.5)：3\"]}\n");
  // An empty list counts as data: heading and column titles appear and the "no data" paragraph
  // does not.
  EXPECT_EQ(one("timeline", R"({"aggregate":[]})"),
            "heading:{\"text\":\"时间聚合\",\"level\":3}\ntable:{\"headers\":[\"时间桶\",\"事件数\"],\"rows\":[]}\n");
}

}  // namespace
}  // namespace vantri::brennic::report
