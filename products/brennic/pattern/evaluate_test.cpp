// The evaluators over their data: timeline events, fused entities, map
// features and the graph.
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/pattern/test_support.h"

namespace vantri::brennic::pattern {
namespace {

using namespace std::chrono_literals;
using testing::Detail;

// Fixture that seeds rows straight into the database and then runs the service over them. The void
// helpers use ASSERT_TRUE, which leaves only the helper: after a failed insert the test is marked
// failed but its body goes on.
class EvaluateTest : public testing::PatternTest {
 protected:
  // Grows by one with each Entity() call, so every row gets its own fingerprint (fp:1, fp:2) even
  // when other values agree.
  int entities_ = 0;
  // Stores an active rule and returns its ID. The severity 高 has a base score of 70 in BaseScore.
  uint64_t RuleOf(std::string type, std::string target, const Json& config, bool enabled = true) {
    return Rule({.PatternType = std::move(type), .Config = JSON(EncodeConfig(config)), .Target = std::move(target),
                 .Severity = "高", .Enabled = enabled, .Status = "active"});
  }
  // Inserts n rows that differ in no set value. For entity, std::nullopt and "" are two separate
  // cases: no ID at all, and an ID that is empty text.
  void Events(int n, const std::string& type, std::optional<std::string> entity, Time at,
              const Json& props = Json::object()) {
    std::vector<timeline::TimelineEvent> rows;
    for (int i = 0; i < n; ++i)
      rows.push_back({.Title = "e", .EventTime = at, .EventType = type, .EntityID = entity,
                      .Properties = JSON(json::Write(props))});
    ASSERT_TRUE(db::InsertMany(c, db(), rows));
  }
  // An empty resolved ID matters to the tests: a hit then names the external ID as its target,
  // otherwise the resolved one.
  void Entity(const std::string& ext, const std::string& resolved, const Json& props, std::string type = "person") {
    fusion::FusedEntity e{.SourceID = 1, .BatchID = 1, .ExternalID = ext, .EntityType = std::move(type),
                          .Properties = JSON(json::Write(props)), .Fingerprint = "fp:" + std::to_string(++entities_),
                          .ResolvedEntityID = resolved};
    ASSERT_TRUE(db::Insert(c, db(), e));
  }
  // The creation time is passed in because the geo rule's window is measured on it.
  void Feature(std::optional<std::string> entity, std::optional<std::string> region, Time created) {
    geo::GeoFeature f{.Name = "f", .GeometryType = "point", .Coordinates = JSON("[1,2]"), .EntityID = std::move(entity),
                      .Region = std::move(region), .CreatedAt = created};
    ASSERT_TRUE(db::Insert(c, db(), f));
  }
  // Goes through EvaluateRule, so a match is recorded as a hit; tests that must not leave hits
  // call TestRule instead. On an error the test is marked failed and an empty result lets the
  // caller carry on.
  EvaluationResult Eval(uint64_t id) {
    auto r = svc->EvaluateRule(c, id, std::nullopt);
    EXPECT_TRUE(r) << Detail(r);
    return r ? *r : EvaluationResult{};
  }
};

TEST_F(EvaluateTest, FrequencyCountsAtMostAThousandEvents) {
  const Time now = text::Now();
  // 1200 events lie inside the one-day window, but both the count and the listed event IDs stop at
  // 1000. The older three and the four logins must not matter.
  Events(1200, "transaction", "acct-1", now - 2h);
  Events(3, "transaction", "acct-1", now - 49h);  // outside the window
  Events(4, "login", "acct-1", now - 1h);
  const uint64_t id = RuleOf("frequency", "timeline", {{"window_days", 1}, {"min_count", 5}, {"event_type", "transaction"}});
  const EvaluationResult r = Eval(id);
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Count, 1000);
  EXPECT_EQ(r.Evidence["event_ids"].size(), 1000u);
  EXPECT_EQ(r.Evidence["min_count"], 5);
  // The config names no entity, so the hit belongs to the rule as a whole and its target is empty.
  EXPECT_EQ(r.TargetEntityID, "");
  EXPECT_NE(r.HitID, 0u);
  // The evidence holds the evaluation time: the same target answers.
  EXPECT_EQ(Eval(id).HitID, r.HitID);
  // Still one row: for an empty target recordLocked takes any hit of the rule within the dedupe
  // window and returns the newest one's ID without inserting.
  EXPECT_EQ(HitRows(), 1);

