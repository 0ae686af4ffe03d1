// Map features, trajectories, timeline events, search results, pattern hits
// and review pairs as the server wires them: what names an entity the
// caller may not read is left out (a single read answers as a missing one),
// and sensitive properties are masked.
#include <tuple>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/pattern/model.h"
#include "products/brennic/resolution/model.h"
#include "products/brennic/timeline/timeline.h"
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

// Gives each test three entities: er:open, which the ordinary user may read, and er:hidden and
// er:fused, which that user may not. Each has one map feature and one timeline event. The tests
// set the user's answer against the administrator's, or against the same answer after the hidden
// rows are gone.
class EntityReadTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    // The base class must set up first, since the calls below need its server, database and
    // tokens.
    testing::ServerTest::SetUp();
    DenySecretToUsers();
    // er:hidden is a graph node the user may not read (its classification
    // written fullwidth); er:fused names only a fused entity, as secret.
    for (const char* node : {R"({"id":"er:open","type":"person","label":"Olive"})",
                             R"({"id":"er:hidden","type":"person","label":"Heron","properties":{"classification":"ＳＥＣＲＥＴ"}})"})
      ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", node, admin_token).status, 201);
    // The classification ends in a zero-width space, so it is not equal to "secret" byte for byte.
    // Like the fullwidth spelling above, it must still hide the entity, which a plain text
    // comparison would not do.
    fusion::FusedEntity fused{.SourceID = 1, .BatchID = 1, .ExternalID = "er:fused", .EntityType = "person",
                              .Properties = fusion::ToJSONSorted(Json{{"classification", "secret\u200b"}}),
                              .Fingerprint = "fp:er:fused"};
    // Written straight to the table, so the row keeps exactly this spelling.
    ASSERT_TRUE(db::Insert(c, db(), fused));
    // One day back puts the events well inside the 30-day windows of the pattern rules and after
    // the 72-hour start used for the range query.
    const std::string yesterday = text::FormatRFC3339(text::Now() - std::chrono::hours(24));
    // The three features share one point and one timestamp, so any box, radius or grid cell that
    // holds one of them holds all three. A visible count of 1 against 3 can then only come from
    // what the caller may read.
    for (const char* entity : {"er:open", "er:hidden", "er:fused"}) {
      auto f = Call("POST", "/api/v1/map/features",
                    Json{{"name", std::string("erplace ") + entity}, {"geometry_type", "point"}, {"coordinates", {116.4, 39.9}},
                         {"entity_id", entity},
                         {"properties", {{"mobile", "13912345678"}, {"timestamp", "2024-03-01T09:00:00Z"}}}}
                        .dump(),
                    admin_token);
      ASSERT_EQ(f.status, 201) << f.body;
      // IDs are kept as text because the tests only put them into paths.
      features[entity] = std::to_string(f.json["data"]["id"].get<uint64_t>());
      auto e = Call("POST", "/api/v1/timeline/events",
                    Json{{"title", std::string("erevent ") + entity}, {"event_time", yesterday}, {"entity_id", entity},
                         {"properties", {{"phone", "13712345678"}}}}
                        .dump(),
                    admin_token);
      ASSERT_EQ(e.status, 201) << e.body;
      events[entity] = std::to_string(e.json["data"]["id"].get<uint64_t>());
    }
  }

  // Both map an entity ID to the row made for it in SetUp: its map feature and its timeline event.
  std::map<std::string, std::string> features, events;
};

