/*
 * Tests the sync engine on a database and the cron parser on its own. The engine tests write
 * declarations into a folder, create targets through the fixture, run a sync or rollback, and
 * compare the returned entry with the stored states, history, log records and the calls the gate
 * noted. The scheduler tests move a fake clock and poll for results, as jobs finish in their own
 * time. The last two run two engines over one database to show that they share the work and do not
 * remove each other's jobs.
 */
#include "products/dorvane/gitops/engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <utility>
#include <set>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/gitops/gitops_testing.h"
#include "testing/fake_clock.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::dorvane::gitops {
namespace {

using namespace std::chrono_literals;
using testing::Declaration;
using testing::Q;

// Adds nothing to the shared fixture; the separate name gives the tests here their own
// instantiation at the end.
class EngineTest : public testing::GitOpsDBTest {};

TEST_P(EngineTest, AnAutoSyncActivatesWhatItCreatesAndReusesAfterwards) {
  folder.Write("deploy/a/declaration.yaml", Declaration("web-a"));
  folder.Write("deploy/b/desired-state.yml", Declaration("web-b", "blog"));
  // Lies outside the target's path "deploy" and must not be registered.
  folder.Write("other/declaration.yaml", Declaration("not-mine"));
  const uint64_t t = Target("deploy");

  auto first = engine->Sync(ctx, t, "manual", "alice");
  ASSERT_TRUE(first) << ErrorText(first.Err);
  EXPECT_EQ(first.History->Status, "success");
  EXPECT_EQ(Items(*first.History), (std::vector<std::string>{"web-a:created", "web-b:created"}));
  EXPECT_EQ(State("web-a").Status, "active");
  EXPECT_EQ(State("web-b").Status, "active");
  EXPECT_EQ(State("web-a").CreatedBy, "alice");
  // Project 7 with each name, in the order of the folders: the gate is asked once per new state.
  EXPECT_EQ(gate->calls, (std::vector<std::pair<uint64_t, std::string>>{{7, "web-a"}, {7, "web-b"}}));
  EXPECT_FALSE(states->GetByName(ctx, "not-mine").value());

  // The stored entry is the returned one.
  auto stored = Entries(t);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, "success");
  EXPECT_EQ(stored[0].TriggerType, "manual");
  EXPECT_EQ(stored[0].TriggeredBy, "alice");
  // Compares the row with the returned entry, since the engine fills the latter in memory and does
  // not read it back.
  EXPECT_EQ(stored[0].GitCommitSHA, first.History->GitCommitSHA);
  EXPECT_EQ(stored[0].GitCommitSHA.size(), 12u);
  EXPECT_TRUE(stored[0].GitCommitMsg.starts_with("gitops sync "));
  // PostgreSQL keeps the summary as jsonb: the same items, its own key order.
  EXPECT_EQ(Items(stored[0]), Items(*first.History));
  EXPECT_TRUE(stored[0].StartedAt && stored[0].FinishedAt);
  EXPECT_TRUE(repos->GetByID(ctx, repo.ID).value()->LastSyncAt.has_value());

  // The folder is unchanged, so both names run into a conflict and are reused.
  auto second = engine->Sync(ctx, t, "webhook", "webhook");
  ASSERT_TRUE(second) << ErrorText(second.Err);
  EXPECT_EQ(Items(*second.History), (std::vector<std::string>{"web-a:reused", "web-b:reused"}));
  // Nothing was a draft any more: no second pass through the gate.
  EXPECT_EQ(gate->calls.size(), 2u);
}

