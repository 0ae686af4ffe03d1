/*
 * Checks the database tables, the LLM gateway's providers, the scheduler jobs and the task queue,
 * and reports each as an item with a name, a status and a detail text. BootstrapSummary runs the
 * checks in a fixed order, logs them as one record and returns the same items. A missing
 * dependency or a failed count becomes a warn item, so one bad part does not keep the others from
 * being reported.
 */
#include <fmt/format.h>

#include "platform/ctx/context.h"
#include "platform/db/value.h"
#include "platform/text/text.h"
#include "products/caldrin/monitoring/monitoring.h"

namespace vantri::caldrin::monitoring {

namespace {

constexpr const char* kNoDatabase = "db 为空，未统计";

CheckItem ok(const char* name, std::string detail) { return {name, "ok", std::move(detail)}; }
CheckItem warn(const char* name, std::string detail) { return {name, "warn", std::move(detail)}; }

// Returns the first column of the query's row as an integer. A failed query or conversion comes
// back as an error, whose text the checks put into their detail.
Result<int64_t> count(const db::Database& db, std::string_view sql, const db::Args& args = {}) {
  VT_TRY(auto row, db.QueryRow(ctx::Background(), sql, args));
  return db::ToInt(row[0]);
}

CheckItem checkTablesMigrated(const db::Database* db) {
  // Covers both a null pointer and a database handle that tests false.
  if (!db || !*db) return warn("tables_migrated", kNoDatabase);
  const bool pg = db->GetDialect() == db::Dialect::Postgres;
  // Every dialect but Postgres gets the sqlite_master statement; where that table does not exist,
  // the count fails and the item is a warning.
  auto n = count(*db, pg ? "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"
                         : "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!n) return warn("tables_migrated", "统计表迁移数失败: " + ErrorText(n.error()));
  return ok("tables_migrated", std::to_string(*n) + " 张表");
}

CheckItem checkLLMRoutes(const GatewayStateReader* gateway) {
  if (!gateway) return warn("llm_routes", "LLM 网关未装配（fusion 未注入）");
  const auto providers = gateway->Providers();
  if (providers.empty()) return warn("llm_routes", "LLM 网关已创建但未配置任何 Provider（缺 API key），本地规则降级可用");
  return ok("llm_routes", fmt::format("{} 个 Provider: {}", providers.size(), text::Join(providers, ",")));
}

CheckItem checkSchedulerJobs(const db::Database* db, int64_t jobs) {
  // A count of 0 or more is reported as given, without touching the database; a negative one, such
  // as -1, means the rows are counted here.
  if (jobs >= 0) return ok("scheduler_jobs", std::to_string(jobs) + " 个调度任务");
  if (!db || !*db) return warn("scheduler_jobs", kNoDatabase);
  auto n = count(*db, "SELECT COUNT(*) FROM scheduler_jobs");
  if (!n) return warn("scheduler_jobs", "统计调度任务失败: " + ErrorText(n.error()));
  return ok("scheduler_jobs", std::to_string(*n) + " 个调度任务");
}

CheckItem checkTaskQueue(const db::Database* db) {
  if (!db || !*db) return warn("task_queue", kNoDatabase);
  auto n = count(*db, "SELECT COUNT(*) FROM tasks WHERE status = ?", {std::string("queued")});
  if (!n) return warn("task_queue", "统计任务队列失败: " + ErrorText(n.error()));
  return ok("task_queue", std::to_string(*n) + " 个排队任务");
}

}  // namespace

Json ToJson(const CheckItem& item) {
  return Json{{"name", item.Name}, {"status", item.Status}, {"detail", item.Detail}};
}

std::vector<CheckItem> BootstrapSummary(const log::Logger& logger, const db::Database* db,
                                        const GatewayStateReader* gateway, int64_t scheduler_jobs) {
  // Braced initialisers are evaluated left to right, so the checks run in the order in which they
  // are listed.
  std::vector<CheckItem> items = {checkTablesMigrated(db), checkLLMRoutes(gateway),
                                  checkSchedulerJobs(db, scheduler_jobs), checkTaskQueue(db)};
  Json list = Json::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  // The whole list goes first as JSON text, then one attribute per check: four checks give five
  // attributes.
  log::Attrs attrs{{"items", json::Write(list)}};
  for (const auto& item : items) attrs.emplace_back(item.Name, item.Detail);
  logger.Info("bootstrap_summary", std::move(attrs));
  return items;
}

}  // namespace vantri::caldrin::monitoring