TEST_F(EntityReadTest, MapAndTimelineLeaveOutWhatNamesAHiddenEntity) {
  // Earlier than the events by two days, so the start bound itself leaves none of them out.
  const std::string start = text::FormatRFC3339(text::Now() - std::chrono::hours(72));
  // The search for "er" matches the titles and names given in SetUp, so search is held to the same
  // rule as the lists.
  const char* lists[] = {"/api/v1/map/features?limit=1000",
                         "/api/v1/map/features/bbox?minLng=100&minLat=30&maxLng=120&maxLat=45",
                         "/api/v1/map/features/radius?lng=116.4&lat=39.9&radiusMeters=1000",
                         "/api/v1/timeline/events?limit=1000",
                         "/api/v1/search?q=er"};
  for (const std::string path : lists) {
    const std::string seen = Call("GET", path, "", user_token).body;
    const std::string all = Call("GET", path, "", admin_token).body;
    // The administrator's answer must contain the hidden IDs. Without that check an empty or
    // wrongly filtered list would pass as well.
    for (const char* hidden : {"er:hidden", "er:fused"}) {
      EXPECT_EQ(seen.find(hidden), std::string::npos) << path << " " << seen;
      EXPECT_NE(all.find(hidden), std::string::npos) << path << " " << all;
    }
    EXPECT_NE(seen.find("er:open"), std::string::npos) << path << " " << seen;
    // The open entity's rows are in these answers with their phone fields, so the full digits must
    // be missing even where the row is shown.
    for (const char* digits : {"13912345678", "13712345678"}) EXPECT_EQ(seen.find(digits), std::string::npos) << path;
  }
  // The range route has a path of its own and needs a start, so it is checked apart from the lists
  // above.
  auto range = Call("GET", "/api/v1/timeline/events/range?start=" + start + "&limit=1000", "", user_token);
  EXPECT_EQ(range.body.find("er:hidden"), std::string::npos) << range.body;
  EXPECT_NE(range.body.find("er:open"), std::string::npos) << range.body;

  for (const char* hidden : {"er:hidden", "er:fused"}) {
    // Reading, changing and deleting must each answer 404 with the code of a missing row; a 403
    // would tell the caller that the row exists. The PUT bodies are valid, so the refusal cannot
    // come from them.
    const struct {
      std::string method, path, body, code;
    } singles[] = {
        {"GET", "/api/v1/map/features/" + features[hidden], "", "BRENNIC_GEO_FEATURE_NOT_FOUND"},
        {"PUT", "/api/v1/map/features/" + features[hidden], R"({"name":"moved"})", "BRENNIC_GEO_FEATURE_NOT_FOUND"},
        {"DELETE", "/api/v1/map/features/" + features[hidden], "", "BRENNIC_GEO_FEATURE_NOT_FOUND"},
        {"GET", "/api/v1/timeline/events/" + events[hidden], "", "BRENNIC_TIMELINE_EVENT_NOT_FOUND"},
        {"PUT", "/api/v1/timeline/events/" + events[hidden], R"({"title":"moved"})", "BRENNIC_TIMELINE_EVENT_NOT_FOUND"},
        {"DELETE", "/api/v1/timeline/events/" + events[hidden], "", "BRENNIC_TIMELINE_EVENT_NOT_FOUND"},
    };
    for (const auto& s : singles) {
      auto a = Call(s.method, s.path, s.body, user_token);
      EXPECT_EQ(a.status, 404) << s.method << " " << s.path << " " << a.body;
      EXPECT_EQ(a.json["code"], s.code) << s.method << " " << s.path;
    }
    // A hidden entity's trajectory answers as a missing one's.
    auto nobody = Call("GET", "/api/v1/map/trajectory/er:nobody", "", user_token);
    // An entity that does not exist has an empty trajectory, and this answer is the yardstick for
    // the hidden ones.
    EXPECT_EQ(nobody.json["data"], Json::array());
    // Whole bodies are compared, so no field of the envelope may give the difference away either.
    EXPECT_EQ(Call("GET", std::string("/api/v1/map/trajectory/") + hidden, "", user_token).body, nobody.body);
    // The administrator gets one point, so there was something to hide.
    EXPECT_EQ(Call("GET", std::string("/api/v1/map/trajectory/") + hidden, "", admin_token).json["data"].size(), 1u);
    // The user has just tried to change and delete this event; finding it still there shows that
    // the refused DELETE removed nothing.
    EXPECT_EQ(Call("GET", "/api/v1/timeline/events/" + events[hidden], "", admin_token).status, 200);
  }
  auto open = Call("GET", "/api/v1/map/features/" + features["er:open"], "", user_token);
  ASSERT_EQ(open.status, 200);
  // The mask keeps the first three and the last four digits: 13912345678 becomes 139****5678.
  EXPECT_EQ(open.json["data"]["properties"]["mobile"], "139****5678");
  // Statistics count only the features the caller may see.
  auto heat = [&](const std::string& token) {
    // The box is 0.02 degrees wide around the shared point and the grid size is 1, so the features
    // fall into a single cell.
    auto h = Call("GET", "/api/v1/map/heatmap?min_lng=116.39&min_lat=39.89&max_lng=116.41&max_lat=39.91&grid_size=1",
                  "", token);
    EXPECT_EQ(h.status, 200) << h.body;
    // When there is not exactly one cell, the body itself is returned; the comparison then fails
    // and prints what the server said.
    return h.json["data"].size() == 1 ? h.json["data"][0]["count"] : Json(h.body);
  };
  EXPECT_EQ(heat(user_token), 1);
  EXPECT_EQ(heat(admin_token), 3);
  // SetUp gives its features no region, so they are counted under the label for unlabelled ones.
  auto unlabelled = [&](const std::string& token) {
    auto all = Call("GET", "/api/v1/map/aggregate/regions", "", token);
    for (const auto& r : all.json["data"])
      if (r["region"] == "未标注") return r["count"];
    return Json(all.body);
  };
  EXPECT_EQ(unlabelled(user_token), 1);
  EXPECT_EQ(unlabelled(admin_token), 3);
  // A hidden entity compares as a missing one: zeros on the axis of the others.
  auto compared = Call("GET", "/api/v1/timeline/compare?entity_ids=er:hidden,er:open", "", user_token);
  auto missing = Call("GET", "/api/v1/timeline/compare?entity_ids=er:nobody,er:open", "", user_token);
  // Both requests name er:open second, so its row can be compared as well as the row of the hidden
  // entity.
  ASSERT_EQ(compared.status, 200) << compared.body;
  ASSERT_EQ(compared.json["data"].size(), 2u) << compared.body;
  // The requested ID is echoed, which tells the caller nothing new. The points are what must not
  // differ from those of an unknown entity.
  EXPECT_EQ(compared.json["data"][0]["entity_id"], "er:hidden");
  EXPECT_EQ(compared.json["data"][0]["points"], missing.json["data"][0]["points"]) << compared.body;
  // The open entity's row must match too: if the hidden entity's dates widened the time axis,
  // extra points would show up here.
  EXPECT_EQ(compared.json["data"][1], missing.json["data"][1]) << compared.body;
}

