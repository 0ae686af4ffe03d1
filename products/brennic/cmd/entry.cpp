/*
 * Settles the configuration the program starts with and holds small helpers around it. loadConfig
 * takes config.yaml when it loads and otherwise builds a reduced configuration from environment
 * variables; both paths pass the same weak-key test. A weak key ends in nullopt unless
 * BRENNIC_DEMO is exactly 1.
 */
#include "products/brennic/cmd/entry.h"

#include <cstdlib>

#include "platform/text/text.h"
#include "products/brennic/server/signing_key.h"

namespace vantri::brennic::cmd {

namespace {

constexpr std::string_view kRefusal =
    "SECRET_KEY 缺失或为已知弱默认值，拒绝启动（演示环境可设 BRENNIC_DEMO=1 跳过；生产请配置强 SECRET_KEY）";

}  // namespace

// The view is copied into a string because getenv needs a terminated name. An unset variable and
// an empty one look the same to callers.
std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

bool isWeakSecret(std::string_view key) { return server::WeakSigningKey(key); }

std::optional<config::Config> loadConfig(const std::string& dir, const EnvFunc& env, const log::Logger& logger) {
  const bool demo = env("BRENNIC_DEMO") == "1";
  auto loaded = config::LoadConfig(dir);
  if (loaded) {
    if (!isWeakSecret(loaded->Security.SecretKey)) return std::move(*loaded);
    if (demo) {
      logger.Warn("SECRET_KEY 弱值且 BRENNIC_DEMO=1：以演示模式继续（严禁用于生产）");
      return std::move(*loaded);
    }
    logger.Error(kRefusal);
    return std::nullopt;
  }
  config::WarnConfigNotLoaded(logger, dir, loaded.error());
  // Fields not assigned below keep the defaults of config::Config.
  config::Config cfg;
  cfg.Security.SecretKey = env("SECRET_KEY");
  if (isWeakSecret(cfg.Security.SecretKey)) {
    if (!demo) {
      logger.Error(kRefusal);
      return std::nullopt;
    }
    logger.Warn("SECRET_KEY 缺失/弱值且 BRENNIC_DEMO=1：以演示默认密钥启动（严禁用于生产）");
    // Replaces whatever weak value the variable held: SECRET_KEY=short becomes the default key
    // here, while the branch for a loaded file keeps the file's value.
    cfg.Security.SecretKey = std::string(config::kDefaultSecretKey);
  }
  cfg.Security.AccessTokenExpireMinutes = 300;
  cfg.Server.Port = 18083;
  cfg.LLM.APIKeys.DeepSeek = env("DEEPSEEK_API_KEY");
  cfg.LLM.APIKeys.DeepSeekBaseURL = env("DEEPSEEK_BASE_URL");
  cfg.LLM.Models.DeepSeekText = env("DEEPSEEK_TEXT_MODEL");
  if (cfg.LLM.Models.DeepSeekText.empty()) cfg.LLM.Models.DeepSeekText = "deepseek-v4-flash";
  cfg.LLM.MaxTokens = 3000;
  return cfg;
}

std::string usageText(std::string_view word) {
  return "未知子命令 " + text::Quote(word) +
         "\n可用子命令:\n  run（默认）    启动 HTTP 服务\n  service       服务模式：自拉起被监管子进程并监视重启\n"
         "  backup        立即执行一次备份\n  health        执行一次健康检查\n";
}

std::int64_t listenPort(const config::Config& cfg) { return cfg.Server.Port == 0 ? 18083 : cfg.Server.Port; }

}  // namespace vantri::brennic::cmd
