/*
 * Sends a chat call along a task's ordered chain of providers until one answers, after a cost
 * check that can refuse the call outright. For each provider the rate limiter is asked first and
 * the circuit breaker second; the outcome then goes to the breaker, the usage recorder and the
 * log. Routes, weights, limits, providers and breakers are guarded by one shared mutex: setters
 * take it exclusively, and readers copy what they need and release it, so no provider call or
 * database query runs under the lock. SelectProvider is a separate weighted pick that
 * chatWithFallback does not use.
 */
#include "platform/llm/gateway.h"

#include <mutex>
#include <random>

#include "platform/util/uuid.h"

namespace vantri::llm {

// The static is built once, even with concurrent first calls, and every caller gets the same error
// to wrap.
const Error& ErrRateLimited() {
  static const Error e = NewError("llm gateway: rate limit exceeded");
  return e;
}

const Error& ErrCostLimitExceeded() {
  static const Error e = NewError("llm gateway: cost limit exceeded");
  return e;
}

// Calls without a user share one rate limit key per provider.
std::string CallerKey(const std::string& user_id) { return user_id.empty() ? "default" : user_id; }

// Applied before the budget check too, so calls without an app are charged to this label.
std::string CallApp(const std::string& app) { return app.empty() ? "OSTREL" : app; }

namespace {

// Used when the options give a zero or negative cooldown.
constexpr std::chrono::steady_clock::duration kDefaultCooldown = std::chrono::seconds(30);

// The process-wide pseudo-random source of the weighted choice.
int64_t RandomBelow(int64_t n) {
  // The engine is not thread-safe, so draws are serialized by this mutex.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // Both bounds are inclusive, hence n - 1; n must be at least 1.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

// The steady clock keeps latencies right when the wall clock is adjusted.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Without a recorder, usage goes to an in-memory one created with 1000. A null rate limiter turns
// limiting off, and without a database the cumulative budgets are not checked.
Gateway::Gateway(GatewayOptions opts)
    : logger_(opts.Logger ? *opts.Logger : log::Logger()),
      recorder_(opts.Recorder ? opts.Recorder : NewMemoryUsageRecorder(1000)),
      limiter_(std::move(opts.RateLimiter)),
      maxFailures_(opts.MaxFailures),
      cooldown_(opts.Cooldown > kDefaultCooldown.zero() ? opts.Cooldown : kDefaultCooldown),
      defaultMaxTokens_(opts.DefaultMaxTokens),
      db_(std::move(opts.DB)),
      masterKey_(std::move(opts.MasterKey)) {}

std::shared_ptr<Gateway> NewGateway(GatewayOptions opts) { return std::make_shared<Gateway>(std::move(opts)); }

// Adds or replaces providers by name and rebuilds the default chain; providers from earlier calls
// stay registered. The chain keeps the given order but moves "local_rule" to the end: A,
// local_rule, B becomes A, B, local_rule.
void Gateway::Configure(const std::vector<std::shared_ptr<llm::Provider>>& providers) {
  std::unique_lock lock(mu_);
  std::vector<std::string> chain;
  for (const auto& p : providers) {
    if (!p) continue;
    std::string name = p->Name();
    providers_[name] = p;
    bool local = p->Kind() == ProviderKindLocalRule;
    // An existing weight is kept, so SetWeights may run before Configure and survives a second
    // one. Local rules start at 0, which makes them a last resort in SelectProvider.
    if (!weights_.contains(name)) weights_[name] = local ? 0 : 1;
    // Keeping the breaker preserves its failure state when providers are configured again.
    if (!breakers_.contains(name)) {
      breakers_[name] = NewCircuitBreaker(maxFailures_, cooldown_);
    }
    if (!local) chain.push_back(name);
  }
  if (providers_.contains("local_rule")) chain.push_back("local_rule");
  defRoute_ = std::move(chain);
}

// Merges into the current weights: names not listed keep theirs, and names not yet registered are
// accepted.
void Gateway::SetWeights(const std::map<std::string, int64_t>& weights) {
  std::unique_lock lock(mu_);
  for (const auto& [name, w] : weights) weights_[name] = w;
}

// An empty chain removes the task's own route, so the task follows the default chain again.
void Gateway::SetRoute(const std::string& task, std::vector<std::string> chain) {
  std::unique_lock lock(mu_);
  if (chain.empty()) {
    routes_.erase(task);
  } else {
    routes_[task] = std::move(chain);
  }
}

// A limit of zero or less switches the per-call check off for this task.
void Gateway::SetRouteLimit(const std::string& task, int64_t cents) {
  std::unique_lock lock(mu_);
  routeLimits_[task] = cents;
}

// The three values change under one lock, so checkCostBudget never sees a mix of old and new. A
// limit of zero or less disables that one budget.
void Gateway::SetBudget(bool enabled, int64_t user_limit_cents, int64_t app_limit_cents) {
  std::unique_lock lock(mu_);
  budgetEnabled_ = enabled;
  userBudgetCents_ = user_limit_cents;
  appBudgetCents_ = app_limit_cents;
}

// An empty set means no override for any task; once it holds a name, tasks outside it are
// explicitly set to "disabled".
void Gateway::SetThinkingTasks(std::set<std::string> tasks) {
  std::unique_lock lock(mu_);
  thinkingTasks_ = {tasks.begin(), tasks.end()};
}

// The caller must hold mu_, shared or exclusive. It does not lock by itself because taking the
// shared mutex twice on one thread is undefined. The order is the task's own route, then the
// default chain, then "local_rule" alone.
std::vector<std::string> Gateway::routeLocked(const std::string& task) const {
  if (!task.empty()) {
    if (auto it = routes_.find(task); it != routes_.end()) return it->second;
  }
  if (!defRoute_.empty()) return defRoute_;
  return {"local_rule"};
}

std::vector<std::string> Gateway::Route(const std::string& task) const {
  std::shared_lock lock(mu_);
  return routeLocked(task);
}

// The returned shared pointer keeps the provider alive even if Configure replaces it during a
// call.
std::shared_ptr<llm::Provider> Gateway::Provider(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> Gateway::Providers() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(providers_.size());
  for (const auto& [name, _] : providers_) out.push_back(name);  // map order is byte order
  return out;
}

int64_t Gateway::Weight(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = weights_.find(name);
  return it == weights_.end() ? 0 : it->second;
}

// Picks among the route's available providers in proportion to their positive weights. Those with
// weight zero or less are used only when no positive one is available, and then the first in route
// order wins.
Result<std::string> Gateway::SelectProvider(const std::string& task) const {
  std::vector<std::pair<std::string, int64_t>> pool;
  std::vector<std::string> last_resort;
  int64_t total = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& name : routeLocked(task)) {
      auto it = providers_.find(name);
      if (it == providers_.end() || !it->second->Available()) continue;
      auto w = weights_.find(name);
      int64_t weight = w == weights_.end() ? 0 : w->second;
      if (weight > 0) {
        pool.emplace_back(name, weight);
        total += weight;
      } else {
        last_resort.push_back(name);
      }
    }
  }
  if (!pool.empty()) {
    // With weights 3 and 1 the total is 4: rolls 0 to 2 drop below zero at the first provider,
    // while roll 3 becomes 0 there and -1 at the second.
    int64_t roll = RandomBelow(total);
    for (const auto& [name, weight] : pool) {
      roll -= weight;
      if (roll < 0) return name;
    }
  }
  if (!last_resort.empty()) return last_resort.front();
  return Fail(NewError("no available provider for task"));
}

// Lists failures only, so an empty map means that each provider passed. Names are copied first and
// looked up one by one, which leaves the lock free during the checks.
std::map<std::string, Error> Gateway::CheckHealth(const ctx::Context& c) const {
  std::map<std::string, Error> out;
  for (const auto& name : Providers()) {
    auto p = Provider(name);
    if (!p) {
      out[name] = NewError("provider missing");
      continue;
    }
    if (auto st = p->CheckHealth(c); !st) out[name] = st.error();
  }
  return out;
}

// A name without a breaker reports closed, as nothing has failed under it.
llm::CircuitState Gateway::CircuitState(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = breakers_.find(name);
  return it == breakers_.end() ? CircuitClosed : it->second->State();
}

// Takes the first provider of the route that is of this type and has a client. The cast gives null
// for an unregistered name as well as for another type.
std::shared_ptr<OpenAICompatibleClient> Gateway::OpenAICompatibleClientFor(const std::string& task) const {
  for (const auto& name : Route(task)) {
    auto op = std::dynamic_pointer_cast<OpenAICompatibleProvider>(Provider(name));
    if (op && op->Client()) return op->Client();
  }
  return nullptr;
}

// Needs the exclusive lock because operator[] inserts a null entry for an unknown name, which is
// then filled.
std::shared_ptr<CircuitBreaker> Gateway::breaker(const std::string& name) {
  std::unique_lock lock(mu_);
  auto& b = breakers_[name];
  if (!b) b = NewCircuitBreaker(maxFailures_, cooldown_);
  return b;
}

int64_t Gateway::RouteCostLimit(const std::string& task) const {
  std::shared_lock lock(mu_);
  auto it = routeLimits_.find(task);
  return it == routeLimits_.end() ? 0 : it->second;
}

bool Gateway::BudgetEnabled() const {
  std::shared_lock lock(mu_);
  return budgetEnabled_;
}

int64_t Gateway::UserBudgetCents() const {
  std::shared_lock lock(mu_);
  return userBudgetCents_;
}

int64_t Gateway::AppBudgetCents() const {
  std::shared_lock lock(mu_);
  return appBudgetCents_;
}

// An empty result leaves the context as it is.
std::string Gateway::thinkingOverrideFor(const std::string& task) const {
  std::shared_lock lock(mu_);
  if (thinkingTasks_.empty()) return "";
  return thinkingTasks_.contains(task) ? "enabled" : "disabled";
}

// Uses a background context so that a record is not tied to the caller's cancellation.
void Gateway::recordCall(const CallRecord& rec) { recorder_->Record(ctx::Background(), rec); }

// Upper estimate for one call, from the dearest available provider on the route, since fallback
// may reach any of them. Zero means there is no basis for an estimate, and the route limit then
// lets the call pass.
int64_t Gateway::estimateCallCostCents(const std::string& task, int64_t max_tokens) const {
  if (max_tokens <= 0) max_tokens = defaultMaxTokens_;
  if (max_tokens <= 0) return 0;
  double price = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& name : routeLocked(task)) {
      auto it = providers_.find(name);
      if (it == providers_.end() || !it->second->Available()) continue;
      price = std::max(price, it->second->Cost());
    }
  }
  if (price <= 0) return 0;
  // Cost is per 1000 tokens and the result is in hundredths, so dividing by 1000 and multiplying
  // by 100 leaves 10. A price of 0.02 and 4096 tokens give 8.192, cut to 8.
  return static_cast<int64_t>(price * static_cast<double>(max_tokens) / 10);
}

