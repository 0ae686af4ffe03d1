// The request context of a handler: request data, path and query values,
// JSON binding, request values for the services, and the response.
//
//   void GetUser(http::Context& c) {
//     auto user = users.Get(c, c.Param("id"));  // c converts to ctx::Context
//     if (!user) return c.Fail(user.error());
//     c.JSON(200, *user);                       // ToJson(const User&) by ADL
//   }
//
// Bindable records: `Status FromJson(const Json&, T&)` and optionally
// `Status Validate(const T&)`, found by ADL.
#pragma once

#include <any>
#include <concepts>
#include <exception>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/header.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"

namespace vantri::http {

namespace detail {
class Exchange;
// Turns a FromJson/Validate failure into the error BindJson returns:
// QuendelErrors pass, others become INVALID_REQUEST (400).
Error BindError(const Error& err);
// The text of a JSON library exception without its "[json.exception...]" tag.
std::string JsonExceptionText(const std::exception& e);
std::string StripJsonTag(std::string_view what);
}  // namespace detail

// The client's address of a request from `peer`. Forwarding headers count
// only when the peer is one of `trusted_proxies`: then the first address of
// X-Forwarded-For from the right that no trusted proxy holds (each proxy
// appends the address it took the request from; what lies left of it the
// client wrote itself), the leftmost when every one is trusted; an entry
// that is no IP address ends that walk. Next X-Real-IP when it is an IP
// address, else the peer. IPv4-mapped IPv6 addresses are judged as IPv4.
std::string ClientAddress(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                          const std::vector<std::string>& trusted_proxies);

// "request body too large" with status 413.
const ierr::QErr& ErrBodyTooLarge();

template <class T>
concept JsonWritable = requires(const T& v) {
  { ToJson(v) } -> std::convertible_to<Json>;
};

class Context {
 public:
  Context(detail::Exchange* exchange, const Router* router, const Route* route,
          std::vector<std::string_view> params, ctx::Context request_ctx);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  const std::string& Method() const;
  // The decoded path ("/users/a b").
  const std::string& Path() const;
  const std::string& RawQuery() const;
  // The pattern of the matched route ("/users/:id"); empty without a route.
  const std::string& RoutePattern() const { return route_->pattern; }
  // A `:param` or `*wildcard` value; empty when the route has none.
  std::string Param(std::string_view name) const;
  // The first decoded value of a query key; empty when absent.
  std::string Query(std::string_view key) const;
  // Every value of a query key, in order.
  std::vector<std::string> QueryValues(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::string Header(std::string_view name) const;
  Headers RequestHeaders() const;
  const std::string& Body() const;
  // The client's address (ClientAddress over the router's trusted proxies).
  std::string ClientIP() const;
  // The connection's peer address.
  const std::string& RemoteIP() const;
  // Whether the peer is one of the router's trusted proxies, whose
  // forwarding headers are believed.
  bool FromTrustedProxy() const;

  // The body as JSON; 400 when it is not JSON, 413 beyond the limit.
  Result<Json> BodyJson() const;
  template <class T>
  Result<T> BindJson() const;
  Result<Form> ParseMultipartForm() const;

  // ---- values and the request's ctx::Context
  // Stores a value in the request context (user_id, username, roles,
  // trace_id under the ctx::k... keys), so the services see it.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const { return ctx_.Value(key); }
  std::string GetString(std::string_view key) const { return ctx_.StringValue(key); }
  // Cancelled when the client goes away or the server stops hard; carries
  // the server's handler deadline when one is configured.
  const ctx::Context& Ctx() const { return ctx_; }
  operator const ctx::Context&() const { return ctx_; }  // NOLINT: passes as the service context
  void SetCtx(ctx::Context c) { ctx_ = std::move(c); }

  // ---- chain
  // Runs the rest of the chain, then returns to the caller.
  void Next();
  // Stops the chain after the current handler.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int status);
  void AbortWithJSON(int status, const Json& body);

  // ---- response
  void SetStatus(int status);
  int ResponseStatus() const;
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::string ResponseHeader(std::string_view name) const;
  const std::string& ResponseBody() const;
  // True once a body was set or a stream began.
  bool Written() const;

  void JSON(int status, const Json& body);
  template <JsonWritable T>
    requires(!std::convertible_to<T, Json>)
  void JSON(int status, const T& value) {
    JSON(status, Json(ToJson(value)));
  }
  void String(int status, std::string_view text);
  void Data(int status, std::string_view content_type, std::string bytes);
  // The file with a content type by extension; 404 when it cannot be read.
  void File(const std::string& path);
  void Redirect(int status, std::string_view location);

  // The router's envelope (Router::SetEnvelope).
  void Ok(Json data);
  template <JsonWritable T>
    requires(!std::convertible_to<T, Json>)
  void Ok(const T& value) {
    Ok(Json(ToJson(value)));
  }
  void Fail(const Error& err);

  // ---- streaming: each call writes one chunk and waits until it is sent;
  // an error means the client is gone (the request context is then
  // cancelled too). The status and headers go out with the first call.
  Status Write(std::string_view chunk);
  // One server-sent event: "event: <event>\n" (when not empty), one
  // "data: " line per line of data, a blank line. The first event sends the
  // text/event-stream headers unless the handler set its own.
  Status SSEvent(std::string_view event, std::string_view data);
  // Marks a streamed answer as broken off: the connection is closed without
  // the closing chunk. Nothing happens before the first Write.
  void AbortStream();
  // True when the request's own context ended: the client went away, the
  // server stops hard or the handler deadline passed.
  bool ClientGone() const { return request_ctx_.Done(); }

 private:
  friend class RouterGroup;
  // Status, content type and no file, for a body already in place.
  void SetAnswer(int status, std::string_view content_type);
  void Upgrade(const WebSocketHandler& handler);
  void UpgradeLive(const LiveSocketHandler& handler, const LiveSocketOptions& options = {});

  detail::Exchange* ex_;
  const Router* router_;
  const Route* route_;
  std::vector<std::string_view> params_;
  ctx::Context ctx_;
  ctx::Context request_ctx_;
  size_t index_ = static_cast<size_t>(-1);
  bool aborted_ = false;
};

template <class T>
Result<T> Context::BindJson() const {
  VT_TRY(Json j, BodyJson());
  T out{};
  Status st;
  try {
    st = FromJson(static_cast<const Json&>(j), out);
  } catch (const std::exception& e) {
    st = vantri::Fail(NewError(detail::JsonExceptionText(e)));
  }
  if (!st) return vantri::Fail(detail::BindError(st.error()));
  if constexpr (requires(const T& v) { { Validate(v) } -> std::same_as<Status>; }) {
    Status v = Validate(static_cast<const T&>(out));
    if (!v) return vantri::Fail(detail::BindError(v.error()));
  }
  return out;
}

}  // namespace vantri::http
