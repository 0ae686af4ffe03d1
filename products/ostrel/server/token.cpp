#include "products/ostrel/server/token.h"

#include "platform/config/config.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"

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

}  // namespace vantri::ostrel::server
