// The connection's side of one request, as the request context sees it.
// Implemented by the server's connections; handlers never see this type.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/websocket.h"
#include "platform/ierr/error.h"

namespace vantri::http::detail {

class Exchange {
 public:
  virtual ~Exchange() = default;

  // Filled by the connection before the handlers run.
  std::string method;
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", as sent
  std::string remote_ip;
  std::string body;

  // The response the handlers build; sent when they return unless the
  // handler streamed it or took the connection over.
  int status = 200;
  Headers response_headers;
  std::string response_body;
  bool streaming = false;
  bool upgraded = false;

  // Case-insensitive lookup of the first value; empty when absent.
  virtual std::string_view RequestHeader(std::string_view name) const = 0;
  virtual Headers RequestHeaders() const = 0;
  // Sends status and headers and switches to chunked transfer.
  virtual Status BeginStream() = 0;
  // Sends one chunk and waits until it is written.
  virtual Status WriteChunk(std::string_view data) = 0;
  // Completes the websocket handshake; the exchange then belongs to it.
  virtual Result<std::unique_ptr<WebSocket>> Upgrade() = 0;
};

}  // namespace vantri::http::detail
