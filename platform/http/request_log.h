// The request-log middleware of the programs: one line per request with
// method, path (never the query string: tokens and keys travel there),
// status, latency and client address; an exception of a handler is logged
// and answered 500 instead of ending the connection.
//
//   router.Use(http::RequestLogger(logger));
//   router.Use(http::RequestLogger(logger, [](http::Context& c) { c.JSON(500, Json{...}); }));
//   router.Use(http::RequestLogger(logger, http::RequestLogOptions{.request_id_key = "request_id"}));
#pragma once

#include <string>

#include "platform/http/router.h"
#include "platform/log/log.h"

namespace vantri::http {

struct RequestLogOptions {
  // Writes the answer to a request whose handler threw (when none was
  // written yet); empty: 500 with an empty body.
  Handler on_panic{};
  // A request value (Context::GetString) logged as "request_id" when it is
  // set; empty: none.
  std::string request_id_key{};
};

Handler RequestLogger(log::Logger logger, RequestLogOptions options);
Handler RequestLogger(log::Logger logger, Handler on_panic = {});

}  // namespace vantri::http