// Stays in whole currency units, unlike the estimate: 1500 tokens at 0.02 cost 0.03.
double Gateway::costOf(int64_t total_tokens, const std::string& provider) const {
  auto p = Provider(provider);
  if (!p || p->Cost() <= 0) return 0;
  return p->Cost() * static_cast<double>(total_tokens) / 1000;
}

int64_t Gateway::cumulativeCostCents(const ctx::Context& c, std::string_view column, const std::string& value) const {
  // The column is fixed by the caller; anything else is refused outright.
  if (column != "user_id" && column != "app") return 0;
  // A column name cannot be a bound parameter, so it is spliced in after the check above, while
  // the value is bound. Only successful calls count towards the sum.
  std::string sql = "SELECT COALESCE(SUM(cost), 0) FROM llm_call_logs WHERE " + std::string(column) +
                    " = ? AND success = ?";
  // A failed query counts as no spending, so database trouble does not block calls.
  auto fail = [&](const std::string& why) {
    logger_.Warn("llm gateway: query cumulative cost failed, treat as 0",
                 {{"column", std::string(column)}, {"value", value}, {"error", why}});
    return int64_t{0};
  };
  auto row = db_.QueryRow(c, sql, {value, true});
  if (!row) return fail(row.error()->Error());
  if (row->size() == 0 || row->IsNull(0)) return 0;
  double sum = 0;
  const auto& v = (*row)[0];
  // The sum may arrive as a double, an integer or text, so each form is handled.
  if (auto d = std::get_if<double>(&v)) {
    sum = *d;
  } else if (auto i = std::get_if<int64_t>(&v)) {
    sum = static_cast<double>(*i);
  } else {
    std::string t(row->Text(0));
    try {
      sum = std::stod(t);
    } catch (const std::exception&) {
      return fail("unreadable sum " + t);
    }
  }
  // Stored costs are whole units and budgets are cents; fractions are cut, so 1.239 becomes 123.
  return static_cast<int64_t>(sum * 100);
}