TEST_P(EngineTest, OnlyTheAutoPolicyActivatesAndAPendingApprovalWaits) {
  // A channel with approvers makes g1 wait for approval, which must hold activation back even
  // under the auto policy.
  ASSERT_TRUE(hub::NewReleaseChannelService(db, channels, states)
                  ->CreateChannel(ctx, "gated", "", {}, *hub::JSON::Parse(R"({"approvers":["ops"]})")));
  folder.Write("manual/declaration.yaml", Declaration("m1"));
  folder.Write("scheduled/declaration.yaml", Declaration("s1"));
  folder.Write("gated/declaration.yaml", Declaration("g1", "shop", "channel: gated\n"));
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"manual", "manual", "m1"}, {"scheduled", "scheduled", "s1"}, {"gated", "auto", "g1"}};
  // The same outcome for two reasons: m1 and s1 remain drafts because of their policy, g1 because
  // of its approval.
  for (const auto& [path, policy, name] : cases) {
    auto run = engine->Sync(ctx, Target(path, policy), "manual", "bob");
    ASSERT_TRUE(run) << name << ": " << ErrorText(run.Err);
    EXPECT_EQ(Items(*run.History), std::vector<std::string>{name + ":created"});
    EXPECT_EQ(State(name).Status, "draft") << name;
  }
  // Approval is checked before the gate, so not even g1 reaches it.
  EXPECT_TRUE(gate->calls.empty());
  bool waited = false;
  // The log record is what tells g1's waiting from a state that was simply not considered for
  // activation.
  for (const auto& r : sink->Records())
    waited = waited || r.message == "期望状态待审批，暂不激活（等待审批通过后生效）";
  EXPECT_TRUE(waited);
}

TEST_P(EngineTest, AGateRefusalKeepsWhatWentBeforeAndAnswersWithTheGatesStatus) {
  // The numbered folders fix the order, so that two declarations are through before the denied one
  // comes up.
  folder.Write("d/1/declaration.yaml", Declaration("one"));
  folder.Write("d/2/declaration.yaml", Declaration("two"));
  folder.Write("d/3/declaration.yaml", Declaration("three"));
  gate->deny = {"three"};
  const uint64_t t = Target("d");
  auto run = engine->Sync(ctx, t, "manual", "alice");
  ASSERT_FALSE(run);
  EXPECT_EQ(Q(run.Err).Code, "AUTHZ_ERROR");
  EXPECT_EQ(Q(run.Err).Status, 403);
  EXPECT_TRUE(Q(run.Err).Detail.starts_with("安全门禁拒绝激活期望状态 \"three\": ")) << Q(run.Err).Detail;
  EXPECT_EQ(State("one").Status, "active");
  EXPECT_EQ(State("two").Status, "active");
  // Registration precedes the gate, so the refused state exists but stays a draft.
  EXPECT_EQ(State("three").Status, "draft");
  auto stored = Entries(t);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, "failed");
  EXPECT_EQ(stored[0].Error, Q(run.Err).Detail);
  EXPECT_TRUE(stored[0].FinishedAt.has_value());
  // The backfilled summary holds what went before the refusal; "three" is registered but not
  // listed.
  EXPECT_EQ(Items(stored[0]), (std::vector<std::string>{"one:created", "two:created"}));
  EXPECT_EQ(Items(*run.History), Items(stored[0]));
}

TEST_P(EngineTest, RefusalsBeforeTheRunWriteNoEntry) {
  const uint64_t paused = Target("d", "auto", "", "paused");
  GitRepository off{.ProjectID = 7, .Name = "off", .URL = folder.path.string(), .Status = "disabled"};
  ASSERT_TRUE(repos->Create(ctx, off));
  // The status is left at its default. That has to be active, or the second case would stop at the
  // target and never reach the disabled repository.
  SyncTarget on_off{.ProjectID = 7, .GitRepoID = off.ID, .GitPath = "d"};
  ASSERT_TRUE(targets->Create(ctx, on_off));
  struct Case {
    uint64_t target;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {paused, 400, fmt::format("sync target {} 状态非 active（当前 paused），拒绝同步", paused)},
      {on_off.ID, 400, fmt::format("git repository {} 状态非 active（当前 disabled），拒绝同步", off.ID)},
      {9999, 404, "sync target 9999 not found"},
  };
  for (const auto& tc : cases) {
    auto run = engine->Sync(ctx, tc.target, "manual", "alice");
    ASSERT_FALSE(run);
    // No entry in the result means that the run ended before startRun; the empty listing below
    // confirms it for the database.
    EXPECT_FALSE(run.History);
    EXPECT_EQ(Q(run.Err).Status, tc.status);
    EXPECT_EQ(Q(run.Err).Detail, tc.detail);
    EXPECT_TRUE(Entries(tc.target).empty());
  }
}

