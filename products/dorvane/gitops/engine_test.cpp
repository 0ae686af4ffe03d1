#include "products/dorvane/gitops/engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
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

// Refuses the declarations named in `deny` with a policy's 403.
class FakeGate final : public SecurityGateEvaluator {
 public:
  Status EvaluateDeployment(const ctx::Context&, uint64_t project_id,
                            const hub::DesiredStateDeclaration& d) override {
    std::lock_guard lock(mu);
    calls.emplace_back(project_id, d.Name);
    if (deny.contains(d.Name)) return Fail(Refusal());
    return {};
  }
  static Error Refusal() {
    return std::make_shared<ierr::QuendelError>("部署被安全策略拒绝: no-latest: 禁止", "AUTHZ_ERROR", 403);
  }
  std::mutex mu;
  std::set<std::string> deny;
  std::vector<std::pair<uint64_t, std::string>> calls;
};

class EngineTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(hub::AutoMigrate(ctx, db));
    ASSERT_TRUE(AutoMigrate(ctx, db));
    states = hub::NewDesiredStateRepository(db);
    channels = hub::NewChannelRepository(db);
    ds = hub::NewDesiredStateService(db, states, channels);
    repos = NewGitRepositoryRepository(db);
    targets = NewSyncTargetRepository(db);
    history = NewSyncHistoryRepository(db);
    engine = NewSyncEngine(ds, states, repos, targets, history, gate, log::Logger(sink),
                           {.SnapshotMaxBytes = 1 << 20, .Clock = clock});
    GitRepository r{.ProjectID = 7, .Name = "shop", .URL = folder.path.string()};
    ASSERT_TRUE(repos->Create(ctx, r));
    repo = r;
  }
  void TearDown() override {
    if (sched) {
      sched->Stop();
      sched->WaitIdle(ctx::Background().WithTimeout(30s));
    }
    DialectTest::TearDown();
  }

  uint64_t Target(const std::string& path, const std::string& policy = "auto", const std::string& cron = "",
                  const std::string& status = "active") {
    SyncTarget t{.ProjectID = 7, .GitRepoID = repo.ID, .GitPath = path, .SyncPolicy = policy, .SyncCron = cron,
                 .Status = status};
    EXPECT_TRUE(targets->Create(ctx, t));
    return t.ID;
  }
  hub::DesiredState State(const std::string& name) {
    auto s = states->GetByName(ctx, name);
    EXPECT_TRUE(s && *s) << name;
    return s && *s ? **s : hub::DesiredState{};
  }
  std::vector<SyncHistory> Entries(uint64_t target) {
    auto h = history->ListByTarget(ctx, target);
    EXPECT_TRUE(h);
    return h ? *h : std::vector<SyncHistory>{};
  }
  static std::vector<std::string> Items(const SyncHistory& h) {
    std::vector<std::string> out;
    auto items = ParseSummary(h.OperationSummary);
    EXPECT_TRUE(items);
    if (items)
      for (const auto& i : *items) out.push_back(i.Name + ":" + i.Status);
    return out;
  }
  static const ierr::QuendelError& Q(const Error& e) {
    static const ierr::QuendelError none("", "", 0);
    auto q = ierr::AsQuendel(e);
    return q ? *q : none;
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  std::shared_ptr<vantri::testing::FakeClock> clock =
      std::make_shared<vantri::testing::FakeClock>(*text::ParseRFC3339("2026-03-01T10:00:00Z"));
  testing::Folder folder;
  std::shared_ptr<hub::DesiredStateRepository> states;
  std::shared_ptr<hub::ChannelRepository> channels;
  std::shared_ptr<hub::DesiredStateService> ds;
  std::shared_ptr<GitRepositoryRepository> repos;
  std::shared_ptr<SyncTargetRepository> targets;
  std::shared_ptr<SyncHistoryRepository> history;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<scheduler::CronRunner> sched;
  GitRepository repo;
};

