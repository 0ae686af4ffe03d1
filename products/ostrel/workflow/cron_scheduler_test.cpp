/*
 * Drives CronScheduler with a clock moved by hand and checks which workflow runs it starts. A
 * Fires object takes the place of the code that would run a workflow: its callback records the id
 * and trigger data, and the test body polls those records because runs go on outside the test's
 * own thread. Cases that call Reload exercise the platform scheduler over the database, while the
 * fallback case leaves Reload out. Workflows are registered first and the clock is moved
 * afterwards, so the periods that fall due can be worked out from the start time.
 */
#include "products/ostrel/workflow/cron_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "testing/fake_clock.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::ostrel::workflow {
namespace {

using namespace std::chrono_literals;
using vantri::testing::Eventually;
using vantri::testing::FakeClock;

// The fires a scheduler made: workflow id and trigger data.
struct Fires {
  // Guards both members below, which the runs and the test body reach from different threads.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> seen;
  // While set, every fire waits for it.
  std::shared_future<void> hold;

  // The returned function keeps a pointer to this object, so a Fires has to outlive the scheduler
  // it is given to.
  CronRunFunc Func() {
    return [this](const ctx::Context&, const std::string& id, const Json& data) {
      std::shared_future<void> h;
      {
        std::lock_guard l(mu);
        // Recorded before the wait, so a run that is being held already shows up in Count.
        seen.emplace_back(id, data);
        h = hold;
      }
      // Waits on a copy with the mutex released; waiting under the lock would block Count and Last
      // for as long as the run is held.
      if (h.valid()) h.wait();
    };
  }
  size_t Count(const std::string& id) {
    std::lock_guard l(mu);
    return std::count_if(seen.begin(), seen.end(), [&](const auto& f) { return f.first == id; });
  }
  // Gives a null Json when nothing has fired yet, and a copy otherwise, so the caller reads it
  // without the lock.
  Json Last() {
    std::lock_guard l(mu);
    return seen.empty() ? Json() : seen.back().second;
  }
};

model::WorkflowDefinition Def(const std::string& id, const std::string& status, const std::string& trigger) {
  model::WorkflowDefinition d;
  d.ID = id;
  d.Name = "wf-" + id;
  d.Version = 1;
  d.Status = status;
  d.DefinitionJSON = R"({"nodes":[{"id":"t","type":"trigger"}]})";
  d.TriggerConfigJSON = trigger;
  d.GlobalVarsJSON = "{}";
  d.CreatedBy = "creator";
  return d;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class CronSchedulerTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A return from the base SetUp does not end this one, so a skipped dialect has to leave here
    // before the migration uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<model::WorkflowDefinition>(ctx, db));
  }

  Time Start() const { return *text::ParseRFC3339("2024-05-01T10:00:30Z"); }
  std::vector<std::string> JobNames(scheduler::Scheduler& s) {
    std::vector<std::string> out;
    auto jobs = s.ListJobs(ctx);
    // ASSERT_TRUE cannot be used in a function that returns a value, hence the expectation
    // followed by an early return.
    EXPECT_TRUE(jobs);
    if (!jobs) return out;
    for (const auto& j : *jobs) out.push_back(j.Name + " " + j.Spec);
    return out;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Start());
  Fires fires;
};

TEST_P(CronSchedulerTest, ReloadPutsPublishedCronWorkflowsOnThePlatformScheduler) {
  // Only "five" and "six" qualify. The others each fail one condition: the status, a blank
  // expression, JSON that breaks off, or another trigger type.
  for (auto d : {Def("five", "published", R"({"type":"cron","cron":"*/5 * * * *"})"),
                 Def("six", "published", R"({"type":"cron","cron":"0 */10 * * * *"})"),
                 Def("draft", "draft", R"({"type":"cron","cron":"*/5 * * * *"})"),
                 Def("blank", "published", R"({"type":"cron","cron":"   "})"),
                 Def("broken", "published", R"({"type":"cron",)"),
                 Def("hook", "published", R"({"type":"webhook","path":"p"})")})
    ASSERT_TRUE(db::Insert(ctx, db, d));

  CronScheduler cron({}, fires.Func(), clock);
  cron.Start();
  // Succeeds although the configuration of "broken" cannot be parsed: one unreadable row does not
  // keep the others from being registered.
  ASSERT_TRUE(cron.Reload(ctx, &db));
  EXPECT_EQ(Sorted(cron.Entries()), (std::vector<std::string>{"five", "six"}));
  auto platform = cron.Platform();
  ASSERT_TRUE(platform);
  EXPECT_EQ(JobNames(*platform), (std::vector<std::string>{"workflow:five */5 * * * *", "workflow:six 0 */10 * * * *"}));

  // Registering again replaces the job; a draft or a blank expression is
  // left alone and succeeds.
  auto five = Def("five", "published", R"({"type":"cron","cron":"*/5 * * * *"})");
  ASSERT_TRUE(cron.Register(&five));
  auto draft = Def("draft", "draft", R"({"type":"cron","cron":"*/5 * * * *"})");
  ASSERT_TRUE(cron.Register(&draft));
  auto blank = Def("blank", "published", R"({"type":"cron","cron":" "})");
  ASSERT_TRUE(cron.Register(&blank));
  ASSERT_TRUE(cron.Register(nullptr));
  EXPECT_EQ(JobNames(*platform).size(), 2u);

  // An expression the scheduler refuses is returned.
  auto bad = Def("bad", "published", R"({"type":"cron","cron":"61 * * * *"})");
  // Minutes run from 0 to 59, so 61 can never match.
  auto refused = cron.Register(&bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(ErrorText(refused.error()).find("SCHED_INVALID_SPEC"), std::string::npos) << ErrorText(refused.error());

  // Five minutes on: "five" fires with its expression as configured.
  clock->Advance(5min);
  ASSERT_TRUE(Eventually([&] { return fires.Count("five") == 1; }));
  Json data = fires.Last();
  EXPECT_EQ(data["cron"], "*/5 * * * *");
  ASSERT_TRUE(data["triggered_at"].is_string());
  EXPECT_TRUE(text::ParseRFC3339(data["triggered_at"].get<std::string>())) << data;
  EXPECT_EQ(fires.Count("six"), 0u);
  // Later periods fire both (a fire while the last run still ends is
  // dropped, so the clock moves until they have).
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(5min);
    // Real time for the runs to start and end, as the fake clock does not move them along. The
    // number of polls varies, so the counts are lower bounds.
    std::this_thread::sleep_for(5ms);
    return fires.Count("five") >= 2 && fires.Count("six") >= 1;
  }));

  cron.Unregister("five");
  cron.Unregister("never-registered");
  EXPECT_EQ(JobNames(*platform), (std::vector<std::string>{"workflow:six 0 */10 * * * *"}));
  cron.Stop();
  EXPECT_TRUE(cron.Entries().empty());
  // Stop leaves the stored job rows.
  EXPECT_EQ(JobNames(*platform).size(), 1u);
}