TEST_F(EntityReadTest, PatternHitsAndReviewPairsLeaveOutHiddenEntities) {
  std::map<std::string, uint64_t> hits;
  for (const char* target : {"er:open", "er:hidden", "er:fused"}) {
    // The evidence names er:hidden and er:open in each hit, also in the one about er:open.
    // Dropping hits by their target is therefore not enough; the hidden ID must be taken out of
    // the evidence of a visible hit too.
    pattern::PatternHit h{.RuleID = 1,
                          .TargetEntityID = target,
                          .Evidence = envelope::ToJSONSorted(Json{{"orphans", {"er:hidden", "er:open"}}, {"node", target}})};
    ASSERT_TRUE(db::Insert(c, db(), h));
    // The insert fills in the ID of the row, which the paths below need.
    hits[target] = h.ID;
  }
  for (const char* action : {"acknowledge", "resolve"}) {
    const std::string path = "/api/v1/patterns/hits/" + std::to_string(hits["er:hidden"]) + "/" + action;
    // Acting on a hidden hit answers as if there were no such hit, so its number cannot be used to
    // find out whether it exists.
    EXPECT_EQ(Call("POST", path, "", user_token).json["code"], "BRENNIC_PATTERN_HIT_NOT_FOUND") << path;
  }
  // The same action on the open hit succeeds, so the refusals above are not due to a missing right
  // of the user.
  EXPECT_EQ(Call("POST", "/api/v1/patterns/hits/" + std::to_string(hits["er:open"]) + "/acknowledge", "", user_token)
                .status,
            200);
  for (const char* path : {"/api/v1/patterns/hits?limit=1000", "/api/v1/patterns/alerts"}) {
    auto seen = Call("GET", path, "", user_token);
    ASSERT_EQ(seen.status, 200) << seen.body;
    EXPECT_EQ(seen.body.find("er:hidden"), std::string::npos) << path << " " << seen.body;
    EXPECT_EQ(seen.body.find("er:fused"), std::string::npos) << path << " " << seen.body;
    EXPECT_NE(seen.body.find("er:open"), std::string::npos) << path << " " << seen.body;
    EXPECT_NE(Call("GET", path, "", admin_token).body.find("er:hidden"), std::string::npos) << path;
  }

  // Inserts a fused entity and returns its new ID. A failed insert is only recorded, because a
  // lambda that returns a value cannot use ASSERT.
  auto entity = [&](const std::string& ext, const std::string& cls) {
    fusion::FusedEntity e{.SourceID = 2, .BatchID = 2, .ExternalID = ext, .EntityType = "person",
                          .Properties = fusion::ToJSONSorted(Json{{"name", ext}, {"classification", cls}}),
                          .Fingerprint = "fp:" + std::string(ext)};
    EXPECT_TRUE(db::Insert(c, db(), e));
    return e.ID;
  };
  // Two entities the user may read, one with a blank class and one internal, and a third
  // classified secret in fullwidth letters.
  const uint64_t a = entity("pa", ""), b = entity("pb", "internal"), s = entity("ps", "ｓｅｃｒｅｔ");
  auto job = Call("POST", "/api/v1/resolution/jobs", R"({"name":"j","entity_type":"person"})", admin_token);
  ASSERT_EQ(job.status, 201) << job.body;
  const uint64_t job_id = job.json["data"]["id"];
  uint64_t open_pair = 0;
  // The pair (a, b) is readable at both ends, while (a, s) has one hidden end. One hidden end must
  // be enough to keep the pair back.
  for (auto [x, y] : {std::pair{a, b}, std::pair{a, s}}) {
    resolution::ResolutionPair p{.JobID = job_id, .EntityAID = x, .EntityBID = y, .Status = "review", .Decision = "待审"};
    ASSERT_TRUE(db::Insert(c, db(), p));
    if (y == b) open_pair = p.ID;
  }
  for (const std::string& path : {std::string("/api/v1/resolution/reviews"),
                                 "/api/v1/resolution/jobs/" + std::to_string(job_id) + "/pairs"}) {
    auto seen = Call("GET", path, "", user_token);
    ASSERT_EQ(seen.status, 200) << seen.body;
    // One pair for the user against two for the administrator, in the review list as well as in
    // the job's own list.
    ASSERT_EQ(seen.json["data"].size(), 1u) << path << " " << seen.body;
    EXPECT_EQ(seen.json["data"][0]["id"], open_pair);
    EXPECT_EQ(Call("GET", path, "", admin_token).json["data"].size(), 2u) << path;
  }
}

