/*
 * Launches the ostrel program for end-to-end tests by turning launch options into settings for the
 * shared process harness. Start copies the options, picks a free port for the tool endpoint when
 * neither environment nor configuration names one, and gives the harness a callback that writes or
 * removes config.yaml once the work folder and server port are known.
 */
#include "products/ostrel/e2e/ostrel_process.h"

#include <fstream>
#include <sstream>
#include <system_error>

#ifndef OSTREL_BINARY
#error "OSTREL_BINARY must name the ostrel program"
#endif

namespace vantri::ostrel::e2e {
namespace {

std::string configYAML(int port) {
  std::ostringstream out;
  out << "server:\n  port: " << port << "\n"
      << "security:\n  secret_key: \"" << kTestSecretKey << "\"\n"
      << "vector_store:\n  backend: disk\n  disk_path: temp/vector_store.json\n";
  return out.str();
}

}  // namespace

OstrelProcess::OstrelProcess()
    : ProgramProcess({.name = "ostrel",
                      .binary = OSTREL_BINARY,
                      .listening_line = "OSTREL server listening",
                      .lost_port_line = "Server failed"}) {}

Status OstrelProcess::Start(const LaunchOptions& options) {
  // The callback below captures copies of these values, so it does not depend on how long options
  // lives.
  const bool write = options.write_config;
  const std::string text = options.config_text;
  const std::string extra = options.extra_config;
  auto env = options.env;
  // The local tool endpoint listens on a free port too, unless the test
  // names its address: never on an installation's default.
  if (!env.contains(kToolListenEnv) && text.find("local_listen") == std::string::npos &&
      extra.find("local_listen") == std::string::npos) {
    VT_TRY(int tool_port, FreePort());
    env[kToolListenEnv] = "127.0.0.1:" + std::to_string(tool_port);
  }
  return ProgramProcess::Start({
      .env = env,
      .port = options.port,
      // Without config.yaml the program takes its port from SERVER_PORT.
      .port_env = write ? "" : "SERVER_PORT",
      .prepare = [write, text, extra](const std::filesystem::path& work, int port) -> Status {
        const auto path = work / "config.yaml";
        if (!write) {
          std::error_code ec;
          std::filesystem::remove(path, ec);
          return {};
        }
        // A non-empty config_text replaces the generated file and extra_config with it. The
        // temporary stream closes at the end of this statement, so the file is complete before the
        // callback returns.
        std::ofstream(path, std::ios::trunc) << (text.empty() ? configYAML(port) + extra : text);
        return {};
      },
      .retry_lost_port = (!write || text.empty()) && options.port == 0,
      .ready_limit = options.ready_limit,
      .wrapper = options.wrapper,
  });
}

}  // namespace vantri::ostrel::e2e
