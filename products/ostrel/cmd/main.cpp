// The ostrel program: the AI product server of the suite.
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/confine/confine.h"
#include "platform/config/config.h"
#include "platform/config/hotreload.h"
#include "platform/config/overrides.h"
#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/repository/setting_repository.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/server/entry.h"
#include "products/ostrel/server/server.h"

namespace server = vantri::ostrel::server;
using namespace vantri;

// Startup runs in a fixed order: process protection and signal masking, then configuration,
// database, stored settings, hot reload, the server object and last the HTTP listener. Failures of
// the configuration, database, server or listener steps end the program with status 1. The other
// logged failures leave it running with less.
int main() {
  // No process of the same user reads this one's environment or memory.
  if (auto st = vantri::confine::MakeUndumpable(); !st) {
    std::fprintf(stderr, "%s\n", vantri::ErrorText(st.error()).c_str());
    return 1;
  }
  // Before any thread exists, so that only the stop wait receives them.
  server::blockStopSignals();
  const log::Logger& logger = log::Default();
  logger.Info("Starting Vantri Action OSTREL product server...");

  // Tries both paths before the configuration is read. A failure gives only a debug line, and
  // startup goes on with the environment as it stands.
  if (auto st = config::LoadDotEnv({".env", "../.env"}); !st)
    logger.Debug("LoadDotEnv skipped", {{"error", ErrorText(st.error())}});

  auto loaded = server::loadEntryConfig(".", server::processEnv, logger);
  if (!loaded) return 1;
  // Held by shared pointer because the hot reload and the server are both given this same object.
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));

  auto db = server::Bootstrap(ctx::Background(), *cfg, logger);
  if (!db) {
    logger.Error("Failed to bootstrap server", {{"error", ErrorText(db.error())}});
    return 1;
  }

  // The key of the secret settings comes from the signing key in force
  // before the stored settings are applied.
  crypto::Bytes settings_key;
  // If no key can be derived, settings_key stays empty. LoadFromDB is then given a null key, while
  // NewServer still receives the empty one.
  if (auto key = crypto::DeriveMasterKeyChecked(cfg->Security.SecretKey)) settings_key = std::move(*key);
  {
    auto settings = repository::NewSettingRepository(*db);
    if (auto st = config::LoadFromDB(*cfg, ctx::Background(), *settings, settings_key.empty() ? nullptr : &settings_key,
                                     logger);
        !st)
      logger.Warn("Failed to load settings from DB", {{"error", ErrorText(st.error())}});
  }

  // Stays null when hot reload fails to start. The reload is set up after LoadFromDB has written
  // the stored settings into cfg.
  std::unique_ptr<config::Watcher> watcher;
  if (auto w = config::HotReloadIfEnabled(cfg, ".", &logger); !w)
    logger.Warn("配置热重载启动失败，按静态配置继续运行", {{"error", ErrorText(w.error())}});
  else
    watcher = std::move(*w);

  auto built = server::NewServer(cfg, logger, *db, {.settings_key = settings_key});
  if (!built) {
    logger.Error("Failed to build server", {{"error", ErrorText(built.error())}});
    return 1;
  }
  std::unique_ptr<server::Server> srv = std::move(*built);
  // The server takes over the watcher, so the watcher lives past this point without a local owner.
  srv->hotReload = std::move(watcher);

  if (auto st = srv->StartTandrelIfEnabled(); !st)
    logger.Warn("Tandrel MCP 本地工具端启动失败，继续以 HTTP 模式运行", {{"error", ErrorText(st.error())}});

  const int port = server::listenPort(*cfg);
  // Turns zero and negative settings into 0. Without the test, casting -1 to size_t would give a
  // huge limit. A MaxBodyMemoryMB of 64 becomes 64 << 20 = 67108864 bytes, and -1 becomes 0.
  auto positive = [](std::int64_t v) { return v > 0 ? static_cast<size_t>(v) : size_t{0}; };
  http::Server http_server(srv->Handler(), {.host = "0.0.0.0", .port = port,
                                            .max_connections = positive(cfg->Server.MaxConnections),
                                            .max_body_memory = positive(cfg->Server.MaxBodyMemoryMB) << 20,
                                            .shutdown_timeout = std::chrono::seconds(5)});
  if (auto st = http_server.Start(); !st) {
    logger.Error("Server failed", {{"error", ErrorText(st.error())}});
    // Unlike the returns above, std::exit ends the process without running the destructors of
    // main's locals, srv among them.
    std::exit(1);
  }
  logger.Info("OSTREL server listening", {{"addr", ":" + std::to_string(port)}});

  // Blocks the main thread until a stop signal or the shutdown route ends the wait. Only the route
  // gets the extra log line, and both go on to the same shutdown.
  if (server::waitForStop(srv->ShutdownRequested()) == server::StopCause::kShutdownRoute)
    logger.Info("收到 HTTP 关闭指令，正在触发 OSTREL 优雅退出...");
  logger.Info("Shutting down OSTREL server...");
  // The listener stops first because its handler comes from srv. An error here is logged and the
  // remaining stops still run.
  if (auto st = http_server.Stop(); !st)
    logger.Error("Server forced to shutdown", {{"error", ErrorText(st.error())}});
  srv->StopTandrel();
  srv->Stop();
  logger.Info("OSTREL server exited");
  return 0;
}