TEST_P(EngineTest, AnAutoSyncActivatesWhatItCreatesAndReusesAfterwards) {
  folder.Write("deploy/a/declaration.yaml", Declaration("web-a"));
  folder.Write("deploy/b/desired-state.yml", Declaration("web-b", "blog"));
  folder.Write("other/declaration.yaml", Declaration("not-mine"));
  const uint64_t t = Target("deploy");

  auto first = engine->Sync(ctx, t, "manual", "alice");
  ASSERT_TRUE(first) << ErrorText(first.Err);
  EXPECT_EQ(first.History->Status, "success");
  EXPECT_EQ(Items(*first.History), (std::vector<std::string>{"web-a:created", "web-b:created"}));
  EXPECT_EQ(State("web-a").Status, "active");
  EXPECT_EQ(State("web-b").Status, "active");
  EXPECT_EQ(State("web-a").CreatedBy, "alice");
  EXPECT_EQ(gate->calls, (std::vector<std::pair<uint64_t, std::string>>{{7, "web-a"}, {7, "web-b"}}));
  EXPECT_FALSE(states->GetByName(ctx, "not-mine").value());

  // The stored entry is the returned one.
  auto stored = Entries(t);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, "success");
  EXPECT_EQ(stored[0].TriggerType, "manual");
  EXPECT_EQ(stored[0].TriggeredBy, "alice");
  EXPECT_EQ(stored[0].GitCommitSHA, first.History->GitCommitSHA);
  EXPECT_EQ(stored[0].GitCommitSHA.size(), 12u);
  EXPECT_TRUE(stored[0].GitCommitMsg.starts_with("gitops sync "));
  EXPECT_EQ(stored[0].OperationSummary, first.History->OperationSummary);
  EXPECT_TRUE(stored[0].StartedAt && stored[0].FinishedAt);
  EXPECT_TRUE(repos->GetByID(ctx, repo.ID).value()->LastSyncAt.has_value());

  auto second = engine->Sync(ctx, t, "webhook", "webhook");
  ASSERT_TRUE(second) << ErrorText(second.Err);
  EXPECT_EQ(Items(*second.History), (std::vector<std::string>{"web-a:reused", "web-b:reused"}));
  // Nothing was a draft any more: no second pass through the gate.
  EXPECT_EQ(gate->calls.size(), 2u);
}

TEST_P(EngineTest, OnlyTheAutoPolicyActivatesAndAPendingApprovalWaits) {
  ASSERT_TRUE(hub::NewReleaseChannelService(db, channels, states)
                  ->CreateChannel(ctx, "gated", "", {}, *hub::JSON::Parse(R"({"approvers":["ops"]})")));
  folder.Write("manual/declaration.yaml", Declaration("m1"));
  folder.Write("scheduled/declaration.yaml", Declaration("s1"));
  folder.Write("gated/declaration.yaml", Declaration("g1", "shop", "channel: gated\n"));
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"manual", "manual", "m1"}, {"scheduled", "scheduled", "s1"}, {"gated", "auto", "g1"}};
  for (const auto& [path, policy, name] : cases) {
    auto run = engine->Sync(ctx, Target(path, policy), "manual", "bob");
    ASSERT_TRUE(run) << name << ": " << ErrorText(run.Err);
    EXPECT_EQ(Items(*run.History), std::vector<std::string>{name + ":created"});
    EXPECT_EQ(State(name).Status, "draft") << name;
  }
  EXPECT_TRUE(gate->calls.empty());
  bool waited = false;
  for (const auto& r : sink->Records())
    waited = waited || r.message == "期望状态待审批，暂不激活（等待审批通过后生效）";
  EXPECT_TRUE(waited);
}

TEST_P(EngineTest, AGateRefusalKeepsWhatWentBeforeAndAnswersWithTheGatesStatus) {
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
  EXPECT_EQ(State("three").Status, "draft");
  auto stored = Entries(t);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, "failed");
  EXPECT_EQ(stored[0].Error, Q(run.Err).Detail);
  EXPECT_TRUE(stored[0].FinishedAt.has_value());
  EXPECT_EQ(Items(stored[0]), (std::vector<std::string>{"one:created", "two:created"}));
  EXPECT_EQ(run.History->OperationSummary, stored[0].OperationSummary);
}

