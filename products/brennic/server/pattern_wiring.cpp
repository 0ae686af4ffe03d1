/*
 * Builds the pattern service, stores its built-in rules, starts its scheduler and registers its
 * routes. The scheduler and the routes both read s.patternSvc and do nothing while it is null, so
 * the service has to be built and stored on the server first. Failed preset seeding or a failed
 * scheduler start is logged and does not stop the server.
 */
#include "products/brennic/server/pattern_wiring.h"

#include "platform/db/crud.h"
#include "platform/scheduler/scheduler.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/pattern/routes.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

std::shared_ptr<pattern::PatternService> BuildPattern(const ctx::Context& bg, Server& s) {
  auto svc = pattern::NewPatternServiceWithGraph(s.db, s.timelineSvc, s.eventBus, s.graphStore);
  // Returns how many rules were added; zero logs nothing.
  auto inserted = pattern::SeedPresetRules(bg, s.db);
  if (!inserted) {
    s.logger.Warn("Brennic 预置模式规则 seed 失败（服务继续启动）", {{"error", ErrorText(inserted.error())}});
  } else if (*inserted > 0) {
    s.logger.Info("Brennic 预置模式规则已入库", {{"inserted", *inserted}});
  }
  return svc;
}

std::shared_ptr<pattern::Scheduler> StartPatternScheduler(const ctx::Context& bg, Server& s) {
  if (!s.patternSvc) return nullptr;
  auto sched = std::make_shared<pattern::Scheduler>(s.logger);
  // Each timed rule evaluates once per tick for every instance on the
  // database; a claim left ahead by a clock set back does not block it.
  sched->SetTickClaim([db = s.db, logger = s.logger](const std::string& job, int64_t tick, int64_t interval) {
    auto claimed = scheduler::ClaimTick(ctx::Background(), db, "brennic", job, tick, interval, logger);
    if (!claimed) logger.Warn("模式定时评估认领失败", {{"job", job}, {"error", ErrorText(claimed.error())}});
    // A failed claim counts as not won: this instance skips the tick and does not risk a second
    // evaluation.
    return claimed && *claimed;
  });
  // The scheduler is returned even if this fails, so a non-null result does not mean that it runs.
  if (auto st = sched->Start(bg, s.patternSvc, s.eventBus); !st)
    s.logger.Warn("Brennic 模式识别调度器启动失败（服务继续启动）", {{"error", ErrorText(st.error())}});
  return sched;
}

Status seedPattern(const ctx::Context& c, const db::Database& db) {
  // The name of the first rule below stands for the whole set: if it is found, neither rule is
  // created. Renaming that rule means changing this lookup too.
  VT_TRY(int64_t n, db::Count<pattern::PatternRule>(c, db, "name = ?", {"高频事件预警"}));
  if (n > 0) return {};
  auto svc = pattern::NewPatternService(db, nullptr);
  // These start as drafts although Enabled is true; the created_by value sets them apart from the
  // presets.
  const pattern::CreateRuleRequest rules[] = {
      {.Name = "高频事件预警",
       .Description = "30 天内 incident 事件数达到 3 起触发预警",
       .PatternType = "frequency",
       .Config = Json{{"window_days", 30}, {"min_count", 3}, {"event_type", "incident"}},
       .Target = "timeline",
       .Severity = "高",
       .Enabled = true,
       .CreatedBy = "bootstrap-seed"},
      {.Name = "大额资金异常",
       .Description = "融合实体资金属性超过 10 万触发异常",
       .PatternType = "anomaly",
       .Config = Json{{"field", "amount"}, {"operator", "gt"}, {"threshold", 100000}, {"entity_type", "person"}},
       .Target = "entity",
       .Severity = "中",
       .Enabled = true,
       .CreatedBy = "bootstrap-seed"},
  };
  for (const auto& r : rules) VT_CHECK(svc->CreateRule(c, r));
  return {};
}

// Both callbacks hold the server by reference, so it has to outlive the router group.
void RegisterPatternRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.patternSvc) return;
  pattern::RegisterRoutes(
      tok, s.patternSvc,
      {.guard = [&s](std::string resource, std::string action) { return s.abacPEP(std::move(resource), std::move(action)); },
       .entity_visible = [&s](http::Context& c, const std::string& id) { return s.entityVisible(c, id); }});
}

}  // namespace vantri::brennic::server
