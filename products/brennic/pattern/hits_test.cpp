// Hits: scores, groups, the de-duplication and folding of recordHit, its
// serialisation per rule, the announcement, listing and the lifecycle.
#include "platform/text/text.h"
#include "products/brennic/pattern/test_support.h"
#include "testing/at_once.h"

namespace vantri::brennic::pattern {
namespace {

using namespace std::chrono_literals;
using testing::Detail;

TEST(ScoreTest, DecaysByAgeAndRoundsToCents) {
  const struct {
    double base, confidence;
    std::chrono::nanoseconds age;
    double want;
  } cases[] = {
      {70, 0.9, 1h, 59.93},
      {70, 0.9, 24h, 18.98},
      {0, 0, 0ns, 42.5},
      {BaseScore("高"), Confidence("anomaly"), 0ns, 63},
      {BaseScore("中"), Confidence("frequency"), 0ns, 40},
      {BaseScore("低"), Confidence("association"), 0ns, 27},
      {BaseScore("high"), Confidence("other"), 0ns, 59.5},
      {BaseScore("critical"), Confidence("frequency"), 30min, 78.02},
      {BaseScore("??"), Confidence("anomaly"), 0ns, 45},
  };
  for (const auto& tc : cases)
    EXPECT_DOUBLE_EQ(ComputeScore(tc.base, tc.confidence, tc.age), tc.want) << tc.base << " " << tc.confidence;
}

TEST(ScoreTest, AlertGroupNamesRuleTargetAndLocalDay) {
  std::string day = text::FormatLocalDate(text::Now());
  // The group carries the local day without dashes, and an empty target stands in it as "*".
  std::erase(day, '-');
  EXPECT_EQ(alertGroupID(3, ""), "pat:3:*:" + day);
  EXPECT_EQ(alertGroupID(12, "p-1"), "pat:12:p-1:" + day);
}

class HitsTest : public testing::PatternTest {
 protected:
  void SetUp() override {
    PatternTest::SetUp();
    // Severity 高 with type anomaly is what gives new hits the score of 63 expected below.
    rule = Stored(Rule({.PatternType = "anomaly", .Target = "entity", .Severity = "高", .Enabled = true}));
  }
  // Yields 0 when recording fails, after marking the test failed, so callers can go on without
  // checking.
  uint64_t Record(const std::string& target, int64_t count, Json evidence) {
    auto id = svc->recordHit(c, rule, target, count, evidence);
    EXPECT_TRUE(id) << Detail(id);
    return id ? *id : 0;
  }
  // Reads the row again from the database on each call, so a count seen here is the stored one. A
  // missing row fails the test and gives an empty hit instead of dereferencing nothing.
  PatternHit Hit(uint64_t id) {
    auto h = db::First<PatternHit>(c, db(), "id = ?", {id});
    EXPECT_TRUE(h && *h);
    return h && *h ? **h : PatternHit{};
  }
  PatternRule rule;
};

TEST_F(HitsTest, ANewHitIsScoredGroupedAndAnnounced) {
  const uint64_t id = Record("p-1", 2, {{"value", 7}, {"field", "amount"}});
  const PatternHit h = Hit(id);
  EXPECT_EQ(h.Status, "open");
  EXPECT_EQ(h.Severity, "高");
  EXPECT_DOUBLE_EQ(h.Score, 63);
  EXPECT_EQ(h.Count, 2);
  // The evidence was passed with "value" first; the stored text has its keys sorted.
  EXPECT_EQ(h.Evidence.String(), R"({"field":"amount","value":7})");
  EXPECT_EQ(h.AlertGroupID, alertGroupID(rule.ID, "p-1"));
  auto sent = events->Events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Topic, "alert.created");
  EXPECT_EQ(sent[0].Type, "alert.created");
  EXPECT_EQ(sent[0].Source, "pattern");
  // The payload is compared as text, so its key order counts as well as its values.
  EXPECT_EQ(json::Write(sent[0].Payload),
            R"({"alert_id":)" + std::to_string(id) + R"(,"level":"高","rule_id":)" + std::to_string(rule.ID) +
                R"(,"target_entity_id":"p-1","score":63})");
}

TEST_F(HitsTest, EarlierHitsAnswerRepeatedFindings) {
  const uint64_t first = Record("p-1", 1, {{"n", 1}});
  // Same evidence, another target: step one answers.
  EXPECT_EQ(Record("p-9", 1, {{"n", 1}}), first);
  // Same target, other evidence.
  EXPECT_EQ(Record("p-1", 5, {{"n", 2}}), first);
  // The suppressed findings, with counts 1 and 5, add nothing to the row.
  EXPECT_EQ(Hit(first).Count, 1);
  // Another target within half an hour of the open hit: folded into it.
  EXPECT_EQ(Record("p-2", 4, {{"n", 3}}), first);
  // Only the fold adds its count: 1 + 4 = 5. The row keeps the target it was created with.
  EXPECT_EQ(Hit(first).Count, 5);
  EXPECT_EQ(Hit(first).TargetEntityID, "p-1");
  EXPECT_EQ(HitRows(), 1);
  // Neither suppressing nor folding announces anything; the one event belongs to the first hit.
  EXPECT_EQ(events->Events().size(), 1u);
}

TEST_F(HitsTest, AResolvedHitADayOldNoLongerSuppresses) {
  const uint64_t first = Record("p-1", 1, {{"n", 1}});
  // Folding needs an open hit, so once this one is resolved only the check on the target can
  // answer the next finding.
  ASSERT_TRUE(svc->ResolveHit(c, first));
  // Resolved and within the day: still the answer for that target.
  EXPECT_EQ(Record("p-1", 1, {{"n", 2}}), first);
  Age(first, 25h);
  // Evidence and target both equal those of the first hit, so a new row shows that neither check
  // reaches back 25 hours.
  const uint64_t second = Record("p-1", 1, {{"n", 1}});
  EXPECT_NE(second, first);
  EXPECT_EQ(Hit(second).Status, "open");
  EXPECT_EQ(events->Events().size(), 2u);
}

TEST_F(HitsTest, AnOpenHitOlderThanHalfAnHourDoesNotFold) {
  const uint64_t first = Record("p-1", 1, {{"n", 1}});
  // One hour is past the folding limit but within the day. The next finding differs in target and
  // evidence, so folding alone could have answered it.
  Age(first, 1h);
  EXPECT_NE(Record("p-2", 1, {{"n", 2}}), first);
  EXPECT_EQ(HitRows(), 2);
}

TEST_F(HitsTest, FindingsWithoutTargetKeepOneHitADay) {
  const uint64_t first = Record("", 1, {{"n", 1}});
  // Resolving rules out a fold, and the next evidence differs, so the answer must come from the
  // target check, which treats the empty target like any other.
  ASSERT_TRUE(svc->ResolveHit(c, first));
  EXPECT_EQ(Record("", 3, {{"n", 2}}), first);
  EXPECT_EQ(Hit(first).Count, 1);
  EXPECT_EQ(Hit(first).AlertGroupID, alertGroupID(rule.ID, ""));
}

// Findings of one rule at once: one row takes every count.
TEST_F(HitsTest, RecordingIsSerialisedPerRule) {
  constexpr int kThreads = 8;
  // A handle with a reader per thread, so that the checks can overlap.
  auto wide = db::Database::Open(url(), {.max_connections = kThreads + 1});
  ASSERT_TRUE(wide) << ErrorText(wide.error());
  auto shared = std::make_shared<patternService>(*wide, timeline, events, nullptr);
  // Each thread brings its own target and evidence, so no finding may be suppressed as a repeat:
  // one creates the row and the other seven must fold into it.
  vantri::testing::AtOnce(kThreads, [&](int i) {
    (void)shared->recordHit(c, rule, "t-" + std::to_string(i), i + 1, Json{{"n", i}});
  });
  EXPECT_EQ(HitRows(), 1);
  auto hits = *svc->ListHits(c, {});
  ASSERT_EQ(hits.size(), 1u);
  // The threads record counts 1 to 8, which add up to 8 × 9 / 2 = 36. A lost update would leave
  // less.
  EXPECT_EQ(hits[0].Count, kThreads * (kThreads + 1) / 2);
  EXPECT_EQ(events->Events().size(), 1u);
}

// On PostgreSQL, where readers overlap writers.
class HitsOnPostgresTest : public HitsTest {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which already stores the rule in the database.
    on_postgres = true;
    HitsTest::SetUp();
  }
};