// A rule's test or evaluation answered to a caller reads only what the
// caller may read: every answer stays the same when the hidden entities and
// what names them are removed, and differs from the administrator's.
TEST_F(EntityReadTest, PatternRulesRunOverWhatTheCallerReads) {
  const std::string yesterday = text::FormatRFC3339(text::Now() - std::chrono::hours(24));
  // Collects the events that name hidden entities, so that they can be deleted before the second
  // run. It starts with the two from SetUp, and the loop below adds four more.
  std::vector<std::string> hidden_events = {events["er:hidden"], events["er:fused"]};
  // The hidden entities hold the large amounts.
  for (auto [entity, amount] : {std::pair{"er:open", 10}, std::pair{"er:hidden", 50000000}, std::pair{"er:fused", 7000}})
    for (const char* type : {"erwire", "erpay"}) {
      // Three entities with two event types each make six events. er:open has the amount 10, while
      // the hidden ones have 50000000 and 7000.
      auto e = Call("POST", "/api/v1/timeline/events",
                    Json{{"title", "t"}, {"event_time", yesterday}, {"event_type", type}, {"entity_id", entity},
                         {"properties", {{"amount", amount}}}}
                        .dump(),
                    admin_token);
      ASSERT_EQ(e.status, 201) << e.body;
      if (std::string(entity) != "er:open") hidden_events.push_back(std::to_string(e.json["data"]["id"].get<uint64_t>()));
    }
  // The same contrast for fused entities: the secret one has the large amount, the readable one a
  // small one.
  for (auto [ext, cls, amount] : {std::tuple{"er:rich", "secret", 50000000}, std::tuple{"er:plain", "", 10}}) {
    fusion::FusedEntity e{.SourceID = 3, .BatchID = 3, .ExternalID = ext, .EntityType = "person",
                          .Properties = fusion::ToJSONSorted(Json{{"classification", cls}, {"amount", amount}}),
                          .Fingerprint = "fp:" + std::string(ext)};
    ASSERT_TRUE(db::Insert(c, db(), e));
  }
  // Each rule is set so that hidden data changes its result. A threshold of 1000 lies between the
  // readable amount 10 and the hidden 7000 and 50000000. The frequency rule with min_count 2 finds
  // three erwire events for the administrator but one for the user. Rules that name er:hidden or
  // er:rich would confirm a hidden entity if they ran on its data.
  const Json rules[] = {
      {{"pattern_type", "anomaly"}, {"target", "timeline"}, {"config", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 1000}}}},
      {{"pattern_type", "anomaly"}, {"target", "timeline"},
       {"config", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 0}, {"entity_id", "er:hidden"}}}},
      {{"pattern_type", "frequency"}, {"target", "timeline"},
       {"config", {{"event_type", "erwire"}, {"entity_id", "er:hidden"}, {"window_days", 30}, {"min_count", 1}}}},
      {{"pattern_type", "frequency"}, {"target", "timeline"},
       {"config", {{"event_type", "erwire"}, {"window_days", 30}, {"min_count", 2}}}},
      {{"pattern_type", "anomaly"}, {"target", "entity"}, {"config", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 1000}}}},
      {{"pattern_type", "anomaly"}, {"target", "entity"},
       {"config", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 0}, {"entity_id", "er:rich"}}}},
      {{"pattern_type", "anomaly"}, {"target", "geo"}, {"config", {{"window_minutes", 60}, {"max_count", 1}}}},
      {{"pattern_type", "anomaly"}, {"target", "graph"}, {"config", {{"metric", "orphan_burst"}, {"threshold", 1}}}},
      {{"pattern_type", "association"}, {"target", "timeline"}, {"config", {{"items", {"erwire", "erpay"}}, {"min_support", 1}}}},
  };
  std::vector<std::string> paths;
  for (const auto& rule : rules) {
    Json body = rule;
    // The number of paths so far makes the rule names differ.
    body["name"] = "er-rule-" + std::to_string(paths.size());
    auto made = Call("POST", "/api/v1/patterns/rules", body.dump(), admin_token);
    ASSERT_EQ(made.status, 201) << made.body;
    paths.push_back("/api/v1/patterns/rules/" + std::to_string(made.json["data"]["id"].get<uint64_t>()));
  }
  // The answer without what moves with the clock.
  auto answer = [&](const std::string& path, const std::string& token) {
    auto a = Call("POST", path, "", token);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    Json data = a.json["data"];
    // Only an object has keys to erase, so an answer without evidence is left as it is.
    if (data["evidence"].is_object())
      for (const char* key : {"window_start", "window_end"}) data["evidence"].erase(key);
    return data;
  };
  std::map<std::string, Json> before;
  for (const auto& rule : paths) {
    const Json all = answer(rule + "/test", admin_token);
    // The rule must match for the administrator. Otherwise the equal answers at the end could
    // simply be two runs that found nothing.
    EXPECT_TRUE(all["matched"].get<bool>()) << rule << " " << all;
    for (const char* run : {"/test", "/evaluate"}) {
      before[rule + run] = answer(rule + run, user_token);
      // A count that differs from the administrator's shows that the hidden rows matter to this
      // rule and were left out for the user.
      EXPECT_NE(before[rule + run]["count"], all["count"]) << rule << run << " " << before[rule + run];
    }
  }

  // Now the hidden side is removed piece by piece: events, map features, the graph node and the
  // fused entities. er:open and er:plain stay, as the user's answers are built on them.
  for (const auto& id : hidden_events)
    ASSERT_EQ(Call("DELETE", "/api/v1/timeline/events/" + id, "", admin_token).status, 200) << id;
  for (const char* hidden : {"er:hidden", "er:fused"})
    ASSERT_EQ(Call("DELETE", "/api/v1/map/features/" + features[hidden], "", admin_token).status, 200) << hidden;
  ASSERT_EQ(Call("DELETE", "/api/v1/graph/nodes/er:hidden", "", admin_token).status, 200);
  ASSERT_TRUE(db().Exec(c, "DELETE FROM fused_entities WHERE external_id IN ('er:fused', 'er:rich')", {}));

  // The key is the rule's path with its action, so it can be posted again as it stands. If any
  // hidden row had entered an answer, that answer would change now.
  for (const auto& [run, seen] : before) EXPECT_EQ(answer(run, user_token), seen) << run;
}


