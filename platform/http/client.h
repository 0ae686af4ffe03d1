// An HTTP client over libcurl: any method, headers, JSON in and out,
// multipart bodies, total and connect timeouts, cancellation from a
// ctx::Context and line streaming (server-sent events). Safe to use from
// many threads at once; connections are kept for reuse.
//
//   http::Client client;
//   auto res = client.DoJSON(c, "POST", url, {{"q", "x"}});
//   if (!res) return Fail(res.error());
//   if (res->status != 200) ...;
//   auto body = res->JSON();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/header.h"
#include "platform/http/outbound.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::http {

// The error of a request that ran out of time (total or connect timeout).
const Error& ErrTimeout();
// The error of a stream whose line grew past StreamOptions::max_line.
const Error& ErrLineTooLong();

// One part of a multipart/form-data body; a part with a file name is a file.
struct FormPart {
  std::string name{};
  std::string value{};
  std::string filename{};
  std::string content_type{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // When not empty the body is multipart/form-data of these parts instead.
  std::vector<FormPart> form{};
  // 0: the client's settings.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // The address came from data: every address connected to, redirects
  // included, passes the outbound guard (platform/http/outbound.h); a
  // refusal is an error wrapping ErrOutboundRefused. No proxy, no reused
  // connection. (Every request is http or https only.)
  bool guarded = false;
  // With guarded: further ranges this request refuses.
  std::shared_ptr<const OutboundRanges> refuse_also{};
  // More than 0: the body read stops after this many bytes and the answer
  // keeps those (Response::body_capped).
  size_t max_body = 0;
  // With max_body: an answer whose Content-Length is above max_body is not
  // read at all (empty body, body_capped set, headers kept).
  bool refuse_declared_over_max = false;

  // A request with a JSON body (none when body is null) that accepts JSON.
  static Request JSON(std::string method, std::string url, const Json& body, Headers headers = {});
};

struct Response {
  int status = 0;
  std::string reason{};  // the reason phrase of the status line ("Not Found"), as the peer sent it
  Headers headers{};
  std::string body{};
  bool body_capped = false;  // the body reached Request::max_body and was not read further

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool OK() const { return status >= 200 && status < 300; }
  // The body as JSON.
  Result<Json> JSON() const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole request; 0: none
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  bool follow_redirects = true;  // up to 10
  std::string user_agent = "vantri";
};

// How Client::Stream reads an answer.
struct StreamOptions {
  // The one status whose body is streamed; 0: every 2xx.
  int status = 0;
  // A line (with or without its line feed yet) longer than this ends the
  // stream with ErrLineTooLong; 0: no limit.
  size_t max_line = 0;
  // Called once with the answer's status when its headers are complete,
  // before any line; a failure after this call came after the status.
  std::function<void(int status)> on_status{};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. An error means no answer
  // (connection, timeout, cancellation, a header name that is not a token
  // or a header value holding CR, LF or NUL); any status is a Response.
  Result<Response> Do(const ctx::Context& c, const Request& req) const;

  // Calls on_line for each line of a streamed answer's body as it arrives
  // (without its "\r\n" or "\n"); on_line returns false to stop reading.
  // Other statuses collect the body into the Response. The Response holds
  // the status and headers. The total timeout covers the whole stream.
  using LineHandler = std::function<bool(std::string_view line)>;
  Result<Response> Stream(const ctx::Context& c, const Request& req, const LineHandler& on_line,
                          const StreamOptions& options = {}) const;

  Result<Response> DoJSON(const ctx::Context& c, std::string method, std::string url, const Json& body,
                          Headers headers = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::http
