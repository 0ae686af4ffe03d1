/*
 * Adds caldrin's metric families to the platform's request families and adapts the LLM gateway to
 * the reader the registry asks. A scrape has two parts: renderRequestsLocked writes figures held
 * in memory, and renderUnlocked reads the rest from the database. The attached reader, the opening
 * counts and the set queue depth share mu_, which is not held while a statement runs. Family heads
 * are written before their figures are fetched, so a failed query costs samples but leaves the
 * heads in place.
 */
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/value.h"
#include "platform/llm/gateway.h"
#include "platform/text/text.h"
#include "products/caldrin/monitoring/monitoring.h"

namespace vantri::caldrin::monitoring {

namespace {

using metrics::Family;

// Shares ownership, so the gateway lives at least as long as this reader. Neither method tests gw_
// for null; NewLLMGatewayReader keeps a null gateway from getting here.
class llmGatewayAdapter final : public GatewayStateReader {
 public:
  explicit llmGatewayAdapter(std::shared_ptr<llm::Gateway> gw) : gw_(std::move(gw)) {}
  std::string CircuitState(const std::string& provider) const override { return gw_->CircuitState(provider); }
  std::vector<std::string> Providers() const override { return gw_->Providers(); }

 private:
  std::shared_ptr<llm::Gateway> gw_;
};

// Ignores case, so "OPEN" gives 3. Whatever is neither open nor half_open, an unknown or empty
// state included, is reported as closed.
int stateCode(const std::string& state) {
  const std::string s = text::ToLower(state);
  if (s == "open") return 3;
  if (s == "half_open") return 2;
  return 1;
}

// Labels arrive complete with their braces.
void sample(std::string& out, std::string_view name, std::string_view labels, int64_t value) {
  out.append(name).append(labels).append(" ").append(std::to_string(value)).append("\n");
}

// The quotes come from text::Quote, so callers pass the bare value.
std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + text::Quote(value);
}

// A grouped count's rows: the texts of the first `keys` columns and the
// count after them.
Result<std::vector<std::pair<std::vector<std::string>, int64_t>>> grouped(const db::Database& db,
                                                                        std::string_view sql, size_t keys) {
  // Runs on a background context, so the statement is not tied to the scrape's own request.
  VT_TRY(auto rows, db.Query(ctx::Background(), sql));
  std::vector<std::pair<std::vector<std::string>, int64_t>> out;
  for (const db::Row& row : rows) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < keys; ++i) {
      // One value that does not convert ends the whole call with an error; rows read so far are
      // dropped.
      VT_TRY(auto t, db::ToText(row[i]));
      texts.push_back(std::move(t));
    }
    // The count sits right after the keys: with two keys it is row[2]. The statement must select
    // its columns in that order.
    VT_TRY(int64_t n, db::ToInt(row[keys]));
    out.emplace_back(std::move(texts), n);
  }
  return out;
}

// Meant for a COUNT(*) without GROUP BY, which yields one row even for an empty table, so row[0]
// exists.
Result<int64_t> countOf(const db::Database& db, std::string_view sql, const db::Args& args = {}) {
  VT_TRY(auto row, db.QueryRow(ctx::Background(), sql, args));
  return db::ToInt(row[0]);
}

}  // namespace

std::shared_ptr<GatewayStateReader> NewLLMGatewayReader(std::shared_ptr<llm::Gateway> gw) {
  // AttachGateway ignores a null reader, so the two calls can be chained without a test in
  // between.
  if (!gw) return nullptr;
  return std::make_shared<llmGatewayAdapter>(std::move(gw));
}

PrometheusRegistry::PrometheusRegistry(std::optional<db::Database> db, log::Logger logger)
    : metrics::PrometheusRegistry({.uptime_family = "caldrin_uptime_seconds", .count_failed_handlers = true}),
      db_(std::move(db)),
      logger_(std::move(logger)) {}

void PrometheusRegistry::AttachGateway(std::shared_ptr<GatewayStateReader> reader) {
  if (!reader) return;
  std::lock_guard lock(mu_);
  gateway_ = std::move(reader);
}

void PrometheusRegistry::SetTaskQueueDepth(int64_t n) {
  std::lock_guard lock(mu_);
  // Negative depths collapse into -1, the mark for "count the table".
  taskQueueDepth_ = n < 0 ? -1 : n;
}

