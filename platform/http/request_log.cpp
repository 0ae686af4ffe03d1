/*
 * Wraps the rest of a handler chain in a timer and a catch-all, then logs the request once the
 * chain is done. A thrown exception is logged and answered before the closing line is built, so
 * that line carries the status the client was given. Logger, panic handler and id key live inside
 * the returned handler.
 */
#include "platform/http/request_log.h"

#include <chrono>
#include <exception>

#include "platform/http/context.h"

namespace vantri::http {

Handler RequestLogger(log::Logger logger, Handler on_panic) {
  return RequestLogger(std::move(logger), RequestLogOptions{.on_panic = std::move(on_panic)});
}

Handler RequestLogger(log::Logger logger, RequestLogOptions options) {
  return [logger = std::move(logger), on_panic = std::move(options.on_panic),
          id_key = std::move(options.request_id_key)](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = [&] {
      if (!c.Written()) {
        if (on_panic) on_panic(c);
        else c.AbortWithStatus(500);
      } else {
        // A stream cut short must not end as if whole.
        c.AbortStream();
      }
      // Needed after on_panic as well, which may write an answer without stopping the chain.
      c.Abort();
    };
    try {
      c.Next();
    } catch (const std::exception& e) {
      logger.Error(c, "panic recovered", {{"method", c.Method()}, {"path", c.Path()}, {"error", e.what()}});
      answer();
    } catch (...) {
      logger.Error(c, "panic recovered", {{"method", c.Method()}, {"path", c.Path()}});
      answer();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log::Attrs attrs{{"method", c.Method()},
                     {"path", c.Path()},
                     {"status", c.ResponseStatus()},
                     {"latency_ms", ms},
                     {"client_ip", c.ClientIP()}};
    // Looked up only after c.Next(), so a value stored by a later middleware is found.
    if (!id_key.empty())
      if (std::string id = c.GetString(id_key); !id.empty()) attrs.emplace_back("request_id", std::move(id));
    logger.Info(c, "HTTP request", std::move(attrs));
  };
}

}  // namespace vantri::http
