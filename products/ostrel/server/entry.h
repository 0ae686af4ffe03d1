// Pieces of the ostrel program's entry: the configuration built from the
// environment with the signing-key policy, the listen address and the wait
// for a stop request.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/graceful/shutdown.h"
#include "platform/log/log.h"

namespace vantri::ostrel::server {

// Reads an environment variable ("" when unset).
using EnvFunc = std::function<std::string(std::string_view name)>;
std::string processEnv(std::string_view name);

// The configuration made of environment variables only (signing key left
// empty; see applySecretKeyPolicy).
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

// Blocks SIGINT and SIGTERM for the calling thread and every thread started
// after it, and starts the one thread that takes them. Until waitForStop
// begins, such a signal ends the process as its default action would (start
// -up has nothing to stop in order and may be stuck, on an unanswering
// database for one); from then on it ends the wait.
void blockStopSignals();

// What ended the wait.
enum class StopCause { kSignal, kShutdownRoute };

// Waits for SIGINT, SIGTERM (taken by blockStopSignals' thread) or the
// shutdown signal, whichever comes first. Later signals are swallowed.
StopCause waitForStop(const graceful::Receiver& shutdown);

}  // namespace vantri::ostrel::server
