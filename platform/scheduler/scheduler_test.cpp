#include "platform/scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "testing/at_once.h"
#include "testing/fake_clock.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::scheduler {
namespace {

using namespace std::chrono_literals;

using vantri::testing::FakeClock;
using vantri::testing::Eventually;

Status Ok(const ctx::Context&, const std::string&) { return {}; }

// A job that blocks until released and counts its calls.
struct Gate {
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  JobFunc Func() {
    return [this](const ctx::Context&, const std::string&) -> Status {
      ++calls;
      released.wait();
      return {};
    };
  }
};

// Counts its calls and returns at once.
struct Counter {
  std::atomic<int> calls{0};
  JobFunc Func() {
    return [this](const ctx::Context&, const std::string&) -> Status {
      ++calls;
      return {};
    };
  }
};

class SchedulerTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    sched = Make("caldrin");
  }
  void TearDown() override {
    sched.reset();
    DialectTest::TearDown();
  }

  std::shared_ptr<Scheduler> Make(std::string product) {
    return New(db, std::move(product), log::Logger(sink), clock);
  }

  std::vector<SchedulerRun> Runs(const std::string& job) {
    auto runs = db::Find<SchedulerRun>(ctx, db, "job_name = ?", {job}, {.order_by = "started_at"});
    EXPECT_TRUE(runs);
    return runs ? *runs : std::vector<SchedulerRun>{};
  }
  std::optional<SchedulerJob> Job(const std::string& product, const std::string& name) {
    auto job = db::First<SchedulerJob>(ctx, db, "product = ? AND name = ?", {product, name});
    EXPECT_TRUE(job);
    return job ? *job : std::nullopt;
  }
  // Moves the clock a second at a time until pred holds. A firing that
  // finds its entry's previous firing still recording is dropped, so a
  // single step is not always enough.
  template <class Pred>
  bool TickUntil(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      clock->Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  int Logged(std::string_view message) {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.message == message;
    return n;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(r.message);
    return out;
  }
  const log::Attr* AttrOf(std::string_view message, std::string_view key) {
    records_ = sink->Records();
    for (const auto& r : records_) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs)
        if (a.key == key) return &a;
    }
    return nullptr;
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(*text::ParseRFC3339("2024-05-01T10:00:00Z"));
  std::shared_ptr<Scheduler> sched;

 private:
  std::vector<log::Record> records_;
};

TEST_P(SchedulerTest, RegisterStoresTheJobAndReRegisterKeepsItsRow) {
  ASSERT_TRUE(sched->Register("report", " 0 3 * * * ", Ok));
  auto first = Job("caldrin", "report");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Spec, " 0 3 * * * ");  // as passed
  EXPECT_TRUE(first->Enabled);
  EXPECT_EQ(first->ID.size(), 36u);
  ASSERT_TRUE(first->NextRunAt);
  // Next of 10:00 local; the test machine's zone decides the instant.
  auto expected = (*ParseSpec("0 3 * * *"))->Next(clock->Now());
  EXPECT_EQ(*first->NextRunAt, *expected);

  ASSERT_TRUE(sched->Register("report", "@every 30s", Ok));
  auto second = Job("caldrin", "report");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Spec, "@every 30s");
  EXPECT_EQ(*second->NextRunAt, clock->Now() + 30s);
  EXPECT_EQ(vantri::testing::Must(db::Count<SchedulerJob>(ctx, db, "")), 1);
  EXPECT_EQ(Logged("调度任务已注册"), 2);
}

