// A real program of the suite run as a child process in a fresh working
// folder, for end-to-end tests.
//
//   ProgramProcess proc({.name = "caldrin", .binary = CALDRIN_BINARY,
//                        .listening_line = "listening"});
//   ASSERT_TRUE(proc.Start({.port_env = "CALDRIN_PORT", .env = {...}}));
//   http::Client().Do(c, {.url = proc.BaseURL() + "/health/live"});
//   EXPECT_EQ(proc.Terminate(), 0);
//
// The child gets a minimal environment (PATH, HOME, TMPDIR, the sanitizer
// options and what the test asks for), so variables of the calling shell
// never change its configuration. Its standard output and error go to one log file per run.
// The destructor kills a child still running and removes the folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::testing {

// What stays the same for every run of one program.
struct ProgramInfo {
  // Names the temp folder and the log files.
  std::string name;
  std::string binary;
  // Log text written once the listener is bound; the readiness probe waits
  // for it, so that another program on the same port is never taken for
  // ours. Empty: probe at once.
  std::string listening_line{};
  // Answers 200 once the program is ready.
  std::string ready_path = "/health/live";
  // Log text of a failed listen; with `ProgramLaunch::retry_lost_port` a
  // start that ends with it is tried again on a new port.
  std::string lost_port_line{};
};

struct ProgramLaunch {
  // Arguments after the program name.
  std::vector<std::string> args{};
  // Environment of the child besides PATH, HOME and TMPDIR.
  std::map<std::string, std::string> env{};
  // 0: a free port is picked.
  int port = 0;
  // Environment variable that carries the port, for programs that read it
  // so; empty: the program learns it from `prepare` (a configuration file).
  std::string port_env{};
  // Runs before each start with the working folder and the port (writes
  // configuration files). An error stops the start.
  std::function<Status(const std::filesystem::path& work, int port)> prepare{};
  // A picked port lost to another process between the probe and the
  // program's listen is picked again (twice at most).
  bool retry_lost_port = false;
  // How long to wait for the ready path; 0: do not wait.
  std::chrono::milliseconds ready_limit{std::chrono::seconds(60)};
  // A command the program runs under: its path and arguments, the program
  // and its arguments after them (InNewContainer). Empty: none.
  std::vector<std::string> wrapper{};
};

// The wrapper that runs a program as a restarted container does: in a pid
// namespace of its own (the program is its pid 1) under the host name
// `host`; a SIGKILL of the child kills the whole namespace. Needs root.
std::vector<std::string> InNewContainer(const std::string& host);
// Whether InNewContainer works here (the error says why not).
Status ContainersAvailable();

class ProgramProcess {
 public:
  explicit ProgramProcess(ProgramInfo info);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Starts the program and waits until it is ready. An error carries the
  // reason and the run's log.
  Status Start(const ProgramLaunch& launch);
  // The exit code once the child has ended within `limit` (128 + signal
  // number when a signal ended it); none while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Sends `signal` (SIGTERM by default), then the exit code (SIGKILL after
  // `limit`, then none).
  std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(20), int signal = 0);
  // SIGKILL and reap; nothing when no child runs.
  void Kill();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The program's own process: Pid(), or under a wrapper the process the
  // wrapper started (-1 while there is none).
  pid_t ProgramPid() const;
  // Sends `signal` to the program's own process through a descriptor of it,
  // never by a bare id: under a wrapper the process is a grandchild, whose
  // id another process may hold once it has ended. An error when there is
  // none (any more).
  Status SignalProgram(int signal) const;

  // http://127.0.0.1:<port> of the current run.
  std::string BaseURL() const;
  int Port() const { return port_; }
  // The child's working folder (<tmp>/<name>-e2e-XXXXXX/work: a .env in the
  // folder above stays ours).
  const std::filesystem::path& WorkDir() const { return work_; }
  // The log of the current (or last) run.
  std::string Log() const;
  // The last `max_bytes` of the log, for failure output.
  std::string LogTail(size_t max_bytes = 20000) const;

 private:
  Status spawn(const ProgramLaunch& launch);
  Status waitReady(std::chrono::milliseconds limit);
  Error withLog(const std::string& what) const;

  ProgramInfo info_;
  std::filesystem::path base_;
  std::filesystem::path work_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool wrapped_ = false;
  int port_ = 0;
  int runs_ = 0;
};

// Runs `command` through the shell with its standard error joined to its
// output, which is appended to `out`; the exit code, -1 when it did not
// exit normally.
int RunShell(const std::string& command, std::string* out);

// A TCP port on which nothing listens right now (bound on all interfaces
// and released).
Result<int> FreePort();
// Whether `port` can be bound on all interfaces right now.
bool PortFree(int port);

}  // namespace vantri::testing
