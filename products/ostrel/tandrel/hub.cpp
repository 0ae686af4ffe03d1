// The outbound hub connection: register, pings, relayed requests, cancels
// and the back-off between attempts.
#include "products/ostrel/tandrel/hub.h"

#include <arpa/inet.h>

#include <thread>

#include "platform/http/ws_client.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/ostrel/tandrel/engine.h"
#include "products/ostrel/tandrel/server.h"

namespace vantri::ostrel::tandrel {

namespace {

const char* const kWSStop = "tandrel hub ws 已停止";

std::string quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  const std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

std::string EncodeFrame(const Frame& f) {
  Json j = Json::object();
  j["type"] = f.Type;
  if (!f.ClientKey.empty()) j["client_key"] = f.ClientKey;
  if (!f.Label.empty()) j["label"] = f.Label;
  if (f.Protocol != 0) j["protocol"] = f.Protocol;
  if (f.HeartbeatSec != 0) j["heartbeat_sec"] = f.HeartbeatSec;
  if (!f.HubID.empty()) j["hub_id"] = f.HubID;
  if (f.Code != 0) j["code"] = f.Code;
  if (!f.RequestID.empty()) j["request_id"] = f.RequestID;
  if (!f.Reason.empty()) j["reason"] = f.Reason;
  std::string out = json::Write(j);
  if (!f.MessageBody.empty()) {
    out.pop_back();
    out += R"(,"message":)" + f.MessageBody + "}";
  }
  return out;
}

Result<Frame> DecodeFrame(std::string_view text) {
  auto parsed = json::ParseExact(text, true);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(NewError("frame is not a JSON object"));
  Frame f;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(NewError(std::string("frame member ") + key + " is not a string"));
    out = it->get<std::string>();
    return {};
  };
  auto num = [&](const char* key, int64_t& out) -> Status {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return {};
    auto v = json::NumberAsInt64(*it);
    if (!v) return Fail(NewError(std::string("frame member ") + key + " is not an integer"));
    out = *v;
    return {};
  };
  VT_CHECK(str("type", f.Type));
  VT_CHECK(str("client_key", f.ClientKey));
  VT_CHECK(str("label", f.Label));
  VT_CHECK(num("protocol", f.Protocol));
  VT_CHECK(num("heartbeat_sec", f.HeartbeatSec));
  VT_CHECK(str("hub_id", f.HubID));
  VT_CHECK(num("code", f.Code));
  VT_CHECK(str("request_id", f.RequestID));
  VT_CHECK(str("reason", f.Reason));
  if (auto raw = rawMember(text, "message")) f.MessageBody = std::string(*raw);
  return f;
}

std::string frameErrText(const Frame& f) {
  if (f.MessageBody.empty()) return {};
  auto v = json::Parse(f.MessageBody);
  if (v && v->is_string()) return v->get<std::string>();
  return f.MessageBody;
}

Status CheckHubURL(std::string_view url) {
  VT_TRY(auto u, http::ParseWebSocketURL(url));
  if (!u.tls && !loopbackHost(u.host)) return Fail(NewError("hub address must use wss:// (ws:// only to a loopback host)"));
  return {};
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(url.substr(0, scheme + 3)) + std::string(authority) + std::string(path);
}

std::chrono::seconds HubBackoff(int64_t attempt, int64_t cap_seconds) {
  const int64_t cap = cap_seconds > 0 ? cap_seconds : 1200;
  if (attempt <= 1) return std::chrono::seconds(std::min<int64_t>(10, cap));
  int64_t wait = 10;
  for (int64_t i = 1; i < attempt; ++i) {
    if (wait > cap / 2) return std::chrono::seconds(cap);
    wait *= 2;
  }
  return std::chrono::seconds(std::min(wait, cap));
}

bool Engine::waitUntil(Time until, std::stop_token stop) {
  std::unique_lock lock(waitMu_);
  options_.clock->WaitUntil(lock, waitCv_, until, stop, [&] { return stop.stop_requested(); });
  return !stop.stop_requested();
}

void Engine::wsConnectLoop(std::stop_token stop) {
  int64_t attempt = 0;
  std::string previous;
  const std::string hub = RedactURL(cfg_.HubURL);
  while (true) {
    const Time started = options_.clock->Now();
    dialResult r = dialOnce(stop);
    if (r.stopped) return;
    if (r.registered && options_.clock->Now() - started >= std::chrono::seconds(60)) {
      attempt = 0;
    } else {
      ++attempt;
    }
    std::string text = r.err ? ErrorText(r.err) : std::string();
    if (r.err) {
      if (text == previous) {
        logger_.Debug("Tandrel Hub 注册/连接失败（重复，降级 Debug）", {{"hub_url", hub}, {"error", text}});
      } else {
        logger_.Warn("Tandrel Hub 注册/连接失败", {{"hub_url", hub}, {"error", text}});
      }
    }
    if (!waitUntil(options_.clock->Now() + HubBackoff(attempt, cfg_.ReconnectSec), stop)) return;
    previous = text;
  }
}

Engine::dialResult Engine::dialOnce(std::stop_token stop) {
  if (stop.stop_requested()) return {.stopped = true};
  auto dialed = http::DialWebSocket(cfg_.HubURL, {.handshake_timeout = std::chrono::seconds(10)});
  if (!dialed) return {.err = Wrap("连接 Hub 失败: ", dialed.error())};
  std::shared_ptr<http::WebSocketClient> conn(std::move(*dialed));
  // A loop already stopped (by a Stop before a later Start) must not take the
  // place of the current loop's connection.
  setWSConn(conn, stop);
  struct release {
    Engine* e;
    std::shared_ptr<http::WebSocketClient> conn;
    ~release() {
      e->clearWSConn(conn);
      conn->Close();
    }
  } release_on_exit{this, conn};
  if (stop.stop_requested()) return {.stopped = true};
  auto ended = [&](Error err) -> dialResult {
    if (stop.stop_requested()) return {.stopped = true};
    return {.err = std::move(err)};
  };
  Frame reg{.Type = "register", .ClientKey = cfg_.ClientKey, .Label = cfg_.InstanceLabel, .Protocol = 1};
  if (auto st = writeWS(*conn, reg); !st) return ended(Wrap("发送 register 失败: ", st.error()));
  auto msg = conn->Read(std::chrono::seconds(10));
  if (!msg) return ended(Wrap("等待 Hub 注册应答失败: ", msg.error()));
  auto frame = DecodeFrame(msg->data);
  if (!frame) return ended(Wrap("注册应答解析失败: ", frame.error()));
  if (frame->Type == "register_ok") {
    logger_.Info("Tandrel 已注册到云端 Hub",
                 {{"hub_id", frame->HubID}, {"hub_url", RedactURL(cfg_.HubURL)}, {"instance_label", cfg_.InstanceLabel}});
    Error err = serveConn(conn, frame->HeartbeatSec, stop);
    if (stop.stop_requested()) return {.registered = true, .stopped = true};
    return {.registered = true, .err = std::move(err)};
  }
  if (frame->Type == "register_error")
    return ended(NewError("Hub 拒绝注册（code=" + std::to_string(frame->Code) + ", message=" + frameErrText(*frame) +
                          "）"));
  return ended(NewError("注册后收到未知帧类型 " + quote(frame->Type)));
}

Error Engine::serveConn(const std::shared_ptr<http::WebSocketClient>& conn, int64_t hub_heartbeat,
                        std::stop_token stop) {
  const int64_t heartbeat = hub_heartbeat > 0 ? hub_heartbeat : (cfg_.HeartbeatSec > 0 ? cfg_.HeartbeatSec : 30);
  auto queued = std::make_shared<answerQueue>();
  std::jthread pinger([this, conn, heartbeat, stop](std::stop_token done) {
    std::stop_source both;
    std::stop_callback a(done, [&] { both.request_stop(); });
    std::stop_callback b(stop, [&] { both.request_stop(); });
    pingLoop(conn, heartbeat, both.get_token());
  });
  while (!stop.stop_requested()) {
    auto msg = conn->Read();
    if (!msg) {
      if (stop.stop_requested()) return NewError(kWSStop);
      return Wrap("Hub 连接读取失败: ", msg.error());
    }
    auto frame = DecodeFrame(msg->data);
    if (!frame) {
      logger_.Debug("Tandrel Hub 帧解析失败，忽略", {{"error", ErrorText(frame.error())}});
      continue;
    }
    const std::string& type = frame->Type;
    if (type == "ping") {
      if (auto st = writeWS(*conn, Frame{.Type = "pong"}); !st) return Wrap("pong 发送失败: ", st.error());
    } else if (type == "pong") {
    } else if (type == "rpc_request") {
      bool full;
      size_t calls;
      const size_t backlog = queued->bytes.load();
      {
        std::lock_guard lock(tasksMu_);
        calls = queued->calls;
        const size_t slots = static_cast<size_t>(cfg_.MaxConcurrent);
        full = calls >= slots + kMaxRelayed || static_cast<size_t>(tasks_) >= slots + kMaxRelayedAll ||
               backlog >= kMaxQueuedAnswerBytes;
        if (!full) {
          ++tasks_;
          ++queued->calls;
        }
      }
      if (full) {
        // Once per connection at Warn: a hub that floods would fill the log.
        const log::Attrs attrs{{"request_id", frame->RequestID},
                               {"queued_bytes", static_cast<int64_t>(backlog)},
                               {"calls_in_flight", static_cast<int64_t>(calls)}};
        if (!queued->refused) logger_.Warn("Tandrel Hub 应答积压，新请求按繁忙拒绝", attrs);
        else logger_.Debug("Tandrel Hub 应答积压，新请求按繁忙拒绝", attrs);
        queued->refused = true;
        respond(*conn, *queued, frame->RequestID,
                server_->BusyAnswer(std::string_view(frame->MessageBody).substr(0, kMaxMessage)));
        continue;
      }
      std::thread([this, conn, queued, id = frame->RequestID, body = frame->MessageBody] {
        handleHubRPCRequest(conn, queued, id, body);
        std::lock_guard lock(tasksMu_);
        --queued->calls;
        --tasks_;
        tasksCv_.notify_all();
      }).detach();
    } else if (type == "rpc_cancel") {
      cancelHubRPC(frame->RequestID, frame->Reason);
    } else if (type == "cancel") {
      return NewError("被 Hub 顶替下线（同 client_key 新实例接入，reason=" + frame->Reason + "）");
    } else if (type == "register_error") {
      return NewError("会话中被 Hub 判错（code=" + std::to_string(frame->Code) + ", message=" + frameErrText(*frame) +
                      "）");
    } else {
      logger_.Debug("Tandrel Hub 未知帧类型，忽略", {{"type", type}});
    }
  }
  return NewError(kWSStop);
}

void Engine::pingLoop(std::shared_ptr<http::WebSocketClient> conn, int64_t heartbeat, std::stop_token stop) {
  int64_t every = heartbeat;
  if (every <= 0 || every > 5) every = 5;
  if (every < 1) every = 1;
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, stop, std::chrono::seconds(every), [] { return false; }) || stop.stop_requested()) return;
    lock.unlock();
    if (auto st = writeWS(*conn, Frame{.Type = "ping"}); !st) {
      logger_.Debug("Tandrel 心跳 ping 发送失败，关闭连接触发重连", {{"error", ErrorText(st.error())}});
      conn->Close();
      return;
    }
  }
}

