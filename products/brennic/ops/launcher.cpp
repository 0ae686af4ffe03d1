/*
 * Runs one child process at a time and keeps it alive. Start forks and execs under mu_ and hands
 * the child to a waiter thread, whose wait reaps it, clears running_ and wakes Stop. Watch polls
 * running_ and calls Start again until recordCrashAndCheckCircuit refuses. Watch cannot tell a
 * requested stop from a crash, so end it before calling Stop.
 */
#include "products/brennic/ops/launcher.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

extern char** environ;

namespace vantri::brennic::ops {

namespace {
// "5s", "300ms": a duration as its owner wrote it.
std::string durationText(std::chrono::milliseconds d) {
  // 5000 ms gives "5s", but 1500 ms stays "1500ms", being no whole number of seconds.
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}
}  // namespace

Launcher::Launcher(log::Logger logger, std::string cmd, std::vector<std::string> args, LauncherTimings timings)
    : logger_(std::move(logger)), cmd_(std::move(cmd)), args_(std::move(args)), timings_(timings) {}

Launcher::~Launcher() {
  (void)Stop();
  // The waiter stays joinable after its child has exited, and destroying a joinable thread would
  // terminate the program.
  if (waiter_.joinable()) waiter_.join();
}

bool Launcher::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Launcher::CircuitOpen() const {
  std::lock_guard lock(mu_);
  return circuit_;
}

// Keeps the last child's pid after its exit and is -1 before the first start; only IsRunning tells
// whether it lives.
pid_t Launcher::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

Status Launcher::Start() {
  std::unique_lock lock(mu_);
  if (running_) return Fail(NewError(fmt::format("子进程 {} 已在运行", cmd_)));
  auto failed = [&](int err) {
    return Fail(Wrap(fmt::format("启动子进程 {} 失败: ", cmd_), NewError(std::strerror(err))));
  };
  // Built before the fork: in the child of a threaded process only async-signal-safe calls are
  // allowed until exec, and allocating is not one.
  std::vector<char*> argv;
  argv.push_back(cmd_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful one
  // closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return failed(errno);
  // The supervisor blocks its stop signals for sigwait: the child must not
  // inherit that.
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return failed(err);
  }
  if (pid == 0) {
    // A process group of its own, so that a forced stop also ends what the
    // child started; SIGTERM when the supervisor dies, so that it never
    // serves on unsupervised.
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Had the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
    execve(cmd_.c_str(), argv.data(), environ);
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  // While the parent held a write end, the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // No bytes mean that exec closed the pipe. An errno means it failed, and the child is reaped
  // here since no waiter exists for it.
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(err);
  }
  pid_ = pid;
  running_ = true;
  // The previous child's waiter has seen its exit (running_ was false), so
  // joining it here takes no longer than its last log line.
  std::thread previous = std::exchange(waiter_, std::thread([this, pid] { wait(pid); }));
  lock.unlock();
  if (previous.joinable()) previous.join();
  logger_.Info("子进程已启动", {{"cmd", cmd_}, {"args", fmt::format("{}", fmt::join(args_, " "))}, {"pid", pid}});
  return {};
}

void Launcher::wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string result;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) result = fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) result = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  {
    std::lock_guard lock(mu_);
    if (pid_ == pid) running_ = false;
  }
  exited_.notify_all();
  logger_.Warn("子进程退出", {{"cmd", cmd_}, {"pid", pid}, {"error", result}});
}

Status Launcher::Stop() {
  std::unique_lock lock(mu_);
  if (!running_ || pid_ <= 0) return {};
  const pid_t pid = pid_;
  ::kill(pid, SIGTERM);
  // Waiting releases mu_, which wait needs to clear running_. A changed pid_ means that a newer
  // child has taken over.
  if (exited_.wait_for(lock, timings_.stop_grace, [&] { return !running_ || pid_ != pid; })) {
    logger_.Info("子进程已优雅停止", {{"cmd", cmd_}});
    return {};
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  logger_.Warn("子进程已被强制终止", {{"cmd", cmd_}});
  exited_.wait(lock, [&] { return !running_ || pid_ != pid; });
  return Fail(NewError(fmt::format("子进程 {} {} 内未优雅退出，已强制终止", cmd_, durationText(timings_.stop_grace))));
}

bool Launcher::recordCrashAndCheckCircuit() {
  std::lock_guard lock(mu_);
  if (circuit_) return true;
  const auto now = std::chrono::steady_clock::now();
  while (!crashAt_.empty() && now - crashAt_.front() > timings_.crash_window) crashAt_.pop_front();
  // With a limit of 3 and a window of 60 s, deaths seen at 0, 2 and 4 s are recorded and
  // restarted; one at 6 s finds three entries and opens the circuit, which nothing closes again.
  if (static_cast<int>(crashAt_.size()) >= timings_.restart_limit) {
    circuit_ = true;
    logger_.Error("子进程崩溃过于频繁，已熔断停止自动重启",
                  {{"cmd", cmd_}, {"window", durationText(timings_.crash_window)},
                   {"max_restarts", timings_.restart_limit}});
    return true;
  }
  crashAt_.push_back(now);
  return false;
}

void Launcher::Watch(std::stop_token stop) {
  logger_.Info("进程监管已启动", {{"cmd", cmd_}, {"interval", durationText(timings_.watch_period)}});
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // The predicate is constantly false, so this sleeps a full period unless the stop token cuts
      // it short.
      cv.wait_for(lock, stop, timings_.watch_period, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (IsRunning()) continue;
    if (recordCrashAndCheckCircuit()) continue;
    logger_.Warn("检测到子进程未运行，尝试自动重启", {{"cmd", cmd_}});
    // A failed start leaves running_ false, so the next round counts it as another crash.
    if (auto st = Start(); !st)
      logger_.Error("自动重启子进程失败", {{"cmd", cmd_}, {"error", ErrorText(st.error())}});
  }
  logger_.Info("进程监管已停止", {{"cmd", cmd_}});
}

Result<std::string> SelfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(NewError(ec.message()));
  return p.string();
}

}  // namespace vantri::brennic::ops
