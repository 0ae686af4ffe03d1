// Pieces of the caldrin program's entry: the configuration with the
// signing-key policy and the listen port.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::caldrin::server {

// Reads an environment variable ("" when unset).
using EnvFunc = std::function<std::string(std::string_view name)>;
std::string processEnv(std::string_view name);

// Trimmed of white space, lower-cased: one of the known weak keys, or
// shorter than 16 characters (empty included).
bool weakSecretKey(std::string_view key);

// 32 random bytes as 64 lower-case hexadecimal characters.
Result<std::string> randomSecretKey();

// The policy for a configuration that loaded: a weak key is refused unless
// CALDRIN_DEMO is exactly "1" (then kept, with a warning).
Status gateLoadedSecretKey(const std::string& key, const EnvFunc& env, const log::Logger& logger);

// The configuration made of environment variables only (port SERVER_PORT
// or 18081); the signing key from SECRET_KEY, or a random one in demo mode
// when that is weak. None when the policy refuses to start (the error is
// logged).
std::optional<config::Config> environmentConfig(const EnvFunc& env, const log::Logger& logger);

// config.yaml of `dir` (missing: the defaults) under gateLoadedSecretKey;
// when it cannot be loaded, environmentConfig. None: exit with 1.
std::optional<config::Config> loadEntryConfig(const std::string& dir, const EnvFunc& env,
                                              const log::Logger& logger);

// server.port, or 18081 when 0.
int listenPort(const config::Config& cfg);

}  // namespace vantri::caldrin::server