  // With target "entity" a frequency rule still counts timeline events, here narrowed to one
  // entity. Four logins fall short of min_count 5, and the miss still reports the 4.
  const uint64_t other = RuleOf("frequency", "entity",
                                {{"window_days", 1}, {"min_count", 5}, {"event_type", "login"}, {"entity_id", "acct-1"}});
  EXPECT_FALSE(Eval(other).Matched);
  EXPECT_EQ(Eval(other).Count, 4);
}

// TestRule evaluates like EvaluateRule but writes no hit and publishes no event. Its hit ID stays
// 0, and a zero ID is left out of the JSON.
TEST_F(EvaluateTest, TestRuleRecordsNothingAndDisabledRulesAreSkipped) {
  Entity("p1", "", {{"amount", 900}});
  const uint64_t id = RuleOf("anomaly", "entity", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 10}});
  auto tested = svc->TestRule(c, id);
  ASSERT_TRUE(tested) << Detail(tested);
  EXPECT_TRUE(tested->Matched);
  EXPECT_EQ(tested->HitID, 0u);
  EXPECT_FALSE(ToJson(*tested).contains("hit_id"));
  EXPECT_EQ(HitRows(), 0);
  EXPECT_TRUE(events->Events().empty());

  ASSERT_TRUE(svc->EnableDisable(c, id, false));
  // A disabled rule is no error: both calls succeed with an unmatched result whose message says
  // that it was skipped.
  for (auto r : {svc->TestRule(c, id), svc->EvaluateRule(c, id, std::nullopt)}) {
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Matched);
    EXPECT_EQ(r->Message, "规则已禁用，跳过评估");
  }
  EXPECT_EQ(HitRows(), 0);
}

TEST_F(EvaluateTest, EntityAnomalyScansNumericValues) {
  // Four of these rows have a usable amount: e1 (100), e2 ("100"), e5 (150.5) and e6 (1e6). A
  // missing field, "abc", true and " 500" are passed over. Were true read as 1, the "lt" case
  // would find a match; were " 500" read as 500, the first case would count 4 instead of 3.
  Entity("e0", "", {{"other", 1}});
  Entity("e1", "", {{"amount", 100}});
  Entity("e2", "r2", {{"amount", "100"}});
  Entity("e3", "", {{"amount", "abc"}});
  Entity("e4", "", {{"amount", true}});
  Entity("e5", "r5", {{"amount", 150.5}});
  Entity("e6", "", {{"amount", 1e6}}, "org");
  Entity("e7", "", {{"amount", " 500"}});
  const struct {
    const char* op;
    double threshold;
    const char* entity_type;
    // The filter matches either ID: "r2" is a resolved ID, while "e5" is an external one whose
    // result still names r5 as the target.
    const char* entity_id;
    int64_t matched;
    // Target and value come from the first match, the count from all of them. For "gt" 100 without
    // a type, e5 and e6 match, so the count is 2 and the target r5.
    const char* target;
    double value;
  } cases[] = {
      {"gte", 100, "person", "", 3, "e1", 100},
      {"gt", 100, "person", "", 1, "r5", 150.5},
      {"eq", 100, "person", "", 2, "e1", 100},
      {"lt", 100, "person", "", 0, "", 0},
      {"gt", 100, "", "", 2, "r5", 150.5},
      {"gte", 100, "", "r2", 1, "r2", 100},
      {"gte", 100, "", "e5", 1, "r5", 150.5},
  };
  for (const auto& tc : cases) {
    Json cfg{{"field", "amount"}, {"operator", tc.op}, {"threshold", tc.threshold}};
    // An empty string in the table leaves the key out of the config, which means no filter. That
    // is how the org row e6 comes into the count.
    if (*tc.entity_type) cfg["entity_type"] = tc.entity_type;
    if (*tc.entity_id) cfg["entity_id"] = tc.entity_id;
    auto r = svc->TestRule(c, RuleOf("anomaly", "entity", cfg));
    ASSERT_TRUE(r) << Detail(r);
    EXPECT_EQ(r->Count, tc.matched) << tc.op << " " << tc.entity_id;
    EXPECT_EQ(r->Matched, tc.matched > 0) << tc.op;
    EXPECT_EQ(r->TargetEntityID, tc.target) << tc.op << " " << tc.entity_id;
    if (tc.matched > 0) {
      // The evidence holds the number that was compared, not the stored form: e2's text "100" is
      // reported as 100.
      EXPECT_EQ(r->Evidence["value"], tc.value) << tc.op;
      EXPECT_EQ(r->Evidence["matched"], tc.matched) << tc.op;
    }
  }
}

