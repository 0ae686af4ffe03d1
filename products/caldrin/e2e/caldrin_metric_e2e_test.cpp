// The real caldrin program seeding its demo metric model: created at the
// first start, found again at the next one, and discovered once through the
// semantic search and the impact analysis of the object type "order".
#include <gtest/gtest.h>

#include <map>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

constexpr const char* kKey = "e2e-signing-key-9d4f1a7c2e5b8d0f3a6c9e2b5d8f1a4c";

testing::ProgramLaunch launch() { return SQLiteLaunch(kKey); }

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// name -> how often it came back, of the entries of that type.
std::map<std::string, int> namesOf(const Json& items, const std::string& type) {
  std::map<std::string, int> out;
  if (!items.is_array()) return out;
  for (const auto& i : items)
    if (i.value("type", "") == type) ++out[i.value("name", "")];
  return out;
}

TEST(CaldrinMetricE2E, SeededMetricsAppearOnceAfterARestart) {
  testing::ProgramProcess proc({.name = "caldrin", .binary = CALDRIN_BINARY,
                                .listening_line = "Caldrin server listening", .lost_port_line = "Server failed"});
  ASSERT_TRUE(proc.Start(launch()));
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  const std::string first = proc.Log();
  EXPECT_EQ(occurrences(first, "Metric entity created"), 1u) << proc.LogTail();
  EXPECT_EQ(occurrences(first, "Measure created"), 3u);
  EXPECT_EQ(occurrences(first, "Metric created"), 3u);

  ASSERT_TRUE(proc.Start(launch()));
  const std::string second = proc.Log();
  for (const char* created : {"Metric entity created", "Time dimension created", "Measure created", "Metric created"})
    EXPECT_EQ(occurrences(second, created), 0u) << created;

  http::Client client;
  const std::string admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  ASSERT_FALSE(admin.empty());

  auto found = Call(client, proc.BaseURL(), "POST", "/ontology/semantic-search",
                    Json{{"query", "gmv aov"}, {"scopes", Json::array({"metric"})}}, admin);
  ASSERT_EQ(found.status, 200) << found.body;
  const Json& items = found.json["data"]["items"];
  EXPECT_EQ(namesOf(items, "metric"), (std::map<std::string, int>{{"aov", 1}, {"cumulative_gmv", 1}, {"total_gmv", 1}}))
      << found.body;
  for (const auto& i : items) {
    if (i.value("name", "") != "aov") continue;
    EXPECT_EQ(i["id"], "m_aov");
    EXPECT_EQ(i["display_name"], "客单价");
    EXPECT_EQ(i["payload"]["entity"], "sales");
    EXPECT_EQ(i["payload"]["formula"], "SUM(amount) / COUNT(*)");
    EXPECT_EQ(i["payload"]["base_table"], "orders");
    EXPECT_EQ(i["payload"]["dimensions"], Json::array({"created_at"}));
  }
  // A word of one display name finds that metric alone.
  auto by_synonym = Call(client, proc.BaseURL(), "POST", "/ontology/semantic-search",
                         Json{{"query", "累计"}, {"scopes", Json::array({"metric"})}}, admin);
  ASSERT_EQ(by_synonym.status, 200) << by_synonym.body;
  EXPECT_EQ(namesOf(by_synonym.json["data"]["items"], "metric"), (std::map<std::string, int>{{"cumulative_gmv", 1}}));

  auto impact = Call(client, proc.BaseURL(), "POST", "/ontology/objects/order/impact", nullptr, admin);
  ASSERT_EQ(impact.status, 200) << impact.body;
  EXPECT_EQ(namesOf(impact.json["data"]["impacts"], "metric"),
            (std::map<std::string, int>{{"aov", 1}, {"cumulative_gmv", 1}, {"total_gmv", 1}}))
      << impact.body;
  // The customer type has no metric.
  auto customer = Call(client, proc.BaseURL(), "POST", "/ontology/objects/customer/impact", nullptr, admin);
  ASSERT_EQ(customer.status, 200) << customer.body;
  EXPECT_TRUE(namesOf(customer.json["data"]["impacts"], "metric").empty()) << customer.body;
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

}  // namespace
}  // namespace vantri::caldrin::e2e
