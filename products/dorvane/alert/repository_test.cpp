// The alert repositories against each database: inserted defaults, the
// queries' filters and orders, the conditional resolve statements and the
// unique indexes.
#include <gtest/gtest.h>

#include <chrono>

#include "products/dorvane/alert/alert_testing.h"
#include "products/dorvane/alert/handler.h"
#include "testing/must.h"

namespace vantri::dorvane::alert {
namespace {

using vantri::testing::Must;
using namespace std::chrono_literals;

// Adds nothing to the fixture; it gives the suite a name of its own, which the dialect
// instantiation at the end refers to.
class RepositoryTest : public testing::AlertTest {};

TEST_P(RepositoryTest, InsertsTheColumnDefaultsForEmptyValuesAndShowsThem) {
  NotificationChannel ch{.ProjectID = 1, .Name = "ops"};
  ASSERT_TRUE(NewNotificationChannelRepository(db)->Create(ctx, ch));
  SelfHealingPolicy p{.ProjectID = 1, .Name = "p", .TriggerRuleID = 1, .ActionType = "restart"};
  ASSERT_TRUE(NewSelfHealingPolicyRepository(db)->Create(ctx, p));
  AlertRule r{.ProjectID = 1, .Name = "r"};
  ASSERT_TRUE(NewAlertRuleRepository(db)->Create(ctx, r));
  // An explicit false must outlive the insert: the defaults fill in an unset Enabled, as for r
  // above, and leave a chosen value alone.
  AlertRule off{.ProjectID = 1, .Name = "off", .Enabled = false};
  ASSERT_TRUE(NewAlertRuleRepository(db)->Create(ctx, off));

  // Checked on the caller's record and on the row read back, since Create has to write the default
  // to both.
  EXPECT_EQ(ch.Type, "webhook");
  EXPECT_EQ(Reread(ch).Type, "webhook");
  EXPECT_EQ(Reread(ch).Enabled, true);
  EXPECT_EQ(p.MaxAutoAttempts, 1);
  EXPECT_EQ(Reread(p).MaxAutoAttempts, 1);
  EXPECT_EQ(Reread(r).Enabled, true);
  EXPECT_EQ(Reread(r).TriggerType, "health_check");
  EXPECT_EQ(Reread(r).MetricSource, "health_status");
  EXPECT_EQ(Reread(r).Severity, "warning");
  EXPECT_EQ(Reread(off).Enabled, false);
  // The answer of a stored rule: table order, empty documents and the
  // absent check left out.
  const Json j = ToJson(Reread(r));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "name", "trigger_type", "metric_source", "severity",
                                            "duration_seconds", "cooldown_seconds", "enabled", "created_at",
                                            "updated_at"}));
}

TEST_P(RepositoryTest, OnlyEnabledRulesAreListedForEvaluation) {
  auto rules = NewAlertRuleRepository(db);
  const auto watched = Rule(1, "watched", 7);
  // Enabled and watching check 7, but of another trigger type: it separates the two list methods
  // below.
  AlertRule other{.ProjectID = 1, .Name = "other-type", .TriggerType = "metric", .HealthCheckID = 7};
  ASSERT_TRUE(rules->Create(ctx, other));
  AlertRule off{.ProjectID = 1, .Name = "off", .HealthCheckID = 7, .Enabled = false};
  ASSERT_TRUE(rules->Create(ctx, off));
  const auto nulled = Rule(1, "null-enabled", 7);
  // Set by raw SQL, because an insert would turn the unset value into true. A NULL counts as not
  // enabled in both queries.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE alert_rules SET enabled = NULL WHERE id = ?", {nulled.ID}));

  auto ids = [](const std::vector<AlertRule>& rs) {
    std::vector<uint64_t> out;
    for (const auto& r : rs) out.push_back(r.ID);
    return out;
  };
  // Of the four rules one is left: "other-type" fails on its trigger type, "off" and
  // "null-enabled" on the flag.
  EXPECT_EQ(ids(Must(rules->ListEnabledHealthCheck(ctx))), std::vector<uint64_t>{watched.ID});
  // This query does not look at the trigger type, so "other-type" joins. The vectors are compared
  // in order, which also checks the ascending ids.
  EXPECT_EQ(ids(Must(rules->ListEnabledByHealthCheck(ctx, 7))), (std::vector<uint64_t>{watched.ID, other.ID}));
}

