// The scheduler: cron expressions, the timed jobs of the active scheduled
// rules, and the evaluation inside node and edge creations.
#include "products/brennic/pattern/scheduler.h"

#include <map>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/scheduler/scheduler.h"

#include "testing/fake_clock.h"
#include "testing/poll.h"
#include "products/brennic/pattern/test_support.h"

namespace vantri::brennic::pattern {
namespace {

using namespace std::chrono_literals;

// Drives the scheduler over a fresh database and a fake clock: a test stores rules, calls Start,
// then advances the clock or publishes an event, and reads the outcome from CronRules, the bus,
// the hit rows or the captured log. Timed firings run off the test's thread, so their effects are
// polled for with Eventually; event-driven evaluation is over when Publish returns and is checked
// at once. A second instance shares the database, clock and logger but has its own service. A tick
// claim is set before Start, and what it captures must live until Stop.
TEST(CronTest, SixFieldsThenFiveNoDescriptors) {
  const struct {
    const char* expr;
    bool ok;
  } cases[] = {
      {"0 */15 * * * *", true}, {"*/5 * * * *", true}, {"0 0 9 * * mon-fri", true},
      {"@daily", false},        {"@every 5m", false},  {"", false},
      {"* * *", false},         {"0 61 * * * *", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseCronExpr(tc.expr).has_value(), tc.ok) << tc.expr;
  // Six fields: the first is the second of the minute.
  const Time at = *text::ParseRFC3339("2024-05-01T10:07:00Z");
  auto six = parseCronExpr("30 */15 * * * *");
  ASSERT_TRUE(six);
  // After 10:07:00 the next minute divisible by 15 is 10:15, and the leading 30 puts the firing at
  // 10:15:30, which is 8 min 30 s later.
  EXPECT_EQ((*six)->Next(at), at + 8min + 30s);
}

class SchedulerTest : public testing::PatternTest {
 protected:
  // A fatal failure in the base SetUp returns only from the base, so sched is still created and
  // TearDown never meets a null pointer.
  void SetUp() override {
    PatternTest::SetUp();
    bus = std::make_shared<eventbus::Bus>();
    sched = std::make_shared<Scheduler>(logger, clock);
  }
  // Runs after failed tests too, and after tests that stopped the scheduler themselves, so a
  // repeated Stop has to be harmless. It ends the jobs before the fixture's service and database
  // go.
  void TearDown() override { sched->Stop(); }

  // The attributes of the last log record with this message, as text.
  std::string Logged(const std::string& message) {
    std::string out = "<none>";
    for (const auto& r : sink->Records()) {
      if (r.message != message) continue;
      out.clear();
      for (const auto& a : r.attrs) out += a.key + "=" + log::FormatValue(a.value) + " ";
    }
    return out;
  }

  // Declared before logger, whose initialiser reads it; members are initialised in declaration
  // order.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
  // Starts on a full quarter hour, so advancing by 15 minutes lands exactly on 10:15, when preset
  // rule 2 is due.
  std::shared_ptr<vantri::testing::FakeClock> clock =
      std::make_shared<vantri::testing::FakeClock>(*text::ParseRFC3339("2024-05-01T10:00:00Z"));
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<Scheduler> sched;
};

TEST_F(SchedulerTest, StartSchedulesThePresetRulesAndListensToGraphEvents) {
  // The database is new, so the six presets get the IDs 1 to 6; the tests below address them by
  // these numbers.
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  ASSERT_TRUE(sched->Start(c, svc, bus));
  EXPECT_EQ(Logged("模式识别调度器已启动"), "cron_rules=3 event_topics=2 ");
  EXPECT_EQ(sched->CronRules(), (std::vector<uint64_t>{1, 2, 5}));
  // A second start replaces the first.
  ASSERT_TRUE(sched->Start(c, svc, bus));
  EXPECT_EQ(sched->CronRules().size(), 3u);
  // The job list is keyed by rule ID and could not show a leftover from the first start; a
  // subscription left behind would make this count 2.
  EXPECT_EQ(bus->SubscriberCount("node.created"), 1u);
  EXPECT_EQ(bus->SubscriberCount("edge.created"), 1u);
  sched->Stop();
  EXPECT_TRUE(bus->Topics().empty());
  EXPECT_EQ(Logged("模式识别调度器已停止"), "");
}

TEST_F(SchedulerTest, StartWithoutServiceOrNeverStartedDoesNothing) {
  // The call succeeds but leaves the scheduler unstarted, so the Stop that follows has nothing to
  // end and logs nothing.
  ASSERT_TRUE(sched->Start(c, nullptr, bus));
  sched->Stop();
  EXPECT_TRUE(sink->Records().empty());
  EXPECT_TRUE(bus->Topics().empty());
}

TEST_F(SchedulerTest, ABadScheduleSkipsItsRule) {
  // Rule inserts the row directly instead of going through CreateRule, so the refused descriptor
  // reaches Start as stored data.
  const uint64_t bad = Rule({.PatternType = "association", .Target = "timeline", .Status = "active", .Schedule = "@daily"});
  const uint64_t good =
      Rule({.PatternType = "association", .Target = "timeline", .Status = "active", .Schedule = "*/5 * * * *"});
  // Has a valid schedule and is left out for its status alone.
  Rule({.PatternType = "association", .Target = "timeline", .Status = "testing", .Schedule = "*/5 * * * *"});
  ASSERT_TRUE(sched->Start(c, svc, bus));
  EXPECT_EQ(sched->CronRules(), (std::vector<uint64_t>{good}));
  EXPECT_NE(Logged("模式规则 cron 表达式解析失败，忽略").find("rule_id=" + std::to_string(bad) + " schedule=@daily"),
            std::string::npos);
}

TEST_F(SchedulerTest, ARuleDeletedOrLeavingActiveLosesItsJob) {
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  ASSERT_TRUE(sched->Start(c, svc, bus));
  // The service calls the scheduler's retire and activate hooks within these calls, so CronRules
  // is compared without polling.
  ASSERT_TRUE(svc->DeleteRule(c, 1));
  ASSERT_TRUE(svc->TransitionRule(c, 2, "active", "testing"));
  EXPECT_EQ(sched->CronRules(), (std::vector<uint64_t>{5}));
  // Back to active: its timed job again, once.
  ASSERT_TRUE(svc->TransitionRule(c, 2, "testing", "active"));
  EXPECT_EQ(sched->CronRules(), (std::vector<uint64_t>{2, 5}));
  ASSERT_TRUE(svc->ToggleRule(c, 5));
  EXPECT_EQ(sched->CronRules(), (std::vector<uint64_t>{2}));
  ASSERT_TRUE(svc->ToggleRule(c, 5));
  EXPECT_EQ(sched->CronRules(), (std::vector<uint64_t>{2, 5}));
}

// A built-in scheduled rule toggled off and on fires on its schedule again.
TEST_F(SchedulerTest, AToggledScheduledRuleFiresAgain) {
  // The entity that rule 2 matches. Without it a firing would leave no hit row to observe.
  fusion::FusedEntity big{.SourceID = 1, .BatchID = 1, .ExternalID = "p-9", .EntityType = "person",
                          .Properties = JSON(R"({"amount":900000})")};
  ASSERT_TRUE(db::Insert(c, db(), big));
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  ASSERT_TRUE(sched->Start(c, svc, bus));
  ASSERT_EQ(*svc->ToggleRule(c, 2), "disabled");
  ASSERT_EQ(*svc->ToggleRule(c, 2), "active");
  clock->Advance(15min);
  EXPECT_TRUE(vantri::testing::Eventually([&] { return HitRows() == 1; }));
  auto hits = *svc->ListHits(c, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].RuleID, 2u);
}

// Two instances on one database: both ask the database for each tick of a
// timed rule and one gets it; a rule deleted through one instance is dropped
// by the other at its next firing.
TEST_F(SchedulerTest, TwoInstancesClaimEachTickAndFollowADeletion) {
  // Creates the table in which ClaimTick records who took a tick.
  ASSERT_TRUE(vantri::scheduler::AutoMigrate(c, db()));
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  std::mutex mu;
  std::map<std::string, std::pair<int, int>> asked;  // job -> (claims, won)
  auto claim = [&](const std::string& job, int64_t tick, int64_t interval) {
    // Called before the mutex is taken, so the two instances really compete in the database and
    // are not put in sequence by the test's own lock.
    auto got = vantri::scheduler::ClaimTick(c, db(), "brennic", job, tick, interval, logger);
    std::lock_guard lock(mu);
    ++asked[job].first;
    asked[job].second += got && *got;
    // A database error counts as a lost claim, so the job does not run for that tick.
    return got && *got;
  };
  // With a service of its own, other is not told of a deletion made through svc; it has to find
  // out from the rules table.
  auto other_svc = std::make_shared<patternService>(db(), timeline, events, nullptr);
  auto other = std::make_shared<Scheduler>(logger, clock);
  sched->SetTickClaim(claim);
  other->SetTickClaim(claim);
  ASSERT_TRUE(sched->Start(c, svc, bus));
  ASSERT_TRUE(other->Start(c, other_svc, nullptr));
  clock->Advance(15min);
  EXPECT_TRUE(vantri::testing::Eventually([&] {
    std::lock_guard lock(mu);
    // Waits until both instances have asked, not until one has won; otherwise the second claim
    // might still be missing when they stop.
    return asked["pattern:2"].first == 2;
  }));
  sched->Stop();
  other->Stop();
  // Read without the mutex, since both Stops have waited for the running jobs and no claim can be
  // under way. Two asked, one won.
  EXPECT_EQ(asked["pattern:2"].second, 1);

  ASSERT_TRUE(sched->Start(c, svc, bus));
  ASSERT_TRUE(other->Start(c, other_svc, nullptr));
  ASSERT_TRUE(svc->DeleteRule(c, 2));
  // Rule 2 is already gone from the database, yet other keeps its job until the 10:30 firing looks
  // the rule up.
  EXPECT_EQ(other->CronRules(), (std::vector<uint64_t>{1, 2, 5}));
  clock->Advance(15min);
  EXPECT_TRUE(vantri::testing::Eventually([&] { return other->CronRules() == std::vector<uint64_t>{1, 5}; }));
  // Both stop before the claim they call and what it counts go.
  sched->Stop();
  other->Stop();
}

// A claim stored an hour ahead (the clock was set back since) no longer
// blocks a timed rule: its next firing is claimed, and the step logged.
TEST_F(SchedulerTest, AClaimLeftAheadByAClockSetBackDoesNotBlockTheRule) {
  ASSERT_TRUE(vantri::scheduler::AutoMigrate(c, db()));
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  // The stored tick is 11:00 in Unix seconds, 45 minutes after the 10:15 firing. A plain test for
  // "later than the last claim" would refuse every firing until then.
  const int64_t ahead = std::chrono::floor<std::chrono::seconds>(clock->Now().time_since_epoch()).count() + 3600;
  // Product and name have to equal what the claim below passes, or the firing would use another
  // row and never meet the one set ahead.
  ASSERT_TRUE(db().Exec(c, "INSERT INTO scheduler_ticks (product, name, tick) VALUES (?, ?, ?)",
                        {std::string("brennic"), std::string("pattern:2"), ahead}));
  std::atomic<int> won{0};
  sched->SetTickClaim([&](const std::string& job, int64_t tick, int64_t interval) {
    auto got = vantri::scheduler::ClaimTick(c, db(), "brennic", job, tick, interval, logger);
    // Counts rule 2 only, because the other scheduled presets go through the same claim. Atomic,
    // as the jobs call it from another thread.
    if (job == "pattern:2" && got && *got) ++won;
    return got && *got;
  });
  ASSERT_TRUE(sched->Start(c, svc, bus));
  clock->Advance(15min);
  EXPECT_TRUE(vantri::testing::Eventually([&] { return won.load() == 1; }));
  // TearDown would be too late: it runs after the local counter is gone, while a job could still
  // call the claim.
  sched->Stop();
  EXPECT_NE(Logged("调度认领的时刻超前于当前时钟，按时钟回拨处理并重新认领"), "<none>");
}

// A firing that finds the rule deleted drops its job even while other
// threads keep reading the scheduled rules.
TEST_F(SchedulerTest, ADeletionIsFollowedWhileTheRulesAreRead) {
  ASSERT_TRUE(vantri::scheduler::AutoMigrate(c, db()));
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  auto other_svc = std::make_shared<patternService>(db(), timeline, events, nullptr);
  auto other = std::make_shared<Scheduler>(logger, clock);
  other->SetTickClaim([&](const std::string& job, int64_t tick, int64_t) {
    auto got = vantri::scheduler::ClaimTick(c, db(), "brennic", job, tick);
    return got && *got;
  });
  // The fixture's sched is not started here, so no hook hears of the deletion; only a firing of
  // other can drop the job.
  ASSERT_TRUE(other->Start(c, other_svc, nullptr));
  ASSERT_TRUE(svc->DeleteRule(c, 2));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  // The readers call CronRules without pause, so the removal has to get its turn among them.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) (void)other->CronRules();
    });
  clock->Advance(15min);
  // Kept in a variable until the readers are joined. Leaving the test before that would destroy
  // joinable threads, which terminates the process.
  const bool dropped =
      vantri::testing::Eventually([&] { return other->CronRules() == std::vector<uint64_t>{1, 5}; });
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(dropped);
  other->Stop();
}

