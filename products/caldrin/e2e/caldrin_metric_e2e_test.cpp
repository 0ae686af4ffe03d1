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

// Drives a separate program process in each test over HTTP and checks the answers against evidence
// the routes do not produce themselves: the process log in one test, sqlite3 reads of the database
// files in the other. The restart test starts the same process object twice, so the second start
// meets the data the first one left behind. The route test builds its metric in dependency order,
// entity, dimension, measure, metric, because the ids from earlier answers go into later paths and
// bodies.
constexpr const char* kKey = "e2e-signing-key-9d4f1a7c2e5b8d0f3a6c9e2b5d8f1a4c";

// Both starts of the restart test come through here, so they share one signing key.
testing::ProgramLaunch launch() { return SQLiteLaunch(kKey); }

// Counts matches that do not overlap, because the search resumes behind the end of each hit: "aa"
// in "aaaa" gives 2. The searched text must not be empty, since the position would then never
// advance.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// name -> how often it came back, of the entries of that type.
std::map<std::string, int> namesOf(const Json& items, const std::string& type) {
  // A value that is not an array, such as null, gives an empty map instead of an exception.
  std::map<std::string, int> out;
  if (!items.is_array()) return out;
  // Repeated names raise the count, so two entries named "aov" would give {"aov", 2}. Comparing
  // with a map of ones therefore checks both the set of names and that none came twice.
  for (const auto& i : items)
    if (i.value("type", "") == type) ++out[i.value("name", "")];
  return out;
}