TEST_P(RepositoryTest, LatestEventBreaksATieOfFiringTimesByTheLargerId) {
  auto events = NewAlertEventRepository(db);
  // A rule without events gives an empty optional inside a successful result, which Must would not
  // let pass were it an error.
  EXPECT_FALSE(Must(events->LatestByRule(ctx, 1)).has_value());
  const Time t = db::detail::NowForWrite();
  Event(1, kEventResolved, t - 1min);
  const auto a = Event(1, kEventResolved, t);
  const auto b = Event(1, kEventResolved, t);
  // Later than all events of rule 1, so it would win if the query forgot to filter by rule.
  Event(2, kEventFiring, t + 1min);
  // Secures the premise of the tie: b was inserted second and has to have the larger id for the
  // next check to mean anything.
  EXPECT_GT(b.ID, a.ID);
  EXPECT_EQ(Must(events->LatestByRule(ctx, 1))->ID, b.ID);
}

TEST_P(RepositoryTest, ResolvingTouchesOnlyFiringEvents) {
  auto events = NewAlertEventRepository(db);
  const Time t = db::detail::NowForWrite();
  const auto firing = Event(1);
  auto done = Event(1, kEventResolved);
  // Moves the resolution an hour back, so that a statement which wrongly touched this row would
  // show as a changed time.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE alert_events SET resolved_at = ? WHERE id = ?", {t - 1h, done.ID}));
  const auto elsewhere = Event(2);

  EXPECT_EQ(Must(events->ResolveFiringByIDs(ctx, {}, t)), 0);
  // Naming the id is not enough: the event is already resolved, so it is neither counted nor given
  // the new time.
  EXPECT_EQ(Must(events->ResolveFiringByIDs(ctx, {done.ID}, t)), 0);
  EXPECT_EQ(*Reread(done).ResolvedAt, t - 1h);
  // Rule 1 has two events, one of them firing, hence 1. The event of rule 2 keeps firing.
  EXPECT_EQ(Must(events->ResolveFiringByRule(ctx, 1, t)), 1);
  EXPECT_EQ(Reread(firing).Status, kEventResolved);
  EXPECT_EQ(*Reread(firing).ResolvedAt, t);
  EXPECT_EQ(Reread(elsewhere).Status, kEventFiring);
  // Repeating the call finds nothing firing, so a second resolve is harmless and reports 0.
  EXPECT_EQ(Must(events->ResolveFiringByRule(ctx, 1, t)), 0);
}