// Texts are numbers only when they read whole as a decimal (or a
// hexadecimal float with its exponent); an infinite first value has no JSON
// form, so recording its hit fails instead of storing "value": null.
TEST_F(EvaluateTest, NumericTextsFollowOneReading) {
  // Each of these would exceed the threshold of 5 if read loosely (16, infinity, 1000), so a count
  // of 0 shows that all three were skipped.
  Entity("h1", "", {{"amount", "0x10"}});
  Entity("h2", "", {{"amount", "1e400"}});
  Entity("h3", "", {{"amount", "1_000"}});
  const uint64_t id = RuleOf("anomaly", "entity", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 5}});
  auto none = svc->EvaluateRule(c, id, std::nullopt);
  ASSERT_TRUE(none) << Detail(none);
  EXPECT_FALSE(none->Matched);
  EXPECT_EQ(none->Count, 0);

  // Unlike the overflowing "1e400", the word "Infinity" is read as a number and matches. TestRule
  // can therefore succeed while EvaluateRule fails on the same data.
  Entity("h4", "", {{"amount", "Infinity"}});
  auto tested = svc->TestRule(c, id);
  ASSERT_TRUE(tested) << Detail(tested);
  EXPECT_EQ(tested->Count, 1);
  auto recorded = svc->EvaluateRule(c, id, std::nullopt);
  ASSERT_FALSE(recorded);
  EXPECT_NE(Detail(recorded).find("unsupported value: +Inf"), std::string::npos) << Detail(recorded);
  // evidenceText refuses the value before the transaction begins, so no row is left behind.
  EXPECT_EQ(HitRows(), 0);
}

TEST_F(EvaluateTest, TimelineAnomalyTakesTheFirstMatchWithAnEntity) {
  const Time now = text::Now();
  // This event has the highest score but no entity. It counts as a match, yet cannot be the
  // target.
  Events(1, "x", std::nullopt, now, {{"score", 9}});
  Events(1, "x", "ent-2", now, {{"score", 8}});
  Events(1, "x", "ent-3", now, {{"score", 7}});
  Events(1, "x", "ent-4", now, {{"score", 1}});
  auto r = svc->TestRule(c, RuleOf("anomaly", "timeline", {{"field", "score"}, {"operator", "gt"}, {"threshold", 5}}));
  ASSERT_TRUE(r) << Detail(r);
  EXPECT_EQ(r->Count, 3);
  EXPECT_EQ(r->TargetEntityID, "ent-2");
  // The value belongs to the same event as the target: 8 from ent-2, not the 9 of the event
  // without an entity.
  EXPECT_EQ(r->Evidence["value"], 8);
}

