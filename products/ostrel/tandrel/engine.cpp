#include "products/ostrel/tandrel/engine.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/ws_client.h"
#include "products/ostrel/tandrel/hub.h"
#include "products/ostrel/tandrel/local.h"
#include "products/ostrel/tandrel/server.h"

namespace vantri::ostrel::tandrel {

namespace {

// host and port of "host:port" or "[v6]:port".
std::pair<std::string, int> splitListen(const std::string& listen) {
  std::string host = listen, port;
  if (listen.starts_with("[")) {
    size_t close = listen.find(']');
    host = listen.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < listen.size() && listen[close + 1] == ':')
      port = listen.substr(close + 2);
  } else if (size_t colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  int p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return {host, -1};
    p = p * 10 + (ch - '0');
    if (p > 65535) return {host, -1};
  }
  return {host.empty() ? "0.0.0.0" : host, p};
}

std::string hostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Result<std::unique_ptr<Engine>> New(Config cfg, Deps deps, Options options) {
  if (!deps.Orchestrator || !deps.Workflow || !deps.DataSources)
    return Fail(NewError("tandrel engine deps 未完全装配（Orchestrator/Workflow/DataSources 必填）"));
  if (cfg.AsUser.empty()) cfg.AsUser = kDefaultAsUser;
  if (cfg.LocalListen.empty()) cfg.LocalListen = kDefaultListen;
  if (cfg.HeartbeatSec <= 0) cfg.HeartbeatSec = 30;
  if (cfg.ReconnectSec <= 0) cfg.ReconnectSec = 1200;
  if (cfg.MaxConcurrent <= 0) cfg.MaxConcurrent = 4;
  if (cfg.Name.empty()) cfg.Name = kDefaultName;
  if (cfg.Version.empty()) cfg.Version = kDefaultVersion;
  auto engine = std::unique_ptr<Engine>(new Engine(std::move(cfg), std::move(deps), std::move(options)));
  VT_TRY(engine->server_, NewServer(engine->cfg_.Name, engine->cfg_.Version, engine->deps_));
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return Fail(WrapText("生成 tandrel 本地端点令牌失败: random source failed", NewError("random source failed")));
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    engine->localToken_ += kHex[b >> 4];
    engine->localToken_ += kHex[b & 15];
  }
  Engine* self = engine.get();
  engine->local_ = std::make_shared<LocalHandler>(engine->server_, [self] { return self->Session(); },
                                                  engine->localToken_, engine->logger_,
                                                  std::chrono::seconds(engine->cfg_.HeartbeatSec));
  return engine;
}

Engine::Engine(Config cfg, Deps deps, Options options)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      options_(std::move(options)),
      logger_(deps_.Logger.value_or(log::Logger())) {
  if (!options_.clock) options_.clock = scheduler::SystemClock();
}

Engine::~Engine() {
  (void)Stop();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [this] { return tasks_ == 0; });
  lock.unlock();
  for (auto& t : retired_)
    if (t.joinable()) t.join();
}

UserSession Engine::Session() const {
  std::lock_guard lock(sessionMu_);
  return session_;
}

int Engine::LocalPort() const { return httpSrv_ ? httpSrv_->Port() : 0; }

void Engine::resolveUser() {
  UserSession s{cfg_.AsUser, cfg_.AsUser};
  if (deps_.Users) {
    auto found = deps_.Users->ByName(ctx::Background(), cfg_.AsUser);
    if (found && *found) {
      s = {(*found)->UserID, (*found)->Username};
    } else {
      s = {};
      logger_.Warn("Tandrel as_user 未对应有效的平台用户，工具调用将被拒绝",
                   {{"as_user", cfg_.AsUser}, {"error", found ? std::string() : ErrorText(found.error())}});
    }
  }
  std::lock_guard lock(sessionMu_);
  session_ = s;
}

