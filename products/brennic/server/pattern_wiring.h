// Adapters between the server and the pattern package: the one pattern
// service over the database, the timeline, the bus and the graph store; the
// built-in rules; the scheduler started after the seeds; the demonstration
// rules; and the sixteen routes behind the access-policy checks.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "products/brennic/pattern/scheduler.h"
#include "products/brennic/pattern/service.h"

namespace vantri::brennic::server {

class Server;

// The pattern service of the server, with the built-in rules seeded (a
// failure is logged and start-up goes on).
std::shared_ptr<pattern::PatternService> BuildPattern(const ctx::Context& bg, Server& s);

// The scheduler over the server's pattern service and bus, started (a
// failure is logged and start-up goes on); none without a service.
std::shared_ptr<pattern::Scheduler> StartPatternScheduler(const ctx::Context& bg, Server& s);

// The demonstration rules "高频事件预警" and "大额资金异常" (draft, created by
// "bootstrap-seed"), once.
Status seedPattern(const ctx::Context& c, const db::Database& db);

// The pattern routes on the signed-in group.
void RegisterPatternRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