void Engine::handleHubRPCRequest(std::shared_ptr<http::WebSocketClient> conn, std::shared_ptr<answerQueue> queued,
                                 std::string request_id, std::string message) {
  const ctx::Context c = ctx::Background().WithCancel();
  uint64_t seq = 0;
  if (!request_id.empty()) {
    std::lock_guard lock(hubInflightMu_);
    seq = ++hubSeq_;
    hubInflight_.insert_or_assign(request_id, std::pair{seq, c});
  }
  // Cut like a local body: a longer message fails to decode.
  std::string answer = server_->ServeRPC(c, std::string_view(message).substr(0, kMaxMessage), Session());
  respond(*conn, *queued, request_id, std::move(answer));
  if (!request_id.empty()) {
    std::lock_guard lock(hubInflightMu_);
    if (auto it = hubInflight_.find(request_id); it != hubInflight_.end() && it->second.first == seq)
      hubInflight_.erase(it);
  }
  c.Cancel();
}

void Engine::respond(http::WebSocketClient& conn, answerQueue& queued, const std::string& request_id,
                     std::string answer) {
  if (answer.empty()) return;
  // Encoded at once, so that only the frame's text waits for the writer.
  const std::string text =
      EncodeFrame(Frame{.Type = "rpc_response", .RequestID = request_id, .MessageBody = std::move(answer)});
  // Counted as it waits: past the hard bound the hub is not reading, and
  // the connection ends as one whose writes failed.
  if (const size_t held = queued.bytes += text.size(); held > kMaxHeldAnswerBytes) {
    queued.bytes -= text.size();
    logger_.Warn("Tandrel Hub 未读应答超限，断开连接",
                 {{"request_id", request_id}, {"queued_bytes", static_cast<int64_t>(held)}});
    conn.Close();
    return;
  }
  auto st = writeWSText(conn, text);
  queued.bytes -= text.size();
  if (!st) logger_.Debug("Tandrel rpc_response 发送失败", {{"error", ErrorText(st.error())}});
}