TEST_P(SchedulerTest, RunsAreRecordedWithTheirOutcome) {
  ASSERT_TRUE(sched->Register("ok", "@hourly", Ok));
  ASSERT_TRUE(sched->Register("bad", "@hourly", [](const ctx::Context&, const std::string&) -> Status {
    return Fail(NewError("disk full"));
  }));
  ASSERT_TRUE(sched->Register("throws", "@hourly", [](const ctx::Context&, const std::string&) -> Status {
    throw std::runtime_error("boom");
  }));

  auto ok = sched->RunOnce(ctx, "ok");  // before Start
  ASSERT_TRUE(ok);
  std::string failed_id;
  auto bad = sched->RunOnce(ctx, "bad", &failed_id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Error(), "disk full");
  auto thrown = sched->RunOnce(ctx, "throws");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error()->Error(), "任务 panic: boom");

  struct Want {
    std::string job, status, error;
  } wants[] = {{"ok", "success", ""}, {"bad", "failed", "disk full"}, {"throws", "failed", "任务 panic: boom"}};
  for (const auto& w : wants) {
    auto runs = Runs(w.job);
    ASSERT_EQ(runs.size(), 1u) << w.job;
    EXPECT_EQ(runs[0].TriggerType, "manual");
    EXPECT_EQ(runs[0].Status, w.status);
    EXPECT_EQ(runs[0].Error, w.error);
    EXPECT_EQ(runs[0].Product, "caldrin");
    ASSERT_TRUE(runs[0].FinishedAt);
    EXPECT_EQ(runs[0].DurationMs, 0);  // the fake clock stands still
    auto job = Job("caldrin", w.job);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->LastRunID, runs[0].ID) << w.job;
  }
  EXPECT_EQ(Runs("ok")[0].ID, *ok);
  EXPECT_EQ(Runs("bad")[0].ID, failed_id);

  auto jobs = sched->ListJobs(ctx);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].Name, "bad");
  EXPECT_EQ((*jobs)[0].LastStatus, "failed");
  EXPECT_EQ((*jobs)[1].Name, "ok");
  EXPECT_EQ((*jobs)[1].LastStatus, "success");
  Json j = ToJson((*jobs)[1]);
  EXPECT_EQ(json::Write(j), json::Write(Json{{"name", "ok"},
                                             {"spec", "@hourly"},
                                             {"enabled", true},
                                             {"last_run_id", *ok},
                                             {"last_status", "success"},
                                             {"next_run_at", j["next_run_at"]}}));
  Json run = ToJson(Runs("bad")[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : run.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "job_name", "trigger_type", "started_at", "finished_at", "status",
                                            "error", "duration_ms"}));
}

TEST_P(SchedulerTest, DisabledJobStaysOffAcrossRestartsAndStillRunsOnDemand) {
  Counter counter, beat;
  ASSERT_TRUE(sched->Register("job", "* * * * * *", counter.Func()));
  ASSERT_TRUE(sched->Enable("job", false));
  ASSERT_EQ(Logged("调度任务启停状态已更新"), 1);
  ASSERT_TRUE(sched->Enable("job", false));  // unchanged: nothing happens
  EXPECT_EQ(Logged("调度任务启停状态已更新"), 1);
  auto missing = sched->Enable("nope", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrJobNotFound));

  // A new process registers the job again: the stored flag holds.
  sched.reset();
  sink->Clear();
  sched = Make("caldrin");
  ASSERT_TRUE(sched->Register("job", "* * * * * *", counter.Func()));
  ASSERT_TRUE(sched->Register("beat", "* * * * * *", beat.Func()));
  auto enabled = AttrOf("调度任务已注册", "enabled");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(std::get<bool>(enabled->value), false);
  EXPECT_FALSE(vantri::testing::Must(Job("caldrin", "job")).Enabled);

  sched->Start();
  ASSERT_TRUE(TickUntil([&] { return beat.calls >= 3; }));
  EXPECT_EQ(counter.calls, 0);

  ASSERT_TRUE(sched->RunOnce(ctx, "job"));
  EXPECT_EQ(counter.calls, 1);

  // Switched on, it fires again.
  ASSERT_TRUE(sched->Enable("job", true));
  ASSERT_TRUE(TickUntil([&] { return counter.calls >= 2; }));
  EXPECT_TRUE(vantri::testing::Must(Job("caldrin", "job")).Enabled);
  sched->Stop(ctx::Background().WithTimeout(5s));
}

TEST_P(SchedulerTest, ProductsKeepTheirJobsAndRunsApart) {
  auto other = Make("ostrel");
  ASSERT_TRUE(sched->Register("audit:archive", "@daily", Ok));
  ASSERT_TRUE(other->Register("audit:archive", "@hourly", Ok));
  ASSERT_TRUE(other->Register("cleanup", "@hourly", Ok));
  ASSERT_TRUE(other->RunOnce(ctx, "audit:archive"));

  auto mine = sched->ListJobs(ctx);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].Spec, "@daily");
  EXPECT_EQ((*mine)[0].LastStatus, "");  // the other product's run is not ours
  EXPECT_EQ(vantri::testing::Must(sched->ListRuns(ctx, "", 0, 0)).size(), 0u);
  EXPECT_EQ(vantri::testing::Must(other->ListRuns(ctx, "audit:archive", 0, 0)).size(), 1u);
  auto not_mine = sched->Enable("cleanup", false);
  ASSERT_FALSE(not_mine);
  EXPECT_TRUE(Is(not_mine.error(), ErrJobNotFound));

  ASSERT_TRUE(sched->Unregister("audit:archive"));
  EXPECT_FALSE(Job("caldrin", "audit:archive"));
  EXPECT_TRUE(Job("ostrel", "audit:archive"));
  EXPECT_EQ(vantri::testing::Must(other->ListJobs(ctx)).size(), 2u);
}

