/*
 * Chooses the configuration the server starts with. loadEntryConfig tries the file first; if that
 * fails or its key is weak, it obtains a key from applySecretKeyPolicy and puts it into the result
 * of environmentConfig, which leaves the key empty. An empty optional means that the program must
 * not start. Variables are read through the EnvFunc passed in, so a caller can supply its own
 * source.
 */
#include "products/ostrel/server/entry.h"

#include <charconv>
#include <cstdlib>

namespace vantri::ostrel::server {

std::string processEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

config::Config environmentConfig(const EnvFunc& env) {
  // A variable set to an empty text counts as unset and gets the fallback too.
  auto or_default = [&](std::string_view name, std::string fallback) {
    std::string v = env(name);
    return v.empty() ? fallback : v;
  };
  config::Config cfg;
  cfg.Security.AccessTokenExpireMinutes = 300;
  cfg.Security.LockoutMinutes = 15;
  if (const std::string v = env("SECURITY_LOCKOUT_MINUTES"); !v.empty()) {
    std::int64_t minutes = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), minutes);
    // The whole text must be a positive number that fits: "3" gives 3, while "3x", "0", "-5" or an
    // overflowing value keeps the 15 set above.
    if (ec == std::errc() && end == v.data() + v.size() && minutes > 0) cfg.Security.LockoutMinutes = minutes;
  }
  cfg.App.SQLiteDataSourceDirs = {"data"};
  cfg.Server.Port = config::FallbackPort(env("SERVER_PORT"), 18080);
  auto& keys = cfg.LLM.APIKeys;
  keys.DeepSeek = env("DEEPSEEK_API_KEY");
  keys.DeepSeekBaseURL = or_default("DEEPSEEK_BASE_URL", "https://api.deepseek.com/v1");
  keys.DashScope = env("DASHSCOPE_API_KEY");
  keys.DashScopeBaseURL = env("DASHSCOPE_API_BASE_URL");
  keys.Anthropic = env("ANTHROPIC_API_KEY");
  keys.AnthropicBaseURL = env("ANTHROPIC_BASE_URL");
  keys.OpenAI = env("OPENAI_API_KEY");
  keys.OpenAIBaseURL = env("OPENAI_API_BASE");
  cfg.LLM.Models.DeepSeekText = or_default("DEEPSEEK_TEXT_MODEL", "deepseek-v4-flash");
  cfg.LLM.Temperatures.DeepSeek = 0.01;
  cfg.LLM.MaxTokens = 3000;
  auto& f = cfg.Feishu;
  f.AppID = env("FEISHU_APP_ID");
  f.AppSecret = env("FEISHU_APP_SECRET");
  // Text that cannot be read as a truth value leaves the bot off.
  f.Enabled = config::ParseTruth(env("FEISHU_ENABLED")).value_or(false);
  f.Domain = env("FEISHU_DOMAIN");
  f.AllowFrom = env("FEISHU_ALLOW_FROM");
  f.AllowChat = env("FEISHU_ALLOW_CHAT");
  f.ProgressStyle = env("FEISHU_PROGRESS_STYLE");
  f.DefaultChannel = env("FEISHU_DEFAULT_CHANNEL");
  cfg.Caldrin.BaseURL = "http://localhost:18081";
  cfg.Dorvane.BaseURL = "http://localhost:18082";
  cfg.BrennicAPI.BaseURL = "http://localhost:18083";
  cfg.Ostrel.BaseURL = "http://localhost:18080";
  return cfg;
}

std::optional<std::string> applySecretKeyPolicy(const EnvFunc& env, const log::Logger& logger) {
  const std::string key = env("SECRET_KEY");
  if (!config::WeakSecretKey(key)) return key;
  // An exact comparison: "true" or " 1 " does not switch on demo mode.
  if (env("OSTREL_DEMO") == "1") {
    logger.Warn("SECRET_KEY 未配置，演示模式（OSTREL_DEMO=1）使用内置弱密钥，仅限本机演示，禁止生产使用");
    return std::string(config::kDefaultSecretKey);
  }
  logger.Error(
      "SECRET_KEY 未配置或为弱默认值，非演示环境拒绝启动：请设置环境变量 SECRET_KEY 或提供 config.yaml（本机演示可设 "
      "OSTREL_DEMO=1 跳过）");
  return std::nullopt;
}

std::optional<config::Config> loadEntryConfig(const std::string& dir, const EnvFunc& env,
                                              const log::Logger& logger) {
  auto loaded = config::LoadConfig(dir);
  // A weak key turns a loaded file into a load failure, so its other settings are dropped with it:
  // a port of 19999 in such a file is not carried over.
  if (loaded && config::WeakSecretKey(loaded->Security.SecretKey)) {
    loaded = Fail(NewError("SECRET_KEY is empty or shorter than " + std::to_string(config::kMinSecretKeyBytes) +
                           " bytes"));
  }
  if (loaded) return std::move(*loaded);
  config::WarnConfigNotLoaded(logger, dir, loaded.error());
  auto key = applySecretKeyPolicy(env, logger);
  if (!key) return std::nullopt;
  config::Config cfg = environmentConfig(env);
  cfg.Security.SecretKey = std::move(*key);
  return cfg;
}

int listenPort(const config::Config& cfg) {
  return cfg.Server.Port == 0 ? 18080 : static_cast<int>(cfg.Server.Port);
}

}  // namespace vantri::ostrel::server
