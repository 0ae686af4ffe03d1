// The event log fed by the graph routes, and the timeline and map routes
// over the real server.
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

class DomainRoutesTest : public testing::ServerTest {
 protected:
  // topic -> payload of the event-log rows, oldest first.
  std::vector<std::pair<std::string, Json>> Log() {
    // The limit of 500 bounds what the tests can count: with more rows than that, the size would
    // stop growing and the comparison with an earlier size would fail.
    auto a = Call("GET", "/api/v1/event-log?limit=500", "", admin_token);
    // A fatal ASSERT cannot be used in a function that returns a value, so a bad status is only
    // recorded here.
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& row : a.json["data"]) out.emplace_back(row["topic"], row["payload"]);
    // The route answers with the newest row first; reversing lets a test compare rows in the order
    // of its own writes.
    std::reverse(out.begin(), out.end());
    return out;
  }
};

TEST_F(DomainRoutesTest, GraphWritesLandInTheEventLogForAdministratorsOnly) {
  // Rows may already be in the log, so the test compares only what comes after this point.
  const size_t before = Log().size();
  auto post = [&](const char* path, Json body) {
    auto a = Call("POST", path, body.dump(), admin_token);
    // Integer division accepts the whole 2xx range: 200 / 100 and 201 / 100 both give 2, so the
    // helper serves creations and updates alike.
    EXPECT_EQ(a.status / 100, 2) << a.body;
    return a;
  };
  post("/api/v1/graph/nodes", {{"id", "p:a"}, {"type", "person"}, {"label", "A"}});
  // The same ID a second time is an update, and the log must say node.updated for it and not
  // node.created.
  post("/api/v1/graph/nodes", {{"id", "p:a"}, {"type", "person"}, {"label", "A2"}});
  post("/api/v1/graph/nodes", {{"id", "p:b"}, {"type", "person"}, {"label", "B"}});
  auto edge = post("/api/v1/graph/edges", {{"source", "p:a"}, {"target", "p:b"}, {"type", "knows"}});
  const std::string edge_id = edge.json["data"]["id"];
  // The edge goes before its end p:b does, so its edge.deleted row comes from this call and not
  // from the removal of the node.
  ASSERT_EQ(Call("DELETE", "/api/v1/graph/edges/" + edge_id, "", admin_token).status, 200);
  post("/api/v1/graph/nodes", {{"id", "p:c"}, {"type", "person"}, {"label", "C"}});
  // The merge takes p:c into p:a and must show up as one entity.merged row, with no node.deleted
  // row for p:c.
  post("/api/v1/graph/nodes/merge", {{"primary_id", "p:a"}, {"secondary_ids", {"p:c"}}});
  ASSERT_EQ(Call("DELETE", "/api/v1/graph/nodes/p:b", "", admin_token).status, 200);

  auto log = Log();
  // Eight writes give eight rows: three nodes created, one updated, one edge created and deleted,
  // one merge and one node deleted.
  ASSERT_EQ(log.size(), before + 8);
  // Used for both edge rows: the deletion request names only the ID, yet its event must carry the
  // ends and the type as well.
  const Json edge_payload{{"edge_id", edge_id}, {"source_id", "p:a"}, {"target_id", "p:b"}, {"type", "knows"}};
  std::vector<std::pair<std::string, Json>> want{
      {"node.created", {{"node_id", "p:a"}, {"type", "person"}, {"label", "A"}}},
      {"node.updated", {{"node_id", "p:a"}, {"type", "person"}, {"label", "A2"}}},
      {"node.created", {{"node_id", "p:b"}, {"type", "person"}, {"label", "B"}}},
      {"edge.created", edge_payload},
      {"edge.deleted", edge_payload},
      {"node.created", {{"node_id", "p:c"}, {"type", "person"}, {"label", "C"}}},
      {"entity.merged", {{"primary_id", "p:a"}, {"secondary_ids", {"p:c"}}}},
      {"node.deleted", {{"node_id", "p:b"}, {"cascade_edges", true}}},
  };
  // Iterator offsets are signed, hence the cast of the size.
  EXPECT_EQ(std::vector(log.begin() + static_cast<long>(before), log.end()), want);

  // An unreadable limit is not refused, and the topic filter still leaves just the one
  // edge.created row.
  auto topic = Call("GET", "/api/v1/event-log?topic=edge.created&limit=abc", "", admin_token);
  ASSERT_EQ(topic.json["data"].size(), 1u);
  // The same route answers 403 to the ordinary user, since the log would show graph changes
  // regardless of who may read the nodes.
  auto refused = Call("GET", "/api/v1/event-log", "", user_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR");
}

TEST_F(DomainRoutesTest, TimelineRoutes) {
  // The body claims another author. The checks below expect the server to ignore that and store
  // the caller's own user ID, the one /auth/me reports.
  auto created = Call("POST", "/api/v1/timeline/events",
                      R"({"title":"会面","event_time":"2024-05-01T10:00:00Z","created_by":"mallory","entity_id":"p1"})",
                      user_token);
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t id = created.json["data"]["id"];
  auto got = Call("GET", "/api/v1/timeline/events/" + std::to_string(id), "", user_token);
  EXPECT_NE(got.json["data"]["created_by"], "mallory");
  EXPECT_EQ(got.json["data"]["created_by"], Call("GET", "/api/v1/auth/me", "", user_token).json["data"]["user_id"]);

  // "range" is not an id; its limit and times are read as documented.
  auto range = Call("GET", "/api/v1/timeline/events/range?start=2024-05-01&end=2024-05-01%2023:00:00", "", user_token);
  ASSERT_EQ(range.status, 200) << range.body;
  EXPECT_EQ(range.json["data"].size(), 1u);
  // A start that cannot be read as a time is not an error, and the event is still found.
  EXPECT_EQ(Call("GET", "/api/v1/timeline/events/range?start=garbage", "", user_token).json["data"].size(), 1u);
  // These cases tell three kinds of refusal apart: 400 for an ID that is not a number or a bucket
  // the route does not know, 404 for a well-formed ID without an event, and 422 for readable
  // values out of range, such as a limit of 0, an end before the start or a horizon of 31.
  struct Case {
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {"/api/v1/timeline/events/range?limit=0", 422, "VALIDATION_ERROR"},
      {"/api/v1/timeline/events/range?start=2024-05-01&end=2024-04-01", 422, "VALIDATION_ERROR"},
      {"/api/v1/timeline/events/abc", 400, "INVALID_REQUEST"},
      {"/api/v1/timeline/events/999999", 404, "BRENNIC_TIMELINE_EVENT_NOT_FOUND"},
      {"/api/v1/timeline/forecast?horizon=31", 422, "VALIDATION_ERROR"},
      {"/api/v1/timeline/periods?bucket=week", 400, "BRENNIC_TIMELINE_INVALID_BUCKET"},
      {"/api/v1/timeline/aggregate?bucket=hour", 400, "BRENNIC_TIMELINE_INVALID_BUCKET"},
  };
  for (const auto& tc : cases) {
    auto a = Call("GET", tc.path, "", user_token);
    EXPECT_EQ(a.status, tc.status) << tc.path << " " << a.body;
    EXPECT_EQ(a.json["code"], tc.code) << tc.path;
  }
  // The message repeats the ID as it was sent.
  EXPECT_EQ(Call("GET", "/api/v1/timeline/events/abc", "", user_token).json["error"], "invalid id: abc");

  std::string many;
  // Builds e0 to e50, which is 51 IDs and so one more than the limit of 50.
  for (int i = 0; i < 51; ++i) many += "e" + std::to_string(i) + ",";
  auto too_many = Call("GET", "/api/v1/timeline/compare?entity_ids=" + many, "", user_token);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.json["error"], "entity_ids 数量超过上限 50");
  // Decoded, the list is " ,p1, , b". The blank pieces are dropped and the rest trimmed, which
  // leaves p1 and b.
  auto two = Call("GET", "/api/v1/timeline/compare?entity_ids=%20,p1,%20,%20b", "", user_token);
  ASSERT_EQ(two.json["data"].size(), 2u);
  EXPECT_EQ(two.json["data"][1]["entity_id"], "b");
  // Without IDs the answer is an empty list and not null.
  EXPECT_EQ(Call("GET", "/api/v1/timeline/compare", "", user_token).json["data"], Json::array());
  // With no bucket given, aggregation goes by day, so the label is a full date.
  EXPECT_EQ(Call("GET", "/api/v1/timeline/aggregate", "", user_token).json["data"][0]["bucket"], "2024-05-01");
  // An unreadable horizon falls back to 5, in contrast to the readable but too large 31 above. One
  // day with data and five forecast days make six points.
  EXPECT_EQ(Call("GET", "/api/v1/timeline/forecast?horizon=abc", "", user_token).json["data"].size(), 1u + 5u);

  // A time that cannot be parsed is reported as a fault of the body, with status 400, not as a
  // failed validation.
  auto bad_body = Call("PUT", "/api/v1/timeline/events/" + std::to_string(id), R"({"event_time":"soon"})", user_token);
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_TRUE(bad_body.json["error"].get<std::string>().starts_with("invalid JSON body: ")) << bad_body.body;
  // Both the ID and the body are broken here; the error names the ID, so the ID is checked first.
  EXPECT_EQ(Call("PUT", "/api/v1/timeline/events/x", "{", user_token).json["error"], "invalid id: x");
  EXPECT_EQ(Call("DELETE", "/api/v1/timeline/events/" + std::to_string(id), "", user_token).json["data"],
            (Json{{"deleted", id}}));
}

