#include "platform/llm/config.h"

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/model/llm.h"
#include "platform/repository/llm_gateway_repository.h"
#include "platform/text/text.h"

namespace vantri::llm {

namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

}  // namespace

std::vector<std::string> sanitizeChain(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    auto t = Trimmed(e);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> parseProviderChain(std::string_view text) {
  std::string trimmed = Trimmed(text);
  if (trimmed.empty()) return {};
  if (trimmed.front() == '[') {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_array()) {
      std::vector<std::string> names;
      bool all_strings = true;
      for (const auto& v : j) {
        if (!v.is_string()) {
          all_strings = false;
          break;
        }
        names.push_back(v.get<std::string>());
      }
      if (all_strings) return sanitizeChain(names);
    }
  }
  return sanitizeChain(text::Split(text, ","));
}

std::shared_ptr<Gateway> NewGatewayFromConfig(config::Config cfg, GatewayOptions opts) {
  const auto& llm = cfg.LLM;
  if (opts.DefaultMaxTokens <= 0) opts.DefaultMaxTokens = llm.MaxTokens;
  auto costs = opts.ProviderCost;
  bool need_limiter = !opts.RateLimiter;
  if (need_limiter) {
    opts.RateLimiter = NewRateLimiter(llm.RateLimit.Enabled, static_cast<double>(llm.RateLimit.RequestsPerMinute));
  }
  auto gw = NewGateway(std::move(opts));

  std::set<std::string> thinking;
  for (const auto& t : llm.DeepSeekThinkingTasks) {
    if (auto name = Trimmed(t); !name.empty()) thinking.insert(std::move(name));
  }
  gw->SetThinkingTasks(std::move(thinking));
  gw->SetBudget(llm.Budget.Enabled, llm.Budget.UserLimitCents, llm.Budget.AppLimitCents);

  auto price = [&](std::string_view name) {
    auto it = costs.find(std::string(name));
    return it == costs.end() ? 0.0 : it->second;
  };
  std::vector<std::shared_ptr<Provider>> providers;
  if (!llm.APIKeys.DeepSeek.empty()) {
    std::string effort;
    if (text::EqualFold(llm.DeepSeekThinking, "enabled")) {
      effort = llm.DeepSeekReasoningEffort.empty() ? "high" : llm.DeepSeekReasoningEffort;
    }
    auto client = NewOpenAICompatibleClient(llm.APIKeys.DeepSeekBaseURL, llm.APIKeys.DeepSeek, llm.Models.DeepSeekText,
                                            nullptr, effort);
    client->Temperature = llm.Temperatures.DeepSeek;
    client->MaxTokens = llm.MaxTokens;
    providers.push_back(
        NewOpenAICompatibleProvider(std::string(kDeepSeekProviderName), client, price(kDeepSeekProviderName), true));
  }
  if (!llm.APIKeys.DashScope.empty()) {
    auto client =
        NewOpenAICompatibleClient(llm.APIKeys.DashScopeBaseURL, llm.APIKeys.DashScope, "qwen-plus", nullptr, "");
    client->Temperature = 0.01;
    client->MaxTokens = llm.MaxTokens;
    providers.push_back(
        NewOpenAICompatibleProvider(std::string(kDashScopeProviderName), client, price(kDashScopeProviderName), true));
  }
  providers.push_back(NewLocalRuleProvider());
  gw->Configure(providers);
  return gw;
}

Status Gateway::SyncFromDB(const ctx::Context& c, const db::Database& db) {
  if (!db) return {};
  repository::LlmGatewayRepository repo(db);
  auto routes = repo.ListRoutes(c);
  if (!routes) return Fail(Wrap("llm gateway: load llm_routes failed: ", routes.error()));

  std::map<std::string, std::vector<std::string>, std::less<>> new_routes;
  std::map<std::string, int64_t, std::less<>> new_limits;
  for (const auto& r : *routes) {
    if (r.Enabled) {
      auto chain = parseProviderChain(r.FallbackOrder);
      if (chain.empty()) chain = parseProviderChain(r.ProviderOrder);
      if (chain.empty()) {
        new_routes.erase(r.TaskType);
      } else {
        new_routes[r.TaskType] = std::move(chain);
      }
      new_limits[r.TaskType] = r.CostLimitCents;
    } else {
      new_routes.erase(r.TaskType);
    }
  }
  {
    std::unique_lock lock(mu_);
    routes_ = std::move(new_routes);
    routeLimits_ = std::move(new_limits);
  }

  auto rows = db::Find<model::LlmProvider>(c, db, "", {}, {.order_by = "priority, id"});
  if (!rows) return Fail(Wrap("llm gateway: load llm_providers failed: ", rows.error()));
  for (const auto& row : *rows) {
    if (auto existing = Provider(row.Name)) {
      if (row.Weight > 0) SetWeights({{row.Name, row.Weight}});
      if (auto op = std::dynamic_pointer_cast<OpenAICompatibleProvider>(existing)) {
        if (row.CostPer1K > 0) op->SetCost(row.CostPer1K);
        op->SetAvailable(row.IsActive);
      }
      continue;
    }
    if (!row.IsActive || row.Kind != ProviderKindOpenAICompatible || row.APIKeyEncrypted.empty() ||
        row.BaseURL.empty()) {
      continue;
    }
    auto key = crypto::DecryptSecret(row.APIKeyEncrypted, masterKey_);
    if (!key) {
      logger_.Warn("llm gateway: skip DB provider, key decrypt failed", {{"provider", row.Name}});
      continue;
    }
    auto client = NewOpenAICompatibleClient(row.BaseURL, *key, row.DefaultModel, nullptr, "");
    client->Temperature = 0;
    client->MaxTokens = defaultMaxTokens_;
    Configure({NewOpenAICompatibleProvider(row.Name, client, row.CostPer1K, true)});
    if (row.Weight > 0) SetWeights({{row.Name, row.Weight}});
  }
  logger_.Info("llm gateway: synced routes and providers from DB",
               {{"routes", routes->size()}, {"providers", rows->size()}});
  return {};
}

}  // namespace vantri::llm