TEST_P(SchedulerTest, ListRunsBoundsAndOrder) {
  ASSERT_TRUE(sched->Register("a", "@hourly", Ok));
  ASSERT_TRUE(sched->Register("b", "@hourly", Ok));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    clock->Advance(1s);
    ids.push_back(*sched->RunOnce(ctx, "a"));
  }
  clock->Advance(1s);
  ASSERT_TRUE(sched->RunOnce(ctx, "b"));

  auto all = sched->ListRuns(ctx, "", 0, -3);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].JobName, "b");
  auto a = sched->ListRuns(ctx, "a", 2, 1);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].ID, ids[1]);
  EXPECT_EQ((*a)[1].ID, ids[0]);

  // The bounds: 0 lists 50, 1000 lists 500.
  std::vector<SchedulerRun> many(520);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].ID = "r" + std::to_string(i);
    many[i].JobName = "c";
    many[i].StartedAt = clock->Now() + std::chrono::seconds(i);
    many[i].Status = "success";
    many[i].Product = "caldrin";
  }
  ASSERT_TRUE(db::InsertMany(ctx, db, many));
  EXPECT_EQ(vantri::testing::Must(sched->ListRuns(ctx, "c", 0, 0)).size(), 50u);
  auto capped = sched->ListRuns(ctx, "c", 1000, 0);
  ASSERT_EQ(capped->size(), 500u);
  EXPECT_EQ(capped->front().ID, "r519");
}

TEST_P(SchedulerTest, UnregisterKeepsRunsAndStopsFiring) {
  Counter counter;
  ASSERT_TRUE(sched->Register("job", "@hourly", counter.Func()));
  ASSERT_TRUE(sched->RunOnce(ctx, "job"));
  ASSERT_TRUE(sched->Unregister("job"));
  EXPECT_EQ(Logged("调度任务已反注册"), 1);
  EXPECT_FALSE(Job("caldrin", "job"));
  EXPECT_EQ(Runs("job").size(), 1u);
  auto gone = sched->RunOnce(ctx, "job");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrJobNotFound));
  EXPECT_TRUE(sched->Unregister("never-registered"));
}

// Two processes of a product on one database: each tick of a job runs in
// one of them. "@every" intervals are counted from each one's start, so
// the second one starts later.
TEST_P(SchedulerTest, EachTickRunsOnceAcrossInstances) {
  struct Case {
    std::string spec;
    std::chrono::seconds second_starts_after, step;
  } cases[] = {{"0 * * * * *", 0s, 60s}, {"@every 60s", 20s, 60s}};
  for (const auto& tc : cases) {
    const std::string job = "report:" + tc.spec;
    Counter in_a, in_b;
    auto a = Make("caldrin");
    auto b = Make("caldrin");
    ASSERT_TRUE(a->Register(job, tc.spec, in_a.Func()));
    a->Start();
    clock->Advance(tc.second_starts_after);
    ASSERT_TRUE(b->Register(job, tc.spec, in_b.Func()));
    b->Start();
    for (int i = 1; i <= 4; ++i) {
      clock->Advance(tc.step);
      EXPECT_TRUE(Eventually([&] { return in_a.calls + in_b.calls >= i; })) << tc.spec << " tick " << i;
      // Both idle before the next tick: a firing that finds its entry's
      // previous one still going is dropped by design.
      a->Stop(ctx::Background().WithTimeout(5s));
      b->Stop(ctx::Background().WithTimeout(5s));
      a->Start();
      b->Start();
    }
    a->Stop(ctx::Background().WithTimeout(5s));
    b->Stop(ctx::Background().WithTimeout(5s));
    EXPECT_EQ(in_a.calls + in_b.calls, 4) << tc.spec;
    EXPECT_EQ(Runs(job).size(), 4u) << tc.spec;
  }
}

