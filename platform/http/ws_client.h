// An outbound websocket connection (ws:// and wss://), for services that
// keep a link to an outside hub.
//
//   auto conn = http::DialWebSocket("wss://hub.example/ws", {.handshake_timeout = 10s});
//   if (!conn) ...;
//   (*conn)->WriteText(R"({"type":"hello"})", 15s);
//   auto msg = (*conn)->Read(10s);     // zero: no limit
//   (*conn)->Close();                  // any thread; a blocked Read fails
//
// One thread may read while another writes; callers serialise their writes.
// A read or write that passes its limit closes the connection. wss uses the
// system's certificate store and checks the host name.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/websocket.h"
#include "platform/ierr/error.h"

namespace vantri::http {

struct WebSocketDialOptions {
  // Name resolution, connection, TLS and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;
  // The next whole message; ErrWebSocketClosed() once the peer closed.
  virtual Result<WebSocket::Message> Read(std::chrono::milliseconds limit = {}) = 0;
  virtual Status WriteText(std::string_view data, std::chrono::milliseconds limit = {}) = 0;
  virtual Status WriteBinary(std::string_view data, std::chrono::milliseconds limit = {}) = 0;
  // Ends the connection at once; later and pending calls fail.
  virtual void Close() = 0;
};

// The parts of a ws:// or wss:// address.
struct WebSocketURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;  // "80"/"443" when absent
  std::string target = "/";  // path and query
};
Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

Result<std::unique_ptr<WebSocketClient>> DialWebSocket(std::string_view url, WebSocketDialOptions options = {});

}  // namespace vantri::http
