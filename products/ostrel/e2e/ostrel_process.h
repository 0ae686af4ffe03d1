// The real ostrel program run as a child process in a fresh working folder,
// for end-to-end tests: the suite's program harness with ostrel's
// configuration file.
//
//   OstrelProcess proc;                                  // <tmp>/ostrel-e2e-XXXXXX/work
//   ASSERT_TRUE(proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", "..."}}}));
//   http::Client().Do(c, {.url = proc.BaseURL() + "/health/live"});
//   EXPECT_EQ(proc.Terminate(), 0);
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/program_process.h"

namespace vantri::ostrel::e2e {

using testing::FreePort;
using testing::PortFree;

// A strong signing key for config.yaml.
inline constexpr const char* kTestSecretKey = "e2e-signing-key-4f1c9a7d2b6e8035c1d7a9e4b2f6c8d0";

// Overrides tandrel.local_listen; Start sets it to a free loopback port
// unless the test's env or configuration names the address.
inline constexpr const char* kToolListenEnv = "TANDREL_LOCAL_LISTEN";

struct LaunchOptions {
  // config.yaml with kTestSecretKey, server.port and a disk vector store;
  // false: no config.yaml at all (a file already there is removed).
  bool write_config = true;
  // Written as config.yaml in place of the generated file when not empty.
  std::string config_text{};
  // YAML sections appended to the generated file (model providers, ...).
  std::string extra_config{};
  // Port for config.yaml (without it, SERVER_PORT); 0: a free port is
  // picked (and picked again when the listener lost the race for it).
  int port = 0;
  // Environment of the child besides PATH and HOME (and kToolListenEnv).
  std::map<std::string, std::string> env{};
  // How long to wait for "/health/live"; 0: do not wait.
  std::chrono::milliseconds ready_limit{std::chrono::seconds(60)};
  // The command the program runs under (testing::InNewContainer); none when
  // empty.
  std::vector<std::string> wrapper{};
};

class OstrelProcess : public testing::ProgramProcess {
 public:
  OstrelProcess();
  // Writes the configuration, starts the program and waits until it is
  // live. An error carries the reason and the run's log.
  Status Start(const LaunchOptions& options);
};

}  // namespace vantri::ostrel::e2e
