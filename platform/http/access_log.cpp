/*
 * Wraps the rest of the handler chain: it times c.Next(), turns an exception into an error record
 * and an answer, and then logs the request on either path.
 */
#include "platform/http/access_log.h"

#include <chrono>
#include <exception>

#include "platform/http/context.h"

namespace vantri::http {

Handler AccessLog(log::Logger logger, std::function<void(Context&)> on_panic) {
  return [logger = std::move(logger), on_panic = std::move(on_panic)](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    auto recover = [&](log::Attrs attrs) {
      logger.Error(c, "panic recovered", std::move(attrs));
      // An answer already begun is left as it is, and an empty on_panic writes none.
      if (!c.Written() && on_panic) on_panic(c);
      c.Abort();
    };
    try {
      c.Next();
    } catch (const std::exception& e) {
      recover({{"method", c.Method()}, {"path", c.Path()}, {"error", e.what()}});
    } catch (...) {
      recover({{"method", c.Method()}, {"path", c.Path()}});
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Runs after recovery, so a request that threw is logged with the status on_panic gave it.
    logger.Info(c, "HTTP request",
                {{"method", c.Method()},
                 {"path", c.Path()},
                 {"status", c.ResponseStatus()},
                 {"latency_ms", ms},
                 {"client_ip", c.ClientIP()}});
  };
}

}  // namespace vantri::http
