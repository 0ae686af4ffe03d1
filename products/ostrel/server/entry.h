// Pieces of the ostrel program's entry: the configuration built from the
// environment with the signing-key policy, the listen address and the wait
// for a stop request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/graceful/signals.h"
#include "platform/log/log.h"

namespace vantri::ostrel::server {

// Reads an environment variable ("" when unset).
using EnvFunc = std::function<std::string(std::string_view name)>;
std::string processEnv(std::string_view name);

// The configuration made of environment variables only (port SERVER_PORT
// or 18080, signing key left empty; see applySecretKeyPolicy).
config::Config environmentConfig(const EnvFunc& env);

// SECRET_KEY is weak when empty or the built-in key. A strong key is used;
// a weak one only when OSTREL_DEMO is exactly "1" (built-in key, warning);
// otherwise none (error logged, the program must exit with 1).
std::optional<std::string> applySecretKeyPolicy(const EnvFunc& env, const log::Logger& logger);

// config.yaml of `dir` over the defaults; when it cannot be loaded or holds
// the built-in key, the environment configuration under the signing-key
// policy. None when the policy refuses to start.
std::optional<config::Config> loadEntryConfig(const std::string& dir, const EnvFunc& env,
                                              const log::Logger& logger);

// server.port, or 18080 when 0.
int listenPort(const config::Config& cfg);

// The stop signals of the process (platform/graceful/signals.h).
using StopCause = graceful::StopCause;
inline void blockStopSignals() { graceful::BlockStopSignals(); }
inline StopCause waitForStop(const graceful::Receiver& shutdown) { return graceful::WaitForStop(shutdown); }

}  // namespace vantri::ostrel::server