TEST_P(SchedulerTest, AJobRemovedOrChangedElsewhereIsSeenAtItsNextFiring) {
  Counter removed_a, removed_b, changed_a, changed_b;
  auto other = Make("caldrin");
  ASSERT_TRUE(sched->Register("removed", "@every 1s", removed_a.Func()));
  ASSERT_TRUE(other->Register("removed", "@every 1s", removed_b.Func()));
  ASSERT_TRUE(sched->Register("changed", "@hourly", changed_a.Func()));
  ASSERT_TRUE(other->Register("changed", "@hourly", changed_b.Func()));
  sched->Start();
  ASSERT_TRUE(other->Unregister("removed"));
  ASSERT_TRUE(other->Register("changed", "@every 1s", changed_b.Func()));
  other->Start();

  EXPECT_TRUE(TickUntil([&] { return Logged("调度任务已在别处删除，本进程不再触发") == 1; }));
  auto gone = sched->RunOnce(ctx, "removed");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrJobNotFound));
  // The hourly entry here fires once, finds the new expression and follows
  // it: from then on both fire every second, and each second runs once.
  clock->Advance(1h);
  EXPECT_TRUE(TickUntil([&] { return Logged("调度任务表达式已在别处更新，按新表达式触发") == 1; }));
  // A tick that comes while the previous firing still records its run is
  // dropped by design: the clock moves on until three more have run, and a
  // tick never runs twice (one per second at most). Besides the ticks of
  // the seconds counted, the tick at `from` and one claimed just before it
  // may still be calling when `before` is read.
  const int before = changed_a.calls + changed_b.calls;
  const auto from = clock->Now();
  EXPECT_TRUE(TickUntil([&] { return changed_a.calls + changed_b.calls >= before + 3; }));
  sched->Stop(ctx::Background().WithTimeout(5s));
  other->Stop(ctx::Background().WithTimeout(5s));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - from).count();
  EXPECT_LE(changed_a.calls + changed_b.calls - before, seconds + 2);
  EXPECT_EQ(removed_a.calls + removed_b.calls, 0);
  EXPECT_EQ(static_cast<int>(Runs("changed").size()), changed_a.calls + changed_b.calls);
}

// Instances starting together register the same jobs: each one has the
// job, and the database one row of it.
TEST_P(SchedulerTest, InstancesRegisteringOneJobTogetherAllHaveIt) {
  constexpr int kInstances = 4;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::vector<std::shared_ptr<Scheduler>> instances;
    for (int i = 0; i < kInstances; ++i) instances.push_back(Make("caldrin"));
    const std::string job = "report:" + std::to_string(attempt);
    std::vector<Status> out(kInstances);
    vantri::testing::AtOnce(kInstances, [&](int i) { out[i] = instances[i]->Register(job, "@hourly", Ok); });
    for (int i = 0; i < kInstances; ++i) EXPECT_TRUE(out[i]) << attempt << ": " << ErrorText(out[i].error());
    auto rows = db::Find<SchedulerJob>(ctx, db, "product = ? AND name = ?", {"caldrin", job});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
  }
}

// Processes claiming one tick together: one gets it, every time.
TEST_P(SchedulerTest, ClaimTickGivesEachTickToOneClaimer) {
  constexpr int kClaimers = 6;
  for (int64_t tick = 1; tick <= 40; ++tick) {
    std::atomic<int> won{0}, failed{0};
    vantri::testing::AtOnce(kClaimers, [&](int) {
      auto got = ClaimTick(ctx, db, "caldrin", "loop", tick);
      if (!got) ++failed;
      else if (*got) ++won;
    });
    ASSERT_EQ(failed, 0);
    ASSERT_EQ(won, 1) << "tick " << tick;
  }
  EXPECT_FALSE(vantri::testing::Must(ClaimTick(ctx, db, "caldrin", "loop", 40)));
  EXPECT_FALSE(vantri::testing::Must(ClaimTick(ctx, db, "caldrin", "loop", 3)));
  EXPECT_TRUE(vantri::testing::Must(ClaimTick(ctx, db, "ostrel", "loop", 3)));

  // A loop of a fixed interval in two processes: one pass per interval
  // (a second wake-up of the first one's own loop is its next pass).
  auto first = IntervalGate(db, "dorvane", "alert:evaluate", 24h);
  auto second = IntervalGate(db, "dorvane", "alert:evaluate", 24h);
  EXPECT_EQ(int(first()) + int(second()) + int(second()), 1);
}

