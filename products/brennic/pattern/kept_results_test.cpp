// Results kept while timeline_events keeps its version, by two instances on
// one database, against a full evaluation on a twin database, through a
// series of timeline changes: the same results, the same hits.
#include <functional>

#include "products/brennic/pattern/test_support.h"

namespace vantri::brennic::pattern {
namespace {

using testing::Detail;

// A database with the pattern and timeline tables and its timeline service.
struct Side {
  ctx::Context c = ctx::Background();
  db::Database db;
  std::shared_ptr<timeline::TimelineService> timeline;

  // A failed ASSERT leaves only this function, so callers must check HasFatalFailure before using
  // the side. The tables are created before the service that works on them.
  void Open(const db::Database& d) {
    db = d;
    ASSERT_TRUE(AutoMigrate(c, db));
    ASSERT_TRUE(timeline::AutoMigrate(c, db));
    timeline = timeline::NewTimelineService(db);
  }
  // The tests address events by number, so the order of these calls matters: the first event made
  // is 1, the next 2.
  uint64_t Event(const std::string& type, const std::string& entity, Json props = Json::object()) {
    auto id = timeline->CreateEvent(c, {.Title = "e", .EventTime = text::Now(), .EventType = type,
                                        .EntityID = entity, .Properties = std::move(props)});
    EXPECT_TRUE(id) << Detail(id);
    return id ? *id : 0;
  }
  void Update(uint64_t id, const timeline::UpdateEventRequest& req) {
    auto st = timeline->UpdateEvent(c, id, req);
    EXPECT_TRUE(st) << Detail(st);
  }
  void Delete(uint64_t id) {
    auto st = timeline->DeleteEvent(c, id);
    EXPECT_TRUE(st) << Detail(st);
  }
  // Writes past the timeline service, so the service has no part in noticing the change.
  void Sql(const std::string& sql, const db::Args& args) {
    auto res = db.Exec(c, sql, args);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
  }
  // Each call makes an instance with no kept results, so its first evaluation of a rule has
  // nothing to reuse.
  std::shared_ptr<patternService> Service() const {
    return std::make_shared<patternService>(db, timeline, std::make_shared<testing::RecordingPublisher>(), nullptr);
  }
  // Leaves out times and scores, which depend on when a side ran. IDs are kept in, so both sides
  // must also create their hits in the same order.
  std::vector<Json> Hits() {
    std::vector<Json> out;
    auto hits = db::Find<PatternHit>(c, db, "", {}, {.order_by = "id ASC"});
    EXPECT_TRUE(hits) << Detail(hits);
    if (!hits) return out;
    for (const auto& h : *hits)
      out.push_back(Json{{"id", h.ID}, {"rule", h.RuleID}, {"target", h.TargetEntityID},
                         {"evidence", h.Evidence.String()}, {"count", h.Count}, {"status", h.Status}});
    return out;
  }
};

class KeptResultsTest : public vantri::testing::DialectTest {};

TEST_P(KeptResultsTest, FollowEveryChangeOfTheTimeline) {
  auto twin = vantri::testing::OpenTestDB(dialect());
  ASSERT_TRUE(twin) << ErrorText(twin.error());
  Side kept, full;
  kept.Open(db);
  full.Open(twin->db());
  if (HasFatalFailure()) return;

  // The two anomaly rules share the threshold 100 but differ in operator: once event 3 falls from
  // 500 to 100, it passes "gte" and no longer "gt".
  const Json configs[][2] = {
      {"association", {{"items", {"transfer_in", "transfer_out"}}, {"min_support", 1}}},
      {"association", {{"items", {"registration", "phone_bind"}}, {"min_support", 2}}},
      {"association", {{"items", Json::array()}, {"min_support", 1}}},
      {"anomaly", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 100}}},
      {"anomaly", {{"field", "amount"}, {"operator", "gte"}, {"threshold", 100}, {"entity_id", "b"}}},
  };
  std::vector<uint64_t> rules;
  for (Side* s : {&kept, &full}) {
    // Starts again for each side, so both get the same rule names.
    int n = 0;
    for (const auto& [type, config] : configs) {
      PatternRule r{.Name = "rule-" + std::to_string(++n), .PatternType = type.get<std::string>(),
                    .Config = JSON(EncodeConfig(config)), .Target = "timeline", .Severity = "高", .Enabled = true,
                    .Status = "active"};
      ASSERT_TRUE(db::Insert(s->c, s->db, r));
      // The IDs of one side serve for both, because each side inserts the same rules in the same
      // order.
      if (s == &kept) rules.push_back(r.ID);
    }
    s->Event("transfer_in", "a");                                 // 1
    s->Event("transfer_out", "a", {{"amount", 50}});              // 2
    s->Event("transfer_in", "b", {{"amount", 500}});              // 3
    s->Event("registration", "b");                                // 4
    s->Event("phone_bind", "b");                                  // 5
    s->Event("registration", "b");                                // 6
    // This amount is a string, not a number; a kept and a full evaluation must read it alike.
    s->Event("login", "c", {{"amount", "250"}});                  // 7
  }

