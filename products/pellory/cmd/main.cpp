// The pellory program: the payment server of the suite.
//   pellory [run|service|backup|health]
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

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

// Supervises `<self> run`: restarts it 2 s after a failure, ends after a
// clean exit, kills it on SIGINT or SIGTERM.
int runService(const log::Logger& logger) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    logger.Error("获取当前可执行文件失败", {{"error", ec.message()}});
    return 1;
  }
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  std::atomic<bool> stopping{false};
  std::atomic<pid_t> child{-1};
  std::thread([&] {
    int sig = 0;
    while (sigwait(&stop_set, &sig) != 0) {
    }
    logger.Info("收到停止信号，正在关闭监管器与子进程...");
    stopping = true;
    if (pid_t p = child.load(); p > 0) ::kill(p, SIGKILL);
  }).detach();

  for (;;) {
    if (stopping) {
      logger.Info("服务模式退出");
      return 0;
    }
    logger.Info("服务模式：拉起被监管子进程", {{"exe", exe.string()}});
    const pid_t pid = ::fork();
    if (pid < 0) {
      logger.Error("启动子进程失败", {{"error", std::string(std::strerror(errno))}});
      return 1;
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      ::execl(exe.c_str(), exe.c_str(), "run", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    child = pid;
    if (stopping) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    if (stopping) {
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
    for (int i = 0; i < 20 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stopping) return 0;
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
  if (mode == "run") graceful::BlockStopSignals();
  if (mode == "service") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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
