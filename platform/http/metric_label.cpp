/*
 * Maps a request method to a fixed label by exact, case-sensitive comparison, and returns static
 * text.
 */
#include "platform/http/metric_label.h"

namespace vantri::http {

std::string_view MetricMethodLabel(std::string_view method) {
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view m : kMethods)
    if (method == m) return m;
  return "OTHER";
}

}  // namespace vantri::http
