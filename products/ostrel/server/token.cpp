#include "products/ostrel/server/token.h"

#include <map>
#include <vector>

#include "platform/config/config.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/security/jwt.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/oag/service.h"
#include "products/ostrel/server/tables.h"

namespace vantri::ostrel::server {

namespace {
std::int64_t unixSeconds(vantri::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

std::string issueServiceToken(const config::Config* cfg, vantri::Time now) {
  if (!cfg) return {};
  const std::int64_t iat = unixSeconds(now);
  Json claims{{"sub", "admin"},     {"id", "service-account"}, {"roles", Json::array({"admin"})},
              {"scope", "service"}, {"iat", iat},              {"exp", iat + 3600}};
  auto signed_token = security::SignToken("HS256", claims, cfg->Security.SecretKey);
  return signed_token ? *signed_token : std::string();
}

serviceTokenProvider::serviceTokenProvider(std::shared_ptr<const config::Config> c) : cfg(std::move(c)) {
  now = text::Now;
  issue = [this] { return issueServiceToken(cfg.get(), now()); };
}

std::string serviceTokenProvider::Token() {
  std::lock_guard lock(mu);
  const vantri::Time t = now();
  if (!token.empty() && t - issuedAt < ttl - renewBefore) return token;
  std::string fresh = issue ? issue() : std::string();
  if (!fresh.empty()) {
    token = std::move(fresh);
    issuedAt = t;
  }
  return token;
}

std::function<std::string()> caldrinServiceTokenFunc(std::shared_ptr<const config::Config> cfg,
                                                     std::shared_ptr<serviceTokenProvider> provider) {
  return [cfg = std::move(cfg), provider = std::move(provider)]() -> std::string {
    if (cfg) {
      if (auto t = text::TrimUnicodeSpace(cfg->Caldrin.OAG.ServiceToken); !t.empty()) return std::string(t);
      if (auto t = text::TrimUnicodeSpace(cfg->Caldrin.ActionValidatorToken); !t.empty()) return std::string(t);
    }
    return provider ? provider->Token() : std::string();
  };
}

std::string caldrinBaseURLForEvents(const config::Config* cfg) {
  if (!cfg) return {};
  if (auto u = text::TrimUnicodeSpace(cfg->Caldrin.OAG.BaseURL); !u.empty()) return std::string(u);
  return std::string(text::TrimUnicodeSpace(cfg->Caldrin.BaseURL));
}

oagWiring buildOAGServiceFromConfig(const config::Config* cfg, const log::Logger& logger,
                                    std::function<std::string()> token_fn) {
  if (!cfg || !cfg->Caldrin.OAG.Enabled) return {};
  const auto& o = cfg->Caldrin.OAG;
  const std::string base = caldrinBaseURLForEvents(cfg);
  if (base.empty()) {
    logger.Warn("OAG 对象路已启用但未配置 Caldrin base_url，跳过接线");
    return {};
  }
  std::map<std::string, std::string> columns = o.ColumnMap;
  for (const auto& [k, v] : defaultOAGColumnMap()) columns.emplace(k, v);
  if (o.ColumnMap.empty())
    logger.Warn("OAG 对象路已启用但未配置 caldrin.oag.column_map 列名映射，仅使用内建兜底映射，注入口径可能引用错误列",
                {{"base_url", base}});
  std::vector<oag::ClientOption> options;
  if (auto t = text::TrimUnicodeSpace(o.ServiceToken); !t.empty()) {
    options.push_back(oag::WithServiceToken(std::string(t)));
  } else if (token_fn) {
    options.push_back(oag::WithServiceTokenFunc(std::move(token_fn)));
  }
  const bool has_token = !options.empty();
  const auto timeout = o.TimeoutMS > 0 ? std::chrono::milliseconds(o.TimeoutMS) : std::chrono::milliseconds(3000);
  auto client = oag::NewClient(base, timeout, options);
  auto positive = [](int64_t v, int fallback) { return v > 0 ? static_cast<int>(v) : fallback; };
  oag::ServiceConfig sc{.MaxTokens = positive(o.MaxTokens, 2000),
                        .MaxObjects = positive(o.MaxObjects, 20),
                        .MaxPropsPerObject = positive(o.MaxPropsPerObject, 8),
                        .MaxMetricsPerObject = positive(o.MaxMetricsPerObject, 5),
                        .DataSourceMap = o.DataSourceMap,
                        .ColumnMap = std::move(columns)};
  auto service = oag::NewService(client, std::move(sc), logger);
  logger.Info("OAG 对象路已启用（经 Caldrin 语义检索结构化注入 Text2SQL Prompt，动作代理端点就绪）",
              {{"base_url", base}, {"max_tokens", o.MaxTokens}, {"max_objects", o.MaxObjects},
               {"service_token", has_token}});
  return {std::move(service), std::move(client)};
}

}  // namespace vantri::ostrel::server