// Two instances (services of their own over one database) recording
// findings of one rule at once: the stored rule decides, one row takes
// every count.
TEST_F(HitsOnPostgresTest, RecordingIsSerialisedPerRuleAcrossInstances) {
  constexpr int kThreads = 8;
  std::shared_ptr<patternService> instances[2];
  // Each service has its own ruleLocks_, so those locks cannot order the two against each other;
  // that is left to the transaction holding the rule's row.
  for (auto& s : instances) {
    auto wide = db::Database::Open(url(), {.max_connections = kThreads + 1});
    ASSERT_TRUE(wide) << ErrorText(wide.error());
    s = std::make_shared<patternService>(*wide, timeline, events, nullptr);
  }
  // Even threads use the first instance (1 + 3 + 5 + 7 = 16), odd ones the second (2 + 4 + 6 + 8 =
  // 20); the one row must hold all 36.
  vantri::testing::AtOnce(kThreads, [&](int i) {
    (void)instances[i % 2]->recordHit(c, rule, "t-" + std::to_string(i), i + 1, Json{{"n", i}});
  });
  EXPECT_EQ(HitRows(), 1);
  auto hits = *svc->ListHits(c, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Count, kThreads * (kThreads + 1) / 2);
}

TEST_F(HitsTest, HitMovesFollowTheLifecycle) {
  const uint64_t a = Record("a", 1, {{"n", 1}});
  // Without ageing, the finding for "b" would fold into the open hit of "a" and both IDs would be
  // the same.
  Age(a, 25h);
  const uint64_t b = Record("b", 1, {{"n", 2}});
  const std::string refused = "BRENNIC_PATTERN_HIT_INVALID_TRANSITION 命中状态流转非法（open→acknowledged→resolved）";
  EXPECT_EQ(Detail(svc->AcknowledgeHit(c, a)), "");
  // Repeating a move is an error, not a silent success.
  EXPECT_EQ(Detail(svc->AcknowledgeHit(c, a)), refused);
  EXPECT_EQ(Detail(svc->ResolveHit(c, a)), "");
  EXPECT_EQ(Detail(svc->ResolveHit(c, a)), refused);
  EXPECT_EQ(Detail(svc->AcknowledgeHit(c, a)), refused);
  EXPECT_EQ(Detail(svc->ResolveHit(c, b)), "");  // straight from open
  // An unknown ID is told apart from a refused move by its own code.
  EXPECT_EQ(Detail(svc->AcknowledgeHit(c, 999)), "BRENNIC_PATTERN_HIT_NOT_FOUND 模式命中记录 999 不存在");
  EXPECT_EQ(Detail(svc->ResolveHit(c, 999)), "BRENNIC_PATTERN_HIT_NOT_FOUND 模式命中记录 999 不存在");
}