// The clock ran an hour ahead, then was set back: firing goes on at once,
// in the running process and after a restart, and the step is logged.
TEST_P(SchedulerTest, AClockSetBackNeitherStopsFiringNorBlocksARestart) {
  struct Case {
    std::string spec;
    bool restart;
  } cases[] = {{"@every 5s", false}, {"@every 5s", true}, {"* * * * * *", false}, {"*/2 * * * * *", true}};
  int n = 0;
  for (const auto& tc : cases) {
    const std::string job = "pipeline:" + std::to_string(++n);
    sink->Clear();
    Counter calls;
    clock->Advance(1h);
    auto s = Make("caldrin");
    ASSERT_TRUE(s->Register(job, tc.spec, calls.Func()));
    s->Start();
    ASSERT_TRUE(TickUntil([&] { return calls.calls >= 2; })) << tc.spec;
    if (tc.restart) {
      s->Stop(ctx::Background().WithTimeout(5s));
      s = Make("caldrin");
      ASSERT_TRUE(s->Register(job, tc.spec, calls.Func()));
    }
    clock->Advance(-1h);
    if (tc.restart) s->Start();
    const int before = calls.calls;
    // Well within the hour that the stored claims are ahead.
    EXPECT_TRUE(TickUntil([&] { return calls.calls >= before + 3; })) << tc.spec << " restart " << tc.restart;
    s->Stop(ctx::Background().WithTimeout(5s));
    EXPECT_EQ(Logged("调度认领的时刻超前于当前时钟，按时钟回拨处理并重新认领"), 1) << tc.spec;
  }
}

// A loop of a fixed interval: two wake-ups of one process within one
// interval both pass, and a clock set back after an hour ahead neither
// stops the loop nor a restarted one.
TEST_P(SchedulerTest, IntervalGateKeepsItsOwnPassesAndSurvivesAClockSetBack) {
  clock->Advance(500ms);
  auto a = IntervalGate(db, "dorvane", "monitoring:probe", 30s, log::Logger(sink), clock);
  auto b = IntervalGate(db, "dorvane", "monitoring:probe", 30s, log::Logger(sink), clock);
  EXPECT_TRUE(a());   // 10:00:00.5
  EXPECT_FALSE(b());  // the other process, same interval
  clock->Advance(29s);
  EXPECT_TRUE(a());   // 10:00:29.5: still the interval a claimed
  clock->Advance(2s);
  EXPECT_FALSE(b());  // 10:00:31.5: a ran this interval's pass
  clock->Advance(28s);
  EXPECT_TRUE(a());   // 10:00:59.5
  clock->Advance(1s);
  EXPECT_FALSE(b());

  clock->Advance(1h);
  EXPECT_TRUE(a());
  clock->Advance(-1h);
  clock->Advance(30s);
  EXPECT_TRUE(a());
  EXPECT_FALSE(b());
  EXPECT_EQ(Logged("调度认领的时刻超前于当前时钟，按时钟回拨处理并重新认领"), 1);

  auto envmgr = IntervalGate(db, "dorvane", "envmgr:heartbeat", 30s, log::Logger(sink), clock);
  clock->Advance(1h);
  EXPECT_TRUE(envmgr());
  clock->Advance(-1h + 30s);
  auto restarted = IntervalGate(db, "dorvane", "envmgr:heartbeat", 30s, log::Logger(sink), clock);
  EXPECT_TRUE(restarted());
  EXPECT_EQ(Logged("调度认领的时刻超前于当前时钟，按时钟回拨处理并重新认领"), 2);
  EXPECT_FALSE(envmgr());
}

