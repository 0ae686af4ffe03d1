// The request log and panic recovery of a program's router: one record per
// request with its path but never its query (tokens and keys travel there),
// and an exception of a later handler answered instead of ending the
// connection.
//
//   router.Use(http::AccessLog(logger, [](http::Context& c) { c.JSON(500, ...); }));
#pragma once

#include <functional>

#include "platform/http/router.h"
#include "platform/log/log.h"

namespace vantri::http {

// `on_panic` writes the answer to a request whose handler threw, when
// nothing was written yet.
Handler AccessLog(log::Logger logger, std::function<void(Context&)> on_panic);

}  // namespace vantri::http
