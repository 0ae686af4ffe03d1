/*
 * Decides which configuration the server starts with and whether its signing key is acceptable.
 * loadEntryConfig tries the configuration directory first and puts the loaded key through the
 * gate; if loading fails, it builds a configuration from environment variables, which applies the
 * same weakness test. Both paths log the reason and return none on refusal. The environment comes
 * in as a function, so callers can substitute their own variables.
 */
#include "products/caldrin/server/entry.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "platform/crypto/hex.h"
#include "platform/text/text.h"

namespace vantri::caldrin::server {
namespace {

constexpr size_t kMinKeyChars = 16;

// The built-in key, another product's built-in key and sample placeholders.
constexpr std::array<std::string_view, 6> kWeakKeys = {
    config::kDefaultSecretKey, "vr_orblend_mossy_tarn", "changeme", "secret_key", "your_secret_key", "replace_me_now"};

bool isDemo(const EnvFunc& env) { return env("CALDRIN_DEMO") == "1"; }

// Code points of UTF-8 text: the bytes that do not continue a sequence.
size_t characters(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. A three-byte
  // Chinese character adds 1 for its first byte and 0 for the other two.
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string processEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy; its
  // null for an unset name becomes "".
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

bool weakSecretKey(std::string_view key) {
  const std::string trimmed(text::TrimUnicodeSpace(key));
  if (characters(trimmed) < kMinKeyChars) return true;
  // Only the key is lower-cased, so entries of kWeakKeys must be written in lower case to match.
  // Those under 16 characters are already caught by the length test.
  const std::string lower = text::ToLower(trimmed);
  for (std::string_view weak : kWeakKeys)
    if (lower == weak) return true;
  return false;
}

Result<std::string> randomSecretKey() {
  std::array<unsigned char, 32> raw{};
  // RAND_bytes returns 1 on success; any other result must not be encoded, as the buffer still
  // starts out as zeros.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Fail(NewError("random source failed"));
  return crypto::EncodeHex(std::span<const std::uint8_t>(raw.data(), raw.size()));
}

Status gateLoadedSecretKey(const std::string& key, const EnvFunc& env, const log::Logger& logger) {
  if (!weakSecretKey(key)) return {};
  if (!isDemo(env))
    return Fail(NewError(
        "SECRET_KEY 为已知弱值，拒绝启动（生产环境请通过环境变量 SECRET_KEY 或配置文件提供强密钥；本地演示可设 "
        "CALDRIN_DEMO=1）"));
  logger.Warn("SECRET_KEY 为弱值，演示模式（CALDRIN_DEMO=1）放行；严禁用于生产环境");
  return {};
}

std::optional<config::Config> environmentConfig(const EnvFunc& env, const log::Logger& logger) {
  config::Config cfg;
  std::string key(text::TrimUnicodeSpace(env("SECRET_KEY")));
  if (weakSecretKey(key)) {
    if (!isDemo(env)) {
      logger.Error(
          "SECRET_KEY 缺失或为已知弱值，拒绝启动（生产环境请通过环境变量 SECRET_KEY 或配置文件提供强密钥；本地演示可设 "
          "CALDRIN_DEMO=1 自动生成临时密钥）");
      // None is also returned below when no random key can be made, so demo mode never continues
      // with the weak key here.
      return std::nullopt;
    }
    auto random = randomSecretKey();
    if (!random) {
      logger.Error("生成随机 SECRET_KEY 失败", {{"error", ErrorText(random.error())}});
      return std::nullopt;
    }
    key = std::move(*random);
    logger.Warn(
        "SECRET_KEY 缺失或弱值，已按演示模式（CALDRIN_DEMO=1）生成随机密钥；重启后存量登录态失效，生产环境请显式配置强 "
        "SECRET_KEY");
  }
  cfg.Security.SecretKey = std::move(key);
  cfg.Security.AccessTokenExpireMinutes = 300;
  cfg.Server.Port = config::FallbackPort(env("SERVER_PORT"), 18081);
  auto& keys = cfg.LLM.APIKeys;
  keys.DeepSeek = env("DEEPSEEK_API_KEY");
  keys.DeepSeekBaseURL = env("DEEPSEEK_BASE_URL");
  keys.DashScope = env("DASHSCOPE_API_KEY");
  keys.DashScopeBaseURL = env("DASHSCOPE_API_BASE_URL");
  keys.Anthropic = env("ANTHROPIC_API_KEY");
  keys.AnthropicBaseURL = env("ANTHROPIC_BASE_URL");
  keys.OpenAI = env("OPENAI_API_KEY");
  keys.OpenAIBaseURL = env("OPENAI_API_BASE");
  const std::string model = env("DEEPSEEK_TEXT_MODEL");
  cfg.LLM.Models.DeepSeekText = model.empty() ? "deepseek-v4-flash" : model;
  cfg.LLM.Temperatures.DeepSeek = 0.01;
  cfg.LLM.MaxTokens = 3000;
  return cfg;
}

std::optional<config::Config> loadEntryConfig(const std::string& dir, const EnvFunc& env,
                                              const log::Logger& logger) {
  auto loaded = config::LoadConfig(dir);
  if (loaded) {
    if (auto st = gateLoadedSecretKey(loaded->Security.SecretKey, env, logger); !st) {
      logger.Error(ErrorText(st.error()));
      // A refused key ends the start; the environment is not tried as a second source.
      return std::nullopt;
    }
    return std::move(*loaded);
  }
  config::WarnConfigNotLoaded(logger, dir, loaded.error());
  return environmentConfig(env, logger);
}

int listenPort(const config::Config& cfg) {
  return cfg.Server.Port == 0 ? 18081 : static_cast<int>(cfg.Server.Port);
}

}  // namespace vantri::caldrin::server
