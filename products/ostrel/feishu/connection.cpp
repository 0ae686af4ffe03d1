/*
 * Keeps a WebSocket to the platform open and answers the events that arrive on it. Run() loops:
 * endpoint() asks over HTTP for the socket's address and settings, serve() dials it and reads
 * until it ends, and a wait precedes the next round. Beside the reading, a thread sends pings, and
 * handleData() joins split frames and queues complete events on events_, where a task calls the
 * dispatcher and writes the answer. mu_ guards the settings and the pending parts, while a Conn
 * has its own locks. The dispatcher's table has no lock, so subscriptions must be in place before
 * Run().
 */
#include "products/ostrel/feishu/connection.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/http/ws_client.h"
#include "platform/text/text.h"

namespace vantri::ostrel::feishu {

namespace {

constexpr const char* kEndpointPath = "/callback/ws/endpoint";

const Error& errEndpointRefused() {
  static const Error e = NewError("endpoint refused");
  return e;
}
constexpr auto kWriteLimit = std::chrono::seconds(10);
// Parts of a split event that never complete are dropped after this.
constexpr auto kPartsTTL = std::chrono::seconds(60);

// A member's text; absent or of another type: empty.
std::string textField(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string queryValue(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return "";
  for (const auto& kv : text::Split(url.substr(q + 1), "&")) {
    auto eq = kv.find('=');
    if (eq != std::string::npos && kv.substr(0, eq) == key) return http::QueryUnescape(kv.substr(eq + 1));
  }
  return "";
}

// Only whole numbers count: 2.5, "5" and null give the fallback, so an odd member neither throws
// nor changes a setting.
int64_t intField(const Json& j, const char* key, int64_t fallback) {
  if (j.is_object() && j.contains(key) && j[key].is_number_integer()) return j[key].get<int64_t>();
  return fallback;
}

}  // namespace

// ---- subscriptions ----

void eventDispatcher::on(const std::string& event_type, EventAction action) { actions_[event_type] = std::move(action); }

bool eventDispatcher::subscribed(const std::string& event_type) const { return actions_.contains(event_type); }

// header.event_type wins; event.type is read only when that gives no text. An unknown type yields
// null, which handleData() answers with code 200 and empty data. Event tasks call this in
// parallel, so the actions must bear that.
Result<Json> eventDispatcher::dispatch(const ctx::Context& c, const Json& payload) const {
  std::string type;
  if (payload.is_object() && payload.contains("header")) type = textField(payload["header"], "event_type");
  // The older event form names its type in "event".
  if (type.empty() && payload.is_object() && payload.contains("event")) type = textField(payload["event"], "type");
  auto it = actions_.find(type);
  if (it == actions_.end()) return Json();
  static const Json empty = Json::object();
  const Json& ev = payload.is_object() && payload.contains("event") ? payload["event"] : empty;
  return it->second(c, ev);
}

// ---- logging ----

std::string maskQuerySecrets(std::string_view text) {
  std::string s(text);
  for (const char* key : {"device_id", "access_key", "ticket", "conn_id", "secret", "token", "password", "key"}) {
    // Matched as plain text, so a longer name with the same ending is masked too: "app_key=x"
    // becomes "app_key=***" by way of "key=".
    const std::string needle = std::string(key) + "=";
    size_t pos = 0;
    while ((pos = s.find(needle, pos)) != std::string::npos) {
      const size_t start = pos + needle.size();
      size_t end = start;
      while (end < s.size() && s[end] != '&' && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r') {
        ++end;
      }
      s.replace(start, end - start, "***");
      // Go on behind the three stars; from the old pos the same needle would be found without end.
      pos = start + 3;
    }
  }
  return s;
}

namespace {
std::vector<std::string> masked(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(maskQuerySecrets(v));
  return out;
}
}  // namespace

// A single heartbeat value drops the whole line, in upper or lower case. This holds for Debug
// alone: serve() reports a failed ping through Warn, which still comes out.
void sanitizingLogger::Debug(const ctx::Context& c, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    const std::string low = text::ToLower(v);
    if (low.find("ping success") != std::string::npos || low.find("receive pong") != std::string::npos) return;
  }
  inner_->Debug(c, masked(values));
}
void sanitizingLogger::Info(const ctx::Context& c, const std::vector<std::string>& values) {
  inner_->Info(c, masked(values));
}
void sanitizingLogger::Warn(const ctx::Context& c, const std::vector<std::string>& values) {
  inner_->Warn(c, masked(values));
}
void sanitizingLogger::Error(const ctx::Context& c, const std::vector<std::string>& values) {
  inner_->Error(c, masked(values));
}

namespace {
class stdoutConnLogger final : public connLogger {
 public:
  void Debug(const ctx::Context&, const std::vector<std::string>& v) override { write("[Debug]", v); }
  void Info(const ctx::Context&, const std::vector<std::string>& v) override { write("[Info]", v); }
  void Warn(const ctx::Context&, const std::vector<std::string>& v) override { write("[Warn]", v); }
  void Error(const ctx::Context&, const std::vector<std::string>& v) override { write("[Error]", v); }