TEST_P(EngineTest, AFailedRunRecordsItsFailure) {
  const uint64_t t = Target("d");
  struct Case {
    std::function<void()> arrange;
    int status;
    std::string prefix;
  };
  // The cases run in order on one folder, each changing what the previous one left. Malformed YAML
  // has no coded cause and gives 500. The second file has 2 << 20 = 2,097,152 bytes, which must
  // exceed the budget of the fixture's engine, and that refusal keeps its 400. With the folder
  // gone the snapshot fails without being too large, so 500 again.
  const Case cases[] = {
      {[&] { folder.Write("d/declaration.yaml", "name: x\napp: [\n"); }, 500, "解析期望状态声明失败: "},
      {[&] { folder.Write("d/declaration.yaml", std::string(2 << 20, '#')); }, 400, "仓库快照失败: "},
      {[&] { folder.Remove("d"); folder.Remove(""); }, 500, "仓库快照失败: "},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    tc.arrange();
    auto run = engine->Sync(ctx, t, "manual", "alice");
    ASSERT_FALSE(run) << tc.prefix;
    ASSERT_TRUE(run.History);
    EXPECT_EQ(Q(run.Err).Status, tc.status) << Q(run.Err).Detail;
    EXPECT_TRUE(Q(run.Err).Detail.starts_with(tc.prefix)) << Q(run.Err).Detail;
    auto stored = Entries(t);
    // Each failed run adds exactly one entry, so the count rises by one per case and back() is the
    // run just made.
    ASSERT_EQ(stored.size(), ++n);
    EXPECT_EQ(stored.back().Status, "failed");
    EXPECT_EQ(stored.back().Error, Q(run.Err).Detail);
    EXPECT_TRUE(stored.back().FinishedAt.has_value());
    // These runs fail before the first declaration is registered, so there is nothing to backfill.
    EXPECT_TRUE(stored.back().OperationSummary.Empty());
  }
}

TEST_P(EngineTest, RollbackRegistersAndActivatesCopies) {
  folder.Write("d/1/declaration.yaml", Declaration("one"));
  folder.Write("d/2/declaration.yaml", Declaration("two", "blog"));
  const uint64_t t = Target("d");
  auto sync = engine->Sync(ctx, t, "manual", "alice");
  ASSERT_TRUE(sync) << ErrorText(sync.Err);

  auto back = engine->Rollback(ctx, sync.History->ID, "bob");
  ASSERT_TRUE(back) << ErrorText(back.Err);
  EXPECT_EQ(back.History->TriggerType, "rollback");
  EXPECT_EQ(back.History->TriggeredBy, "bob");
  // No new snapshot is taken; the commit is that of the sync being rolled back.
  EXPECT_EQ(back.History->GitCommitSHA, sync.History->GitCommitSHA);
  auto items = ParseSummary(back.History->OperationSummary).value();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.Status, "rolled_back");
    // The item keeps the original name while its ID leads to the copy, so the copy's own name and
    // RollbackOf are checked through the ID.
    auto copy = states->GetByID(ctx, item.DesiredStateID).value();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Status, "active");
    EXPECT_TRUE(copy->Name.starts_with(item.Name + "-rollback-")) << copy->Name;
    EXPECT_EQ(copy->RollbackOf, State(item.Name).ID);
  }
  EXPECT_EQ(Entries(t).back().Status, "success");

  // A policy added since then stops the rollback before anything changes.
  gate->deny = {"two"};
  // Rolls back the same sync entry again. "one" comes first and passes, "two" is then refused.
  auto refused = engine->Rollback(ctx, sync.History->ID, "bob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Q(refused.Err).Status, 403);
  EXPECT_TRUE(Q(refused.Err).Detail.starts_with("安全门禁拒绝激活回滚声明 \"two\": ")) << Q(refused.Err).Detail;
  EXPECT_EQ(refused.History->Status, "failed");
  // The second copy of "one" was made and activated before the refusal, so the failed entry has to
  // name it.
  EXPECT_EQ(Items(Entries(t).back()), std::vector<std::string>{"one:rolled_back"});
  // Just "two" carries the app "blog". Had its copy been registered before the gate was asked, the
  // count would be 3.
  auto twos = db::Count<hub::DesiredState>(ctx, db, "app = ?", {"blog"});
  EXPECT_EQ(twos.value(), 2);  // the original and the first copy
}

