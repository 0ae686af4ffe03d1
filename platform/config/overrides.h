// Settings that administrators keep in system_settings, laid over a loaded
// Config. The applied ones are remembered in Config::dbOverrides so that a
// reloaded record (hotreload.h) can replay them.
//
//   auto settings = repository::NewSettingRepository(db);
//   if (auto st = config::LoadFromDB(cfg, c, *settings, nullptr, log::Default()); !st)
//     log::Warn("settings from the database not applied", {{"error", ErrorText(st.error())}});
//
// Only a fixed list of upper-case keys is handled (SECRET_KEY, EMAIL_PORT,
// FEISHU_ENABLED, ...). Keys are logged, values never.
#pragma once

#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::repository {
class SettingRepository;
}  // namespace vantri::repository

namespace vantri::config {

// True for a setting whose value is a secret: one of the keys that carry a
// signing key, a password, an app secret, an API key or database
// credentials, or any setting of type "encrypted_string". Such values are
// stored encrypted (crypto::EncryptSecret) and never answered.
bool IsSecretSetting(std::string_view key, std::string_view typ);

// Clears cfg.dbOverrides, then applies every usable row of system_settings
// in the order the database returns them and remembers the applied ones.
// Rows with an empty value are skipped. Secret rows (IsSecretSetting) are
// decrypted with `cipher`, a master key, and applied in the clear; without a
// cipher, or when a row does not decrypt, they are skipped with a warning
// naming the key. A SECRET_KEY that is the built-in key is refused with a
// warning and not remembered. Fails with
// "failed to load settings from database: ..." when the rows cannot be read.
Status LoadFromDB(Config& cfg, const ctx::Context& c, repository::SettingRepository& settings,
                  const crypto::Bytes* cipher, const log::Logger& logger);

// Applies one setting; true when the key is one of the handled keys (also
// when its value did not convert and the field stayed as it was).
bool overrideSetting(Config& cfg, std::string_view key, std::string_view value, std::string_view typ,
                     const log::Logger& logger);

// Applies each remembered override again, in order.
void applyDBOverrides(Config& cfg, const std::vector<dbOverride>& overrides, const log::Logger& logger);

// Changes nothing and answers false; "config is nil" without a record.
Result<bool> EnsureTandrelClientKey(const Config* cfg, std::string_view path);

}  // namespace vantri::config
