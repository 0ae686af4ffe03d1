#include "products/dorvane/envmgr/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>

#include "products/dorvane/envmgr/envmgr_testing.h"
#include "testing/poll.h"

namespace vantri::dorvane::envmgr {
namespace {

using namespace std::chrono_literals;
using testing::Code;
using testing::Detail;
using testing::HTTPStatus;

// The real repository, except that reading an environment lets a heartbeat
// of it land right after the read, as one racing a tick would.
class heartbeatAfterRead final : public EnvironmentRepository {
 public:
  heartbeatAfterRead(std::shared_ptr<EnvironmentRepository> real, Time at) : real_(std::move(real)), at_(at) {}
  Status Create(const ctx::Context& c, Environment& e) const override { return real_->Create(c, e); }
  Result<std::optional<Environment>> GetByID(const ctx::Context& c, uint64_t id) const override {
    auto e = real_->GetByID(c, id);
    if (e && *e) VT_CHECK(real_->TouchHeartbeat(c, id, at_));
    return e;
  }
  Status Update(const ctx::Context& c, Environment& e, const Environment& read) const override {
    return real_->Update(c, e, read);
  }
  Status Delete(const ctx::Context& c, uint64_t id) const override { return real_->Delete(c, id); }
  Result<std::vector<Environment>> List(const ctx::Context& c, int64_t l, int64_t o) const override {
    return real_->List(c, l, o);
  }
  Result<std::optional<Environment>> GetByName(const ctx::Context& c, const std::string& n) const override {
    return real_->GetByName(c, n);
  }
  Result<std::optional<Environment>> FindByProjectAndName(const ctx::Context& c, uint64_t p,
                                                          const std::string& n) const override {
    return real_->FindByProjectAndName(c, p, n);
  }
  Result<std::vector<Environment>> ListByProject(const ctx::Context& c, uint64_t p) const override {
    return real_->ListByProject(c, p);
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& s) const override {
    return real_->UpdateStatus(c, id, s);
  }
  Status TouchHeartbeat(const ctx::Context& c, uint64_t id, Time at) const override {
    return real_->TouchHeartbeat(c, id, at);
  }
  Result<bool> UpdateStatusIfHeartbeat(const ctx::Context& c, uint64_t id, const std::string& s,
                                       const std::optional<Time>& seen) const override {
    return real_->UpdateStatusIfHeartbeat(c, id, s, seen);
  }

 private:
  std::shared_ptr<EnvironmentRepository> real_;
  Time at_;
};

class HeartbeatTest : public testing::EnvDBTest {
 protected:
  void SetUp() override {
    EnvDBTest::SetUp();
    if (IsSkipped()) return;
    monitor = NewHeartbeatMonitor(db, envRepo, agentRepo, {WithClock([this] { return now; })});
    project = AddProject("p");
  }
  // An environment with one agent of that status whose last heartbeat is `age` before now.
  Environment Aged(const std::string& name, std::chrono::seconds age, const std::string& env_status,
                   const std::string& agent_status = kAgentActive) {
    Environment e = AddEnv(project, name);
    AddAgent(e.ID, name + "-agent", agent_status);
    EXPECT_TRUE(envRepo->TouchHeartbeat(ctx, e.ID, now - age));
    EXPECT_TRUE(envRepo->UpdateStatus(ctx, e.ID, env_status));
    return e;
  }

