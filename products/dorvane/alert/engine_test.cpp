// The rule engine over real tables: conditions, firing once per firing,
// cooldowns, silences, recovery and the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "products/dorvane/alert/alert_testing.h"
#include "products/dorvane/alert/engine.h"
#include "testing/must.h"
#include "testing/poll.h"

namespace vantri::dorvane::alert {
namespace {

using vantri::testing::Must;
using namespace std::chrono_literals;

// Needs no database, so it is a plain TEST outside the dialect suite.
TEST(MatchesCondition, HealthThresholdOrAnyUnhealthyStatus) {
  struct Case {
    std::string condition, metric_source, status;
    int64_t code;
    bool want;
  };
  // The rows pin the order of decision as well as the operators. A 404 on an unhealthy result does
  // not match ">= 500", because a usable threshold replaces the status test. The same threshold
  // with metric source "health_status" is false even for 503, as that source has no number to
  // compare.
  const Case cases[] = {
      {"", "health_status", "unhealthy", 0, true},
      {"", "health_status", "", 0, true},
      {"", "health_status", "healthy", 0, false},
      {R"({"health":{"status":"degraded"}})", "", "degraded", 0, true},
      {R"({"health":{"status":"degraded"}})", "", "unhealthy", 0, false},
      {R"({"threshold":{"op":">=","value":500}})", "status_code", "healthy", 500, true},
      {R"({"threshold":{"op":">=","value":500}})", "status_code", "healthy", 503, true},
      {R"({"threshold":{"op":">=","value":500}})", "status_code", "unhealthy", 404, false},
      {R"({"threshold":{"op":">=","value":500}})", "health_status", "unhealthy", 503, false},
      {R"({"threshold":{"op":"!=","value":200}})", "status_code", "healthy", 201, true},
      {R"({"threshold":{"op":"~","value":200}})", "status_code", "unhealthy", 201, false},
      {R"({"threshold":{"op":"","value":200}})", "status_code", "unhealthy", 201, true},
      {R"({"health":{"status":""},"threshold":{"op":"<","value":300}})", "status_code", "healthy", 200, true},
      {R"({"other":1})", "health_status", "degraded", 0, true},
      {R"({"health":"degraded"})", "health_status", "unhealthy", 0, false},
      {R"("text")", "health_status", "unhealthy", 0, false},
  };
  for (const auto& k : cases) {
    AlertRule rule{.MetricSource = k.metric_source, .Condition = Must(JSON::Parse(k.condition))};
    monitoring::HealthCheckResult res{.Status = k.status, .StatusCode = k.code};
    EXPECT_EQ(matchesCondition(rule, res, log::Default()), k.want) << k.condition << " / " << k.status << " " << k.code;
  }
  // The right operand is 2.0 in each row, so ">" with 1.0 asks whether 1 > 2 and expects false.
  for (const auto& [op, metric, want] : {std::tuple{"<", 1.0, true}, {">", 1.0, false}, {"=", 2.0, true},
                                         {"==", 2.0, true}, {"<=", 2.0, true}, {">=", 1.0, false}})
    EXPECT_EQ(compareValue(metric, op, 2.0), want) << op;
}

// Adds an engine whose clock the test moves by hand, so cooldowns of minutes are checked without
// waiting.
class EngineTest : public testing::AlertTest {
 protected:
  void SetUp() override {
    AlertTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    now_ = db::detail::NowForWrite();
    // The lambda reads `now_` through the fixture at each call, so Later takes effect on the
    // engine already built.
    engine.emplace(db, exec, log::Default(), [this] { return now_; });
  }
  std::vector<AlertEvent> Events(uint64_t rule_id) {
    // Ordered by ID, so index 0 is the first event the rule fired.
    return Must(db::Find<AlertEvent>(ctx, db, "rule_id = ?", {rule_id}, {.order_by = "id"}));
  }
  std::vector<Incident> Incidents() { return Must(db::Find<Incident>(ctx, db, "", {}, {.order_by = "id"})); }
  void Later(std::chrono::seconds d) { now_ += d; }