  const struct {
    const char* name;
    // Applied to both sides in turn. Steps build on each other: the seven events above make the
    // next one 8 and the second phone_bind 9, and the SQL steps at the end use those two. A new
    // step that creates events must not shift these numbers.
    std::function<void(Side&)> change;
    bool servers_only = false;  // a write past the service: seen through the triggers
  } steps[] = {
      {"as made", [](Side&) {}},
      {"b gets a transfer_out", [](Side& s) { s.Event("transfer_out", "b", {{"amount", 101}}); }},  // 8
      {"nothing changes", [](Side&) {}},
      {"a's transfer_out becomes a login", [](Side& s) { s.Update(2, {.EventType = "login"}); }},
      {"b's amount falls", [](Side& s) { s.Update(3, {.Properties = Json{{"amount", 100}}}); }},
      {"c's event moves to b", [](Side& s) { s.Update(7, {.EntityID = "b"}); }},
      {"b gets a second phone_bind", [](Side& s) { s.Event("phone_bind", "b"); }},  // 9
      {"b's first registration goes", [](Side& s) { s.Delete(4); }},
      {"nothing changes again", [](Side&) {}},
      {"an SQL update", [](Side& s) { s.Sql("UPDATE timeline_events SET event_type = ? WHERE id = ?", {"registration", 9}); },
       true},
      {"an SQL delete", [](Side& s) { s.Sql("DELETE FROM timeline_events WHERE id = ?", {8}); }, true},
  };
  // Two instances on the kept side; a new service per evaluation on the other.
  auto first = kept.Service(), second = kept.Service();
  for (const auto& step : steps) {
    // Skips the change on both sides, so they stay equal.
    if (step.servers_only && dialect() == db::Dialect::SQLite) continue;
    step.change(kept);
    step.change(full);
    for (const uint64_t id : rules) {
      auto got = first->EvaluateRule(kept.c, id, std::nullopt);
      auto want = full.Service()->EvaluateRule(full.c, id, std::nullopt);
      ASSERT_TRUE(got && want) << step.name << " rule " << id << Detail(got) << Detail(want);
      // Keys are sorted before comparing, so only the content of the results counts.
      EXPECT_EQ(json::WriteSorted(ToJson(*got)), json::WriteSorted(ToJson(*want))) << step.name << " rule " << id;
      // The scheduler's form: the hits below tell.
      auto recorded = second->RecordRule(kept.c, id);
      ASSERT_TRUE(recorded) << step.name << " rule " << id << Detail(recorded);
      // Pairs with RecordRule on the kept side: each side handles a rule twice per step, which
      // keeps the hit counts comparable.
      ASSERT_TRUE(full.Service()->EvaluateRule(full.c, id, std::nullopt));
    }
    EXPECT_EQ(kept.Hits(), full.Hits()) << step.name;
  }
  // Two empty lists would also compare equal; this makes sure that rules did match.
  EXPECT_GE(kept.Hits().size(), 4u);
}

// A kept result goes with its rule: deleted here at once, deleted by
// another instance with the first change of the timeline after it.
TEST_P(KeptResultsTest, GoWithTheirRules) {
  Side s;
  s.Open(db);
  if (HasFatalFailure()) return;
  std::vector<uint64_t> rules;
  // The rules differ only in name, yet each has an entry of its own, since results are kept by
  // rule ID.
  for (int i = 0; i < 3; ++i) {
    PatternRule r{.Name = "all-" + std::to_string(i), .PatternType = "association",
                  .Config = JSON(EncodeConfig(Json{{"items", Json::array()}, {"min_support", 1}})),
                  .Target = "timeline", .Severity = "高", .Enabled = true, .Status = "active"};
    ASSERT_TRUE(db::Insert(s.c, s.db, r));
    rules.push_back(r.ID);
  }
  s.Event("login", "a");
  // Two instances over one database, each with its own map of kept results.
  auto here = s.Service(), other = s.Service();
  for (const uint64_t id : rules) {
    ASSERT_TRUE(here->RecordRule(s.c, id));
    ASSERT_TRUE(other->RecordRule(s.c, id));
  }
  ASSERT_EQ(here->KeptResults(), 3u);

  // Drops the entry in this instance only; the other one still holds its result for the deleted
  // rule.
  ASSERT_TRUE(here->DeleteRule(s.c, rules[0]));
  EXPECT_EQ(here->KeptResults(), 2u);
  ASSERT_TRUE(other->DeleteRule(s.c, rules[1]));
  // Three entries less its own deletion: rules[0], deleted through the first instance, is still
  // counted beside rules[2].
  EXPECT_EQ(other->KeptResults(), 2u);
  // Changes the timeline, so the kept results are out of date and the next evaluation has to make
  // its result anew.
  s.Event("login", "b");
  ASSERT_TRUE(here->RecordRule(s.c, rules[2]));
  // Evaluating rules[2] also removed the entry of rules[1], which the other instance had deleted,
  // and leaves just its own.
  EXPECT_EQ(here->KeptResults(), 1u);
}

// Gives the parameterised tests above their dialects; without it they would have none to run on.
VT_INSTANTIATE_DIALECTS(KeptResultsTest);

}  // namespace
}  // namespace vantri::brennic::pattern