  std::shared_ptr<HeartbeatMonitor> monitor;
  uint64_t project = 0;
};

TEST_P(HeartbeatTest, TickAgesByTheNewestHeartbeat) {
  struct Case {
    std::string name;
    std::chrono::seconds age;
    std::string before, after;
    std::string agent_status = kAgentActive;
  };
  const std::vector<Case> cases = {
      {"fresh", 89s, "online", "online"},
      {"ninety", 90s, "online", "degraded"},
      {"late", 299s, "registering", "degraded"},
      {"gone", 300s, "online", "offline"},
      {"hand-offline", 120s, "offline", "degraded"},
      {"hand-online", 400s, "degraded", "offline"},
      {"disconnected", 95s, "online", "degraded", kAgentDisconnected},
      {"pending-only", 999s, "online", "online", kAgentPending},
      {"revoked-only", 999s, "online", "online", kAgentRevoked},
  };
  std::vector<Environment> envs_made;
  for (const auto& c : cases) envs_made.push_back(Aged(c.name, c.age, c.before, c.agent_status));
  ASSERT_TRUE(monitor->Tick(ctx, now));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Reread(envs_made[i].ID).Status, cases[i].after) << cases[i].name;
}

TEST_P(HeartbeatTest, AnEnvironmentAlreadyAtItsAgeIsNotWritten) {
  Environment e = Aged("e", 120s, kEnvDegraded);
  const Time updated = Reread(e.ID).UpdatedAt;
  ASSERT_TRUE(monitor->Tick(ctx, now));
  EXPECT_EQ(Reread(e.ID).Status, kEnvDegraded);
  EXPECT_EQ(Reread(e.ID).UpdatedAt, updated);
}

TEST_P(HeartbeatTest, WithoutAHeartbeatTheNewestConnectionCounts) {
  Environment e = AddEnv(project, "e");
  Agent old_one = AddAgent(e.ID, "old", kAgentActive);
  Agent recent = AddAgent(e.ID, "recent", kAgentDisconnected);
  Environment never = AddEnv(project, "never");
  AddAgent(never.ID, "silent", kAgentActive);
  ASSERT_TRUE(db.Exec(ctx, "UPDATE env_agents SET connected_at = ? WHERE id = ?", {now - 400s, old_one.ID}));
  ASSERT_TRUE(db.Exec(ctx, "UPDATE env_agents SET connected_at = ? WHERE id = ?", {now - 100s, recent.ID}));
  ASSERT_TRUE(monitor->Tick(ctx, now));
  EXPECT_EQ(Reread(e.ID).Status, kEnvDegraded);
  EXPECT_EQ(Reread(never.ID).Status, kEnvRegistering);
}

TEST_P(HeartbeatTest, AHeartbeatLandingDuringATickIsNotAgedAway) {
  Environment e = Aged("e", 400s, kEnvOnline);
  auto racing = NewHeartbeatMonitor(db, std::make_shared<heartbeatAfterRead>(envRepo, now), agentRepo);
  ASSERT_TRUE(racing->Tick(ctx, now));
  EXPECT_EQ(Reread(e.ID).Status, kEnvOnline);
  EXPECT_EQ(Reread(e.ID).LastHeartbeatAt, now);
  ASSERT_TRUE(monitor->Tick(ctx, now + 90s));
  EXPECT_EQ(Reread(e.ID).Status, kEnvDegraded);
}

TEST_P(HeartbeatTest, TouchMarksAgentActiveAndEnvironmentOnline) {
  Environment e = AddEnv(project, "e");
  ASSERT_TRUE(envRepo->UpdateStatus(ctx, e.ID, kEnvOffline));
  Agent a = AddAgent(e.ID, "edge", kAgentDisconnected);
  ASSERT_TRUE(monitor->Touch(ctx, "edge", "10.1.1.1"));
  now += 5s;
  ASSERT_TRUE(monitor->Touch(ctx, "edge", ""));
  const Agent stored = RereadAgent(a.ID);
  EXPECT_EQ(stored.Status, kAgentActive);
  EXPECT_EQ(stored.LastIP, "10.1.1.1");
  EXPECT_EQ(stored.ConnectedAt, now);
  EXPECT_FALSE(stored.DisconnectedAt);
  EXPECT_EQ(Reread(e.ID).Status, kEnvOnline);
  EXPECT_EQ(Reread(e.ID).LastHeartbeatAt, now);
}

TEST_P(HeartbeatTest, TouchRefusesUnregisteredAndRevokedAgentsWithoutWriting) {
  Environment e = AddEnv(project, "e");
  Agent a = AddAgent(e.ID, "edge", kAgentRevoked);
  auto unknown = monitor->Touch(ctx, "ghost", "1.2.3.4");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), "NOT_FOUND");
  EXPECT_EQ(Detail(unknown.error()), "agent ghost not found");
  auto revoked = monitor->Touch(ctx, "edge", "1.2.3.4");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(Code(revoked.error()), "AUTHZ_ERROR");
  EXPECT_EQ(HTTPStatus(revoked.error()), 403);
  EXPECT_EQ(Detail(revoked.error()), "agent edge 已吊销，拒绝心跳上报");
  EXPECT_EQ(RereadAgent(a.ID).Status, kAgentRevoked);
  EXPECT_EQ(RereadAgent(a.ID).LastIP, "");
  EXPECT_EQ(Reread(e.ID).Status, kEnvRegistering);
  EXPECT_FALSE(Reread(e.ID).LastHeartbeatAt);
}

TEST_P(HeartbeatTest, TheLoopTicksOnItsClockUntilStopped) {
  Environment e = Aged("e", 10s, kEnvOnline);
  std::atomic<int> reads{0};
  auto loop_monitor = NewHeartbeatMonitor(db, envRepo, agentRepo, {WithClock([this, &reads] {
                                            ++reads;
                                            return now + 1h;
                                          })});
  auto stop = loop_monitor->Start(ctx, 1ms);
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Reread(e.ID).Status == kEnvOffline; }));
  stop();
  const int after_stop = reads.load();
  stop();
  EXPECT_EQ(reads.load(), after_stop);
}

VT_INSTANTIATE_DIALECTS(HeartbeatTest);

}  // namespace
}  // namespace vantri::dorvane::envmgr