TEST_F(SchedulerTest, ATimedJobEvaluatesItsRule) {
  fusion::FusedEntity big{.SourceID = 1, .BatchID = 1, .ExternalID = "p-9", .EntityType = "person",
                          .Properties = JSON(R"({"amount":900000})")};
  ASSERT_TRUE(db::Insert(c, db(), big));
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  ASSERT_TRUE(sched->Start(c, svc, bus));
  // Start only sets up the jobs; no rule is evaluated before its first tick.
  EXPECT_EQ(HitRows(), 0);
  clock->Advance(15min);
  EXPECT_TRUE(vantri::testing::Eventually([&] { return HitRows() == 1; }));
  auto hits = *svc->ListHits(c, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].RuleID, 2u);
  // A hit names the entity by its ExternalID, not by its row ID.
  EXPECT_EQ(hits[0].TargetEntityID, "p-9");
}

TEST_F(SchedulerTest, GraphEventsEvaluateTheActiveUnscheduledRules) {
  // The service is built without a clock, so the events carry the real time and not the fixture's
  // fake one.
  const Time now = text::Now();
  std::vector<timeline::TimelineEvent> rows;
  for (const char* type : {"meeting", "gathering", "meeting", "gathering", "transfer_in", "transfer_out"})
    rows.push_back({.Title = "e", .EventTime = now, .EventType = type, .EntityID = "ent-1"});
  ASSERT_TRUE(db::InsertMany(c, db(), rows));
  geo::GeoFeature f{.Name = "f", .GeometryType = "point", .Coordinates = JSON("[1,2]")};
  ASSERT_TRUE(db::Insert(c, db(), f));
  auto rule = [&](std::string target, std::string config, std::string status, std::string schedule = "") {
    return Rule({.PatternType = target == "geo" ? "anomaly" : "association", .Config = JSON(std::move(config)),
                 .Target = target, .Enabled = true, .Status = std::move(status), .Schedule = std::move(schedule)});
  };
  // Needs support of 2, which the two meeting and two gathering events above provide; rule b sets
  // no minimum and matches on the one transfer pair.
  const uint64_t a = rule("timeline", R"({"items":["meeting","gathering"],"min_support":2})", "active");
  const uint64_t b = rule("entity", R"({"items":["transfer_in","transfer_out"]})", "active");
  // The next three must stay silent, each for one reason: the geo target is not event-driven,
  // "testing" is not active, and the last has a schedule. The clock never moves here, so that
  // schedule cannot fire either.
  rule("geo", R"({"window_minutes":60,"max_count":1})", "active");
  rule("timeline", R"({"items":["meeting"]})", "testing");
  rule("timeline", R"({"items":["gathering"]})", "active", "0 0 3 * * *");
  ASSERT_TRUE(sched->Start(c, svc, bus));

  ASSERT_TRUE(bus->Publish(c, {.Topic = "node.created", .Type = "node.created", .Source = "graph"}));
  auto hits = *svc->ListHits(c, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].RuleID, a);
  EXPECT_EQ(hits[1].RuleID, b);
  EXPECT_EQ(hits[1].TargetEntityID, "ent-1");
  // The same findings again: no new rows.
  ASSERT_TRUE(bus->Publish(c, {.Topic = "edge.created", .Type = "edge.created", .Source = "graph"}));
  // Both events fall within DedupeWindow, so the second evaluation answers the earlier hits
  // instead of inserting.
  EXPECT_EQ(HitRows(), 2);
}