TEST_F(EvaluateTest, GeoAnomalyCountsRecentFeatures) {
  const Time now = text::Now();
  Feature(std::nullopt, "north", now - 1min);
  Feature("ent-b", "north", now - 2min);
  Feature("ent-c", "north", now - 3min);
  Feature("ent-d", "south", now - 1min);
  // Two hours old, so outside the ten-minute window: "north" counts 3, not 4.
  Feature("ent-e", "north", now - 2h);
  const struct {
    const char* region;
    int64_t max_count;
    bool matched;
    int64_t count;
  } cases[] = {{"north", 3, true, 3}, {"north", 4, false, 3}, {"south", 2, false, 1}, {"", 4, true, 4}};
  // Reaching max_count is enough to match: 3 features match at 3 but not at 4. An empty region
  // takes in all regions, 3 north and 1 south, which makes 4.
  for (const auto& tc : cases) {
    auto r = svc->TestRule(
        c, RuleOf("anomaly", "geo", {{"region", tc.region}, {"window_minutes", 10}, {"max_count", tc.max_count}}));
    ASSERT_TRUE(r) << Detail(r);
    EXPECT_EQ(r->Matched, tc.matched) << tc.region << tc.max_count;
    EXPECT_EQ(r->Count, tc.count) << tc.region << tc.max_count;
    if (tc.matched) {
      // Unlike the timeline rule, the geo rule does not look further for a feature that has an
      // entity.
      EXPECT_EQ(r->TargetEntityID, "");  // the first feature has no entity
      EXPECT_EQ(r->Evidence["feature_ids"].size(), static_cast<size_t>(tc.count));
    }
  }
}

TEST_F(EvaluateTest, GraphAnomalyFindsBurstsAndOrphans) {
  auto store = std::make_shared<analysis::MemoryStore>();
  store->Node("a").Node("b").Node("c").Node("d").Node("e").Node("f").Node("g").Node("lone");
  // Both ends of an edge count towards the degree, and a loop counts twice: g has 1 from f and 2
  // from itself, which makes 3. Only "lone" has no edge.
  store->Edge("c", "a").Edge("c", "b").Edge("a", "b").Edge("d", "e").Edge("f", "g").Edge("g", "g");
  svc = std::make_shared<patternService>(db(), timeline, events, store);
  auto burst = svc->TestRule(c, RuleOf("anomaly", "graph", {{"metric", "degree_burst"}, {"threshold", 2}}));
  ASSERT_TRUE(burst) << Detail(burst);
  EXPECT_TRUE(burst->Matched);
  EXPECT_EQ(burst->Count, 4);  // g 3, a 2, b 2, c 2
  EXPECT_EQ(burst->TargetEntityID, "g");
  // Sorted by falling degree, then by node ID. The list is not cut at the threshold: d is in it
  // with degree 1, while e and f, also of degree 1, no longer fit.
  EXPECT_EQ(json::Write(burst->Evidence["top"]),
            R"([{"node_id":"g","degree":3},{"node_id":"a","degree":2},{"node_id":"b","degree":2},)"
            R"({"node_id":"c","degree":2},{"node_id":"d","degree":1}])");
  // The highest degree is 3, so a threshold of 4 finds nothing.
  auto none = svc->TestRule(c, RuleOf("anomaly", "graph", {{"metric", "degree_burst"}, {"threshold", 4}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Matched);
  EXPECT_EQ(none->Count, 0);
  // One orphan is below the threshold of 2; the miss still reports the 1 it found.
  auto orphans = svc->TestRule(c, RuleOf("anomaly", "graph", {{"metric", "orphan_burst"}, {"threshold", 2}}));
  ASSERT_TRUE(orphans);
  EXPECT_FALSE(orphans->Matched);
  EXPECT_EQ(orphans->Count, 1);

  // Without a graph store a graph rule fails with an error of its own instead of counting as a
  // miss.
  svc = std::make_shared<patternService>(db(), timeline, events, nullptr);
  EXPECT_EQ(Detail(svc->TestRule(c, RuleOf("anomaly", "graph", {{"metric", "orphan_burst"}, {"threshold", 1}}))),
            "BRENNIC_PATTERN_GRAPH_STORE_MISSING 图存储未注入，无法评估 graph 异常规则");
}

TEST_F(EvaluateTest, AssociationMatchesEntitiesWithEveryItem) {
  const Time now = text::Now();
  // Events per entity as in/out: b-ent 1/1, a-ent 2/2, c-ent 1/0. The rows with a null or an empty
  // entity must never show up as a match.
  Events(1, "transfer_in", "b-ent", now);
  Events(1, "transfer_out", "b-ent", now);
  Events(2, "transfer_in", "a-ent", now);
  Events(2, "transfer_out", "a-ent", now);
  Events(1, "transfer_in", "c-ent", now);
  Events(3, "transfer_out", std::nullopt, now);
  Events(3, "transfer_in", "", now);
  // A support of 0 is raised to 1, as the min_support in the evidence below shows.
  const uint64_t loose = RuleOf("association", "timeline", {{"items", {"transfer_in", "transfer_out"}}, {"min_support", 0}});
  const EvaluationResult r = Eval(loose);
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Count, 2);
  // Matched entities are sorted by ID and the first becomes the target, although b-ent was
  // inserted earlier.
  EXPECT_EQ(r.TargetEntityID, "a-ent");
  EXPECT_EQ(json::Write(ToJson(r)["evidence"]),
            R"({"items":["transfer_in","transfer_out"],"matched_entities":["a-ent","b-ent"],"min_support":1})");
  // Support is required for each item separately: b-ent has two events in all but one of each
  // type, so only a-ent passes at 2.
  auto strict = svc->TestRule(
      c, RuleOf("association", "entity", {{"items", {"transfer_in", "transfer_out"}}, {"min_support", 2}}));
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->Evidence["matched_entities"], Json::array({"a-ent"}));
}

