/*
 * Lays settings from the database over a loaded Config, one key, value and type at a time.
 * LoadFromDB reads the rows, decrypts the secret ones and passes each to Apply, which finds the
 * field in a fixed table and converts the text according to the field's C++ type. Applied settings
 * are kept in cfg.dbOverrides already decrypted, so applyDBOverrides can replay them through the
 * same Apply on a reloaded record without the database or a cipher. A value that does not convert
 * leaves its field as it was.
 */
#include "platform/config/overrides.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/json/json.h"
#include "platform/repository/setting_repository.h"
#include "platform/text/text.h"

namespace vantri::config {

namespace {

// Only Port changes how a value is converted. The other values describe the entry, since the
// Convert overload is chosen by the type of the field.
enum class Conv { Text, Bool, Int, Port, List };

// v(setting key, field, conversion) for every handled key.
template <class V>
bool VisitOverrideKeys(Config& c, V&& v) {
  auto& k = c.LLM.APIKeys;
  auto& app = c.App;
  auto& em = c.Email;
  auto& fs = c.Feishu;
  // The chain stops at the first call of v that answers true, so v must answer true only for the
  // key it wants. A new setting needs one entry here, with a field type that has a Convert
  // overload.
  return v("DB_TYPE", c.Database.Type, Conv::Text) || v("DATABASE_URL", c.Database.DatabaseURL, Conv::Text) ||
         v("SECRET_KEY", c.Security.SecretKey, Conv::Text) ||
         v("ACCESS_TOKEN_EXPIRE_MINUTES", c.Security.AccessTokenExpireMinutes, Conv::Int) ||
         v("CORS_ORIGINS", c.Security.CORSOrigins, Conv::List) ||
         v("VECTOR_STORE_PATH", c.VectorStore.Path, Conv::Text) ||
         v("OPENAI_API_KEY", k.OpenAI, Conv::Text) || v("OPENAI_BASE_URL", k.OpenAIBaseURL, Conv::Text) ||
         v("ANTHROPIC_API_KEY", k.Anthropic, Conv::Text) ||
         v("ANTHROPIC_BASE_URL", k.AnthropicBaseURL, Conv::Text) ||
         v("GEMINI_API_KEY", k.Gemini, Conv::Text) || v("GEMINI_BASE_URL", k.GeminiBaseURL, Conv::Text) ||
         v("DEEPSEEK_API_KEY", k.DeepSeek, Conv::Text) || v("DEEPSEEK_BASE_URL", k.DeepSeekBaseURL, Conv::Text) ||
         v("DASHSCOPE_API_KEY", k.DashScope, Conv::Text) ||
         v("DASHSCOPE_BASE_URL", k.DashScopeBaseURL, Conv::Text) ||
         v("LOAD_BALANCING_ENABLED", c.LLM.LoadBalancingEnabled, Conv::Bool) ||
         v("MAX_CONCURRENT", c.LLM.MaxConcurrent, Conv::Int) ||
         v("MAX_LLM_CONCURRENT", c.LLM.MaxLLMConcurrent, Conv::Int) ||
         v("DATA_PATH", app.DataPath, Conv::Text) || v("USER_KNOWLEDGE_PATH", app.UserKnowledgePath, Conv::Text) ||
         v("DEFAULT_PROJECT_INTRODUCTION_PATH", app.DefaultProjectIntroductionPath, Conv::Text) ||
         v("DEFAULT_DATA_SOURCE_NAME", app.DefaultDataSourceName, Conv::Text) ||
         v("DATA_SOURCE_ACTIVE_LIST", app.DataSourceActiveList, Conv::List) ||
         v("PROJECT_INFO_FILE_PATH", app.ProjectInfoFilePath, Conv::Text) ||
         v("EMAIL_ENABLED", em.Enabled, Conv::Bool) || v("EMAIL_SERVER", em.Server, Conv::Text) ||
         v("EMAIL_PORT", em.Port, Conv::Port) || v("EMAIL_USERNAME", em.Username, Conv::Text) ||
         v("EMAIL_PASSWORD", em.Password, Conv::Text) || v("EMAIL_FROM", em.From, Conv::Text) ||
         v("EMAIL_FROM_NAME", em.FromName, Conv::Text) || v("EMAIL_STARTTLS", em.StartTLS, Conv::Bool) ||
         v("EMAIL_SSL", em.SSL, Conv::Bool) || v("FEISHU_ENABLED", fs.Enabled, Conv::Bool) ||
         v("FEISHU_APP_ID", fs.AppID, Conv::Text) || v("FEISHU_APP_SECRET", fs.AppSecret, Conv::Text) ||
         v("FEISHU_DOMAIN", fs.Domain, Conv::Text) || v("FEISHU_ENABLE_CARD", fs.EnableFeishuCard, Conv::Bool) ||
         v("FEISHU_ALLOW_FROM", fs.AllowFrom, Conv::Text) || v("FEISHU_ALLOW_CHAT", fs.AllowChat, Conv::Text) ||
         v("FEISHU_GROUP_ONLY", fs.GroupOnly, Conv::Bool) ||
         v("FEISHU_SHARE_SESSION_IN_CHANNEL", fs.ShareSessionInChannel, Conv::Bool) ||
         v("FEISHU_THREAD_ISOLATION", fs.ThreadIsolation, Conv::Bool) ||
         v("FEISHU_PROGRESS_STYLE", fs.ProgressStyle, Conv::Text) ||
         v("FEISHU_DEFAULT_CHANNEL", fs.DefaultChannel, Conv::Text);
}

// A decimal integer with an optional sign at the start of s; the rest of s
// is ignored.
std::optional<std::int64_t> LeadingInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Fails when no digit follows the sign, as in "", "+" or "+-5", and when the number exceeds 64
  // bits. "12abc" gives 12.
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted
  // after a minus sign and refused without one.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The lowest value is answered directly because its magnitude does not fit in int64_t and could
  // not be negated there.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Accepts " 12" as 12. The cast matters because isspace is undefined for negative char values,
// which bytes of UTF-8 text can be.
std::optional<std::int64_t> IntAfterBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return LeadingInt(s);
}

std::optional<std::int64_t> WholeInt(std::string_view s) { return text::ParseInt(s); }

// All or nothing: a single element that is not a string, as in ["a", 1], rejects the whole list.
// An empty array is a valid result and empties the field.
std::optional<std::vector<std::string>> TextArray(std::string_view s) {
  auto parsed = json::Parse(s);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Text is taken over unchanged whatever type the row states.
void Convert(std::string& field, Conv, std::string_view value, std::string_view) { field = std::string(value); }

// With type "boolean" exactly "true" switches the field on and any other text switches it off;
// with another type the field is not touched.
void Convert(bool& field, Conv, std::string_view value, std::string_view typ) {
  if (typ == "boolean") field = value == "true";
}

// A port ignores the stated type and goes through the whole-text parser. Other integers need type
// "integer" and may have trailing text, so "30 min" gives 30.
void Convert(std::int64_t& field, Conv conv, std::string_view value, std::string_view typ) {
  std::optional<std::int64_t> n;
  if (conv == Conv::Port)
    n = WholeInt(value);
  else if (typ == "integer")
    n = IntAfterBlanks(value);
  if (n) field = *n;
}

void Convert(std::vector<std::string>& field, Conv, std::string_view value, std::string_view typ) {
  if (typ != "json") return;
  if (auto list = TextArray(value)) field = std::move(*list);
}

// Refused is kept apart from Unhandled so that overrideSetting still reports the key as known, and
// apart from Applied so that LoadFromDB does not remember the value.
enum class Outcome { Unhandled, Applied, Refused };

Outcome Apply(Config& cfg, std::string_view key, std::string_view value, std::string_view typ,
              const log::Logger& logger) {
  // The signing key from the database passes the same policy as at start-up.
  if (key == "SECRET_KEY" && WeakSecretKey(value)) {
    logger.Warn("Refused weak SECRET_KEY from database", {{"key", key}});
    return Outcome::Refused;
  }
  // The lambda is generic because the fields differ in type; each entry instantiates it and so
  // picks the matching Convert.
  bool handled = VisitOverrideKeys(cfg, [&](std::string_view name, auto& field, Conv conv) {
    if (name != key) return false;
    Convert(field, conv, value, typ);
    return true;
  });
  if (!handled) {
    logger.Debug("Unhandled setting key", {{"key", key}});
    return Outcome::Unhandled;
  }
  // Applied means that the key was found, not that the value converted. EMAIL_ENABLED with type
  // "string" leaves the field alone and is still remembered.
  return Outcome::Applied;
}

}  // namespace

bool IsSecretSetting(std::string_view key, std::string_view typ) {
  // This list is separate from the table of handled keys. A new secret key has to be added to
  // both, or its stored ciphertext would be applied as the value unless the row has type
  // "encrypted_string".
  static constexpr std::string_view kSecretKeys[] = {
      "SECRET_KEY",        "EMAIL_PASSWORD", "FEISHU_APP_SECRET", "DEEPSEEK_API_KEY", "DASHSCOPE_API_KEY",
      "OPENAI_API_KEY",    "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "DATABASE_URL"};
  if (typ == "encrypted_string") return true;
  for (auto k : kSecretKeys)
    if (k == key) return true;
  return false;
}

bool overrideSetting(Config& cfg, std::string_view key, std::string_view value, std::string_view typ,
                     const log::Logger& logger) {
  return Apply(cfg, key, value, typ, logger) != Outcome::Unhandled;
}

// Works on the fields only and does not fill cfg.dbOverrides; a caller that wants another replay
// later must set that list itself.
void applyDBOverrides(Config& cfg, const std::vector<dbOverride>& overrides, const log::Logger& logger) {
  for (const auto& o : overrides)
    if (!overrideSetting(cfg, o.key, o.value, o.typ, logger))
      logger.Debug("热重载重放 DB 设置：未知键", {{"key", o.key}});
}

Status LoadFromDB(Config& cfg, const ctx::Context& c, repository::SettingRepository& settings,
                  const crypto::Bytes* cipher, const log::Logger& logger) {
  logger.Info("Loading settings from database and overriding defaults...");
  // Cleared before the query, so a failed load leaves no overrides from an earlier one behind to
  // be replayed.
  cfg.dbOverrides.clear();
  auto rows = settings.List(c, 0, 0);
  if (!rows) {
    logger.Error("Failed to load settings from database", {{"error", ErrorText(rows.error())}});
    return Fail(Wrap("failed to load settings from database: ", rows.error()));
  }
  for (const auto& row : *rows) {
    // A NULL value becomes empty and is skipped below, so such a row leaves the file or
    // environment value in force.
    std::string value = row.SettingValue.value_or("");
    std::string typ = row.SettingType.value_or("");
    if (value.empty()) continue;
    if (IsSecretSetting(row.SettingKey, typ)) {
      // Skipping only this row lets the remaining settings still take effect when no master key is
      // configured.
      if (!cipher) {
        logger.Warn("跳过加密配置项（cipher 未提供，无法解密，保留 yaml/env 原值）", {{"key", row.SettingKey}});
        continue;
      }
      auto plain = crypto::DecryptSecret(value, *cipher);
      if (!plain) {
        logger.Warn("跳过无法解密的加密配置项（保留 yaml/env 原值）", {{"key", row.SettingKey}});
        continue;
      }
      value = std::move(*plain);
    }
    switch (Apply(cfg, row.SettingKey, value, typ, logger)) {
      case Outcome::Applied:
        // Holds the decrypted value, so this list must not be logged. Order counts too: if a key
        // occurs twice, the later value wins here and again on replay.
        cfg.dbOverrides.push_back({row.SettingKey, value, typ});
        logger.Debug("Overridden setting from database", {{"key", row.SettingKey}});
        break;
      case Outcome::Unhandled:
      case Outcome::Refused:
        break;
    }
  }
  logger.Info("Finished loading settings from database");
  return {};
}

Result<bool> EnsureTandrelClientKey(const Config* cfg, std::string_view) {
  if (!cfg) return Fail(NewError("config is nil"));
  return false;
}

}  // namespace vantri::config