void Engine::cancelHubRPC(const std::string& request_id, const std::string& reason) {
  if (request_id.empty()) {
    logger_.Debug("Tandrel 收到无 request_id 的 rpc_cancel，忽略", {{"reason", reason}});
    return;
  }
  std::optional<ctx::Context> found;
  {
    std::lock_guard lock(hubInflightMu_);
    if (auto it = hubInflight_.find(request_id); it != hubInflight_.end()) {
      found = it->second.second;
      hubInflight_.erase(it);
    }
  }
  if (!found) {
    logger_.Debug("Tandrel 收到 rpc_cancel 但无匹配在飞请求，忽略", {{"request_id", request_id}, {"reason", reason}});
    return;
  }
  logger_.Info("Tandrel 收到 Hub rpc_cancel，已取消在飞请求", {{"request_id", request_id}, {"reason", reason}});
  found->Cancel();
}

Status Engine::writeWS(http::WebSocketClient& conn, const Frame& frame) { return writeWSText(conn, EncodeFrame(frame)); }

Status Engine::writeWSText(http::WebSocketClient& conn, std::string_view text) {
  std::lock_guard lock(wsWriteMu_);
  return conn.WriteText(text, std::chrono::seconds(15));
}

void Engine::setWSConn(std::shared_ptr<http::WebSocketClient> conn, std::stop_token stop) {
  std::lock_guard lock(wsConnMu_);
  if (!stop.stop_requested()) wsConn_ = std::move(conn);
}

void Engine::clearWSConn(const std::shared_ptr<http::WebSocketClient>& conn) {
  std::lock_guard lock(wsConnMu_);
  if (wsConn_ == conn) wsConn_.reset();
}

void Engine::closeWSConn() {
  std::shared_ptr<http::WebSocketClient> conn;
  {
    std::lock_guard lock(wsConnMu_);
    conn = std::move(wsConn_);
  }
  if (conn) conn->Close();
}

}  // namespace vantri::ostrel::tandrel