// A report made for a caller lists the events that caller may read: hidden
// ones earlier in the range take no place in its event table or timeline
// snapshot, as missing ones would not.
TEST_F(EntityReadTest, ReportEventListsFillWithWhatTheCallerReads) {
  // Two days back puts these events before the open one from yesterday. A list cut to its length
  // before hidden rows are removed could then be filled by them alone.
  const std::string earlier = text::FormatRFC3339(text::Now() - std::chrono::hours(48));
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(Call("POST", "/api/v1/timeline/events",
                   Json{{"title", "erhidden"}, {"event_time", earlier}, {"entity_id", "er:hidden"}}.dump(), admin_token)
                  .status,
              201);
  auto gen = Call("POST", "/api/v1/reports/generate", R"({"title":"g","sections":[{"kind":"incident"}]})", user_token);
  ASSERT_EQ(gen.status, 201) << gen.body;
  auto report = Call("GET", "/api/v1/reports/" + std::to_string(gen.json["data"]["id"].get<uint64_t>()), "", user_token);
  ASSERT_EQ(report.status, 200) << report.body;
  // This is the title SetUp gave the open entity's event, so finding it shows that the event got
  // its place in the report.
  EXPECT_NE(report.body.find("erevent er:open"), std::string::npos) << report.body;
  auto made = Call("POST", "/api/v1/reports", R"({"title":"r"})", user_token);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(made.json["data"]["id"].get<uint64_t>());
  // The second way to get events into a report: a timeline object added to a report that was made
  // empty.
  auto obj = Call("POST", "/api/v1/reports/" + id + "/objects", R"({"object_type":"timeline"})", user_token);
  ASSERT_EQ(obj.status, 201) << obj.body;
  auto objects = Call("GET", "/api/v1/reports/" + id + "/objects", "", user_token);
  ASSERT_EQ(objects.status, 200) << objects.body;
  EXPECT_NE(objects.body.find("erevent er:open"), std::string::npos) << objects.body;
  // The filler's title must be missing as well, so the hidden events are neither counted nor
  // shown.
  EXPECT_EQ(objects.body.find("erhidden"), std::string::npos) << objects.body;
}


// Pages of hits and alerts count only the hits the caller may see: hidden
// hits before or after the open one take no place, as missing ones would
// not.
TEST_F(EntityReadTest, HitPagesCountOnlyWhatTheCallerSees) {
  uint64_t open = 0;
  // Hidden hits stand on both sides of the open one. Whether a list runs from the oldest or from
  // the newest, a hidden hit comes first, and a page of one that was cut before filtering would be
  // empty.
  for (const char* target : {"er:hidden", "er:fused", "er:open", "er:hidden"}) {
    pattern::PatternHit h{.RuleID = 1, .TargetEntityID = target};
    ASSERT_TRUE(db::Insert(c, db(), h));
    if (std::string(target) == "er:open") open = h.ID;
  }
  for (const char* path : {"/api/v1/patterns/hits?limit=1", "/api/v1/patterns/alerts?limit=1"}) {
    auto seen = Call("GET", path, "", user_token);
    ASSERT_EQ(seen.status, 200) << seen.body;
    ASSERT_EQ(seen.json["data"].size(), 1u) << path << " " << seen.body;
    EXPECT_EQ(seen.json["data"][0]["id"], open) << path;
  }
  // The offset skips the one visible hit, so nothing is left. If hidden hits counted, the open one
  // could still turn up here.
  auto past = Call("GET", "/api/v1/patterns/hits?limit=5&offset=1", "", user_token);
  ASSERT_EQ(past.status, 200) << past.body;
  EXPECT_EQ(past.json["data"], Json::array()) << past.body;
}


// A page of map features counts only the features the caller may see.
TEST_F(EntityReadTest, FeaturePagesCountOnlyWhatTheCallerSees) {
  // The administrator's full list gives the order. Asking for each feature singly as the user then
  // tells which of them should be on the user's pages.
  auto all = Call("GET", "/api/v1/map/features?limit=0", "", admin_token);
  ASSERT_EQ(all.status, 200) << all.body;
  std::vector<Json> shown;
  for (const auto& f : all.json["data"]) {
    auto one = Call("GET", "/api/v1/map/features/" + std::to_string(f["id"].get<uint64_t>()), "", user_token);
    if (one.status == 200) shown.push_back(one.json["data"]);
  }
  // At least one feature must be hidden, or the paging below would prove nothing.
  ASSERT_LT(shown.size(), all.json["data"].size());
  // Pages of one are walked to one step past the end: with n visible features, offsets 0 to n - 1
  // give one feature each and offset n gives an empty list.
  for (size_t k = 0; k <= shown.size(); ++k) {
    auto page = Call("GET", "/api/v1/map/features?limit=1&offset=" + std::to_string(k), "", user_token);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json["data"], k < shown.size() ? Json::array({shown[k]}) : Json::array()) << k;
  }
  auto rest = Call("GET", "/api/v1/map/features?limit=0&offset=1", "", user_token);
  // A limit of 0 does not cut the list, so the offset alone applies and all but the first visible
  // feature come back. The features of er:open from SetUp make sure that there is a first one to
  // skip.
  EXPECT_EQ(rest.json["data"], Json(std::vector<Json>(shown.begin() + 1, shown.end())));
}