TEST_P(EngineTest, RefusalsBeforeTheRunWriteNoEntry) {
  const uint64_t paused = Target("d", "auto", "", "paused");
  GitRepository off{.ProjectID = 7, .Name = "off", .URL = folder.path.string(), .Status = "disabled"};
  ASSERT_TRUE(repos->Create(ctx, off));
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
    ASSERT_EQ(stored.size(), ++n);
    EXPECT_EQ(stored.back().Status, "failed");
    EXPECT_EQ(stored.back().Error, Q(run.Err).Detail);
    EXPECT_TRUE(stored.back().FinishedAt.has_value());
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
  EXPECT_EQ(back.History->GitCommitSHA, sync.History->GitCommitSHA);
  auto items = ParseSummary(back.History->OperationSummary).value();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.Status, "rolled_back");
    auto copy = states->GetByID(ctx, item.DesiredStateID).value();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Status, "active");
    EXPECT_TRUE(copy->Name.starts_with(item.Name + "-rollback-")) << copy->Name;
    EXPECT_EQ(copy->RollbackOf, State(item.Name).ID);
  }
  EXPECT_EQ(Entries(t).back().Status, "success");

  // A policy added since then stops the rollback before anything changes.
  gate->deny = {"two"};
  auto refused = engine->Rollback(ctx, sync.History->ID, "bob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Q(refused.Err).Status, 403);
  EXPECT_TRUE(Q(refused.Err).Detail.starts_with("安全门禁拒绝激活回滚声明 \"two\": ")) << Q(refused.Err).Detail;
  EXPECT_EQ(refused.History->Status, "failed");
  EXPECT_EQ(Items(Entries(t).back()), std::vector<std::string>{"one:rolled_back"});
  auto twos = db::Count<hub::DesiredState>(ctx, db, "app = ?", {"blog"});
  EXPECT_EQ(twos.value(), 2);  // the original and the first copy
}

TEST_P(EngineTest, RollbackNeedsASummary) {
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
  EXPECT_EQ(Entries(t).size(), 1u);
}

TEST(CronTest, FiveFieldsDescriptorsAndZones) {
  for (const char* ok : {"*/5 * * * *", "0 3 * * 1-5", "CRON_TZ=Asia/Shanghai 0 3 * * *", "TZ=UTC 30 2 1 * *",
                         "@daily", "@hourly", "@every 90s"}) {
    EXPECT_TRUE(ParseCron(ok)) << ok;
  }
  for (const char* bad : {"0 */5 * * * *", "* * * *", "@fortnightly", "61 * * * *", ""}) {
    EXPECT_FALSE(ParseCron(bad)) << bad;
  }
}

TEST_P(EngineTest, TheSchedulerRunsActiveScheduledTargetsWithAnExpression) {
  folder.Write("d/declaration.yaml", Declaration("cron-made"));
  const uint64_t runs = Target("d", "scheduled", "*/5 * * * *");
  const uint64_t bad = Target("d", "scheduled", "every tuesday");
  const uint64_t none = Target("d", "scheduled");
  Target("d", "scheduled", "* * * * *", "paused");
  Target("d", "auto", "* * * * *");
  sched = engine->StartScheduler(ctx);
  EXPECT_EQ(engine->ScheduledTargets(), std::vector<uint64_t>{runs});
  std::set<std::pair<std::string, int64_t>> logged;
  for (const auto& r : sink->Records())
    for (const auto& a : r.attrs)
      if (a.key == "target_id") logged.emplace(r.message, std::get<int64_t>(a.value));
  EXPECT_TRUE(logged.contains({"注册 cron 表达式失败", static_cast<int64_t>(bad)}));
  EXPECT_TRUE(logged.contains({"scheduled 同步目标缺少 SyncCron，跳过", static_cast<int64_t>(none)}));
  EXPECT_TRUE(logged.contains({"已注册 scheduled 同步目标", static_cast<int64_t>(runs)}));

  clock->Advance(5min);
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

  ASSERT_TRUE(targets->UpdateStatus(ctx, runs, "paused"));
  engine->ReloadScheduledTargets(ctx);
  EXPECT_TRUE(engine->ScheduledTargets().empty());
  EXPECT_EQ(sched->Size(), 0u);
}

VT_INSTANTIATE_DIALECTS(EngineTest);

}  // namespace
}  // namespace vantri::dorvane::gitops
