// The one entry to the language models: routes a task over a chain of
// providers with breakers, rate limits and cost limits, and records every
// attempt.
//
//   auto gw = NewGateway({.Recorder = NewMemoryUsageRecorder(1000)});
//   gw->Configure({provider_a, NewLocalRuleProvider()});
//   gw->SetRoute("text2sql", {"a", "local_rule"});
//   auto res = gw->chatWithFallback(c, messages, std::nullopt, "text2sql", user_id, "");
//   if (!res && Is(res.error(), ErrCostLimitExceeded())) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/llm/breaker.h"
#include "platform/llm/client.h"
#include "platform/llm/limiter.h"
#include "platform/llm/provider.h"
#include "platform/llm/records.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"

namespace vantri::llm {

// "llm gateway: rate limit exceeded"
const Error& ErrRateLimited();
// "llm gateway: cost limit exceeded"
const Error& ErrCostLimitExceeded();

struct GatewayOptions {
  std::optional<log::Logger> Logger{};
  std::shared_ptr<UsageRecorder> Recorder{};
  int MaxFailures = 0;
  std::chrono::steady_clock::duration Cooldown{};
  std::map<std::string, double> ProviderCost{};
  std::shared_ptr<llm::RateLimiter> RateLimiter{};
  int64_t DefaultMaxTokens = 0;
  db::Database DB{};
  std::vector<uint8_t> MasterKey{};
};

struct CallResult {
  std::string Content{};
  UsageInfo Usage{};
  std::string Provider{};
  std::string Model{};
  std::string BaseURL{};
  int64_t LatencyMs = 0;
  bool Degraded = false;
  double Cost = 0;
  std::string TraceID{};
};

class Gateway final : public LLMService {
 public:
  explicit Gateway(GatewayOptions opts);

  // ---- set-up
  void Configure(const std::vector<std::shared_ptr<llm::Provider>>& providers);
  void SetWeights(const std::map<std::string, int64_t>& weights);
  void SetRoute(const std::string& task, std::vector<std::string> chain);
  void SetRouteLimit(const std::string& task, int64_t cents);
  void SetBudget(bool enabled, int64_t user_limit_cents, int64_t app_limit_cents);
  void SetThinkingTasks(std::set<std::string> tasks);
  // Brings routes, limits and providers in line with llm_routes and
  // llm_providers (see config.h); a closed database does nothing.
  Status SyncFromDB(const ctx::Context& c, const db::Database& db);

  // ---- lookups
  std::vector<std::string> Route(const std::string& task) const;
  std::shared_ptr<llm::Provider> Provider(const std::string& name) const;
  // Registered names, ascending.
  std::vector<std::string> Providers() const;
  Result<std::string> SelectProvider(const std::string& task) const;
  std::map<std::string, Error> CheckHealth(const ctx::Context& c) const;
  llm::CircuitState CircuitState(const std::string& name) const;
  std::shared_ptr<OpenAICompatibleClient> OpenAICompatibleClientFor(const std::string& task) const;
  std::shared_ptr<UsageRecorder> Recorder() const { return recorder_; }
  int64_t RouteCostLimit(const std::string& task) const;
  bool BudgetEnabled() const;
  int64_t UserBudgetCents() const;
  int64_t AppBudgetCents() const;
  int64_t DefaultMaxTokens() const { return defaultMaxTokens_; }
  int64_t Weight(const std::string& name) const;
  const log::Logger& Logger() const { return logger_; }

  // ---- calls
  // The routed chat: cost check, then the chain in order with fallback.
  Result<CallResult> chatWithFallback(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                      const std::optional<ChatParams>& params, const std::string& task,
                                      const std::string& user_id, const std::string& app);
  // Null when the call may go ahead; else an error wrapping ErrCostLimitExceeded().
  Error checkCostBudget(const ctx::Context& c, const std::string& task, const std::string& user_id,
                        const std::string& app, int64_t max_tokens) const;
  void recordCostRejection(const Error& err, const std::string& task, const std::string& user_id,
                           const std::string& app);
  int64_t estimateCallCostCents(const std::string& task, int64_t max_tokens) const;
  // Whole cents of the successful calls whose column ("user_id" or "app") equals value.
  int64_t cumulativeCostCents(const ctx::Context& c, std::string_view column, const std::string& value) const;
  double costOf(int64_t total_tokens, const std::string& provider) const;
  std::string thinkingOverrideFor(const std::string& task) const;
  std::shared_ptr<CircuitBreaker> breaker(const std::string& name);
  void recordCall(const CallRecord& rec);

  // ---- LLMService (textgen.cpp)
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context& c, const std::any& input) override;
  Result<std::string> GenerateText(const ctx::Context& c, const std::string& prompt,
                                   const std::string& task) override;
  Result<ChatResponse> GenerateTextWithMessages(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                                const std::string& task) override;
  Result<std::shared_ptr<StreamQueue>> StreamText(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                                  const std::string& task) override;

 private:
  std::vector<std::string> routeLocked(const std::string& task) const;

  mutable std::shared_mutex mu_;
  log::Logger logger_;
  std::shared_ptr<UsageRecorder> recorder_;
  std::map<std::string, std::shared_ptr<llm::Provider>, std::less<>> providers_;
  std::map<std::string, int64_t, std::less<>> weights_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>, std::less<>> breakers_;
  std::map<std::string, std::vector<std::string>, std::less<>> routes_;
  std::vector<std::string> defRoute_;
  std::shared_ptr<RateLimiter> limiter_;
  int maxFailures_;
  std::chrono::steady_clock::duration cooldown_;
  std::map<std::string, int64_t, std::less<>> routeLimits_;
  bool budgetEnabled_ = false;
  int64_t userBudgetCents_ = 0;
  int64_t appBudgetCents_ = 0;
  int64_t defaultMaxTokens_;
  db::Database db_;
  std::vector<uint8_t> masterKey_;
  std::set<std::string, std::less<>> thinkingTasks_;
};

std::shared_ptr<Gateway> NewGateway(GatewayOptions opts);

// The caller key of the rate limits: the user id, or "default".
std::string CallerKey(const std::string& user_id);

// The application of a routed call: "OSTREL" when empty.
std::string CallApp(const std::string& app);

}  // namespace vantri::llm
