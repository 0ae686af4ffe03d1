// The brennic program: the investigation product server of the suite.
//   brennic [run|service|backup|health]

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/confine/confine.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/graceful/signals.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/brennic/cmd/entry.h"
#include "products/brennic/graph/factory.h"
#include "products/brennic/ops/launcher.h"
#include "products/brennic/ops/ops.h"
#include "products/brennic/server/bootstrap.h"
#include "products/brennic/server/server.h"

using namespace vantri;
namespace bserver = vantri::brennic::server;
namespace bops = vantri::brennic::ops;
namespace bcmd = vantri::brennic::cmd;

namespace {

void printJSON(const Json& j) { std::cout << j.dump(2) << "\n" << std::flush; }

// Runs in a fixed order: configuration, bootstrap, product server, port check, HTTP start, wait,
// shutdown. The return value becomes the exit code, and a failure reported by a step before the
// wait ends the program with 1.
int runServer(const log::Logger& logger) {
  logger.Info("Starting Vantri Action Brennic product server...");
  auto loaded = bcmd::loadConfig(".", bcmd::processEnv, logger);
  if (!loaded) return 1;
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  auto boot = bserver::Bootstrap(ctx::Background(), *cfg, logger);
  if (!boot) {
    logger.Error("Failed to bootstrap brennic server", {{"error", ErrorText(boot.error())}});
    return 1;
  }
  auto built = bserver::NewServer(cfg, logger, boot->db, {.sqlite_path = boot->sqlite_path});
  if (!built) {
    logger.Error("Failed to build brennic server", {{"error", ErrorText(built.error())}});
    return 1;
  }
  std::unique_ptr<bserver::Server> srv = std::move(*built);
  if (srv->seed) {
    // A count missing from the seed summary is logged as 0.
    const Json& s = *srv->seed;
    logger.Info("Brennic demo data ready",
                {{"graph_nodes", s.value("graph_nodes", int64_t{0})}, {"graph_edges", s.value("graph_edges", int64_t{0})},
                 {"sources", s.value("ingestion_sources", int64_t{0})}, {"fused", s.value("fused_entities", int64_t{0})},
                 {"geo", s.value("geo_features", int64_t{0})}, {"timeline", s.value("timeline_events", int64_t{0})},
                 {"pattern_rules", s.value("pattern_rules", int64_t{0})}, {"reports", s.value("reports", int64_t{0})},
                 {"policies", s.value("policies", int64_t{0})}});
  }
  const std::int64_t port = bcmd::listenPort(*cfg);
  // Tested while still 64 bits wide, before the cast to int below: 4294967296 + 18084 would
  // otherwise typically come out as 18084 and be listened on.
  if (port < 1 || port > 65535) {
    logger.Error("Server failed", {{"error", "listen tcp: address :" + std::to_string(port) + ": invalid port"}});
    // Unlike the returns above, std::exit does not destroy locals such as srv.
    std::exit(1);
  }
  http::Server http_server(srv->Handler(), {.host = "0.0.0.0",
                                            .port = static_cast<int>(port),
                                            .shutdown_timeout = std::chrono::seconds(5)});
  if (auto st = http_server.Start(); !st) {
    logger.Error("Server failed", {{"error", ErrorText(st.error())}});
    std::exit(1);
  }
  logger.Info("Brennic server listening", {{"addr", ":" + std::to_string(port)}});
  // Blocks until a stop signal arrives or the shutdown route is called; only the route gets the
  // extra log line.
  if (graceful::WaitForStop(srv->ShutdownRequested()) == graceful::StopCause::kShutdownRoute)
    logger.Info("收到 HTTP 关闭指令，正在触发优雅退出...");
  logger.Info("Shutting down Brennic server...");
  // HTTP stops first, so srv has not been stopped yet while open requests finish; shutdown_timeout
  // above is 5 seconds. A failed stop is logged, and srv->Stop() still runs.
  if (auto st = http_server.Stop(); !st)
    logger.Error("Server forced to shutdown", {{"error", ErrorText(st.error())}});
  srv->Stop();
  logger.Info("Brennic server exited");
  return 0;
}

// Supervises a child started from this same executable with the argument run. This thread stays in
// Watch while a second one waits for the stop signal and ends the watch through the stop token.
int runService(const log::Logger& logger) {
  auto exe = bops::SelfExecutable();
  if (!exe) {
    logger.Error("获取当前可执行文件失败", {{"error", ErrorText(exe.error())}});
    return 1;
  }
  bops::Launcher launcher(logger, *exe, {"run"});
  if (auto st = launcher.Start(); !st) {
    logger.Error("启动被监管子进程失败", {{"error", ErrorText(st.error())}});
    return 1;
  }
  std::stop_source watch;
  std::thread signals([&] {
    const graceful::Shutdown never;  // the supervisor has no shutdown route
    (void)graceful::WaitForStop(never.Requested());
    logger.Info("收到停止信号，正在关闭监管器与子进程...");
    watch.request_stop();
  });
  logger.Info("服务模式启动：监管器已就绪，子进程崩溃将自动重启", {{"exe", *exe}});
  launcher.Watch(watch.get_token());
  logger.Info("服务模式退出");
  // Needed before the thread object goes out of scope, since destroying a joinable std::thread
  // terminates the process; the lambda also uses watch and logger by reference.
  signals.join();
  // The child is stopped only after Watch has returned, so the watch cannot take this exit for a
  // crash and restart it.
  if (auto st = launcher.Stop(); !st) logger.Warn("子进程停止", {{"error", ErrorText(st.error())}});
  return 0;
}

struct OpsSetup {
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<bops::OpsService> ops;
};

// Shared start of backup and health: configuration and database, without the HTTP server. The step
// that failed has already logged the reason for an empty result, so callers just return 1.
std::optional<OpsSetup> opsSetup(const log::Logger& logger) {
  auto loaded = bcmd::loadConfig(".", bcmd::processEnv, logger);
  if (!loaded) return std::nullopt;
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  auto boot = bserver::Bootstrap(ctx::Background(), *cfg, logger);
  if (!boot) {
    logger.Error("初始化数据库失败", {{"error", ErrorText(boot.error())}});
    return std::nullopt;
  }
  return OpsSetup{cfg, bops::NewOpsService(boot->db, logger, cfg, {.platform_db_path = boot->sqlite_path})};
}

int runBackup(const log::Logger& logger) {
  auto setup = opsSetup(logger);
  if (!setup) return 1;
  auto [rec, err] = setup->ops->RunBackup(ctx::Background(), "manual");
  if (err) {
    logger.Error("备份失败", {{"error", ErrorText(err)}});
    return 1;
  }
  printJSON(bops::ToJson(rec));
  logger.Info("备份完成", {{"target", rec.Target}, {"path", rec.Path}, {"size", rec.Size}});
  return 0;
}

// Exit code 1 means that setup failed or the overall status is "unhealthy"; any other status
// passes. The records are printed before that verdict, so a failed check still shows them.
int runHealth(const log::Logger& logger) {
  auto setup = opsSetup(logger);
  if (!setup) return 1;
  auto store = brennic::graph::NewGraphStoreFromConfig(setup->cfg->Brennic.Graph, brennic::graph::Logger("graph", logger));
  if (!store) {
    // A graph store that cannot be built does not fail the command: SetGraphHealth is not called,
    // and CheckHealth still runs.
    logger.Warn("图存储初始化失败，健康检查跳过图存储", {{"error", ErrorText(store.error())}});
  } else {
    setup->ops->SetGraphHealth([s = *store](const ctx::Context& c) { return s->Health(c); });
  }
  auto records = setup->ops->CheckHealth(ctx::Background());
  Json out = Json::array();
  for (const auto& r : records) out.push_back(bops::ToJson(r));
  printJSON(out);
  if (bops::OverallStatus(records) == "unhealthy") {
    logger.Error("系统健康检查未通过");
    return 1;
  }
  logger.Info("系统健康检查通过");
  return 0;
}

}  // namespace

// The .env files are loaded before a subcommand is chosen, because loadConfig looks variables up
// in the environment. Exit code 0 is success, 1 a failure and 2 an unknown word.
int main(int argc, char** argv) {
  // No process of the same user reads this one's environment or memory.
  if (auto st = vantri::confine::MakeUndumpable(); !st) {
    std::fprintf(stderr, "%s\n", vantri::ErrorText(st.error()).c_str());
    return 1;
  }
  // Before any thread exists, so that only the signal thread takes them.
  graceful::BlockStopSignals();
  const log::Logger& logger = log::Default();
  if (auto st = config::LoadDotEnv({".env", "../.env"}); !st)
    logger.Debug("LoadDotEnv skipped", {{"error", ErrorText(st.error())}});
  // The match is exact, so "Run" is unknown, and arguments after the first are ignored.
  const std::string word = argc > 1 ? argv[1] : "run";
  if (word == "run") return runServer(logger);
  if (word == "service") return runService(logger);
  if (word == "backup") return runBackup(logger);
  if (word == "health") return runHealth(logger);
  std::cerr << bcmd::usageText(word) << std::flush;
  return 2;
}
