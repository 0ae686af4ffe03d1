// The service-mode supervisor: runs a child copy of the program, checks
// every 2 s that it lives, restarts it when it died (at most 3 times within
// 60 s, then the circuit opens), and on Stop sends it SIGTERM, waits 5 s and
// kills its process group. A child gets SIGTERM as well when the thread that
// started it ends, so call Start from the supervisor's main thread.
//
//   ops::Launcher l(logger, "/proc/self/exe path", {"run"});
//   VT_CHECK(l.Start());
//   l.Watch(stop_token);        // returns when the token stops
//   l.Stop();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::brennic::ops {

struct LauncherTimings {
  std::chrono::milliseconds watch_period{2000};
  std::chrono::seconds crash_window{60};
  int restart_limit = 3;
  std::chrono::milliseconds stop_grace{5000};
};

class Launcher {
 public:
  Launcher(log::Logger logger, std::string cmd, std::vector<std::string> args, LauncherTimings timings = {});
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool IsRunning() const;
  Status Start();
  // SIGTERM, then SIGKILL after the grace period; an error when it had to
  // kill. Nothing to do when no child runs.
  Status Stop();
  void Watch(std::stop_token stop);
  bool CircuitOpen() const;
  pid_t Pid() const;

 private:
  void wait(pid_t pid);
  bool recordCrashAndCheckCircuit();

  log::Logger logger_;
  std::string cmd_;
  std::vector<std::string> args_;
  LauncherTimings timings_;
  mutable std::mutex mu_;
  std::condition_variable exited_;
  pid_t pid_ = -1;
  bool running_ = false;
  std::deque<std::chrono::steady_clock::time_point> crashAt_;
  bool circuit_ = false;
  std::thread waiter_;  // of the latest child
};

// The path of the running executable.
Result<std::string> SelfExecutable();

}  // namespace vantri::brennic::ops