TEST_F(HitsTest, ListsPageAndFilter) {
  const uint64_t other = Rule({.PatternType = "anomaly", .Target = "entity", .Enabled = true});
  std::vector<PatternHit> rows;
  // 205 rows exceed both default page sizes, 100 for hits and 200 for alerts. The first five
  // belong to the other rule.
  for (int i = 0; i < 205; ++i)
    rows.push_back(PatternHit{.RuleID = i < 5 ? other : rule.ID, .TargetEntityID = "t", .Count = 1});
  ASSERT_TRUE(db::InsertMany(c, db(), rows));
  // Relies on IDs starting at 1: the three resolved rows are then among the five of the other
  // rule.
  ASSERT_TRUE(db().Exec(c, "UPDATE pattern_hits SET status = 'resolved' WHERE id <= 3"));

  // Hits come oldest first; a missing or negative limit gives 100 rows.
  auto page = *svc->ListHits(c, {});
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front().ID, rows.front().ID);
  EXPECT_EQ(svc->ListHits(c, {.Limit = -1})->size(), 100u);
  EXPECT_EQ(svc->ListHits(c, {.Limit = 100000})->size(), 205u);
  // Offset 200 leaves 5 of the 205 rows, fewer than the limit.
  EXPECT_EQ(svc->ListHits(c, {.Limit = 10, .Offset = 200})->size(), 5u);
  const std::string other_id = std::to_string(other);
  EXPECT_EQ(svc->ListHits(c, {.RuleID = other_id})->size(), 5u);
  // A leading zero matches nothing: the filter does not treat "05" as 5.
  EXPECT_EQ(svc->ListHits(c, {.RuleID = "0" + other_id})->size(), 0u);
  EXPECT_EQ(svc->ListHits(c, {.Status = "resolved", .RuleID = other_id})->size(), 3u);

  // Alerts run the other way, newest first, and a limit of 0 means 200.
  auto alerts = *svc->ListAlerts(c, 0);
  ASSERT_EQ(alerts.size(), 200u);
  EXPECT_GE(alerts.front().CreatedAt, alerts.back().CreatedAt);
  EXPECT_EQ(alerts.front().ID, rows.back().ID);
}

}  // namespace
}  // namespace vantri::brennic::pattern