TEST(CaldrinMetricE2E, SeededMetricsAppearOnceAfterARestart) {
  testing::ProgramProcess proc(CaldrinProgram());
  ASSERT_TRUE(proc.Start(launch()));
  // The program is stopped before its log is read, so no line can still be added while the lines
  // are counted.
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  const std::string first = proc.Log();
  // The match is case-sensitive and literal: "Metric entity created" does not contain "Metric
  // created", so entity lines do not inflate the metric count below.
  EXPECT_EQ(occurrences(first, "Metric entity created"), 1u) << proc.LogTail();
  EXPECT_EQ(occurrences(first, "Measure created"), 3u);
  EXPECT_EQ(occurrences(first, "Metric created"), 3u);

  ASSERT_TRUE(proc.Start(launch()));
  // The zero counts below rely on this log covering the second start alone, since the first start
  // wrote the same texts.
  const std::string second = proc.Log();
  for (const char* created : {"Metric entity created", "Time dimension created", "Measure created", "Metric created"})
    EXPECT_EQ(occurrences(second, created), 0u) << created;

  http::Client client;
  const std::string admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  ASSERT_FALSE(admin.empty());

  // No metric name holds both words. "gmv" fits two of the names and "aov" the third, so a hit on
  // either word is enough to bring a metric back.
  auto found = Call(client, proc.BaseURL(), "POST", "/ontology/semantic-search",
                    Json{{"query", "gmv aov"}, {"scopes", Json::array({"metric"})}}, admin);
  ASSERT_EQ(found.status, 200) << found.body;
  // A reference into the answer, which must stay alive as long as the items are used. If a key is
  // missing the value is null, and the comparison below fails on an empty map.
  const Json& items = found.json["data"]["items"];
  EXPECT_EQ(namesOf(items, "metric"), (std::map<std::string, int>{{"aov", 1}, {"cumulative_gmv", 1}, {"total_gmv", 1}}))
      << found.body;
  // This loop checks nothing when "aov" is absent; the comparison above is what demands its
  // presence.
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
  // The impact list is filtered by type, so entries of other types do not disturb the comparison.
  EXPECT_EQ(namesOf(impact.json["data"]["impacts"], "metric"),
            (std::map<std::string, int>{{"aov", 1}, {"cumulative_gmv", 1}, {"total_gmv", 1}}))
      << impact.body;
  // The customer type has no metric.
  auto customer = Call(client, proc.BaseURL(), "POST", "/ontology/objects/customer/impact", nullptr, admin);
  // The status is checked first because an error answer without a list would also give an empty
  // map.
  ASSERT_EQ(customer.status, 200) << customer.body;
  EXPECT_TRUE(namesOf(customer.json["data"]["impacts"], "metric").empty()) << customer.body;
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

// The "/metrics" routes of the real program: the administrator builds a
// metric whose answer sqlite3 confirms on the demo warehouse; a signed-in
// user without the type's write right reads it but changes nothing; a
// permanent delete removes the row.
TEST(CaldrinMetricE2E, RoutesBuildQueryAndGuardTheMetricLayer) {
  testing::ProgramProcess proc(CaldrinProgram());
  ASSERT_TRUE(proc.Start(launch()));
  http::Client client;
  const std::string base = proc.BaseURL();
  const std::string admin = SignIn(client, base, "admin", "gnomz4");
  ASSERT_EQ(Call(client, base, "POST", "/auth/register", Json{{"username", "carol"}, {"password", "carol-pass-1"}}).status,
            201);
  const std::string carol = SignIn(client, base, "carol", "carol-pass-1");
  // Reads a database file of the program directly, so a result does not depend on the routes under
  // test.
  auto sql = [&](const std::string& file, const std::string& q) {
    return Sqlite3Lines(proc.WorkDir() / "data" / file, q);
  };
  // Zero stands for "not found". The entity body refers to its object type by number, so the id
  // has to be looked up by name first.
  uint64_t order = 0;
  const Json types = Call(client, base, "GET", "/ontology/objects", nullptr, admin).json["data"];
  for (const auto& t : types)
    if (t["object_type"]["name"] == "order") order = t["object_type"]["id"];
  ASSERT_NE(order, 0u);

  const Json entity = {{"name", "e2e_orders"}, {"object_type_id", order}, {"primary_time_dimension", "created_at"}};
  // The same body is sent by carol and then by the administrator, so the refusal can only come
  // from who is asking.
  auto refused = Call(client, base, "POST", "/metrics/entities", entity, carol);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["error"], "无对象写入权限（ontology:order:write）");
  auto made = Call(client, base, "POST", "/metrics/entities", entity, admin);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/metrics/entities/" + std::to_string(made.json["data"]["id"].get<uint64_t>());
  // This dimension bears the name the entity already gave as its primary time dimension.
  ASSERT_EQ(Call(client, base, "POST", path + "/dimensions",
                 Json{{"name", "created_at"}, {"source_property", "created_at"}, {"is_time_dimension", true}}, admin)
                .status,
            201);
  auto measure = Call(client, base, "POST", path + "/measures",
                      Json{{"name", "amount_sum"}, {"expression", "SUM(amount)"}, {"agg_type", "sum"}}, admin);
  ASSERT_EQ(measure.status, 201) << measure.body;
  auto metric = Call(client, base, "POST", "/metrics",
                     Json{{"name", "e2e_total"}, {"measure_id", measure.json["data"]["id"]},
                          {"entity_id", made.json["data"]["id"]}, {"status", "active"}},
                     admin);
  ASSERT_EQ(metric.status, 201) << metric.body;
  const std::string metric_path = "/metrics/" + std::to_string(metric.json["data"]["id"].get<uint64_t>());

  auto answer = Call(client, base, "POST", "/metrics/query", Json{{"name", "e2e_total"}}, admin);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json& rows = answer.json["data"]["rows"];
  ASSERT_EQ(rows.size(), 1u) << answer.body;
  const Json cell = rows[0][0];
  // The sum may arrive as text or as a number; both become a double, and the small tolerance
  // absorbs rounding between the two sources.
  const double total = cell.is_string() ? std::stod(cell.get<std::string>()) : cell.get<double>();
  EXPECT_NEAR(total, std::stod(sql("caldrin_demo.db", "SELECT SUM(amount) FROM orders")), 1e-6);

  auto catalog = Call(client, base, "GET", "/metrics/catalog", nullptr, carol);
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  // The quotes belong to the search text, so a longer name such as "e2e_total_2" would not match.
  EXPECT_NE(catalog.body.find("\"e2e_total\""), std::string::npos);
  EXPECT_EQ(Call(client, base, "PUT", metric_path, Json{{"owner", "carol"}}, carol).status, 403);
  EXPECT_EQ(Call(client, base, "DELETE", metric_path + "?permanent=true", nullptr, carol).status, 403);
  // "|1" means an empty owner and version 1. An applied update would show "carol" before the bar,
  // and an applied delete would leave no row at all.
  EXPECT_EQ(sql("caldrin_platform.db", "SELECT owner || '|' || version FROM caldrin_metrics WHERE name = 'e2e_total'"), "|1");

  auto gone = Call(client, base, "DELETE", metric_path + "?permanent=true", nullptr, admin);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json["data"]["permanent"], true);
  EXPECT_EQ(sql("caldrin_platform.db", "SELECT COUNT(*) FROM caldrin_metrics WHERE name = 'e2e_total'"), "0");
  // The answer is 404 and not 403, so carol is told the metric is gone, not that she may not read
  // it.
  EXPECT_EQ(Call(client, base, "GET", metric_path, nullptr, carol).status, 404);
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

}  // namespace
}  // namespace vantri::caldrin::e2e
