// The connection's side of one request, as the request context sees it.
// Implemented by the server's connections; handlers never see this type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/header.h"
#include "platform/http/websocket.h"
#include "platform/ierr/error.h"

namespace vantri::http::detail {

// An open file sent as the response body, read as it is written.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, unsigned long long size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  OpenFile& operator=(OpenFile&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
      size_ = o.size_;
    }
    return *this;
  }
  ~OpenFile() { Reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  unsigned long long size() const { return size_; }
  // Hands the descriptor over; the caller closes it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
  unsigned long long size_ = 0;
};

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
  OpenFile response_file;  // sent instead of response_body when open
  bool streaming = false;
  // A streamed answer that broke off: the connection is closed without the
  // closing chunk, so the client cannot take the part for the whole.
  bool stream_failed = false;
  bool upgraded = false;

  // Adds a response header with line breaks blanked (they would start a
  // header or a body of the client's choosing), in the room an earlier
  // answer's header left.
  void AddResponseHeader(std::string_view name, std::string_view value);
  // Sets the value of a response header in place.
  static void SetHeaderText(std::string& field, std::string_view value);
  // Empties the response headers and keeps their room for the next answer.
  void ResetResponseHeaders();

  // Case-insensitive lookup of the first value; empty when absent.
  virtual std::string_view RequestHeader(std::string_view name) const = 0;
  virtual Headers RequestHeaders() const = 0;
  // Sends status and headers and switches to chunked transfer.
  virtual Status BeginStream() = 0;
  // Sends one chunk and waits until it is written.
  virtual Status WriteChunk(std::string_view data) = 0;
  // Completes the websocket handshake; the exchange then belongs to it.
  virtual Result<std::unique_ptr<WebSocket>> Upgrade() = 0;
  // The same for a websocket served on the loop; the events start once the
  // handlers have returned.
  virtual Result<std::shared_ptr<WebSocketConn>> UpgradeLive(const LiveSocketOptions& options) = 0;
  virtual void SetLiveEvents(WebSocketEvents events) = 0;

 private:
  Headers spare_headers_;
};

}  // namespace vantri::http::detail
