// The agent heartbeat monitor: every accepted agent report is a heartbeat
// (Touch), and a background tick ages environments whose agents went
// quiet: "degraded" after 90 s, "offline" after 300 s.
//
//   auto hb = envmgr::NewHeartbeatMonitor(db, env_repo, agent_repo, {envmgr::WithLogger(logger)});
//   VT_CHECK(hb->Touch(ctx, "edge-1", "10.0.0.7"));   // agent "active", its environment "online"
//   auto stop = hb->Start(ctx, 0s);                    // a tick every 30 s, the first one 30 s from now
//   stop();                                            // ends the loop and waits for it
//
// A tick writes an environment only while its heartbeat time is still the
// one the tick read, so a heartbeat landing meanwhile is never aged away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/envmgr/service.h"

namespace vantri::dorvane::envmgr {

inline constexpr std::chrono::seconds DefaultDegradedAfter{90};
inline constexpr std::chrono::seconds DefaultOfflineAfter{300};
inline constexpr std::chrono::seconds DefaultTickInterval{30};

class HeartbeatMonitor;
using HeartbeatOption = std::function<void(HeartbeatMonitor&)>;
HeartbeatOption WithLogger(log::Logger logger);
// The monitor's clock (tests move it by hand).
HeartbeatOption WithClock(Clock now);

class HeartbeatMonitor : public std::enable_shared_from_this<HeartbeatMonitor> {
 public:
  HeartbeatMonitor(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                   std::shared_ptr<AgentRepository> agents);

  // One heartbeat of the named agent (untrimmed) from the client address.
  // NOT_FOUND "agent <name> not found" for an unregistered agent; AUTHZ_ERROR
  // 403 "agent <name> 已吊销，拒绝心跳上报" for a revoked one (also when the
  // revocation lands between the read and the write); nothing is written
  // then.
  Status Touch(const ctx::Context& c, const std::string& agent_name, const std::string& client_ip) const;
  // One ageing pass as of `now`; the first failure ends it.
  Status Tick(const ctx::Context& c, Time now) const;
  // Ticks every interval (30 s for 0 or less) until c ends or the returned
  // function is called; that function waits for the loop to end.
  std::function<void()> Start(const ctx::Context& c, std::chrono::milliseconds interval);
  // Asked before each pass; a pass runs only when it answers true (one
  // process of several on one database). Set before Start.
  void SetGate(std::function<bool()> gate) { gate_ = std::move(gate); }

 private:
  friend HeartbeatOption WithLogger(log::Logger logger);
  friend HeartbeatOption WithClock(Clock now);

  db::Database db_;
  std::shared_ptr<EnvironmentRepository> envs_;
  std::shared_ptr<AgentRepository> agents_;
  Clock now_;
  std::function<bool()> gate_;
  std::chrono::seconds degraded_after_ = DefaultDegradedAfter;
  std::chrono::seconds offline_after_ = DefaultOfflineAfter;
  log::Logger logger_;
};

std::shared_ptr<HeartbeatMonitor> NewHeartbeatMonitor(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                                                      std::shared_ptr<AgentRepository> agents,
                                                      const std::vector<HeartbeatOption>& options = {});

}  // namespace vantri::dorvane::envmgr
