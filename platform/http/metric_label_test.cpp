/*
 * Checks the method label against a table of listed, lower-case, unknown, empty and near-miss
 * methods.
 */
#include "platform/http/metric_label.h"

#include <gtest/gtest.h>

#include <string>

namespace vantri::http {
namespace {

TEST(MetricMethodLabelTest, StandardMethodsStandOthersShareOneLabel) {
  struct Case {
    std::string method, want;
  };
  // The last method is built with length 4 to keep its NUL byte; without the length it would be
  // plain "GET" and match.
  const Case cases[] = {
      {"GET", "GET"},         {"HEAD", "HEAD"},       {"POST", "POST"},     {"PUT", "PUT"},
      {"PATCH", "PATCH"},     {"DELETE", "DELETE"},   {"OPTIONS", "OPTIONS"}, {"get", "OTHER"},
      {"PROPFIND", "OTHER"},  {"TRACE", "OTHER"},     {"", "OTHER"},        {"GETX", "OTHER"},
      {std::string("GET\0", 4), "OTHER"},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricMethodLabel(c.method), c.want) << c.method;
}

}  // namespace
}  // namespace vantri::http