  // Shared with the engine's healing service, so a test can count the actions that service asked
  // for.
  std::shared_ptr<testing::fakeExecutor> exec = std::make_shared<testing::fakeExecutor>();
  std::optional<RuleEngine> engine;
  Time now_{};
};

TEST_P(EngineTest, AFiringOpensOneIncidentHealsOnceAndRecoveryClosesIt) {
  const auto check = Check(3, "web");
  const auto rule = Rule(3, "r", check, "critical");
  // Five attempts leave room for more, so a count of one after the second unhealthy pass shows
  // that no new firing reached healing, not that the limit was used up.
  SelfHealingPolicy p{.ProjectID = 3, .Name = "restart", .TriggerRuleID = rule.ID, .ActionType = "restart",
                      .ActionTarget = "edge-1", .MaxAutoAttempts = 5};
  ASSERT_TRUE(insertRecord(ctx, db, p));

  ASSERT_TRUE(engine->EvaluateHealthCheck(ctx, check));  // no result yet
  EXPECT_TRUE(Events(rule.ID).empty());

  // Dated a second back so that the results added later are clearly newer, as the engine judges by
  // the newest one.
  Result(check, "unhealthy", 503, now_ - 1s);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  auto events = Events(rule.ID);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, kEventFiring);
  EXPECT_EQ(events[0].Severity, "critical");
  const Json src = Must(json::Parse(events[0].Source.Raw()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : src.items()) keys.push_back(k);
  // PostgreSQL's jsonb keeps keys in an order of its own; the others keep
  // the order written (byte order).
  if (dialect() == db::Dialect::Postgres) std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"check_name", "checked_at", "error_message", "health_check_id",
                                            "response_time_ms", "status", "status_code"}));
  EXPECT_EQ(src["check_name"], "web");
  EXPECT_EQ(src["status_code"], 503);
  auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].Title, "告警规则「r」触发");
  EXPECT_EQ(exec->calls, 1);

  // Still unhealthy: the firing event stands, nothing new.
  Later(60s);
  Result(check, "unhealthy", 503, now_);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(rule.ID).size(), 1u);
  EXPECT_EQ(exec->calls, 1);

  Later(30s);
  Result(check, "healthy", 200, now_);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  events = Events(rule.ID);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, kEventResolved);
  incidents = Incidents();
  EXPECT_EQ(incidents[0].Status, kIncidentResolved);
  EXPECT_EQ(incidents[0].ResolutionNote, "健康检查恢复，告警自动关闭");
  // The result is still healthy but no event is firing now, so this pass resolves nothing and
  // leaves the closed incident as it is.
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Incidents().size(), 1u);

  // Unhealthy again: a new event and a new incident.
  Later(30s);
  // The first event is resolved and 120 s old by now (60 + 30 + 30), so it no longer blocks the
  // rule. "degraded" fires because the rule has no condition and the status is not "healthy".
  Result(check, "degraded", 0, now_);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(rule.ID).size(), 2u);
  EXPECT_EQ(Incidents().size(), 2u);
}

TEST_P(EngineTest, TheWindowCountsFromTheLatestFiringNotFromItsResolution) {
  const auto check = Check(1, "c");
  auto rule = Rule(1, "r", check);
  // The longer of the two makes the window, so 300 s applies and the 60 has no effect.
  rule.CooldownSeconds = 300;
  rule.DurationSeconds = 60;
  ASSERT_TRUE(SaveRule(rule));
  Result(check, "unhealthy", 0, now_);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  Later(20s);
  Result(check, "healthy", 0, now_);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  Later(10s);
  // Now 30 s after the firing and 10 s after the recovery, still inside the window, so the match
  // creates no event.
  Result(check, "unhealthy", 0, now_);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(rule.ID).size(), 1u);
  // 20 + 10 + 269 makes 299, one second short. No new result is stored, since the newest one is
  // still unhealthy and is judged again in each pass.
  Later(269s);  // 299 s after the firing
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(rule.ID).size(), 1u);
  // At exactly 300 s the window is over. Counted from the resolution at 20 s it would last until
  // 320 s, and this pass would not fire.
  Later(1s);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(rule.ID).size(), 2u);
}