// A job that another instance stores after this one started runs here
// once that instance is gone; a name the maker does not know stays idle.
TEST_P(SchedulerTest, AJobStoredElsewhereAfterStartRunsHere) {
  Counter in_a, in_b;
  std::vector<std::string> asked;
  std::mutex asked_mu;
  auto a = Make("caldrin");
  auto b = Make("caldrin");
  b->Follow("report:", [&](const std::string& name) -> JobFunc {
    std::lock_guard lock(asked_mu);
    asked.push_back(name);
    return name == "report:7" ? in_b.Func() : JobFunc();
  });
  a->Start();
  b->Start();
  ASSERT_TRUE(a->Register("report:7", "@every 5s", in_a.Func()));
  ASSERT_TRUE(a->Register("report:8", "@every 5s", in_a.Func()));
  ASSERT_TRUE(a->Register("audit:archive", "@every 5s", in_a.Func()));
  ASSERT_TRUE(TickUntil([&] { return Logged("调度任务已按存储接管（由其他进程注册）") == 1; }));
  a->Stop(ctx::Background().WithTimeout(5s));
  a.reset();
  const int before = in_b.calls;
  EXPECT_TRUE(TickUntil([&] { return in_b.calls >= before + 3; }));
  b->Stop(ctx::Background().WithTimeout(5s));
  std::lock_guard lock(asked_mu);
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), "audit:archive") == asked.end());
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), "report:8") != asked.end());
  EXPECT_EQ(Logged("调度任务已按存储接管（由其他进程注册）"), 1);
}

// A process that starts after a job was stored elsewhere takes it up at
// once when it asks, not only at its next reading of the rows.
TEST_P(SchedulerTest, SyncTakesUpStoredJobsAtOnce) {
  Counter in_a, in_b;
  auto a = Make("caldrin");
  ASSERT_TRUE(a->Register("report:7", "@every 5s", in_a.Func()));
  auto b = Make("caldrin");
  b->Follow("report:", [&](const std::string& name) -> JobFunc { return name == "report:7" ? in_b.Func() : JobFunc(); });
  b->Start();
  auto before = b->RunOnce(ctx, "report:7");
  ASSERT_FALSE(before);
  EXPECT_TRUE(Is(before.error(), ErrJobNotFound));
  b->Sync();
  auto ran = b->RunOnce(ctx, "report:7");
  EXPECT_TRUE(ran) << ErrorText(ran.error());
  EXPECT_EQ(in_b.calls, 1);
  EXPECT_EQ(in_a.calls, 0);
  b->Stop(ctx::Background().WithTimeout(5s));
}

// A run that outlasts its interval in one instance: the other instance
// neither fires nor runs the job by hand until the first one's process is
// gone.
TEST_P(SchedulerTest, AJobNeverRunsInTwoInstancesAtOnce) {
  auto ra = instance::Join(ctx, db, "caldrin", {}, {.heartbeat = 1h, .host = "host-a", .sole = false});
  ASSERT_TRUE(ra) << ErrorText(ra.error());
  auto rb = instance::Join(ctx, db, "caldrin", {}, {.host = "host-b", .sole = false});
  ASSERT_TRUE(rb);
  Gate slow;
  Counter other;
  auto a = Make("caldrin");
  auto b = Make("caldrin");
  a->SetRegistry(*ra);
  b->SetRegistry(*rb);
  ASSERT_TRUE(a->Register("sync:target", "* * * * * *", slow.Func()));
  ASSERT_TRUE(b->Register("sync:target", "* * * * * *", other.Func()));
  a->Start();
  ASSERT_TRUE(TickUntil([&] { return slow.calls == 1; }));
  b->Start();
  ASSERT_TRUE(TickUntil([&] { return Logged("任务上一轮仍在运行，跳过本次触发") >= 2; }));
  EXPECT_EQ(other.calls, 0);
  auto manual = b->RunOnce(ctx, "sync:target");
  ASSERT_FALSE(manual);
  EXPECT_TRUE(Is(manual.error(), ErrJobStillRunning));
  EXPECT_EQ(other.calls, 0);

  // a's heartbeat expires: its mark no longer blocks.
  const Time expired = text::Now() - 1h;
  ASSERT_TRUE(db.Exec(ctx, "UPDATE process_registry SET heartbeat_at = ?, lease_until = ? WHERE id = ?",
                      {expired, expired + (*ra)->Lease(), (*ra)->ID()}));
  EXPECT_TRUE(TickUntil([&] { return other.calls >= 1; }));
  b->Stop(ctx::Background().WithTimeout(5s));
  slow.release.set_value();
  a->Stop(ctx::Background().WithTimeout(5s));
  auto job = Job("caldrin", "sync:target");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->RunningOwner, "");
  EXPECT_EQ(static_cast<int>(Runs("sync:target").size()), 1 + other.calls);
}

VT_INSTANTIATE_DIALECTS(SchedulerTest);

