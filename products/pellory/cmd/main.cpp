// The pellory program: the payment server of the suite.
//   pellory [run|service|backup|health]
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confine/confine.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/graceful/signals.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/pellory/server/bootstrap.h"
#include "products/pellory/server/entry.h"
#include "products/pellory/server/server.h"

namespace server = vantri::pellory::server;
using namespace vantri;

namespace {

int runServer(const log::Logger& logger) {
  logger.Info("Starting Vantri Action Pellory product server...");
  auto loaded = server::loadConfig(logger);
  if (!loaded) return 1;
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  auto db = server::Bootstrap(ctx::Background(), *cfg, logger);
  if (!db) {
    logger.Error("Failed to bootstrap pellory server", {{"error", ErrorText(db.error())}});
    return 1;
  }
  auto built = server::NewServer(cfg, logger, *db);
  if (!built) {
    logger.Error("Failed to build pellory server", {{"error", ErrorText(built.error())}});
    return 1;
  }
  std::unique_ptr<server::Server> srv = std::move(*built);
  const int port = server::resolvePort(*cfg);
  http::Server http_server(srv->Handler(),
                           {.host = "0.0.0.0", .port = port, .shutdown_timeout = std::chrono::seconds(5)});
  if (auto st = http_server.Start(); !st) {
    logger.Error("Server failed", {{"error", ErrorText(st.error())}});
    std::exit(1);
  }
  logger.Info("Pellory server listening", {{"addr", ":" + std::to_string(port)}});
  if (graceful::WaitForStop(srv->ShutdownRequested()) == graceful::StopCause::kShutdownRoute)
    logger.Info("收到 HTTP 关闭指令，正在触发优雅退出...");
  logger.Info("Shutting down Pellory server...");
  if (auto st = http_server.Stop(); !st) logger.Error("Server forced to shutdown", {{"error", ErrorText(st.error())}});
  srv->Stop();
  logger.Info("Pellory server exited");
  return 0;
}

// Names the supervisor's pid in the environment of the child it starts.
constexpr const char* kSupervisorVariable = "PELLORY_SUPERVISOR_PID";

// A child of the service supervisor ends with it (SIGTERM, a clean stop), so
// a supervisor killed with SIGKILL leaves no orphan holding the port; a
// supervisor already gone before the signal was armed ends the child too.
void endWithSupervisor() {
  const char* named = std::getenv(kSupervisorVariable);
  if (named == nullptr) return;
  const std::string pid_text = named;
  ::unsetenv(kSupervisorVariable);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (std::to_string(::getppid()) != pid_text) std::_Exit(1);
}

// Supervises `<self> run`: restarts it 2 s after a failure, ends after a
// clean exit or when it cannot be started (status 1), kills it on SIGINT or
// SIGTERM. One thread: the stop signals and the child's end (SIGCHLD) are
// read from one signal descriptor, so nothing outlives the loop.
int runService(const log::Logger& logger) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    logger.Error("获取当前可执行文件失败", {{"error", ec.message()}});
    return 1;
  }
  // main blocked these before any thread existed.
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&watched, sig);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) {
    logger.Error("启动子进程失败", {{"error", std::string(std::strerror(errno))}});
    return 1;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{signals};

  // The next signal within `ms` (-1: no limit); 0 when none came.
  auto next_signal = [&](int ms) {
    pollfd p{.fd = signals, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  };
  auto stop_signal = [](int sig) { return sig == SIGINT || sig == SIGTERM; };

  for (;;) {
    logger.Info("服务模式：拉起被监管子进程", {{"exe", exe.string()}});
    // The child starts with no signal blocked. posix_spawn reports a program
    // that cannot be executed as its own failure.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::string self = exe.string(), run = "run";
    char* argv[] = {self.data(), run.data(), nullptr};
    // The child ends with this supervisor (see main): it learns whose child
    // it is from the environment.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(kSupervisorVariable + std::string("="))) env_text.emplace_back(*e);
    }
    env_text.push_back(std::string(kSupervisorVariable) + "=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self.c_str(), nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
      logger.Error("启动子进程失败", {{"error", std::string(std::strerror(spawned))}});
      return 1;
    }

    int status = 0;
    bool stopped = false;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      // A second's poll as well: a SIGCHLD taken elsewhere is never waited for.
      const int sig = next_signal(1000);
      if (stop_signal(sig)) {
        logger.Info("收到停止信号，正在关闭监管器与子进程...");
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        stopped = true;
        break;
      }
    }
    if (stopped) {
      logger.Info("服务模式退出");
      return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      logger.Info("子进程正常退出，监管器退出");
      return 0;
    }
    const std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal: " + std::to_string(WTERMSIG(status));
    logger.Warn("子进程异常退出，2 秒后重启", {{"error", why}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      if (stop_signal(next_signal(static_cast<int>(left) + 1))) return 0;
    }
  }
}

int runBackup(const log::Logger& logger) {
  auto cfg = server::loadConfig(logger);
  if (!cfg) return 1;
  auto db = server::Bootstrap(ctx::Background(), *cfg, logger);
  if (!db) {
    logger.Error("初始化数据库失败", {{"error", ErrorText(db.error())}});
    return 1;
  }
  auto doc = server::backupDocument(ctx::Background(), *db, logger);
  if (!doc) return 1;
  std::string text;
  try {
    text = json::Write(*doc, {.indent = 2});
  } catch (const std::exception& e) {
    logger.Error("序列化备份失败", {{"error", e.what()}});
    return 1;
  }
  std::cout << text << "\n" << std::flush;
  logger.Info("备份完成", {{"accounts", (*doc)["accounts"].size()},
                           {"settlements", (*doc)["settlements"].size()},
                           {"journal_entries", (*doc)["journal_entries"].size()},
                           {"payments", (*doc)["payments"].size()}});
  return 0;
}

int runHealth(const log::Logger& logger) {
  auto cfg = server::loadConfig(logger);
  if (!cfg) return 1;
  bool healthy = false;
  std::string failed;
  Json report = server::healthReport(ctx::Background().WithTimeout(std::chrono::seconds(10)), *cfg, logger, &healthy,
                                     &failed);
  std::cout << json::Write(report, {.indent = 2}) << "\n" << std::flush;
  if (!healthy) {
    logger.Error("系统健康检查未通过", {{"component", failed}});
    return 1;
  }
  logger.Info("系统健康检查通过");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // No process of the same user reads this one's environment or memory.
  if (auto st = vantri::confine::MakeUndumpable(); !st) {
    std::fprintf(stderr, "%s\n", vantri::ErrorText(st.error()).c_str());
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "run";
  if (mode != "run" && mode != "service" && mode != "backup" && mode != "health") {
    std::cerr << "未知子命令 " << text::Quote(mode) << "\n"
              << "可用子命令:\n"
              << "  run（默认）    启动 HTTP 服务\n"
              << "  service       服务模式：自拉起被监管子进程并监视重启\n"
              << "  backup        立即执行一次备份\n"
              << "  health        执行一次健康检查\n";
    return 2;
  }
  if (mode == "run") {
    graceful::BlockStopSignals();
    endWithSupervisor();
  }
  if (mode == "service") {
    // Before any thread exists: the supervisor reads them from a descriptor.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  const log::Logger& logger = log::Default();
  if (auto st = config::LoadDotEnv({".env", "../.env"}); !st)
    logger.Debug("LoadDotEnv skipped", {{"error", ErrorText(st.error())}});
  if (mode == "service") return runService(logger);
  if (mode == "backup") return runBackup(logger);
  if (mode == "health") return runHealth(logger);
  return runServer(logger);
}