TEST_P(EngineTest, RulesOfACheckAreEvaluatedTogetherInIdOrder) {
  const auto check = Check(1, "c");
  const auto a = Rule(1, "a", check);
  // Shares its check with rule "a", which brings the check into the pass; once there, the check's
  // enabled rules are evaluated whatever their trigger type.
  AlertRule other{.ProjectID = 1, .Name = "metric", .TriggerType = "metric", .HealthCheckID = check};
  ASSERT_TRUE(insertRecord(ctx, db, other));
  const auto lone = Check(1, "lone");
  AlertRule alone{.ProjectID = 1, .Name = "alone", .TriggerType = "metric", .HealthCheckID = lone};
  ASSERT_TRUE(insertRecord(ctx, db, alone));
  Result(check, "unhealthy");
  Result(lone, "unhealthy");
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(a.ID).size(), 1u);
  EXPECT_EQ(Events(other.ID).size(), 1u);
  // Only a "health_check" rule brings its check into the pass.
  EXPECT_TRUE(Events(alone.ID).empty());
}

TEST_P(EngineTest, ASilenceHoldsTheRuleInItsStateAndAnUnreadableOneLetsItFire) {
  const auto check = Check(1, "c");
  const auto rule = Rule(1, "r", check);
  Result(check, "unhealthy", 0, now_ - 1s);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  // Names no rule, so it covers the project. The silence manager goes by its own clock, and the
  // margins of one and ten minutes keep the silence active although `now_` is moved by hand.
  Silence quiet{.ProjectID = 1, .Name = "q", .StartsAt = now_ - 1min, .EndsAt = now_ + 10min};
  ASSERT_TRUE(insertRecord(ctx, db, quiet));
  Later(1s);
  Result(check, "healthy", 0, now_);
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(rule.ID)[0].Status, kEventFiring);  // silenced: not resolved either

  // The engine's silence manager reads its own clock: an unreadable matcher
  // on an active silence of another rule's project makes the lookup fail,
  // and that rule fires anyway.
  const auto check2 = Check(2, "c2");
  const auto rule2 = Rule(2, "r2", check2);
  // Its bounds come from the database clock, with an hour on each side, so the silence is surely
  // active when the manager reads its matcher. The matcher is a JSON array, which parses as JSON
  // but cannot be read as a matcher.
  Silence bad{.ProjectID = 2, .Name = "bad", .StartsAt = db::detail::NowForWrite() - 1h,
              .EndsAt = db::detail::NowForWrite() + 1h, .Matcher = Must(JSON::Parse("[1]"))};
  ASSERT_TRUE(insertRecord(ctx, db, bad));
  Result(check2, "unhealthy");
  ASSERT_TRUE(engine->EvaluateAll(ctx));
  EXPECT_EQ(Events(rule2.ID).size(), 1u);
}

TEST_P(EngineTest, TheLoopEvaluatesUntilStopped) {
  const auto check = Check(1, "c");
  const auto rule = Rule(1, "r", check);
  Result(check, "unhealthy");
  // Built without a test clock, so the loop's thread does not read the fixture's `now_`.
  auto real = NewRuleEngine(db, exec);
  Scheduler sched(real, 15s, log::Default());
  // The 10 ms replace the 15 s given to the constructor; with those the first pass would come 15 s
  // later.
  sched.Start(ctx::Background(), 10ms);
  sched.Start(ctx::Background(), 10ms);  // once only
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Events(rule.ID).size() == 1; }));
  sched.Stop();
  // With its event gone and the result still unhealthy, the rule would fire again in any further
  // pass. The table staying empty for 50 ms, five intervals, is therefore evidence that the loop
  // has ended.
  ASSERT_TRUE(db::Delete<AlertEvent>(ctx, db, "1 = 1"));
  // Nothing runs after Stop.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Events(rule.ID).empty());

  // The loop's context ends it too.
  auto c = ctx::Background().WithCancel();
  Scheduler other(real, 10ms, log::Default());
  // An interval of zero keeps the 10 ms from the constructor.
  other.Start(c, {});
  c.Cancel();
  other.Stop();
}

// Gives the TEST_P bodies above their dialects; without it they would have no parameters to run
// with.
VT_INSTANTIATE_DIALECTS(EngineTest);

}  // namespace
}  // namespace vantri::dorvane::alert