TEST_F(DomainRoutesTest, MapRoutes) {
  auto created = Call("POST", "/api/v1/map/features",
                      R"({"name":"点","geometry_type":"point","coordinates":[0,0],"created_by":"mallory"})", user_token);
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t id = created.json["data"]["id"];
  // As with timeline events, the author is the caller and not the name sent in the body.
  EXPECT_EQ(Call("GET", "/api/v1/map/features/" + std::to_string(id), "", user_token).json["data"]["created_by"],
            Call("GET", "/api/v1/auth/me", "", user_token).json["data"]["user_id"]);

  // "bbox" and "radius" are not ids; without values the box is the point (0, 0).
  auto box = Call("GET", "/api/v1/map/features/bbox", "", user_token);
  ASSERT_EQ(box.status, 200) << box.body;
  ASSERT_EQ(box.json["data"].size(), 1u);
  EXPECT_EQ(box.json["data"][0]["id"], id);
  // The centre is given but the radius is missing, and a missing radius is refused like one of 0.
  auto radius = Call("GET", "/api/v1/map/features/radius?lng=1&lat=1", "", user_token);
  EXPECT_EQ(radius.status, 422);
  EXPECT_EQ(radius.json["error"], "radiusMeters 必须大于 0");
  // The heat map reads snake-case bounds only: camel case leaves (0,0,0,0).
  auto heat = Call("GET", "/api/v1/map/heatmap?minLng=-10&maxLng=10&minLat=-10&maxLat=10", "", user_token);
  // The ignored bounds leave a box that is just the point (0, 0), where the feature made above
  // lies, so one cell with a count of 1 comes back.
  ASSERT_EQ(heat.json["data"].size(), 1u) << heat.body;
  EXPECT_EQ(heat.json["data"][0]["count"], 1);
  // A blank entity ID, here an encoded space, gives null as data.
  EXPECT_EQ(Call("GET", "/api/v1/map/trajectory/%20", "", user_token).json["data"], nullptr);
  // The whole text must be a number; leading digits are not enough.
  EXPECT_EQ(Call("GET", "/api/v1/map/features/12a", "", user_token).json["error"], "invalid id: 12a");
  // The body is broken as well, so this shows that layers check the ID first too.
  EXPECT_EQ(Call("PUT", "/api/v1/map/layers/x", "{", user_token).json["error"], "invalid id: x");
  auto missing = Call("DELETE", "/api/v1/map/features/999", "", user_token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "要素 999 不存在");
  // A negative limit and an unreadable source_id are treated as not given, so the list is as long
  // as with limit=0.
  EXPECT_EQ(Call("GET", "/api/v1/map/features?limit=-1&source_id=x", "", user_token).json["data"].size(),
            Call("GET", "/api/v1/map/features?limit=0", "", user_token).json["data"].size());
  auto layer = Call("POST", "/api/v1/map/layers", R"({"name":"L"})", user_token);
  EXPECT_EQ(layer.status, 201);

  // Stored documents keep their numbers as written.
  auto exact = Call("POST", "/api/v1/map/features",
                    R"({"name":"e","geometry_type":"point","coordinates":[1.50,2],"properties":{"amount":12.50},"source_id":3})",
                    user_token);
  ASSERT_EQ(exact.status, 201) << exact.body;
  auto read = Call("GET", "/api/v1/map/features/" + std::to_string(exact.json["data"]["id"].get<uint64_t>()), "",
                   user_token);
  // The raw text is searched because parsed numbers would compare equal: 1.50 and 1.5 are the same
  // value, and the lost zero would go unnoticed.
  EXPECT_NE(read.body.find(R"("coordinates":[1.50,2])"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("properties":{"amount":12.50})"), std::string::npos) << read.body;
  EXPECT_EQ(read.json["data"]["source_id"], 3);
}

}  // namespace
}  // namespace vantri::brennic::server