TEST_P(EngineTest, RollbackNeedsASummary) {
  // Nothing lies under this path, so the sync succeeds without declarations and leaves a
  // successful entry with an empty summary, the very case a rollback has to refuse.
  const uint64_t t = Target("empty");
  auto nothing = engine->Sync(ctx, t, "manual", "alice");
  ASSERT_TRUE(nothing) << ErrorText(nothing.Err);
  EXPECT_TRUE(nothing.History->OperationSummary.Empty());
  struct Case {
    uint64_t id;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {nothing.History->ID, 400,
       fmt::format("sync history {} 无声明汇总（OperationSummary 为空，最近一次同步可能失败），无可回滚声明",
                   nothing.History->ID)},
      {4242, 404, "sync history 4242 not found"},
  };
  for (const auto& tc : cases) {
    auto run = engine->Rollback(ctx, tc.id, "bob");
    ASSERT_FALSE(run);
    EXPECT_FALSE(run.History);
    EXPECT_EQ(Q(run.Err).Status, tc.status);
    EXPECT_EQ(Q(run.Err).Detail, tc.detail);
  }
  // Still the one entry of the sync: the refused rollbacks wrote none.
  EXPECT_EQ(Entries(t).size(), 1u);
}

TEST(CronTest, FiveFieldsDescriptorsAndZones) {
  for (const char* ok : {"*/5 * * * *", "0 3 * * 1-5", "CRON_TZ=Asia/Shanghai 0 3 * * *", "TZ=UTC 30 2 1 * *",
                         "@daily", "@hourly", "@every 90s"}) {
    EXPECT_TRUE(ParseCron(ok)) << ok;
  }
  // Six fields, four fields, an unknown descriptor, a minute past 59 and an empty text: each is
  // refused for a reason of its own.
  for (const char* bad : {"0 */5 * * * *", "* * * *", "@fortnightly", "61 * * * *", ""}) {
    EXPECT_FALSE(ParseCron(bad)) << bad;
  }
}

TEST_P(EngineTest, TheSchedulerRunsActiveScheduledTargetsWithAnExpression) {
  folder.Write("d/declaration.yaml", Declaration("cron-made"));
  // One of five targets qualifies. The others have an invalid expression, no expression, a paused
  // status and a policy other than "scheduled".
  const uint64_t runs = Target("d", "scheduled", "*/5 * * * *");
  const uint64_t bad = Target("d", "scheduled", "every tuesday");
  const uint64_t none = Target("d", "scheduled");
  Target("d", "scheduled", "* * * * *", "paused");
  Target("d", "auto", "* * * * *");
  sched = engine->StartScheduler(ctx);
  EXPECT_EQ(engine->ScheduledTargets(), std::vector<uint64_t>{runs});
  // Gathers pairs of message and target ID, so that a message logged for the wrong target does not
  // pass. std::get throws if the ID is logged as another type than int64_t.
  std::set<std::pair<std::string, int64_t>> logged;
  for (const auto& r : sink->Records())
    for (const auto& a : r.attrs)
      if (a.key == "target_id") logged.emplace(r.message, std::get<int64_t>(a.value));
  EXPECT_TRUE(logged.contains({"注册 cron 表达式失败", static_cast<int64_t>(bad)}));
  EXPECT_TRUE(logged.contains({"scheduled 同步目标缺少 SyncCron，跳过", static_cast<int64_t>(none)}));
  EXPECT_TRUE(logged.contains({"已注册 scheduled 同步目标", static_cast<int64_t>(runs)}));

  clock->Advance(5min);
  // The entry appears as "running" first, so waiting for it to exist would not be enough; the poll
  // also wants the success.
  EXPECT_TRUE(vantri::testing::Eventually([&] {
    auto h = Entries(runs);
    return !h.empty() && h[0].Status == "success";
  }));
  auto h = Entries(runs);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0].TriggerType, "scheduled");
  EXPECT_EQ(h[0].TriggeredBy, "scheduler");
  // Scheduled runs register without activating.
  EXPECT_EQ(State("cron-made").Status, "draft");

  // This writes to the database alone; the job goes with the reload that follows.
  ASSERT_TRUE(targets->UpdateStatus(ctx, runs, "paused"));
  engine->ReloadScheduledTargets(ctx);
  EXPECT_TRUE(engine->ScheduledTargets().empty());
  // Looks at the stored jobs as well, since clearing this process's own list would not stop other
  // instances.
  auto stored = sched->ListJobs(ctx);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

