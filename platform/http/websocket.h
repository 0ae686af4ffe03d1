// A server-side websocket connection, handed to the route's handler after the
// upgrade. Calls block the calling (worker) thread until the I/O is done.
// One thread may read while another writes; writes are serialised.
#pragma once

#include <functional>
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

}  // namespace vantri::http
