/*
 * Admits WebSocket handshakes and turns a connection's text frames into project subscriptions on
 * the hub. A request passes admit, which leaves the user id in the request context; the socket
 * callback reads it there, registers a client and returns the message and close callbacks. handle
 * filters and queues frames on the I/O thread, and drain works the queue off on a small pool, so a
 * slow membership check does not hold up network traffic. Both share the queue and its running
 * flag under the connection's mutex.
 */
#include "products/brennic/collab/ws_handler.h"

#include <deque>
#include <mutex>
#include <optional>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/worker_pool.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::brennic::collab {

namespace {

constexpr const char* kUserKey = "ws_user_id";
constexpr size_t kCheckThreads = 4;
constexpr auto kCheckTimeout = std::chrono::seconds(3);

struct clientMessage {
  std::string type;
  std::string project_id;
};

// A text frame as a client message; none when it does not decode (a number
// as project_id included).
std::optional<clientMessage> decodeMessage(const std::string& text) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  clientMessage m;
  // A missing or null member still decodes and leaves its field empty: {"type":"subscribe"} yields
  // an empty project_id, which handle then drops.
  if (auto it = j->find("type"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.type = it->get<std::string>();
  }
  if (auto it = j->find("project_id"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.project_id = it->get<std::string>();
  }
  return m;
}

// The host[:port] of an origin ("http://a.example:8080" -> "a.example:8080").
std::string_view originHost(std::string_view origin) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  // With no delimiter, find_first_of gives npos and substr keeps the whole rest. The result points
  // into the caller's string, which must outlive it.
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::string resolveToken(const http::Context& c) {
  std::string token(text::TrimUnicodeSpace(c.Query("token")));
  if (!token.empty()) return token;
  std::string header = c.Header("Authorization");
  if (header.size() >= 7 && header.starts_with("Bearer ")) return header.substr(7);
  return header;
}

bool originAllowed(const http::Context& c) {
  bool present = false;
  // Presence is tested apart from the value: an Origin that is sent but empty goes on to the host
  // check and is refused, while a request without one is allowed.
  for (const auto& [name, value] : c.RequestHeaders()) {
    if (text::EqualFold(name, "Origin")) present = true;
  }
  if (!present) return true;
  const std::string origin = c.Header("Origin");
  const std::string_view host = originHost(origin);
  if (host.empty()) return false;
  if (text::EqualFold(host, c.Header("Host"))) return true;
  return c.FromTrustedProxy() && text::EqualFold(host, c.Header("X-Forwarded-Host"));
}

// One connection and its client messages waiting for their turn: they are
// handled one after the other, in the order sent.
struct Handler::Conn {
  std::shared_ptr<Client> client;
  std::mutex mu;
  std::deque<clientMessage> pending;
  // True from the moment handle submits a drain until that drain finds the queue empty, so at most
  // one drain per connection runs and the order holds.
  bool running = false;
};

Handler::Handler(std::shared_ptr<Hub> hub, log::Logger logger, UserParser parse_user)
    : hub_(std::move(hub)),
      logger_(std::move(logger)),
      parse_user_(std::move(parse_user)),
      pool_(std::make_unique<http::detail::WorkerPool>(kCheckThreads)) {}

// Defined here because the header only forward-declares WorkerPool, and deleting it through
// unique_ptr needs the complete type.
Handler::~Handler() = default;

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Hub> hub, log::Logger logger, Handler::UserParser parse_user) {
  return std::make_shared<Handler>(std::move(hub), std::move(logger), std::move(parse_user));
}

void Handler::SetCanSubscribe(SubscribeCheck check) { can_subscribe_ = std::move(check); }

void Handler::admit(http::Context& c) {
  const std::string token = resolveToken(c);
  std::optional<std::string> user;
  // Without a parser every handshake ends in 401, and an empty user id counts as a failed parse.
  if (!token.empty() && parse_user_) {
    if (auto u = parse_user_(token); u && !u->empty()) user = std::move(*u);
  }
  if (!user) {
    c.Data(401, "application/json", std::string(kWsAuthErrorBody));
    return c.Abort();
  }
  if (!originAllowed(c)) {
    logger_.Warn("WebSocket 升级失败", {{"error", "origin not allowed: " + c.Header("Origin")}});
    return c.AbortWithJSON(403, Json{{"code", "FORBIDDEN"}, {"error", "websocket origin not allowed"}});
  }
  c.Set(kUserKey, std::move(*user));
}

void Handler::RegisterRoutes(http::RouterGroup& api) {
  auto& ws = api.Group("", {[this](http::Context& c) { admit(c); }});
  ws.SetBodyLimit(kWsReadLimit);
  ws.LiveSocket(
      "/ws",
      [this](http::Context& c, std::shared_ptr<http::WebSocketConn> socket) {
        // Shared by both callbacks and any drain task, so it stays alive when the socket closes
        // while a check is running.
        auto conn = std::make_shared<Conn>();
        conn->client = std::make_shared<Client>(c.GetString(kUserKey), std::move(socket));
        hub_->Register(conn->client);
        logger_.Info("WebSocket 连接建立", {{"user_id", conn->client->UserID()}});
        return http::WebSocketEvents{
            .on_message =
                [this, conn](http::WebSocket::Message m) {
                  if (!m.binary) handle(conn, std::move(m.data));
                },
            .on_close =
                [this, conn] {
                  hub_->Unregister(conn->client);
                  logger_.Info("WebSocket 连接关闭", {{"user_id", conn->client->UserID()}});
                }};
      },
      {.ping_interval = kWsPingInterval, .pong_deadline = kWsPongDeadline});
}

// On the I/O thread: decode, queue, and hand the queue to the pool.
void Handler::handle(const std::shared_ptr<Conn>& conn, std::string text) {
  auto m = decodeMessage(text);
  if (!m || m->project_id.empty() || (m->type != "subscribe" && m->type != "unsubscribe")) return;
  {
    std::lock_guard lock(conn->mu);
    // Tested before the push, so at most 64 messages wait; the one drain is working on is already
    // popped and does not count.
    if (conn->pending.size() >= kWsPendingLimit) {
      logger_.Warn("WebSocket 客户端消息积压过多，连接关闭", {{"user_id", conn->client->UserID()}});
      conn->client->Conn().Close(1008, "too many messages");
      return;
    }
    conn->pending.push_back(std::move(*m));
    if (conn->running) return;
    conn->running = true;
  }
  pool_->Submit([this, conn] { drain(conn); });
}

void Handler::drain(const std::shared_ptr<Conn>& conn) {
  while (true) {
    clientMessage m;
    {
      std::lock_guard lock(conn->mu);
      if (conn->pending.empty()) {
        // Cleared under the same lock that saw the queue empty; otherwise handle could queue a
        // message, see running still true and submit no drain for it.
        conn->running = false;
        return;
      }
      m = std::move(conn->pending.front());
      conn->pending.pop_front();
    }
    const std::string& user = conn->client->UserID();
    if (m.type == "unsubscribe") {
      hub_->Unsubscribe(conn->client, m.project_id);
      continue;
    }
    // Read before the check, so a removal during it shows up as a changed count, say 5 before and
    // 6 after. The count is not tied to a project, so an unrelated removal merely costs a second
    // check.
    const uint64_t removals = hub_->Removals();
    if (canSubscribe(user, m.project_id)) {
      hub_->Subscribe(conn->client, m.project_id);
      // A member removed meanwhile may have been dropped before this
      // subscription was there: ask again.
      if (hub_->Removals() != removals && !canSubscribe(user, m.project_id))
        hub_->Unsubscribe(conn->client, m.project_id);
    } else {
      logger_.Warn("WebSocket 订阅被拒绝（非项目成员或校验失败）", {{"user_id", user}, {"project_id", m.project_id}});
    }
  }
}

bool Handler::canSubscribe(const std::string& user_id, const std::string& project_id) {
  if (!can_subscribe_) return true;
  // Each call gets its own three seconds, so a subscription that is asked about twice may take up
  // to two such periods.
  return can_subscribe_(ctx::Background().WithTimeout(kCheckTimeout), user_id, project_id);
}

}  // namespace vantri::brennic::collab