// Pages of fused entities count only the entities the caller may read:
// every page answers as it does once the hidden ones are deleted.
TEST_F(EntityReadTest, FusedEntityPagesCountOnlyWhatTheCallerReads) {
  // The entity route is part of ingestion, so the user needs this right to get as far as the
  // filtering.
  GrantUser("ingestion:read");
  int n = 0;
  // The two readable entities, the blank and the internal one, stand between hidden ones, so both
  // an offset and a limit would go wrong if they counted raw rows.
  for (const char* cls : {"secret", "", "ｓｅｃｒｅｔ", "internal", "secret"}) {
    fusion::FusedEntity e{.SourceID = 7, .BatchID = 7, .ExternalID = std::string("pg:") + cls, .EntityType = "person",
                          .Properties = fusion::ToJSONSorted(Json{{"classification", cls}}),
                          .Fingerprint = "fp:" + std::to_string(++n)};
    ASSERT_TRUE(db::Insert(c, db(), e));
  }
  std::vector<std::string> paths;
  // Four offsets with two limits give eight pages. With two readable entities, the offsets 2 and 3
  // lie past the end.
  for (int offset = 0; offset <= 3; ++offset)
    for (int limit : {1, 2})
      paths.push_back("/api/v1/ingestion/entities?source_id=7&limit=" + std::to_string(limit) +
                      "&offset=" + std::to_string(offset));
  std::map<std::string, std::string> before;
  for (const auto& path : paths) {
    auto a = Call("GET", path, "", user_token);
    ASSERT_EQ(a.status, 200) << path << " " << a.body;
    before[path] = a.body;
  }
  // The first path asks for one entity from offset 0, where a secret one was inserted first. The
  // page must still hold one entity, so the comparison below is not between empty pages.
  EXPECT_EQ(Call("GET", paths[0], "", user_token).json["data"].size(), 1u) << before[paths[0]];
  // The pattern matches the two entities spelled in plain letters. The fullwidth one does not fit
  // it and needs a statement of its own.
  ASSERT_TRUE(db().Exec(c, "DELETE FROM fused_entities WHERE source_id = 7 AND external_id LIKE ?", {"pg:%ecret"}));
  ASSERT_TRUE(db().Exec(c, "DELETE FROM fused_entities WHERE source_id = 7 AND external_id = ?", {"pg:ｓｅｃｒｅｔ"}));
  // The administrator now sees two entities, so the deletions took just the three hidden ones.
  EXPECT_EQ(Call("GET", "/api/v1/ingestion/entities?source_id=7&limit=0", "", admin_token).json["data"].size(), 2u);
  for (const auto& path : paths) EXPECT_EQ(Call("GET", path, "", user_token).body, before[path]) << path;
}

// Search reads as many rows of each kind as the caller may read: hidden rows
// before a match take no place in the scan, as deleted ones would not.
TEST_F(EntityReadTest, SearchScansWhatTheCallerReads) {
  GrantUser("ingestion:read");
  // The rows go into the tables in bulk and in one transaction; a failing insert returns its error
  // from the lambda, and the test stops here.
  ASSERT_TRUE(db().Transaction(c, [&](db::Tx& tx) -> Status {
    // The filler must be at least as many rows as one search scans, or the match would be found
    // even if hidden rows were counted. Lowering the number can leave the test passing without
    // checking anything.
    std::vector<timeline::TimelineEvent> events(2100);
    for (auto& e : events) {
      e.Title = "filler";
      e.EventTime = text::Now();
      // The events are hidden through the entity they name, whereas the fused entities below are
      // hidden through their own classification.
      e.EntityID = "er:hidden";
    }
    VT_CHECK(db::InsertMany(c, tx, events));
    std::vector<fusion::FusedEntity> entities(2100);
    for (auto& e : entities) {
      e.SourceID = 8;
      e.ExternalID = "filler";
      // The distance from the first element is the index, which makes each fingerprint different.
      e.Fingerprint = "filler:" + std::to_string(&e - entities.data());
      e.Properties = fusion::ToJSONSorted(Json{{"classification", "secret"}});
    }
    VT_CHECK(db::InsertMany(c, tx, entities));
    // The matches come after the filler: one event of er:open here and one fused entity without a
    // classification below, both readable by the user.
    timeline::TimelineEvent needle{.Title = "erneedle", .EventTime = text::Now(), .EntityID = "er:open"};
    VT_CHECK(db::Insert(c, tx, needle));
    fusion::FusedEntity found{.SourceID = 8, .ExternalID = "e1",
                              .Properties = fusion::ToJSONSorted(Json{{"name", "erneedle"}})};
    return db::Insert(c, tx, found);
  }));
  auto search = [&] {
    auto a = Call("GET", "/api/v1/search?q=erneedle", "", user_token);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"];
  };
  // Taken while the hidden filler is still there; the second search runs after it is deleted.
  const Json before = search();
  ASSERT_TRUE(db().Exec(c, "DELETE FROM timeline_events WHERE title = ?", {"filler"}));
  ASSERT_TRUE(db().Exec(c, "DELETE FROM fused_entities WHERE external_id = ?", {"filler"}));
  const Json after = search();
  // The total of 2, one event and one entity, is checked first. Without it two searches that both
  // found nothing would count as equal.
  EXPECT_EQ(after["total"], 2) << after;
  EXPECT_EQ(before, after);
}