Status Engine::Start() {
  std::lock_guard lock(mu_);
  if (running_) return {};
  if (!server_->HasLimiter() && cfg_.MaxConcurrent > 0) server_->SetLimiter(cfg_.MaxConcurrent);
  resolveUser();
  if (cfg_.LocalSSE && !cfg_.LocalListen.empty()) startLocal();
  if (!cfg_.HubURL.empty() && !cfg_.ClientKey.empty()) {
    if (auto st = CheckHubURL(cfg_.HubURL); !st) {
      logger_.Warn("Tandrel Hub 地址不可用，未启动出站注册",
                   {{"hub_url", RedactURL(cfg_.HubURL)}, {"error", ErrorText(st.error())}});
    } else {
      if (cfg_.AsUser == "admin")
        logger_.Warn("Tandrel 本地工具端将以 admin 身份执行工具（权限较大），建议在配置 tandrel.as_user 显式指定普通用户");
      wsStop_.emplace();
      hubThread_ = std::jthread([this, token = wsStop_->get_token()] { wsConnectLoop(token); });
      logger_.Info("Tandrel 云端 Hub 出站注册已启动",
                   {{"hub_url", RedactURL(cfg_.HubURL)}, {"instance_label", cfg_.InstanceLabel}});
    }
  }
  running_ = true;
  return {};
}

void Engine::startLocal() {
  auto [host, port] = splitListen(cfg_.LocalListen);
  router_ = std::make_unique<http::Router>();
  local_->Mount(*router_);
  httpSrv_ = std::make_unique<http::Server>(
      *router_, http::ServerOptions{.host = host,
                                    .port = port < 0 ? 0 : port,
                                    .max_connections = options_.local_max_connections,
                                    .read_timeout = options_.local_read_timeout,
                                    .idle_timeout = options_.local_idle_timeout,
                                    .shutdown_timeout = std::chrono::seconds(3),
                                    .vouch = [token = localToken_](std::string_view path, const auto& header) {
                                      return tokenMatch(path, header("X-MCP-Token"), token);
                                    }});
  Status st = port < 0 ? Status(Fail(NewError("bad listen address"))) : httpSrv_->Start();
  if (!st) {
    logger_.Warn("Tandrel 本地 MCP SSE 服务异常退出", {{"addr", cfg_.LocalListen}, {"error", ErrorText(st.error())}});
    httpSrv_.reset();
    removeEndpointFile();
    return;
  }
  const std::string address = hostPort(host, httpSrv_->Port());
  writeEndpointFile(address);
  if (cfg_.AsUser == "admin")
    logger_.Warn("Tandrel 本地工具端将以 admin 身份执行工具（权限较大），建议在配置 tandrel.as_user 显式指定普通用户");
  logger_.Info("Tandrel 本地 MCP 服务已启动", {{"addr", address},
                                              {"endpoint_file", options_.endpoint_file},
                                              {"as_user", cfg_.AsUser},
                                              {"max_concurrent", cfg_.MaxConcurrent}});
}

void Engine::writeEndpointFile(const std::string& address) {
  if (options_.endpoint_file.empty()) return;
  const std::string line = "http://" + address + "/mcp/" + localToken_ + "\n";
  std::error_code ec;
  std::filesystem::path path(options_.endpoint_file);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string tmp = options_.endpoint_file + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), options_.endpoint_file.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    logger_.Warn("Tandrel 本地端点文件写入失败", {{"file", options_.endpoint_file}});
  }
}

void Engine::removeEndpointFile() {
  if (!options_.endpoint_file.empty()) ::unlink(options_.endpoint_file.c_str());
}

Status Engine::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  Status listener;
  if (httpSrv_) {
    local_->CloseStreams();
    listener = httpSrv_->Stop();
    httpSrv_.reset();
    router_.reset();
    removeEndpointFile();
  }
  if (wsStop_) {
    wsStop_->request_stop();
    wsStop_.reset();
    waitCv_.notify_all();
    if (hubThread_.joinable()) retired_.push_back(std::move(hubThread_));
  }
  closeWSConn();
  running_ = false;
  if (!listener) return Fail(Wrap("tandrel 本地 MCP 服务停止失败: ", listener.error()));
  logger_.Info("Tandrel MCP 引擎已停止（本地 SSE / Hub 出站）");
  return {};
}

}  // namespace vantri::ostrel::tandrel
