// Label values of request metrics that clients cannot grow without bound.
#pragma once

#include <string_view>

namespace vantri::http {

// The method as a metric label: GET, HEAD, POST, PUT, PATCH, DELETE and
// OPTIONS stand as they are, every other method is "OTHER".
std::string_view MetricMethodLabel(std::string_view method);

}  // namespace vantri::http