TEST_F(EvaluateTest, EvaluateAllCountsEveryEnabledRule) {
  Entity("p1", "", {{"amount", 900}});
  // With the amount at 900 this rule hits and the next one misses.
  RuleOf("anomaly", "entity", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 10}});
  RuleOf("anomaly", "entity", {{"field", "amount"}, {"operator", "lt"}, {"threshold", 10}});
  // The text in window_days makes this rule fail. The failure is counted as an error and does not
  // stop the run over the other rules.
  Rule({.PatternType = "frequency", .Config = JSON(R"({"window_days":"x"})"), .Target = "timeline", .Enabled = true});
  // Disabled, so it is missing even from the total: 3 is one hit, one miss and one error.
  RuleOf("anomaly", "entity", {{"field", "amount"}, {"operator", "gt"}, {"threshold", 10}}, false);
  auto all = svc->EvaluateAll(c);
  ASSERT_TRUE(all);
  EXPECT_EQ(json::Write(ToJson(*all)), R"({"total":3,"hit":1,"miss":1,"errors":1})");
}

TEST_F(EvaluateTest, StoredRulesOutsideTheChecksFail) {
  // Rows with values the evaluators do not know must end in an error that names the value, not in
  // a silent miss.
  const uint64_t map = Rule({.PatternType = "anomaly", .Config = JSON("{}"), .Target = "map", .Enabled = true});
  EXPECT_EQ(Detail(svc->TestRule(c, map)), "BRENNIC_PATTERN_TARGET_UNSUPPORTED anomaly 规则暂不支持 target=map");
  const uint64_t metric =
      Rule({.PatternType = "anomaly", .Config = JSON(R"({"metric":"x"})"), .Target = "graph", .Enabled = true});
  // A store is supplied so that the unknown metric is what fails, not the lack of a graph store.
  svc = std::make_shared<patternService>(db(), timeline, events, std::make_shared<analysis::MemoryStore>());
  EXPECT_EQ(Detail(svc->TestRule(c, metric)),
            "BRENNIC_PATTERN_TARGET_UNSUPPORTED anomaly(graph) 不支持的 metric \"x\"（合法值：degree_burst/orphan_burst）");
  const uint64_t odd = Rule({.PatternType = "sequence", .Target = "timeline", .Enabled = true});
  EXPECT_EQ(Detail(svc->TestRule(c, odd)), "VALIDATION_ERROR 不支持的 pattern_type \"sequence\"");
  EXPECT_EQ(Detail(svc->TestRule(c, 999)), "BRENNIC_PATTERN_RULE_NOT_FOUND 模式规则 999 不存在");
}