// Returns null when the call may go ahead. The route limit compares an estimate of this call,
// whereas the user and app budgets compare what earlier calls have already cost.
Error Gateway::checkCostBudget(const ctx::Context& c, const std::string& task, const std::string& user_id,
                               const std::string& app, int64_t max_tokens) const {
  const std::string base = ErrCostLimitExceeded()->Error();
  if (int64_t limit = RouteCostLimit(task); limit > 0) {
    int64_t est = estimateCallCostCents(task, max_tokens);
    // Reaching the limit is enough: an estimate of 8 against a limit of 8 is refused.
    if (est > 0 && est >= limit) {
      return WrapText(base + ": 任务 " + text::Quote(task) + " 估算单次成本 " + std::to_string(est) + " 分已超出预算 " +
                          std::to_string(limit) + " 分",
                      ErrCostLimitExceeded());
    }
  }
  bool enabled;
  int64_t user_budget, app_budget;
  {
    std::shared_lock lock(mu_);
    enabled = budgetEnabled_;
    user_budget = userBudgetCents_;
    app_budget = appBudgetCents_;
  }
  if (!enabled || !db_) return nullptr;
  if (user_budget > 0 && !user_id.empty()) {
    int64_t total = cumulativeCostCents(c, "user_id", user_id);
    // The coming call is not part of the total, so a user at 499 of 500 may still make one that
    // goes beyond the budget.
    if (total >= user_budget) {
      return WrapText(base + ": 用户 " + user_id + " 累计成本 " + std::to_string(total) + " 分已超出预算 " +
                          std::to_string(user_budget) + " 分",
                      ErrCostLimitExceeded());
    }
  }
  if (app_budget > 0 && !app.empty()) {
    int64_t total = cumulativeCostCents(c, "app", app);
    if (total >= app_budget) {
      return WrapText(base + ": 应用 " + app + " 累计成本 " + std::to_string(total) + " 分已超出预算 " +
                          std::to_string(app_budget) + " 分",
                      ErrCostLimitExceeded());
    }
  }
  return nullptr;
}