TEST_P(RepositoryTest, ChannelsByNameAreTheEnabledOnesOfTheProject) {
  auto channels = NewNotificationChannelRepository(db);
  NotificationChannel ops{.ProjectID = 1, .Name = "ops"};
  NotificationChannel mute{.ProjectID = 1, .Name = "mute", .Enabled = false};
  NotificationChannel foreign{.ProjectID = 2, .Name = "ops"};
  NotificationChannel dev{.ProjectID = 1, .Name = "dev"};
  // Goes over pointers so that Create fills in the ids of the four variables themselves; copies
  // would leave the ids compared below unset.
  for (auto* ch : {&ops, &mute, &foreign, &dev}) ASSERT_TRUE(channels->Create(ctx, *ch));
  // Four names, two channels: "missing" is passed over without an error, "mute" is disabled, and
  // the "ops" of project 2 stays out.
  auto found = Must(channels->ListByNames(ctx, 1, {"dev", "missing", "mute", "ops"}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ID, ops.ID);  // id order, not the order of the names
  EXPECT_EQ(found[1].ID, dev.ID);
  EXPECT_TRUE(Must(channels->ListByNames(ctx, 1, {})).empty());
}

TEST_P(RepositoryTest, ASilenceIsActiveAtBothEndsOfItsWindow) {
  auto silences = NewSilenceRepository(db);
  const Time t = db::detail::NowForWrite();
  Silence s{.ProjectID = 1, .Name = "w", .StartsAt = t, .EndsAt = t + 1h};
  ASSERT_TRUE(silences->Create(ctx, s));
  struct Case {
    Time at;
    size_t active;
  };
  // One microsecond outside either end gives 0, the ends themselves give 1: both comparisons of
  // the window include equality.
  for (const auto& k : {Case{t - 1us, 0}, Case{t, 1}, Case{t + 1h, 1}, Case{t + 1h + 1us, 0}})
    EXPECT_EQ(Must(silences->ListActive(ctx, k.at, 1)).size(), k.active) << text::FormatRFC3339(k.at);
  // Project 0 is no wildcard here, unlike in the incident list, where it selects all projects.
  EXPECT_TRUE(Must(silences->ListActive(ctx, t, 0)).empty());
  EXPECT_TRUE(Must(silences->ListActive(ctx, t, 2)).empty());
}

TEST_P(RepositoryTest, TheOldestUnresolvedIncidentNamingTheRuleIsFound) {
  auto incidents = NewIncidentRepository(db);
  IncidentOf(1, 5, {1}, kIncidentResolved);
  // The rule id is a string here, not a number. This row has a lower id than the expected one, so
  // a search that accepted the string would return it instead.
  Incident broken{.ProjectID = 1, .Title = "x", .Severity = "info", .SourceAlertIDs = Must(JSON::Parse(R"({"rule_id":"5"})"))};
  ASSERT_TRUE(incidents->Create(ctx, broken));
  // Belongs to project 2 and is under investigation: the search crosses projects and takes any
  // status but resolved as open.
  const auto older = IncidentOf(2, 5, {2}, kIncidentInvestigating);
  IncidentOf(1, 5, {3});
  IncidentOf(1, 6, {4});
  // The first incident of rule 5 is resolved and the second names it wrongly, so the third wins
  // over the fourth by its lower id.
  EXPECT_EQ(Must(incidents->FindOpenByRule(ctx, 5))->ID, older.ID);
  EXPECT_FALSE(Must(incidents->FindOpenByRule(ctx, 9)).has_value());
  // Four from the helper and the broken one; resolved and malformed incidents are listed too.
  EXPECT_EQ(Must(incidents->List(ctx, 0)).size(), 5u);
  EXPECT_EQ(Must(incidents->List(ctx, 2)).size(), 1u);
}

// Needs no database, so it is a plain TEST and runs once rather than per dialect.
TEST(IncidentSource, MalformedDocumentsGiveWhatWasRead) {
  struct Case {
    std::string doc;
    uint64_t rule;
    std::vector<uint64_t> events;
  };
  // An unusable event_ids leaves the rule id standing, but an unusable rule_id also costs the
  // event ids: "3" as a string gives 0 and no events, although [1] is well formed. A document that
  // is no object gives neither.
  const Case cases[] = {
      {"", 0, {}},
      {R"({"rule_id":3,"event_ids":[1,2]})", 3, {1, 2}},
      {R"({"rule_id":3,"event_ids":"x"})", 3, {}},
      {R"({"rule_id":"3","event_ids":[1]})", 0, {}},
      {R"([1,2])", 0, {}},
  };
  for (const auto& k : cases) {
    auto src = parseIncidentSource(Must(JSON::Parse(k.doc)));
    EXPECT_EQ(src.RuleID, k.rule) << k.doc;
    EXPECT_EQ(src.EventIDs, k.events) << k.doc;
  }
}

TEST_P(RepositoryTest, ASecondNameInTheProjectIsADuplicateOnEveryDatabase) {
  auto rules = NewAlertRuleRepository(db);
  Rule(1, "same");
  Rule(2, "same");  // another project may use it
  AlertRule again{.ProjectID = 1, .Name = "same"};
  auto st = rules->Create(ctx, again);
  ASSERT_FALSE(st);
  // The repository hands back the database's own error; dbWriteErr turns it into the 409 that
  // clients see, with the given text as prefix of the detail.
  auto err = dbWriteErr("创建告警规则失败", st.error());
  auto q = ierr::AsQuendel(err);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 409);
  EXPECT_EQ(q->Detail, "创建告警规则失败: 同名/同键记录已存在");
  // The counterpart: another database error must not be taken for a duplicate, or it would be
  // answered as a conflict.
  EXPECT_FALSE(isUniqueViolation(NewError("no such table: alert_rules")));
}

// The TEST_P cases above run through this instantiation, once for each dialect.
VT_INSTANTIATE_DIALECTS(RepositoryTest);

}  // namespace
}  // namespace vantri::dorvane::alert