// The association query on every database: each listed type with at least
// the support, repeated types and entities without an ID included.
class AssociationDialectTest : public vantri::testing::DialectTest {};

TEST_P(AssociationDialectTest, MatchesTheEntitiesWithEveryItem) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(timeline::AutoMigrate(ctx, db));
  std::vector<timeline::TimelineEvent> rows;
  auto add = [&](int n, const char* type, std::optional<std::string> entity) {
    for (int i = 0; i < n; ++i)
      rows.push_back({.Title = "e", .EventTime = text::Now(), .EventType = type, .EntityID = entity});
  };
  add(2, "transfer_in", "a-ent");
  add(2, "transfer_out", "a-ent");
  add(1, "transfer_in", "b-ent");
  add(1, "transfer_out", "b-ent");
  add(1, "login", "b-ent");
  add(1, "transfer_in", "c-ent");
  add(3, "transfer_out", std::nullopt);
  // The single-item case would list "" beside a-ent, b-ent and c-ent if empty IDs were grouped
  // like others.
  add(3, "transfer_in", "");
  add(3, "login", "");
  ASSERT_TRUE(db::InsertMany(ctx, db, rows));
  // Neither an event bus nor a graph store is needed: TestRule announces nothing, and the
  // association rule reads timeline events.
  auto svc = std::make_shared<patternService>(db, timeline::NewTimelineService(db), nullptr, nullptr);
  const struct {
    // A repeated type stands for one: transfer_in listed twice at support 2 still finds a-ent,
    // which has two such events. An item with no events at all leaves no match.
    std::vector<std::string> items;
    int support;
    // Compared as an array, so the ascending order of the IDs is checked as well.
    std::vector<std::string> want;
  } cases[] = {
      {{"transfer_in", "transfer_out"}, 1, {"a-ent", "b-ent"}},
      {{"transfer_in", "transfer_out"}, 2, {"a-ent"}},
      {{"transfer_in", "transfer_in"}, 2, {"a-ent"}},
      {{"transfer_in", "transfer_out", "login"}, 1, {"b-ent"}},
      {{"transfer_in"}, 1, {"a-ent", "b-ent", "c-ent"}},
      {{"transfer_in", "nothing"}, 1, {}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // The running number gives each rule its own name, which also marks the failing case in the
    // output.
    PatternRule rule{.Name = "assoc-" + std::to_string(++n), .PatternType = "association",
                     .Config = JSON(EncodeConfig(Json{{"items", tc.items}, {"min_support", tc.support}})),
                     .Target = "timeline", .Enabled = true, .Status = "active"};
    ASSERT_TRUE(db::Insert(ctx, db, rule));
    auto r = svc->TestRule(ctx, rule.ID);
    ASSERT_TRUE(r) << Detail(r);
    EXPECT_EQ(r->Matched, !tc.want.empty()) << rule.Name;
    EXPECT_EQ(r->Count, static_cast<int64_t>(tc.want.size())) << rule.Name;
    if (!tc.want.empty()) {
      EXPECT_EQ(r->Evidence["matched_entities"], Json(tc.want)) << rule.Name;
    }
  }
}

VT_INSTANTIATE_DIALECTS(AssociationDialectTest);

}  // namespace
}  // namespace vantri::brennic::pattern
