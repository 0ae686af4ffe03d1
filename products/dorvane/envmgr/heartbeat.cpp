#include "products/dorvane/envmgr/heartbeat.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "products/dorvane/access/access.h"

namespace vantri::dorvane::envmgr {

HeartbeatOption WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](HeartbeatMonitor& m) { m.logger_ = logger; };
}

HeartbeatOption WithClock(Clock now) {
  return [now = std::move(now)](HeartbeatMonitor& m) {
    if (now) m.now_ = now;
  };
}

HeartbeatMonitor::HeartbeatMonitor(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                                   std::shared_ptr<AgentRepository> agents)
    : db_(std::move(db)),
      envs_(std::move(envs)),
      agents_(std::move(agents)),
      now_([] { return text::Now(); }),
      logger_(log::Default()) {}

Status HeartbeatMonitor::Touch(const ctx::Context& c, const std::string& agent_name,
                               const std::string& client_ip) const {
  VT_TRY(auto found, agents_->GetByName(c, agent_name));
  if (!found) return Fail(access::NotFound("agent " + agent_name + " not found"));
  Agent a = std::move(*found);
  const Error revoked = access::Coded("AUTHZ_ERROR", 403, "agent " + agent_name + " 已吊销，拒绝心跳上报");
  if (a.Status == kAgentRevoked) return Fail(revoked);
  const Time now = now_();
  VT_TRY(auto written, agents_->MarkActive(c, a, now, client_ip));
  if (!written) return Fail(revoked);
  return envs_->TouchHeartbeat(c, a.EnvironmentID, now);
}

Status HeartbeatMonitor::Tick(const ctx::Context& c, Time now) const {
  VT_TRY(auto agents, agents_->ListActiveOrDisconnected(c));
  std::map<uint64_t, std::optional<Environment>> envs;
  std::map<uint64_t, Time> last_seen;
  for (const auto& a : agents) {
    auto it = envs.find(a.EnvironmentID);
    if (it == envs.end()) {
      VT_TRY(auto env, envs_->GetByID(c, a.EnvironmentID));
      it = envs.emplace(a.EnvironmentID, std::move(env)).first;
    }
    if (!it->second) continue;
    const std::optional<Time> seen = it->second->LastHeartbeatAt ? it->second->LastHeartbeatAt : a.ConnectedAt;
    if (!seen) continue;
    auto [kept, inserted] = last_seen.emplace(a.EnvironmentID, *seen);
    if (!inserted && *seen > kept->second) kept->second = *seen;
  }
  for (const auto& [env_id, seen] : last_seen) {
    const Environment& env = *envs.at(env_id);
    const auto elapsed = now - seen;
    const char* status = nullptr;
    if (elapsed >= offline_after_) {
      status = kEnvOffline;
    } else if (elapsed >= degraded_after_) {
      status = kEnvDegraded;
    }
    if (!status || env.Status == status) continue;
    // A heartbeat since the read wins: the row is left as it is.
    VT_TRY(auto aged, envs_->UpdateStatusIfHeartbeat(c, env_id, status, env.LastHeartbeatAt));
    (void)aged;
  }
  return {};
}

namespace {

// The loop's thread and the context that ends it; ending it waits for the
// thread.
struct Loop {
  ctx::Context c;
  std::jthread thread;
  std::once_flag stopped;
  void Stop() {
    std::call_once(stopped, [this] {
      c.Cancel();
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    });
  }
  ~Loop() { Stop(); }
};

}  // namespace

std::function<void()> HeartbeatMonitor::Start(const ctx::Context& c, std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) interval = DefaultTickInterval;
  auto loop = std::make_shared<Loop>();
  loop->c = c.WithCancel();
  auto self = shared_from_this();
  loop->thread = std::jthread([self, lc = loop->c, interval] {
    while (lc.Sleep(interval)) {
      if (self->gate_ && !self->gate_()) continue;
      if (auto st = self->Tick(lc, self->now_()); !st)
        self->logger_.Error("envmgr heartbeat tick failed", {{"error", ErrorText(st.error())}});
    }
  });
  return [loop] { loop->Stop(); };
}

std::shared_ptr<HeartbeatMonitor> NewHeartbeatMonitor(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                                                      std::shared_ptr<AgentRepository> agents,
                                                      const std::vector<HeartbeatOption>& options) {
  auto m = std::make_shared<HeartbeatMonitor>(std::move(db), std::move(envs), std::move(agents));
  for (const auto& o : options)
    if (o) o(*m);
  return m;
}

}  // namespace vantri::dorvane::envmgr
