// Server-side websocket connections, handed to the route's handler after the
// upgrade.
//
// WebSocket: calls block the calling thread until the I/O is done; one thread
// may read while another writes; writes are serialised. A write that the
// client does not take within the server's write timeout closes the
// connection.
//
// WebSocketConn (routes of RouterGroup::LiveSocket): served on the I/O
// threads, so that an idle connection holds no thread. Messages arrive as
// calls on the I/O thread; sends are queued and never wait. A client that
// does not read gets its connection closed once its queue passes the
// server's bound.
//
//   api.LiveSocket("/live", [](http::Context& c, std::shared_ptr<http::WebSocketConn> conn) {
//     hub.Add(conn);                                   // hub->conn->SendText(update)
//     return http::WebSocketEvents{.on_message = [](http::WebSocket::Message m) { ... },
//                                  .on_close = [&hub, conn] { hub.Remove(conn); }};
//   });
//   // Pings every 30 s; no pong for 60 s closes the connection.
//   api.LiveSocket("/live", handler, {.ping_interval = 30s, .pong_deadline = 60s});
//
// A live websocket's largest incoming message is its route's body limit
// (RouterGroup::SetBodyLimit); a longer one closes the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"

namespace vantri::http {

class Context;

// The error of Read once the peer has closed the connection.
const Error& ErrWebSocketClosed();

class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  virtual ~WebSocket() = default;

  // The next whole message; ErrWebSocketClosed() after a close frame,
  // another error when the connection failed.
  virtual Result<Message> Read() = 0;
  virtual Status WriteText(std::string_view data) = 0;
  virtual Status WriteBinary(std::string_view data) = 0;
  // Sends a close frame (1000 is a normal close). Reads then end with
  // ErrWebSocketClosed() once the peer answers.
  virtual Status Close(int code = 1000, std::string_view reason = {}) = 0;
};

using WebSocketHandler = std::function<void(Context&, WebSocket&)>;

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Queues a message; false once the connection is closed (or closes now
  // because the client has left too much unread).
  virtual bool SendText(std::string data) = 0;
  virtual bool SendBinary(std::string data) = 0;
  // Sends a close frame after what is queued, then closes.
  virtual void Close(int code = 1000, std::string reason = {}) = 0;
  virtual bool Closed() const = 0;
};

struct WebSocketEvents {
  // Each whole message, on the I/O thread: keep it short.
  std::function<void(WebSocket::Message)> on_message{};
  // Once, when the connection has ended, whoever ended it.
  std::function<void()> on_close{};
};

struct LiveSocketOptions {
  // A ping frame (empty payload) this long after the upgrade and after each
  // ping; 0: none.
  std::chrono::milliseconds ping_interval{0};
  // The connection is closed once no pong has come for this long (counted
  // from the upgrade, then from the last pong); messages do not count.
  // 0: no deadline.
  std::chrono::milliseconds pong_deadline{0};
};

using LiveSocketHandler = std::function<WebSocketEvents(Context&, std::shared_ptr<WebSocketConn>)>;

}  // namespace vantri::http
