// The real ostrel program run as a child process in a fresh working folder,
// for end-to-end tests.
//
//   OstrelProcess proc;                                  // <tmp>/ostrel-e2e-XXXXXX/work
//   ASSERT_TRUE(proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", "..."}}}));
//   http::Client().Do(c, {.url = proc.BaseURL() + "/health/live"});
//   EXPECT_EQ(proc.Terminate(), 0);
//
// The child gets a minimal environment (PATH, HOME and what the test asks
// for), so variables of the calling shell never change its configuration.
// Its standard output and error go to one log file per run. The destructor
// kills a child still running and removes the folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/ierr/error.h"

namespace vantri::ostrel::e2e {

// A strong signing key for config.yaml.
inline constexpr const char* kTestSecretKey = "e2e-signing-key-4f1c9a7d2b6e8035c1d7a9e4b2f6c8d0";

struct LaunchOptions {
  // config.yaml with kTestSecretKey, server.port and a disk vector store;
  // false: no config.yaml at all (a file already there is removed).
  bool write_config = true;
  // Written as config.yaml in place of the generated file when not empty.
  std::string config_text{};
  // YAML sections appended to the generated file (model providers, ...).
  std::string extra_config{};
  // Port for config.yaml; 0: a free port is picked (and picked again when
  // the listener lost the race for it).
  int port = 0;
  // Environment of the child besides PATH and HOME.
  std::map<std::string, std::string> env{};
  // How long to wait for "/health/live"; 0: do not wait.
  std::chrono::milliseconds ready_limit{std::chrono::seconds(60)};
};

class OstrelProcess {
 public:
  OstrelProcess();
  ~OstrelProcess();
  OstrelProcess(const OstrelProcess&) = delete;
  OstrelProcess& operator=(const OstrelProcess&) = delete;

  // Writes the configuration, starts the program and waits until it is
  // live. An error carries the reason and the run's log.
  Status Start(const LaunchOptions& options);
  // The exit code once the child has ended within `limit` (128 + signal
  // number when a signal ended it); none while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Sends `signal` (SIGTERM by default), then the exit code (SIGKILL after
  // `limit`, then none).
  std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(20), int signal = 0);
  // SIGKILL and reap; nothing when no child runs.
  void Kill();
  bool Running() const { return pid_ > 0; }

  // http://127.0.0.1:<port> of the current run.
  std::string BaseURL() const;
  int Port() const { return port_; }
  const std::filesystem::path& WorkDir() const { return work_; }
  // The log of the current (or last) run.
  std::string Log() const;

 private:
  Status spawn(const std::map<std::string, std::string>& env);
  Status waitLive(std::chrono::milliseconds limit);

  std::filesystem::path base_;
  std::filesystem::path work_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
  int runs_ = 0;
};

// A TCP port on which nothing listens right now (bound on all interfaces
// and released).
Result<int> FreePort();
// Whether `port` can be bound on all interfaces right now.
bool PortFree(int port);

}  // namespace vantri::ostrel::e2e