TEST_F(SchedulerTest, AFailingRuleIsLoggedAndTheOthersRun) {
  fusion::FusedEntity big{.SourceID = 1, .BatchID = 1, .ExternalID = "p-9", .EntityType = "person",
                          .Properties = JSON(R"({"amount":900})")};
  ASSERT_TRUE(db::Insert(c, db(), big));
  // The text in window_days makes the evaluation fail. Stored first, this rule has the lower ID
  // and is evaluated first, so the hit of the second rule proves that the loop went on.
  const uint64_t broken = Rule({.PatternType = "frequency", .Config = JSON(R"({"window_days":"x"})"),
                                .Target = "timeline", .Enabled = true, .Status = "active"});
  const uint64_t ok = Rule({.PatternType = "anomaly",
                            .Config = JSON(R"({"field":"amount","operator":"gt","threshold":10})"),
                            .Target = "entity", .Enabled = true, .Status = "active"});
  // Succeeds despite the broken rule, whose failure shows only in the log.
  ASSERT_TRUE(evaluateEventDriven(c, svc.get(), logger));
  EXPECT_NE(Logged("模式事件驱动评估失败").find("rule_id=" + std::to_string(broken)), std::string::npos);
  auto hits = *svc->ListHits(c, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].RuleID, ok);
  EXPECT_TRUE(evaluateEventDriven(c, nullptr, logger));
}

}  // namespace
}  // namespace vantri::brennic::pattern
