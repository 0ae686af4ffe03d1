// The dorvane program: the delivery product server of the suite.
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/confine/confine.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/graceful/shutdown.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "products/dorvane/server/bootstrap.h"
#include "products/dorvane/server/server.h"

namespace server = vantri::dorvane::server;
using namespace vantri;

int main() {
  // No process of the same user reads this one's environment or memory.
  if (auto st = vantri::confine::MakeUndumpable(); !st) {
    std::fprintf(stderr, "%s\n", vantri::ErrorText(st.error()).c_str());
    return 1;
  }
  // Before any thread exists, so that only the signal thread takes them.
  // They outlive main: the detached signal thread may still be inside
  // Trigger when main returns.
  static auto& signals = *new graceful::Shutdown;
  static std::atomic<bool> by_signal{false};
  static std::atomic<bool> serving{false};
  server::takeStopSignals(signals, &by_signal, &serving);

  const log::Logger& logger = log::Default();
  logger.Info("Starting Vantri Action Dorvane product server...");
  if (auto st = config::LoadDotEnv({".env", "../.env"}); !st)
    logger.Debug("LoadDotEnv skipped", {{"error", ErrorText(st.error())}});

  auto loaded = server::loadEntryConfig(".", server::processEnv, logger);
  if (!loaded) return 1;
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));

  auto db = server::Bootstrap(ctx::Background(), *cfg, logger);
  if (!db) {
    logger.Error("Failed to bootstrap dorvane server", {{"error", ErrorText(db.error())}});
    return 1;
  }
  auto built = server::NewServer(cfg, logger, *db);
  if (!built) {
    logger.Error("Failed to build server", {{"error", ErrorText(built.error())}});
    return 1;
  }
  std::unique_ptr<server::Server> srv = std::move(*built);

  const int port = server::listenPort(*cfg);
  http::Server http_server(srv->Handler(),
                           {.host = "0.0.0.0", .port = port, .shutdown_timeout = std::chrono::seconds(5)});
  if (auto st = http_server.Start(); !st) {
    logger.Error("Server failed", {{"error", ErrorText(st.error())}});
    std::exit(1);
  }
  logger.Info("Dorvane server listening", {{"addr", ":" + std::to_string(port)}});
  serving = true;

  const graceful::Receiver route = srv->ShutdownRequested();
  const graceful::Receiver signal = signals.Requested();
  while (!signal.Ready() && !route.WaitFor(std::chrono::milliseconds(100))) {
  }
  if (route.Ready() && !by_signal.load()) logger.Info("收到 HTTP 关闭指令，正在触发优雅退出...");

  logger.Info("Shutting down Dorvane server...");
  const auto deadline = ctx::Background().WithTimeout(std::chrono::seconds(5));
  if (auto st = http_server.Stop(); !st) logger.Error("Server forced to shutdown", {{"error", ErrorText(st.error())}});
  // Within the same 5 s: the audit rows still queued are written.
  srv->Stop(deadline);
  logger.Info("Dorvane server exited");
  return 0;
}