// Two instances on one database, each with its engine and scheduler: each
// tick of a scheduled target syncs once, and a target scheduled on one of
// them after the other started is synced by the other while the first is
// down.
TEST_P(EngineTest, AScheduledTargetSyncsOncePerTickInWhicheverInstanceLives) {
  folder.Write("d/declaration.yaml", Declaration("shared"));
  // A second scheduler on the same database and the same clock, so that both instances see each
  // tick.
  auto other_jobs = scheduler::New(db, "dorvane", log::Logger(sink), clock);
  auto other = NewSyncEngine(ds, states, repos, targets, history, gate, log::Logger(sink),
                             {.SnapshotMaxBytes = 1 << 20, .Scheduler = other_jobs});
  const uint64_t both = Target("d", "scheduled", "*/5 * * * *");
  sched = engine->StartScheduler(ctx);
  ASSERT_TRUE(other->StartScheduler(ctx));
  for (size_t i = 1; i <= 3; ++i) {
    clock->Advance(5min);
    // Waits for at least i entries. A tick synced twice would also pass here and shows up in the
    // exact count after the loop.
    EXPECT_TRUE(vantri::testing::Eventually([&] { return Entries(both).size() >= i; })) << "tick " << i;
    // Both idle before the next tick.
    jobs->Stop(ctx::Background().WithTimeout(5s));
    other_jobs->Stop(ctx::Background().WithTimeout(5s));
    jobs->Start();
    other_jobs->Start();
  }
  // Three ticks with two live instances give three entries, not six.
  EXPECT_EQ(Entries(both).size(), 3u);

  // Scheduled through the first instance (its route reloads), which then
  // goes down: the other one reads the stored job and takes it up.
  const uint64_t late = Target("d", "scheduled", "*/5 * * * *");
  engine->ReloadScheduledTargets(ctx);
  jobs->Stop(ctx::Background().WithTimeout(5s));
  // Recognises the takeover by the scheduler's log message together with the job name of `late`,
  // so a takeover of another job does not count.
  auto taken = [&] {
    for (const auto& r : sink->Records())
      if (r.message == "调度任务已按存储接管（由其他进程注册）")
        for (const auto& a : r.attrs)
          if (auto* v = std::get_if<std::string>(&a.value); a.key == "job" && v && *v == SyncJobName(late)) return true;
    return false;
  };
  bool followed = false;
  // Steps the fake clock by a second and then waits up to 200 ms of real time, at most 30 times.
  // The small steps give the other scheduler repeated chances to look at the stored jobs.
  for (int i = 0; i < 30 && !followed; ++i) {
    clock->Advance(1s);
    followed = vantri::testing::Eventually(taken, 200ms);
  }
  ASSERT_TRUE(followed);
  clock->Advance(5min);
  // The tick syncs both targets, each in its own job.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Entries(late).size() == 1u && Entries(both).size() >= 4u; }));
  // Stopped before the final counts are read, so that they are not taken while this scheduler is
  // still at work.
  other_jobs->Stop(ctx::Background().WithTimeout(5s));
  auto h = Entries(late);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].TriggeredBy, "scheduler");
  // The three from the loop and one more from this tick, synced by the second instance because the
  // first is down.
  EXPECT_EQ(Entries(both).size(), 4u);
}