// A linked view of entities scans as many entities as the caller may read:
// hidden ones before a match take no place, as deleted ones would not.
TEST_F(EntityReadTest, LinkedEntityViewsScanWhatTheCallerReads) {
  GrantUser("ingestion:read");
  ASSERT_TRUE(db().Transaction(c, [&](db::Tx& tx) -> Status {
    // As in the search test, the filler has to fill the scan of the linked view, which is why
    // there are so many rows.
    std::vector<fusion::FusedEntity> entities(10050);
    for (auto& e : entities) {
      e.SourceID = 9;
      e.ExternalID = "filler";
      e.Fingerprint = "filler:" + std::to_string(&e - entities.data());
      e.Properties = fusion::ToJSONSorted(Json{{"classification", "secret"}});
    }
    VT_CHECK(db::InsertMany(c, tx, entities));
    // The readable match comes after the filler, with no classification to hide it.
    fusion::FusedEntity found{.SourceID = 9, .ExternalID = "lkneedle"};
    return db::Insert(c, tx, found);
  }));
  auto view = Call("POST", "/api/v1/views/sessions", R"({"name":"lk","view_type":"list"})", admin_token);
  ASSERT_EQ(view.status, 201) << view.body;
  const std::string path = "/api/v1/views/sessions/" + std::to_string(view.json["data"]["id"].get<uint64_t>());
  // The administrator saves the filter in the session, while the user asks for the linked
  // entities. What counts is therefore the reading right of the one who asks, not of the one who
  // set the view up.
  ASSERT_EQ(Call("POST", path + "/filter",
                 R"({"exprs":[{"field":"external_id","op":"eq","value":"lkneedle"}],"publish":false})", admin_token)
                .status,
            200);
  auto linked = [&] {
    auto a = Call("GET", path + "/linked?target=entity", "", user_token);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"];
  };
  const Json before = linked();
  ASSERT_TRUE(db().Exec(c, "DELETE FROM fused_entities WHERE external_id = ?", {"filler"}));
  const Json after = linked();
  // The one match must be there once the filler is gone, and the comparison then asks the same of
  // the earlier answer.
  EXPECT_EQ(after["count"], 1) << after;
  EXPECT_EQ(before, after);
}

// An expansion counts and walks only the nodes its caller may read: a node
// hidden from the administrator answers as a missing one, takes no place
// in the limit and leads nowhere.
TEST_F(EntityReadTest, ExpansionsWalkWhatTheCallerReads) {
  // The graph is ex:c to ex:h and ex:o, and ex:h on to ex:y. Only the hidden ex:h leads to ex:y,
  // so ex:y in an answer would betray the node between.
  for (const char* node : {R"({"id":"ex:c","type":"t","label":"C"})",
                           R"({"id":"ex:h","type":"t","label":"H","properties":{"classification":"top"}})",
                           R"({"id":"ex:o","type":"t","label":"O"})", R"({"id":"ex:y","type":"t","label":"Y"})"})
    ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", node, admin_token).status, 201);
  for (auto [from, to] : {std::pair{"ex:c", "ex:h"}, std::pair{"ex:c", "ex:o"}, std::pair{"ex:h", "ex:y"}})
    ASSERT_EQ(Call("POST", "/api/v1/graph/edges", Json{{"source", from}, {"target", to}, {"type", "knows"}}.dump(),
                   admin_token)
                  .status,
              201);
  // The edges first: an edge to a node its writer may not read is refused.
  ASSERT_EQ(Call("POST", "/api/v1/access-policies",
                 R"({"name":"no-top","effect":"deny","resource_attrs":{"classification":"top"},"action":"read"})",
                 admin_token)
                .status,
            201);
  // The policy names no subject, so it holds for the administrator too. The first path has a tight
  // limit, in which ex:h must not take the place of ex:o. The second has room for all four nodes,
  // so ex:y would appear if the walk went through ex:h. The third starts at the hidden node
  // itself.
  const std::vector<std::string> paths = {"/api/v1/analysis/graph/expand?node=ex:c&depth=2&limit=2",
                                          "/api/v1/analysis/graph/expand?node=ex:c&depth=2&limit=10",
                                          "/api/v1/analysis/graph/expand?node=ex:h&depth=1&limit=10"};
  std::map<std::string, std::string> before;
  for (const auto& path : paths) before[path] = Call("GET", path, "", admin_token).body;
  // The readable neighbour must be found under the tight limit, or equal bodies could just be
  // equally incomplete ones.
  EXPECT_NE(before[paths[0]].find("ex:o"), std::string::npos) << before[paths[0]];
  // Deleted through the store directly, where no caller's reading right stands in the way.
  ASSERT_TRUE(server->graphStore->DeleteNode(c, "ex:h"));
  for (const auto& path : paths) EXPECT_EQ(Call("GET", path, "", admin_token).body, before[path]) << path;
}