 private:
  void write(const char* level, const std::vector<std::string>& values) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = fmt::format("{} {}", stamp, level);
    for (const auto& v : values) line += " " + v;
    line += "\n";
    // The line is already built, so one fwrite under the lock keeps the lines of the reader, the
    // ping thread and the event tasks whole.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::mutex mu_;
};
}  // namespace

std::shared_ptr<connLogger> newStdoutConnLogger() { return std::make_shared<stdoutConnLogger>(); }

// ---- the connection ----

void mergeClientConfig(const Json& j, clientConfig& cfg) {
  // Seconds past the bound would overflow the clocks' nanoseconds.
  auto interval = [&](const char* key, int64_t current) {
    // The current value is the fallback, so an unusable member changes nothing. With the bound at
    // 86400, -5 becomes 0, 10 stays 10 and 9223372037 becomes 86400.
    return std::clamp<int64_t>(intField(j, key, current), 0, kMaxConfigInterval);
  };
  cfg.PingInterval = interval("PingInterval", cfg.PingInterval);
  // A count, so it is not clamped: in Run() a negative value means redials without limit, and 0
  // means none.
  cfg.ReconnectCount = intField(j, "ReconnectCount", cfg.ReconnectCount);
  cfg.ReconnectInterval = interval("ReconnectInterval", cfg.ReconnectInterval);
  cfg.ReconnectNonce = interval("ReconnectNonce", cfg.ReconnectNonce);
}

// State of one dialled socket, living on the stack of serve(). Event tasks hold a reference to it,
// so serve() must not return before inflight is back to 0. mu guards closed and inflight; writeMu
// is separate, so a slow send does not hold up the counting.
struct wsClient::Conn {
  std::unique_ptr<http::WebSocketClient> ws;
  std::mutex writeMu;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int inflight = 0;