void PrometheusRegistry::IncCircuitOpen(const std::string& provider) {
  std::lock_guard lock(mu_);
  // A new provider starts from 0, so it appears in the scrape from its first opening on. The
  // ordered map keeps the samples sorted by provider.
  circuitOpens_[provider] += 1;
}

void PrometheusRegistry::renderRequestsLocked(std::string& out, const Requests& requests) {
  metrics::PrometheusRegistry::renderRequestsLocked(out, requests);
  // Held to the end, so the gateway is asked while mu_ is locked. Code holding one of the
  // gateway's own locks must not wait for mu_, for instance through IncCircuitOpen, or the two
  // could block each other.
  std::lock_guard lock(mu_);
  Family(out, "caldrin_llm_circuit_open_total", "LLM Provider 熔断打开累计次数", "counter");
  for (const auto& [provider, n] : circuitOpens_)
    sample(out, "caldrin_llm_circuit_open_total", "{" + label("provider", provider) + "}", n);
  Family(out, "caldrin_llm_circuit_state", "LLM Provider 当前熔断状态（closed=1, half_open=2, open=3）", "gauge");
  if (!gateway_) return;
  for (const auto& p : gateway_->Providers())
    sample(out, "caldrin_llm_circuit_state", "{" + label("provider", p) + "}", stateCode(gateway_->CircuitState(p)));
}

int64_t PrometheusRegistry::taskQueueDepthNow() {
  {
    // The inner scope releases the lock before the count below, so a slow database does not hold
    // up the setters.
    std::lock_guard lock(mu_);
    if (taskQueueDepth_ >= 0) return taskQueueDepth_;
  }
  // Two tests, as the optional may be empty or may hold a handle that is not open.
  if (!db_ || !*db_) return 0;
  auto n = countOf(*db_, "SELECT COUNT(*) FROM tasks WHERE status = ?", {std::string("queued")});
  // A failed count shows the same 0 as an empty queue; the warning tells them apart.
  if (!n) {
    logger_.Warn("聚合 tasks 队列深度失败", {{"error", ErrorText(n.error())}});
    return 0;
  }
  return *n;
}

void PrometheusRegistry::renderUnlocked(std::string& out) {
  const bool has_db = db_ && *db_;
  Family(out, "caldrin_llm_gateway_calls_total", "LLM 网关调用总数（聚合平台共享 llm_call_logs）", "counter");
  if (has_db) {
    auto calls = grouped(*db_,
                         "SELECT CASE WHEN success THEN 'success' ELSE 'error' END AS result, COUNT(*) AS n "
                         "FROM llm_call_logs GROUP BY 1",
                         1);
    // The degraded count is skipped too, so a missing table gives one warning per scrape, not two.
    if (!calls) {
      logger_.Warn("聚合 llm_call_logs 网关命中失败", {{"error", ErrorText(calls.error())}});
    } else {
      for (const auto& [keys, n] : *calls)
        sample(out, "caldrin_llm_gateway_calls_total", "{" + label("result", keys[0]) + "}", n);
      // Degraded calls are counted under success or error too.
      if (auto degraded = countOf(*db_, "SELECT COUNT(*) FROM llm_call_logs WHERE degraded = ?", {true}))
        sample(out, "caldrin_llm_gateway_calls_total", "{" + label("result", "degraded") + "}", *degraded);
    }
  }

  Family(out, "caldrin_task_queue_depth", "异步任务队列深度（tasks 表 queued 计数）", "gauge");
  out.append("caldrin_task_queue_depth ").append(std::to_string(taskQueueDepthNow())).append("\n");

  Family(out, "caldrin_scheduler_runs_total", "调度任务运行总数（聚合 scheduler_runs 表）", "counter");
  // Leaving early is possible because this family is the last; one added below would be lost on
  // these returns.
  if (!has_db) return;
  auto runs = grouped(*db_, "SELECT job_name AS job, status, COUNT(*) AS n FROM scheduler_runs GROUP BY job_name, status",
                      2);
  if (!runs) {
    logger_.Warn("聚合 scheduler_runs 运行计数失败", {{"error", ErrorText(runs.error())}});
    return;
  }
  for (const auto& [keys, n] : *runs)
    sample(out, "caldrin_scheduler_runs_total", "{" + label("job", keys[0]) + "," + label("status", keys[1]) + "}", n);
}

std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry(std::optional<db::Database> db, log::Logger logger) {
  return std::make_shared<PrometheusRegistry>(std::move(db), std::move(logger));
}

}  // namespace vantri::caldrin::monitoring