// The record names no provider because none was tried; it makes refused calls visible in the usage
// data.
void Gateway::recordCostRejection(const Error& err, const std::string& task, const std::string& user_id,
                                  const std::string& app) {
  CallRecord rec;
  rec.ID = util::NewUUID();
  rec.UserID = user_id;
  rec.App = CallApp(app);
  rec.TaskName = task;
  rec.Error = ErrorText(err);
  rec.CreatedAt = text::Now();
  recordCall(rec);
  logger_.Warn("llm gateway: cost limit exceeded, call rejected",
               {{"task", task}, {"user_id", user_id}, {"app", rec.App}, {"error", rec.Error}});
}

// Tries the chain in order and returns the first answer. Skipped providers leave no usage record,
// while each completed attempt does, unless the caller has gone away.
Result<CallResult> Gateway::chatWithFallback(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                             const std::optional<ChatParams>& params, const std::string& task,
                                             const std::string& user_id, const std::string& app_in) {
  // A missing, zero or negative limit from the caller falls back to the configured default.
  int64_t allowance = params && params->MaxTokens && *params->MaxTokens > 0 ? *params->MaxTokens : defaultMaxTokens_;
  const std::string app = CallApp(app_in);
  if (Error err = checkCostBudget(c, task, user_id, app, allowance)) {
    recordCostRejection(err, task, user_id, app);
    return Fail(err);
  }
  // A copy carries the thinking override, while c itself is still used below to see whether the
  // caller went away.
  ctx::Context call_ctx = c;
  if (auto mode = thinkingOverrideFor(task); mode == "enabled" || mode == "disabled") {
    call_ctx = WithThinkingOverride(c, mode);
  }
  const auto chain = Route(task);
  // Every attempt of this call shares the ID, which links failed tries to the answer that is
  // returned.
  const std::string trace_id = util::NewUUID();
  const std::string caller = CallerKey(user_id);
  Error first_err, first_rate_err;
  for (size_t pos = 0; pos < chain.size(); ++pos) {
    const std::string& name = chain[pos];
    auto p = Provider(name);
    if (!p || !p->Available()) continue;
    // Asked before the breaker, so a throttled provider never reaches its Allow.
    if (limiter_ && !limiter_->Allow(name, caller)) {
      logger_.Warn("llm gateway: provider rate limited, skip", {{"provider", name}, {"caller", caller}, {"task", task}});
      // Kept apart from first_err because a rate limit is reported only if nothing else went
      // wrong.
      if (!first_rate_err) first_rate_err = WrapText(ErrRateLimited()->Error() + ": provider " + name, ErrRateLimited());
      continue;
    }
    auto b = breaker(name);
    if (!b->Allow()) {
      logger_.Warn("llm gateway: provider circuit open, skip", {{"provider", name}, {"task", task}});
      if (!first_err) first_err = NewError("provider " + name + " circuit open");
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    auto resp = p->Chat(call_ctx, messages, params);
    int64_t latency = ElapsedMs(start);
    CallRecord rec;
    rec.ID = trace_id;
    rec.UserID = user_id;
    rec.App = app;
    rec.TaskName = task;
    rec.Provider = name;
    rec.Model = p->ModelName();
    rec.BaseURL = p->BaseURL();
    rec.LatencyMs = latency;
    // Set by position, not by failure: if the first provider was merely unavailable, an answer
    // from the second still counts as degraded.
    rec.Degraded = pos > 0;
    rec.CreatedAt = text::Now();
    if (resp) {
      b->RecordSuccess();
      rec.Success = true;
      rec.Usage = resp->usage;
      rec.PromptTokens = resp->usage.prompt_tokens;
      rec.CompletionTokens = resp->usage.completion_tokens;
      rec.TotalTokens = resp->usage.total_tokens;
      rec.Cost = costOf(rec.TotalTokens, name);
      recordCall(rec);
      logger_.Info("llm gateway: call ok", {{"provider", name},
                                            {"task", task},
                                            {"tokens", rec.TotalTokens},
                                            {"latency_ms", latency},
                                            {"degraded", rec.Degraded}});
      CallResult out;
      // An answer without choices is still a success, with empty content.
      if (!resp->choices.empty()) out.Content = resp->choices.front().message.content;
      out.Usage = resp->usage;
      out.Provider = name;
      out.Model = rec.Model;
      out.BaseURL = rec.BaseURL;
      out.LatencyMs = latency;
      out.Degraded = rec.Degraded;
      out.Cost = rec.Cost;
      out.TraceID = trace_id;
      return out;
    }
    // A caller that went away says nothing about the provider: no failure
    // for the breaker, no record, and no fallback answer nobody reads.
    if (c.Done()) return Fail(c.Err() ? c.Err() : resp.error());
    b->RecordFailure();
    rec.Error = ErrorText(resp.error());
    recordCall(rec);
    logger_.Warn("llm gateway: provider call failed", {{"provider", name}, {"task", task}, {"error", rec.Error}});
    // The first failure is kept, so the error names the provider that comes earliest in the chain.
    if (!first_err) first_err = Wrap("provider " + name + ": ", resp.error());
  }
  // If A is rate limited and B fails, the caller gets B's error. The last message is left for
  // chains whose providers were all missing or unavailable.
  if (first_err) return Fail(first_err);
  if (first_rate_err) return Fail(first_rate_err);
  return Fail(NewError("llm gateway: no provider of the chain for task " + text::Quote(task) + " could be called"));
}

}  // namespace vantri::llm