TEST_P(CronSchedulerTest, TheFallbackRunnerTakesFiveFieldsAndSkipsFiresWhileARunGoes) {
  CronScheduler cron({}, fires.Func(), clock);
  cron.Start();
  auto six = Def("six", "published", R"({"type":"cron","cron":"0 */5 * * * *"})");
  // Refused for its sixth field, the seconds, which the platform scheduler accepted in the test
  // above.
  EXPECT_FALSE(cron.Register(&six));
  auto desc = Def("desc", "published", R"({"type":"cron","cron":"@hourly"})");
  EXPECT_TRUE(cron.Register(&desc));
  auto five = Def("five", "published", R"({"type":"cron","cron":"*/5 * * * *"})");
  ASSERT_TRUE(cron.Register(&five));
  ASSERT_TRUE(cron.Register(&five));  // replaces, one entry
  EXPECT_EQ(Sorted(cron.Entries()), (std::vector<std::string>{"desc", "five"}));
  EXPECT_FALSE(cron.Platform());

  std::promise<void> release;
  {
    // The hold is in place before the clock moves, so the very first run is caught by it.
    std::lock_guard l(fires.mu);
    fires.hold = release.get_future().share();
  }
  clock->Advance(5min);
  ASSERT_TRUE(Eventually([&] { return fires.Count("five") == 1; }));
  // Three more periods while the first run still goes: no fire is queued.
  for (int i = 0; i < 3; ++i) {
    clock->Advance(5min);
    // Leaves a run that should have been dropped enough real time to be recorded, otherwise the
    // count of 1 below would prove little.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fires.Count("five"), 1u);
  // The hold stays set, but its future is now ready, so later runs pass through it without
  // waiting.
  release.set_value();
  // Once the run has ended the next period fires again.
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(5min);
    std::this_thread::sleep_for(5ms);
    return fires.Count("five") >= 2;
  }));
  EXPECT_EQ(fires.Last()["cron"], "*/5 * * * *");

  cron.Unregister("five");
  EXPECT_EQ(cron.Entries(), (std::vector<std::string>{"desc"}));
  cron.Stop();
  EXPECT_TRUE(cron.Entries().empty());
}

// Two instances on one database: a cron workflow that one publishes after
// the other started fires in the other once the first is stopped.
TEST_P(CronSchedulerTest, AWorkflowPublishedOnAnotherInstanceFiresHere) {
  // A separate record per instance shows which of the two ran the workflow.
  Fires other;
  CronScheduler a({}, fires.Func(), clock);
  CronScheduler b({}, other.Func(), clock);
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Reload(ctx, &db));
  // Both reload before the row exists, so the second instance can learn of the workflow only
  // through the job that the first one stores.
  ASSERT_TRUE(b.Reload(ctx, &db));
  auto later = Def("later", "published", R"({"type":"cron","cron":"*/5 * * * *"})");
  ASSERT_TRUE(db::Insert(ctx, db, later));
  ASSERT_TRUE(a.Register(&later));
  // The clock has not moved since the registration, so this instance had no due time to fire on
  // and its count has to stay 0.
  a.Stop();
  EXPECT_TRUE(Eventually([&] {
    clock->Advance(5min);
    std::this_thread::sleep_for(5ms);
    return other.Count("later") >= 2;
  }));
  EXPECT_EQ(fires.Count("later"), 0u);
  EXPECT_EQ(other.Last()["cron"], "*/5 * * * *");
  b.Stop();
}

TEST(CronTime, LocalTextHasSecondsAndAnOffset) {
  // The expected value is 30 seconds: the .75 is cut off, not rounded up to 31. Comparing moments
  // instead of text keeps the test independent of the machine's time zone.
  const std::string t = LocalRFC3339(*text::ParseRFC3339("2024-05-01T10:00:30.75Z"));
  auto back = text::ParseRFC3339(t);
  ASSERT_TRUE(back) << t;
  EXPECT_EQ(*back, *text::ParseRFC3339("2024-05-01T10:00:30Z")) << t;
}

VT_INSTANTIATE_DIALECTS(CronSchedulerTest);

}  // namespace
}  // namespace vantri::ostrel::workflow
