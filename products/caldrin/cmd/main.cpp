// The caldrin program: the data platform server of the suite.
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/confine/confine.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/graceful/signals.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/entry.h"
#include "products/caldrin/server/server.h"
#include "products/caldrin/server/web.h"

namespace server = vantri::caldrin::server;
using namespace vantri;

// Runs the steps in order of need: configuration, database, server, then the listener. A failure
// in one of these ends the process with code 1.
int main() {
  // No process of the same user reads this one's environment or memory.
  if (auto st = vantri::confine::MakeUndumpable(); !st) {
    // Goes straight to stderr because the logger is not obtained until later.
    std::fprintf(stderr, "%s\n", vantri::ErrorText(st.error()).c_str());
    return 1;
  }
  // Before any thread exists, so that only the stop wait receives them.
  graceful::BlockStopSignals();
  const log::Logger& logger = log::Default();
  logger.Info("Starting Vantri Action Caldrin product server...");

  // A failed load is noted at debug level and startup goes on.
  if (auto st = config::LoadDotEnv({".env", "../.env"}); !st)
    logger.Debug("LoadDotEnv skipped", {{"error", ErrorText(st.error())}});

  auto loaded = server::loadEntryConfig(".", server::processEnv, logger);
  if (!loaded) return 1;
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));

  auto db = server::Bootstrap(ctx::Background(), *cfg, logger);
  if (!db) {
    logger.Error("Failed to bootstrap caldrin server", {{"error", ErrorText(db.error())}});
    return 1;
  }

  auto built = server::NewServer(cfg, logger, *db);
  if (!built) {
    logger.Error("Failed to build server", {{"error", ErrorText(built.error())}});
    return 1;
  }
  std::unique_ptr<server::Server> srv = std::move(*built);

  // The web handler is set as the not-found fallback, before the listener starts. Without one the
  // server still runs, just with no such fallback.
  if (auto web = server::newWebHandler("web/dist")) {
    srv->Handler().SetNotFound(*web);
    logger.Info("前端静态资源已挂载（web/dist 或 embed）");
  }

  const int port = server::listenPort(*cfg);
  // Zero and negative settings become 0, since casting -1 to size_t would give a huge limit. The
  // body memory is then shifted from megabytes to bytes: 64 becomes 67108864.
  auto positive = [](std::int64_t v) { return v > 0 ? static_cast<size_t>(v) : size_t{0}; };
  http::Server http_server(srv->Handler(), {.host = "0.0.0.0", .port = port,
                                            .max_connections = positive(cfg->Server.MaxConnections),
                                            .max_body_memory = positive(cfg->Server.MaxBodyMemoryMB) << 20,
                                            .shutdown_timeout = std::chrono::seconds(5)});
  if (auto st = http_server.Start(); !st) {
    logger.Error("Server failed", {{"error", ErrorText(st.error())}});
    // Unlike a return, std::exit does not run the destructors of main's locals, such as srv and
    // http_server.
    std::exit(1);
  }
  logger.Info("Caldrin server listening", {{"addr", ":" + std::to_string(port)}});

  // Blocks until a stop signal or the shutdown route ends the wait.
  if (graceful::WaitForStop(srv->ShutdownRequested()) == graceful::StopCause::kShutdownRoute)
    logger.Info("收到 HTTP 关闭指令，正在触发优雅退出...");
  logger.Info("Shutting down Caldrin server...");
  // The listener stops first, so that requests do not reach a server already stopped. An error
  // here is logged and the shutdown continues.
  if (auto st = http_server.Stop(); !st) logger.Error("Server forced to shutdown", {{"error", ErrorText(st.error())}});
  srv->Stop();
  logger.Info("Caldrin server exited");
  return 0;
}