// A job's live counts count the pairs and clusters the caller may read:
// they answer as they do once the hidden entity and what names it are gone.
TEST_F(EntityReadTest, JobStatsCountWhatTheCallerReads) {
  // Inserts a fused entity and returns the ID that pairs and clusters refer to.
  auto entity = [&](const std::string& ext, const std::string& cls) {
    fusion::FusedEntity e{.SourceID = 5, .BatchID = 5, .ExternalID = ext, .EntityType = "person",
                          .Properties = fusion::ToJSONSorted(Json{{"name", ext}, {"classification", cls}}),
                          .Fingerprint = "fp:" + std::string(ext)};
    EXPECT_TRUE(db::Insert(c, db(), e));
    return e.ID;
  };
  // a and b can be read by the user, s cannot.
  const uint64_t a = entity("sa", ""), b = entity("sb", ""), s = entity("ss", "secret");
  auto job = Call("POST", "/api/v1/resolution/jobs", R"({"name":"st","entity_type":"person"})", admin_token);
  ASSERT_EQ(job.status, 201) << job.body;
  const uint64_t job_id = job.json["data"]["id"];
  // One pair lies between readable entities and two touch the hidden s. The last is not stored as
  // rejected but as reviewed with a rejecting decision, and the administrator's count of 3 below
  // shows that it belongs to the rejected ones.
  for (auto [x, y, status, decision] : {std::tuple{a, b, "rejected", ""}, std::tuple{a, s, "rejected", ""},
                                        std::tuple{b, s, "ai_reviewed", "拒绝"}}) {
    resolution::ResolutionPair p{.JobID = job_id, .EntityAID = x, .EntityBID = y, .Status = status, .Decision = decision};
    ASSERT_TRUE(db::Insert(c, db(), p));
  }
  // One cluster is fully readable and one contains s, so the user should count one.
  for (const Json& ids : {Json::array({a, b}), Json::array({a, s})}) {
    resolution::EntityCluster cl{.JobID = job_id, .EntityIDs = fusion::ToJSON(ids)};
    ASSERT_TRUE(db::Insert(c, db(), cl));
  }
  const std::string path = "/api/v1/resolution/jobs/" + std::to_string(job_id) + "/stats";
  auto stats = [&](const std::string& token) {
    auto st = Call("GET", path, "", token);
    EXPECT_EQ(st.status, 200) << st.body;
    return st.json["data"];
  };
  // The user's figures are taken while the hidden entity is still there and compared at the end.
  const Json before = stats(user_token);
  EXPECT_EQ(stats(admin_token)["rejected"], 3);
  ASSERT_TRUE(db().Exec(c, "DELETE FROM resolution_pairs WHERE entity_a_id = ? OR entity_b_id = ?", {s, s}));
  // The IDs are stored as a JSON list with s in last place. With a = 4 and s = 6 the list [4,6]
  // matches "%,6]"; the comma keeps an ID such as 16 from matching.
  ASSERT_TRUE(db().Exec(c, "DELETE FROM entity_clusters WHERE entity_ids LIKE ?", {"%," + std::to_string(s) + "]"}));
  ASSERT_TRUE(db().Exec(c, "DELETE FROM fused_entities WHERE id = ?", {s}));
  const Json after = stats(user_token);
  // Of the three rejected pairs only (a, b) is left, and of the two clusters only the one of a and
  // b.
  EXPECT_EQ(after["rejected"], 1) << after;
  EXPECT_EQ(after["clusters"], 1) << after;
  EXPECT_EQ(before, after);
}

// A generated report's hit table lists the first hits its maker may read:
// earlier hidden hits take no place in it.
TEST_F(EntityReadTest, ReportHitTablesFillWithWhatTheCallerReads) {
  // The 25 hidden hits, 13 for er:fused and 12 for er:hidden, are inserted before the open one, so
  // a table cut to its first rows before filtering could hold nothing else.
  for (int i = 0; i < 25; ++i) {
    // The counts serve as markers to look for in the report's text: 777 for hidden hits and 4242
    // for the open one, neither being part of the other.
    pattern::PatternHit h{.RuleID = 1, .TargetEntityID = i % 2 ? "er:hidden" : "er:fused", .Count = 777};
    ASSERT_TRUE(db::Insert(c, db(), h));
  }
  pattern::PatternHit open{.RuleID = 1, .TargetEntityID = "er:open", .Count = 4242};
  ASSERT_TRUE(db::Insert(c, db(), open));
  auto gen = Call("POST", "/api/v1/reports/generate", R"({"title":"h","sections":[{"kind":"incident"}]})", user_token);
  ASSERT_EQ(gen.status, 201) << gen.body;
  auto report = Call("GET", "/api/v1/reports/" + std::to_string(gen.json["data"]["id"].get<uint64_t>()), "", user_token);
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_NE(report.body.find("4242"), std::string::npos) << report.body;
  // The hidden marker must be missing too, so the report neither lists the earlier hits nor leaves
  // their counts behind.
  EXPECT_EQ(report.body.find("777"), std::string::npos) << report.body;
}

}  // namespace
}  // namespace vantri::brennic::server
