#include "products/pellory/server/entry.h"

#include <cstdlib>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/pellory/server/bootstrap.h"
#include "products/pellory/server/tables.h"

namespace vantri::pellory::server {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

config::Config fallbackConfig(std::string key) {
  config::Config cfg;
  cfg.Security.SecretKey = std::move(key);
  cfg.Security.AccessTokenExpireMinutes = 300;
  cfg.Server.Port = 18084;
  cfg.LLM.APIKeys.DeepSeek = Env("DEEPSEEK_API_KEY");
  cfg.LLM.APIKeys.DeepSeekBaseURL = Env("DEEPSEEK_BASE_URL");
  cfg.LLM.Models.DeepSeekText = Env("DEEPSEEK_TEXT_MODEL");
  if (cfg.LLM.Models.DeepSeekText.empty()) cfg.LLM.Models.DeepSeekText = "deepseek-v4-flash";
  cfg.LLM.MaxTokens = 3000;
  return cfg;
}

template <class T>
Result<Json> tableRows(const ctx::Context& c, const db::Database& db, const char* order_by) {
  VT_TRY(auto rows, db::Find<T>(c, db, "", {}, {.order_by = order_by}));
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(ToJson(r));
  return out;
}

}  // namespace

std::optional<std::string> enforceSecretKeyPolicy(const log::Logger& logger, std::string key, bool fill) {
  if (!config::WeakSecretKey(key)) return key;
  if (Env("PELLORY_DEMO") != "1") {
    logger.Error("SECRET_KEY 缺失或为弱值，拒绝启动 Tessival（本地演示可显式设置 PELLORY_DEMO=1 放行）");
    return std::nullopt;
  }
  if (fill && key.empty()) key = std::string(config::kDefaultSecretKey);
  logger.Warn("演示模式（PELLORY_DEMO=1）使用弱 SECRET_KEY 启动，严禁用于生产环境");
  return key;
}

std::optional<config::Config> loadConfig(const log::Logger& logger, const std::string& dir) {
  auto loaded = config::LoadConfig(dir);
  if (loaded) {
    auto key = enforceSecretKeyPolicy(logger, loaded->Security.SecretKey, false);
    if (!key) return std::nullopt;
    loaded->Security.SecretKey = std::move(*key);
    return std::move(*loaded);
  }
  config::WarnConfigNotLoaded(logger, dir, loaded.error());
  auto key = enforceSecretKeyPolicy(logger, Env("SECRET_KEY"), true);
  if (!key) return std::nullopt;
  return fallbackConfig(std::move(*key));
}

int resolvePort(const config::Config& cfg) {
  if (auto v = text::ParseInt(Env("PELLORY_PORT")); v && *v > 0 && *v <= 65535) return static_cast<int>(*v);
  if (cfg.Server.Port > 0 && cfg.Server.Port <= 65535) return static_cast<int>(cfg.Server.Port);
  return 18084;
}

Result<Json> backupDocument(const ctx::Context& c, const db::Database& db, const log::Logger& logger) {
  auto read = [&](Result<Json> rows, const char* failure) -> Result<Json> {
    if (!rows) logger.Error(failure, {{"error", ErrorText(rows.error())}});
    return rows;
  };
  VT_TRY(Json accounts, read(tableRows<PelloryAccount>(c, db, "id ASC"), "导出账户失败"));
  VT_TRY(Json settlements, read(tableRows<PellorySettlement>(c, db, "created_at DESC"), "导出结算失败"));
  VT_TRY(Json journal, read(tableRows<PelloryJournalEntry>(c, db, "created_at ASC"), "导出分录失败"));
  VT_TRY(Json payments, read(tableRows<PelloryPayment>(c, db, "created_at DESC"), "导出支付失败"));
  Json doc = Json::object();
  doc["accounts"] = std::move(accounts);
  doc["exported_at"] = text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(text::Now()));
  doc["journal_entries"] = std::move(journal);
  doc["payments"] = std::move(payments);
  doc["product"] = "vantri-action-pellory";
  doc["settlements"] = std::move(settlements);
  return doc;
}

Json healthReport(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger, bool* healthy,
                  std::string* failed_component) {
  auto item = [](const char* component, const std::string& detail, bool ok) {
    return Json{{"component", component}, {"detail", detail}, {"status", ok ? "healthy" : "unhealthy"}};
  };
  Json report = Json::array();
  report.push_back(item("config", "config loaded", true));
  auto db = Bootstrap(c, cfg, logger);
  if (!db) {
    report.push_back(item("database", ErrorText(db.error()), false));
  } else if (auto ping = db->Exec(c, "SELECT 1"); !ping) {
    report.push_back(item("database", ErrorText(ping.error()), false));
  } else {
    report.push_back(item("database", "db ping ok", true));
  }
  report.push_back(item("port", "port " + std::to_string(resolvePort(cfg)), true));
  *healthy = true;
  for (const auto& i : report) {
    if (i["status"] == "unhealthy") {
      *healthy = false;
      *failed_component = i["component"].get<std::string>();
      break;
    }
  }
  return report;
}

}  // namespace vantri::pellory::server