  // The ping thread, the event tasks and the reader all write, and writeMu lets one frame out at a
  // time. tap runs before that lock, so its calls can overlap, and it also sees frames whose write
  // then fails.
  Status write(const Frame& f, const std::function<void(bool, const std::string&)>& tap) {
    std::string bytes = encodeFrame(f);
    if (tap) tap(true, bytes);
    std::lock_guard lock(writeMu);
    return ws->WriteBinary(bytes, kWriteLimit);
  }
};

wsClient::wsClient(Options options, std::shared_ptr<eventDispatcher> dispatcher, std::shared_ptr<connLogger> logger)
    : opts_(std::move(options)), dispatcher_(std::move(dispatcher)), logger_(std::move(logger)) {}

wsClient::~wsClient() = default;

clientConfig wsClient::config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Result<std::pair<std::string, std::string>> wsClient::endpoint(const ctx::Context& c) {
  http::Client client;
  std::string base = opts_.domain;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto res = client.DoJSON(c, "POST", base + kEndpointPath, Json{{"AppID", opts_.appID}, {"AppSecret", opts_.appSecret}});
  if (!res) return Fail(Wrap("endpoint request: ", res.error()));
  auto j = res->JSON();
  if (!j || !j->is_object()) return Fail(NewError(fmt::format("endpoint answer status={} is not JSON", res->status)));
  // A missing or non-integer code reads as -1 and so counts as a refusal. The errors above and the
  // missing URL below are not marked as one, which is why Run() tries again after them.
  const int64_t code = intField(*j, "code", -1);
  if (code != 0) {
    return Fail(WrapText(fmt::format("endpoint code={} msg={}", code, textField(*j, "msg")),
                         errEndpointRefused()));
  }
  const Json data = j->value("data", Json::object());
  const std::string url = textField(data, "URL");
  if (url.empty()) return Fail(NewError("endpoint answer without URL"));
  if (data.contains("ClientConfig")) {
    std::lock_guard lock(mu_);
    mergeClientConfig(data["ClientConfig"], cfg_);
  }
  return std::make_pair(url, queryValue(url, "service_id"));
}

Status wsClient::Run(const ctx::Context& c) {
  bool ever = false;  // connected once: later failures are redialled
  int64_t attempts = 0;
  while (!c.Done()) {
    Status st;
    bool connected = false;
    auto ep = endpoint(c);
    if (!ep) {
      st = Fail(ep.error());
    } else {
      logger_->Info(c, {"connecting to " + ep->first});
      st = serve(c, ep->first, ep->second, connected);
    }
    // Looked at before the outcome is judged, because a cancel can itself make the round fail, and
    // that is no error of the run.
    if (c.Done()) return {};
    if (connected) {
      ever = true;
      attempts = 0;  // the redial count starts again
    }
    if (!st) {
      // The platform refusing the app before any connection ends the run;
      // an unreachable platform is tried again.
      if (!ever && Is(st.error(), errEndpointRefused())) return st;
      logger_->Error(c, {"connection failed: " + st.error()->Error()});
    } else {
      logger_->Warn(c, {"connection closed"});
    }
    if (!opts_.autoReconnect) return st;
    const clientConfig cfg = config();
    // With a count of 2 and no connection at all, the endpoint is asked three times with two waits
    // between; attempts is then 2 and the run ends. A count of 0 ends it after the first round.
    if (cfg.ReconnectCount >= 0 && attempts >= cfg.ReconnectCount) {
      return Fail(NewError(fmt::format("reconnect attempts used up ({})", cfg.ReconnectCount)));
    }
    ++attempts;
    std::chrono::nanoseconds wait = std::chrono::seconds(cfg.ReconnectInterval);
    if (cfg.ReconnectNonce > 0) {
      const uint64_t r = opts_.random ? opts_.random() : std::random_device{}();
      const auto nonce = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(cfg.ReconnectNonce));
      // The remainder stays below the nonce: a random value of 15.5 s in nanoseconds with a nonce
      // of 2 s adds 1.5 s. The check above keeps the divisor from being 0.
      wait += std::chrono::nanoseconds(static_cast<int64_t>(r % static_cast<uint64_t>(nonce.count())));
    }
    logger_->Info(c, {fmt::format("reconnecting in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())});
    const bool slept = opts_.sleep ? opts_.sleep(c, wait) : c.Sleep(wait);
    if (!slept) return {};
  }
  return {};
}

Status wsClient::serve(const ctx::Context& c, const std::string& url, const std::string& service_id,
                       bool& connected) {
  auto dialed = http::DialWebSocket(url, {.handshake_timeout = opts_.handshakeLimit});
  if (!dialed) return Fail(Wrap("dial: ", dialed.error()));
  // Stays set when reading fails later, so Run() starts its redial count again even after an
  // error.
  connected = true;
  // Declared before the stop callback, which refers to it: locals go in reverse order, so the
  // callback is withdrawn, or waited for if it is running, while conn still exists.
  Conn conn;
  conn.ws = std::move(*dialed);
  logger_->Info(c, {"connected to " + url});
  int32_t service = 0;
  if (auto v = text::ParseInt(service_id)) service = static_cast<int32_t>(*v);

  // Closing the connection ends the blocked read when the run ends.
  std::stop_callback on_cancel(c.StopToken(), [&] { conn.ws->Close(); });
  std::thread pinger([&] {
    std::unique_lock lock(conn.mu);
    while (!conn.closed) {
      // Read anew in each round, so settings from a pong count from the next wait on. The floor of
      // 1 s keeps a PingInterval of 0 from pinging without pause. config() takes mu_ while conn.mu
      // is held, so code holding mu_ must not take conn.mu.
      const auto interval = std::chrono::seconds(std::max<int64_t>(1, config().PingInterval));
      if (conn.cv.wait_for(lock, interval, [&] { return conn.closed; })) break;
      // Released for the send, since the reader and the event tasks need conn.mu for their
      // counting.
      lock.unlock();
      Frame ping{.service = service, .method = kFrameControl, .headers = {{"type", "ping"}}};
      if (auto st = conn.write(ping, opts_.tap); !st) {
        logger_->Warn(c, {"ping failed: " + st.error()->Error()});
      } else {
        logger_->Debug(c, {"ping success"});
      }
      lock.lock();
    }
  });

  Status result;
  while (true) {
    auto msg = conn.ws->Read();
    if (!msg) {
      // An ordinary close or a cancel leaves result at success; only other read errors are handed
      // to Run().
      if (!Is(msg.error(), http::ErrWebSocketClosed()) && !c.Done()) result = Fail(msg.error());
      break;
    }
    if (opts_.tap) opts_.tap(false, msg->data);
    auto f = decodeFrame(msg->data);
    if (!f) {
      logger_->Warn(c, {"bad frame: " + f.error()->Error()});
      continue;
    }
    if (f->method == kFrameControl) {
      if (f->header("type") == "pong") {
        logger_->Debug(c, {"receive pong"});
        if (!f->payload.empty()) {
          if (auto j = json::Parse(f->payload); j && j->is_object()) {
            std::lock_guard lock(mu_);
            mergeClientConfig(*j, cfg_);
          }
        }
      }
      continue;
    }
    handleData(c, conn, std::move(*f));
  }
  {
    // Nothing is read any more, so inflight can only fall. Events still waiting in the queue count
    // too, and a slow callback therefore delays the return and the redial. The wait gives up
    // conn.mu, which the tasks need to count down.
    std::unique_lock lock(conn.mu);
    conn.closed = true;
    conn.cv.notify_all();
    conn.cv.wait(lock, [&] { return conn.inflight == 0; });
  }
  pinger.join();
  conn.ws->Close();
  return result;
}

// Runs on the reader thread, so parts are stored in the order of arrival and a refusal can be
// written while the event tasks are all busy.
void wsClient::handleData(const ctx::Context& c, Conn& conn, Frame f) {
  const std::string type = f.header("type");
  if (type != "event" && type != "card") return;
  // A missing or unreadable header makes it an unsplit frame: sum 1, seq 0.
  const int64_t sum = text::ParseInt(f.header("sum")).value_or(1);
  const int64_t seq = text::ParseInt(f.header("seq")).value_or(0);
  std::string payload;
  if (sum <= 1) {
    payload = std::move(f.payload);
  } else {
    // Parts are numbered 0 to sum - 1. An index outside that would count towards the sum below and
    // complete a message that still lacks a part.
    if (sum > 1024 || seq < 0 || seq >= sum) return;
    const std::string id = f.header("message_id");
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(partsSeen_, [&](const auto& kv) {
      if (now - kv.second <= kPartsTTL) return false;
      parts_.erase(kv.first);
      return true;
    });
    auto& parts = parts_[id];
    // emplace keeps an existing time, so the 60 s run from the first part and later parts do not
    // extend them.
    partsSeen_.emplace(id, now);
    // A new entry has sum 0 and takes the announced one here. Another sum for the same id drops
    // the parts collected so far.
    if (parts.sum != static_cast<size_t>(sum)) parts = {.sum = static_cast<size_t>(sum)};
    parts.got[static_cast<size_t>(seq)] = std::move(f.payload);
    // Counts distinct seq values, as a repeated part only overwrites its own slot. The map is
    // ordered, so parts arriving as 2, 0, 1 are joined as 0, 1, 2.
    if (parts.got.size() < parts.sum) return;
    for (auto& [_, p] : parts.got) payload += p;
    parts_.erase(id);
    partsSeen_.erase(id);
  }
  {
    std::lock_guard lock(conn.mu);
    ++conn.inflight;
  }
  // Each event on a task of its own, so that a slow callback holds up no
  // other; a bounded number of them, and a bounded line of waiting ones.
  Frame refused = f;  // the headers, for an answer at once
  const bool taken = events_.Submit([this, c, &conn, f = std::move(f), payload = std::move(payload)]() mutable {
    const auto started = std::chrono::steady_clock::now();
    int code = 200;
    std::string data;
    auto j = json::Parse(payload);
    if (!j) {
      code = 500;
      logger_->Warn(c, {"event payload is not JSON: " + j.error()->Error()});
    } else {
      // A handler that throws (a field of an unexpected type) fails this
      // event only, never the process.
      try {
        auto answer = dispatcher_->dispatch(c, *j);
        if (!answer) {
          code = 500;
          logger_->Error(c, {"event handler failed: " + answer.error()->Error()});
        } else if (!answer->is_null()) {
          data = crypto::EncodeBase64(json::Write(*answer));
        }
      } catch (const std::exception& e) {
        code = 500;
        data.clear();
        logger_->Error(c, {"event handler failed: " + std::string(e.what())});
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The answer is the received frame sent back: its headers, message_id among them, stay, and
    // only biz_rt and the payload are set.
    f.setHeader("biz_rt", std::to_string(ms.count()));
    f.payload = Json{{"code", code}, {"headers", Json::object()}, {"data", data}}.dump();
    if (auto st = conn.write(f, opts_.tap); !st) logger_->Warn(c, {"answer failed: " + st.error()->Error()});
    // Count and notify under the lock: serve() cannot see 0 and let conn go until the lock is
    // released, so cv still exists during notify_all().
    std::lock_guard lock(conn.mu);
    --conn.inflight;
    conn.cv.notify_all();
  });
  if (taken) return;
  logger_->Warn(c, {"event refused: too many events in progress"});
  refused.setHeader("biz_rt", "0");
  refused.payload = Json{{"code", 500}, {"headers", Json::object()}, {"data", ""}}.dump();
  if (auto st = conn.write(refused, opts_.tap); !st) logger_->Warn(c, {"answer failed: " + st.error()->Error()});
  // The refused task never runs, so its count is taken back here; otherwise serve() would wait for
  // it forever.
  std::lock_guard lock(conn.mu);
  --conn.inflight;
  conn.cv.notify_all();
}

}  // namespace vantri::ostrel::feishu
