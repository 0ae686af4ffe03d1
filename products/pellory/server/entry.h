// Pieces of the pellory program's entry: the configuration with the
// secret-key policy, the listen port, the backup document, the health
// report.
#pragma once

#include <optional>
#include <string>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::pellory::server {

// The key to use, or none when start-up is refused (logged). A weak key
// (empty, the built-in one, under 16 bytes) passes only with PELLORY_DEMO
// exactly "1"; then an empty key becomes the built-in one when `fill`.
std::optional<std::string> enforceSecretKeyPolicy(const log::Logger& logger, std::string key, bool fill);

// config.yaml of `dir` over the defaults with the policy applied; when it
// cannot be loaded, the fallback configuration of the environment. None
// when the policy refuses.
std::optional<config::Config> loadConfig(const log::Logger& logger, const std::string& dir = ".");

// PELLORY_PORT when a positive decimal, else server.port when positive,
// else 18084.
int resolvePort(const config::Config& cfg);

// The backup document of the four payment tables.
Result<Json> backupDocument(const ctx::Context& c, const db::Database& db, const log::Logger& logger);

// The three-item health report; `healthy` false when an item is not.
Json healthReport(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger, bool* healthy,
                  std::string* failed_component);

}  // namespace vantri::pellory::server