// Behaviour that does not depend on the database runs on SQLite.
class SchedulerSQLiteTest : public SchedulerTest {};

TEST_P(SchedulerSQLiteTest, RefusesBadRegistrations) {
  struct Case {
    std::string name, spec;
    bool with_func;
    ierr::QErr want;
  } cases[] = {
      {"  ", "@daily", true, ErrInvalidName},
      {"\u3000", "@daily", true, ErrInvalidName},
      {"job", "@daily", false, ErrInvalidFunc},
      {"job", "   ", true, ErrInvalidSpec},
      {"job", "\u3000\u00a0", true, ErrInvalidSpec},
  };
  for (const auto& c : cases) {
    auto st = sched->Register(c.name, c.spec, c.with_func ? JobFunc(Ok) : JobFunc());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), c.want)) << st.error()->Error();
  }
  auto word = sched->Register("job", "hello", Ok);
  ASSERT_FALSE(word);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(word.error())).Detail,
            "无效的调度表达式 \"hello\": expected exactly 5 fields, found 1: [hello]");
  EXPECT_EQ(vantri::testing::Must(db::Count<SchedulerJob>(ctx, db, "")), 0);
}

TEST_P(SchedulerSQLiteTest, DatabaseFailuresAreCoded) {
  // No jobs: the runs are not read at all.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE scheduler_runs"));
  auto empty = sched->ListJobs(ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(sched->Register("job", "@daily", Ok));
  auto jobs = sched->ListJobs(ctx);
  ASSERT_FALSE(jobs);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(jobs.error())).Detail, "查询任务最近运行状态失败");
  // A run whose rows cannot be written still runs and succeeds.
  EXPECT_TRUE(sched->RunOnce(ctx, "job"));
  EXPECT_EQ(Logged("调度运行记录写入失败"), 1);
  EXPECT_EQ(Logged("调度运行记录终态更新失败"), 1);

  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE scheduler_jobs"));
  auto reg = sched->Register("job", "@daily", Ok);
  ASSERT_FALSE(reg);
  auto q = ierr::AsQuendel(reg.error());
  EXPECT_EQ(q->Code, "SCHED_DB_ERROR");
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Detail, "查询任务 job 失败");
  EXPECT_TRUE(q->Cause);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(::vantri::testing::MustFail(sched->ListJobs(ctx)))).Detail, "查询调度任务列表失败");
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(::vantri::testing::MustFail(sched->ListRuns(ctx, "", 0, 0)))).Detail, "查询调度运行记录失败");
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(::vantri::testing::MustFail(sched->Unregister("job")))).Detail, "删除任务 job 失败");
}

TEST_P(SchedulerSQLiteTest, AJobNeverRunsTwiceAtOnce) {
  Gate gate;
  Counter beat;
  ASSERT_TRUE(sched->Register("slow", "* * * * * *", gate.Func()));
  ASSERT_TRUE(sched->Register("beat", "* * * * * *", beat.Func()));
  sched->Start();
  ASSERT_TRUE(TickUntil([&] { return gate.calls == 1; }));
  // Further firings of the entry are dropped silently while it runs.
  const int beats = beat.calls;
  ASSERT_TRUE(TickUntil([&] { return beat.calls >= beats + 3; }));
  EXPECT_EQ(gate.calls, 1);
  EXPECT_EQ(Runs("slow").size(), 1u);
  EXPECT_EQ(Logged("任务上一轮仍在运行，跳过本次触发"), 0);

  // A manual run is refused with the warning.
  auto manual = sched->RunOnce(ctx, "slow");
  ASSERT_FALSE(manual);
  EXPECT_TRUE(Is(manual.error(), ErrJobStillRunning));
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(manual.error())).Status, 409);
  EXPECT_EQ(Logged("任务上一轮仍在运行，跳过本次触发"), 1);
  EXPECT_EQ(std::get<std::string>(vantri::testing::Must(AttrOf("任务上一轮仍在运行，跳过本次触发", "trigger")).value), "manual");

  gate.release.set_value();
  ASSERT_TRUE(Eventually([&] {
    auto runs = Runs("slow");
    return runs.size() == 1 && runs[0].Status == "success";
  }));
  EXPECT_EQ(Runs("slow")[0].TriggerType, "cron");
  ASSERT_TRUE(TickUntil([&] { return gate.calls >= 2; }));
  sched->Stop(ctx::Background().WithTimeout(5s));
}

