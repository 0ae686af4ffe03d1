// Pieces of the brennic program's entry that tests reach: the weak-key test,
// the configuration with its signing-key policy, the usage text and the
// listen port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/log/log.h"

namespace vantri::brennic::cmd {

using EnvFunc = std::function<std::string(std::string_view name)>;
std::string processEnv(std::string_view name);

// Empty or blank, one of the two known default keys, or shorter than 16
// bytes once trimmed.
bool isWeakSecret(std::string_view key);

// config.yaml of `dir` under the signing-key policy; none when the program
// must exit with 1 (the refusal is logged).
std::optional<config::Config> loadConfig(const std::string& dir, const EnvFunc& env, const log::Logger& logger);

// The six lines for an unknown subcommand.
std::string usageText(std::string_view word);

// server.port, or 18083 when 0; any other port is listened on as it
// stands, so one outside 1..65535 fails the start.
std::int64_t listenPort(const config::Config& cfg);

}  // namespace vantri::brennic::cmd