// The targets of the database, with a listing of the scheduled ones that
// is read before `meanwhile` runs (another instance's change landing
// between a reload's listing and its look at the stored jobs).
class listedEarlier final : public SyncTargetRepository {
 public:
  explicit listedEarlier(std::shared_ptr<SyncTargetRepository> inner) : inner_(std::move(inner)) {}
  // Apart from ListScheduled, the methods pass straight through. GetByID in particular has to show
  // the present row, as the reload's second look depends on it.
  Status Create(const ctx::Context& c, SyncTarget& t) const override { return inner_->Create(c, t); }
  Result<std::optional<SyncTarget>> GetByID(const ctx::Context& c, uint64_t id) const override {
    return inner_->GetByID(c, id);
  }
  Status Update(const ctx::Context& c, SyncTarget& t, const SyncTarget& read) const override {
    return inner_->Update(c, t, read);
  }
  Status Delete(const ctx::Context& c, uint64_t id) const override { return inner_->Delete(c, id); }
  Result<std::vector<SyncTarget>> List(const ctx::Context& c, int64_t limit, int64_t offset) const override {
    return inner_->List(c, limit, offset);
  }
  Result<std::vector<SyncTarget>> ListByProject(const ctx::Context& c, uint64_t project) const override {
    return inner_->ListByProject(c, project);
  }
  Result<std::vector<SyncTarget>> ListByRepo(const ctx::Context& c, uint64_t repo) const override {
    return inner_->ListByRepo(c, repo);
  }
  Result<std::vector<SyncTarget>> ListByEnvironment(const ctx::Context& c, uint64_t env) const override {
    return inner_->ListByEnvironment(c, env);
  }
  Result<std::vector<SyncTarget>> ListScheduled(const ctx::Context& c) const override {
    // The listing is taken before the hook runs and returned afterwards, so the caller works with
    // a list that is already out of date.
    auto listed = inner_->ListScheduled(c);
    // The exchange empties the hook before calling it, so it runs once and a further listing does
    // not trigger it again.
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    return listed;
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return inner_->UpdateStatus(c, id, status);
  }
  // Mutable because ListScheduled is const and still has to clear it.
  mutable std::function<void()> meanwhile;

 private:
  std::shared_ptr<SyncTargetRepository> inner_;
};

// A reload drops the stored jobs of targets no longer scheduled, for every
// instance, but never the job of a target that another instance scheduled
// after the reload listed the targets.
TEST_P(EngineTest, AReloadKeepsTheJobOfATargetScheduledElsewhereMeanwhile) {
  // Only `slow` reads through the wrapper; `engine` uses the plain repository and sees the new
  // target at once.
  auto listing = std::make_shared<listedEarlier>(targets);
  auto slow_jobs = scheduler::New(db, "dorvane", log::Logger(sink), clock);
  auto slow = NewSyncEngine(ds, states, repos, listing, history, gate, log::Logger(sink),
                            {.SnapshotMaxBytes = 1 << 20, .Scheduler = slow_jobs});
  const uint64_t dropped = Target("d", "scheduled", "@hourly");
  sched = engine->StartScheduler(ctx);
  ASSERT_TRUE(slow->StartScheduler(ctx));
  uint64_t meanwhile = 0;
  // Set after slow has started, because StartScheduler lists the targets too and would use up the
  // hook there.
  listing->meanwhile = [&] {
    meanwhile = Target("d", "scheduled", "@daily");
    engine->ReloadScheduledTargets(ctx);
  };
  ASSERT_TRUE(targets->UpdateStatus(ctx, dropped, "paused"));
  // The listing is empty: `dropped` is paused and the new target does not exist yet. The hook then
  // creates that target and stores its job. Slow finds the job, reads the target again, sees it
  // active and scheduled, and keeps it, while the job of `dropped` goes.
  slow->ReloadScheduledTargets(ctx);
  ASSERT_NE(meanwhile, 0u);
  auto stored = sched->ListJobs(ctx);
  ASSERT_TRUE(stored);
  std::vector<std::string> names;
  for (const auto& j : *stored) names.push_back(j.Name + " " + j.Spec);
  // Exactly one job is left, with its expression, which covers both the removal and the survival.
  EXPECT_EQ(names, std::vector<std::string>{SyncJobName(meanwhile) + " @daily"});
  // Slow has not just spared the job but registered it itself.
  EXPECT_EQ(slow->ScheduledTargets(), std::vector<uint64_t>{meanwhile});
  slow_jobs->Stop(ctx::Background().WithTimeout(5s));
}

// Runs the EngineTest cases for the database dialects; CronTest is a plain TEST and needs no
// database.
VT_INSTANTIATE_DIALECTS(EngineTest);

}  // namespace
}  // namespace vantri::dorvane::gitops