TEST_P(SchedulerSQLiteTest, ReRegisteringReplacesTheEntry) {
  Gate old_fn;
  Counter new_fn;
  ASSERT_TRUE(sched->Register("job", "* * * * * *", old_fn.Func()));
  sched->Start();
  ASSERT_TRUE(TickUntil([&] { return old_fn.calls == 1; }));
  ASSERT_TRUE(sched->Register("job", "*/2 * * * * *", new_fn.Func()));
  old_fn.release.set_value();  // the run in progress ends as it began
  ASSERT_TRUE(TickUntil([&] { return new_fn.calls >= 3; }));
  EXPECT_EQ(old_fn.calls, 1);
  auto job = Job("caldrin", "job");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Spec, "*/2 * * * * *");
  sched->Stop(ctx::Background().WithTimeout(5s));
}

TEST_P(SchedulerSQLiteTest, StopWaitsInOrderThenRefusesUntilStarted) {
  // A manual run that outlasts the deadline: only the second warning.
  Gate manual_gate;
  ASSERT_TRUE(sched->Register("manual", "@yearly", manual_gate.Func()));
  sched->Start();
  auto manual = std::async(std::launch::async, [&] { return sched->RunOnce(ctx, "manual"); });
  ASSERT_TRUE(Eventually([&] { return manual_gate.calls == 1; }));
  sched->Stop(ctx::Background().WithTimeout(30ms));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"调度任务已注册", "统一调度器已启动", "调度器仍有任务未退出",
                                                  "统一调度器已停止"}));
  auto refused = sched->RunOnce(ctx, "manual");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrStopping));
  manual_gate.release.set_value();
  ASSERT_TRUE(manual.get());  // completed after Stop returned
  EXPECT_EQ(Runs("manual")[0].Status, "success");

  // A cron firing that outlasts it: both warnings, in order.
  sink->Clear();
  Gate cron_gate;
  ASSERT_TRUE(sched->Register("cron", "* * * * * *", cron_gate.Func()));
  sched->Start();
  ASSERT_TRUE(TickUntil([&] { return cron_gate.calls == 1; }));
  sched->Stop(ctx::Background().WithTimeout(30ms));
  auto messages = Messages();
  std::vector<std::string> tail(messages.end() - 3, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"调度器停止等待 cron 任务超时", "调度器仍有任务未退出",
                                            "统一调度器已停止"}));
  // No firings while stopped.
  clock->Advance(5s);
  cron_gate.release.set_value();
  ASSERT_TRUE(Eventually([&] { return Runs("cron").size() == 1 && Runs("cron")[0].Status == "success"; }));
  EXPECT_EQ(cron_gate.calls, 1);

  // Start resumes firing; a stop without runs in progress logs no warning.
  sched->Start();
  ASSERT_TRUE(TickUntil([&] { return cron_gate.calls >= 2; }));
  sink->Clear();
  sched->Stop(ctx::Background().WithTimeout(5s));
  EXPECT_EQ(Logged("调度器停止等待 cron 任务超时") + Logged("调度器仍有任务未退出"), 0);
  EXPECT_EQ(Messages().back(), "统一调度器已停止");
  const size_t logged = Messages().size();
  sched->Stop(ctx::Background());  // not started: nothing
  EXPECT_EQ(Messages().size(), logged);
}

INSTANTIATE_TEST_SUITE_P(SQLite, SchedulerSQLiteTest, ::testing::Values(db::Dialect::SQLite),
                         ::vantri::testing::DialectParamName);

// The system clock fires an every-second job on its own.
TEST(SchedulerClockTest, FiresOnTheSystemClock) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  auto c = ctx::Background();
  ASSERT_TRUE(AutoMigrate(c, tdb->db()));
  auto sched = New(tdb->db(), "caldrin", log::Logger(std::make_shared<log::MemorySink>()));
  std::atomic<int> calls{0};
  ASSERT_TRUE(sched->Register("tick", "* * * * * *", [&](const ctx::Context&, const std::string&) -> Status {
    ++calls;
    return {};
  }));
  sched->Start();
  EXPECT_TRUE(Eventually([&] { return calls >= 1; }));
  sched->Stop(ctx::Background().WithTimeout(5s));
}

}  // namespace
}  // namespace vantri::scheduler
