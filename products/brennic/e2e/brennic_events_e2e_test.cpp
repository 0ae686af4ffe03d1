// The event log, the timeline and the map through the real program, each
// answer checked against an independent reader: sqlite3 on the program's
// database, GNU date for ISO weeks, python3 for great-circle distances.
#include <gtest/gtest.h>

#include <set>

#include "platform/text/text.h"
#include "products/brennic/e2e/brennic_process.h"
#include "testing/command_output.h"

namespace vantri::brennic::e2e {
namespace {

using vantri::testing::CommandOutput;
using vantri::testing::ShellQuote;

// Runs the real program in a fresh process for each test and compares its HTTP answers with
// results worked out independently. SetUp starts the program, signs in as administrator and
// registers an ordinary account, so a test can make the same call with either token and compare
// what each may see. Tests write their own nodes, events or map features first, then read them
// back through the API. The expected values come from the database file, a shell tool, a Python
// script or arithmetic on the test's own data.
class BrennicEventsE2E : public ::testing::Test {
 protected:
  // The steps depend on each other: both logins need a running program, and the analyst must exist
  // before signing in. A failed ASSERT here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    auto started = p.Run();
    ASSERT_TRUE(started) << ErrorText(started.error());
    admin = p.Login("admin", kAdminPassword)["token"];
    ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"analyst","password":"analyst-pass-1"})").status,
              201);
    user = p.Login("analyst", "analyst-pass-1")["token"];
  }
  // Opens the file read-only, so the check cannot alter the state it inspects. With stderr merged
  // in, an sqlite3 error becomes part of the returned text and shows up in the failed comparison.
  std::string Sqlite(const std::string& sql) {
    return CommandOutput("sqlite3 -readonly " + ShellQuote((p.WorkDir() / "data" / "brennic_platform.db").string()) +
                         " " + ShellQuote(sql) + " 2>&1");
  }
  Brennic p;
  std::string admin, user;
};

TEST_F(BrennicEventsE2E, AGraphNodeWriteIsLoggedForAdministrators) {
  auto created = p.Call("POST", "/api/v1/graph/nodes", R"({"id":"e2e:p1","type":"person","label":"测试人"})", admin);
  ASSERT_EQ(created.status, 201) << created.text;

  auto log = p.Call("GET", "/api/v1/event-log?topic=node.created", "", admin);
  ASSERT_EQ(log.status, 200) << log.text;
  ASSERT_GE(log.body["data"].size(), 1u);
  // Row 0 must be the event of the node just created; its id then picks the same row in the
  // database.
  const Json row = log.body["data"][0];
  EXPECT_EQ(row["payload"], (Json{{"node_id", "e2e:p1"}, {"type", "person"}, {"label", "测试人"}}));

  // sqlite3 reads the same row from the program's database.
  EXPECT_EQ(Sqlite("SELECT topic || '|' || event_id || '|' || payload FROM event_logs WHERE id = " +
                   std::to_string(row["id"].get<uint64_t>())),
            "node.created|" + row["event_id"].get<std::string>() +
                R"(|{"node_id":"e2e:p1","type":"person","label":"测试人"})");
  // Exactly one row means the single write was not logged twice.
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM event_logs WHERE topic = 'node.created' AND payload LIKE '%e2e:p1%'"), "1");

  auto refused = p.Call("GET", "/api/v1/event-log", "", user);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["code"], "AUTHZ_ERROR");
}


// The timeline's statistics count only the events the caller may read: an
// event of a hidden entity adds to no bucket, forecast or period of hers.
TEST_F(BrennicEventsE2E, TimelineStatisticsCountOnlyTheCallersEvents) {
  // Registration gives the role "User" when the program has it.
  CommandOutput("sqlite3 " + ShellQuote((p.WorkDir() / "data" / "brennic_platform.db").string()) +
                " \"INSERT INTO roles (role_name) VALUES ('User')\"");
  // A new account is needed because the fixture's analyst registered before the role row existed.
  // The local user below hides the fixture's member of that name.
  ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"reader","password":"reader-pass-1"})").status, 201);
  const std::string user = p.Login("reader", "reader-pass-1")["token"];
  ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes",
                   R"({"id":"e2e:hid","type":"person","label":"H","properties":{"classification":"secret"}})", admin)
                .status,
            201);
  // Denies reading when both sides match: a caller with the role User and a resource classified
  // secret, as e2e:hid is.
  ASSERT_EQ(p.Call("POST", "/api/v1/access-policies",
                   R"({"name":"no-secret","effect":"deny","subject_attrs":{"role":"User"},
                       "resource_attrs":{"classification":"secret"},"action":"read"})",
                   admin)
                .status,
            201);
  // Over 40 days, an event of the hidden entity every fifth day, one of
  // nobody every seventh.
  for (int d = 0; d < 40; ++d) {
    const std::string day = text::FormatRFC3339(*text::ParseRFC3339("2011-03-01T12:00:00Z") + std::chrono::days(d));
    Json event{{"title", "o"}, {"event_time", day}, {"event_type", "stat-check"}};
    // Days 0, 7, 14, 21, 28 and 35 give 6 events. They must be posted before entity_id is set
    // below, or they would belong to the hidden entity too.
    if (d % 7 == 0) {
      ASSERT_EQ(p.Call("POST", "/api/v1/timeline/events", event.dump(), admin).status, 201);
    }
    event["entity_id"] = "e2e:hid";
    // Days 2, 7, 12 and so on to 37 give 8 events, so the administrator counts 6 + 8 = 14. Day 7
    // gets one of each kind.
    if (d % 5 == 2) {
      ASSERT_EQ(p.Call("POST", "/api/v1/timeline/events", event.dump(), admin).status, 201);
    }
  }
  // Sums one field over all rows, passing over those where it is missing or not a number.
  auto total = [](const Reply& r, const char* key) {
    int64_t n = 0;
    for (const auto& b : r.body["data"])
      if (b.contains(key) && b[key].is_number()) n += static_cast<int64_t>(b[key].get<double>());
    return n;
  };
  for (const auto& [token, want] : {std::pair{user, int64_t{6}}, std::pair{admin, int64_t{14}}}) {
    auto agg = p.Call("GET", "/api/v1/timeline/aggregate?bucket=day&type=stat-check", "", token);
    ASSERT_EQ(agg.status, 200) << agg.text;
    EXPECT_EQ(total(agg, "count"), want) << agg.text;
    auto forecast = p.Call("GET", "/api/v1/timeline/forecast?event_type=stat-check&bucket=day&horizon=1", "", token);
    ASSERT_EQ(forecast.status, 200) << forecast.text;
    EXPECT_EQ(total(forecast, "actual"), want) << forecast.text;
  }
  // Her daily series is a weekly one: a period of 7 days.
  auto periods = p.Call("GET", "/api/v1/timeline/periods?event_type=stat-check&bucket=day", "", user);
  ASSERT_EQ(periods.status, 200) << periods.text;
  ASSERT_FALSE(periods.body["data"].empty()) << periods.text;
  EXPECT_EQ(periods.body["data"][0]["period_days"], 7) << periods.text;
}

TEST_F(BrennicEventsE2E, WeekLabelsAreGnuDateIsoWeeks) {
  // Mostly days around New Year, where the ISO week's year can differ from the calendar year:
  // 2021-01-01 lies in 2020-W53 and 2024-12-30 in 2025-W01.
  const std::vector<std::string> dates{"2021-01-01", "2020-12-31", "2019-12-30", "2018-12-31", "2024-03-05",
                                       "2026-12-31", "2027-01-03", "2015-12-31", "2016-01-03", "2024-12-30"};
  for (const auto& d : dates) {
    auto r = p.Call("POST", "/api/v1/timeline/events",
                    Json{{"title", "周 " + d}, {"event_time", d + "T12:00:00Z"}, {"event_type", "week-check"}}.dump(),
                    user);
    ASSERT_EQ(r.status, 201) << r.text;
  }
  // The window covers a single day, which leaves one bucket even though some dates share a week,
  // such as 2020-12-31 and 2021-01-01.
  for (const auto& d : dates) {
    auto r = p.Call("GET", "/api/v1/timeline/aggregate?bucket=week&type=week-check&start=" + d + "&end=" + d +
                               "T23:59:59Z", "", user);
    ASSERT_EQ(r.status, 200) << r.text;
    ASSERT_EQ(r.body["data"].size(), 1u) << d << " " << r.text;
    // %G is the year that goes with the ISO week %V; the calendar year %Y would give wrong labels
    // at these dates.
    EXPECT_EQ(r.body["data"][0]["bucket"], CommandOutput("date -u -d " + d + " +%G-W%V")) << d;
  }
}

TEST_F(BrennicEventsE2E, RadiusAnswersMatchAHaversineInPython) {
  // A ring of points around (8.5, 47.3), away from the demonstration data.
  const double lng0 = 8.5, lat0 = 47.3, radius = 25000;
  std::vector<std::pair<double, double>> points;
  for (int i = 0; i < 24; ++i) {
    // Offsets grow with i, so the points run from inside the circle to well outside it: i = 0 lies
    // 0.028 degrees west and 0.012 south, i = 23 lies 0.96 east and 0.48 north.
    const double step = 0.04 * (i + 1);
    points.push_back({lng0 + (i % 2 ? step : -step * 0.7), lat0 + (i % 3 ? step * 0.5 : -step * 0.3)});
  }
  std::map<uint64_t, std::pair<double, double>> ids;
  for (const auto& [lng, lat] : points) {
    auto r = p.Call("POST", "/api/v1/map/features",
                    Json{{"name", "r"}, {"geometry_type", "point"}, {"coordinates", {lng, lat}}}.dump(), user);
    ASSERT_EQ(r.status, 201) << r.text;
    ids[r.body["data"]["id"]] = {lng, lat};
  }
  auto near = p.Call("GET", "/api/v1/map/features/radius?lng=8.5&lat=47.3&radiusMeters=25000", "", user);
  ASSERT_EQ(near.status, 200) << near.text;
  std::set<uint64_t> got;
  for (const auto& f : near.body["data"]) got.insert(f["id"].get<uint64_t>());

  std::string py = "import math\nR=6371000\ndef h(a,b,c,d):\n"
                   "  p1,p2=math.radians(a),math.radians(c)\n  dp=math.radians(c-a)\n  dl=math.radians(d-b)\n"
                   "  x=math.sin(dp/2)**2+math.cos(p1)*math.cos(p2)*math.sin(dl/2)**2\n"
                   "  return R*2*math.atan2(math.sqrt(x),math.sqrt(1-x))\n";
  // Adds one test per stored point, printing its id when it is in range. The pairs hold longitude
  // first but h takes latitude first, hence second before first.
  for (const auto& [id, pt] : ids)
    py += "if h(" + json::FormatNumber(lat0) + "," + json::FormatNumber(lng0) + "," + json::FormatNumber(pt.second) +
          "," + json::FormatNumber(pt.first) + ")<=" + json::FormatNumber(radius) + ": print(" + std::to_string(id) +
          ")\n";
  std::set<uint64_t> want;
  for (const auto& line : text::Split(CommandOutput("python3 -c " + ShellQuote(py)), "\n"))
    if (!line.empty()) want.insert(std::stoull(line));
  // These two checks keep the comparison meaningful: some points must be inside the radius and
  // some outside.
  EXPECT_FALSE(want.empty());
  EXPECT_LT(want.size(), ids.size());
  EXPECT_EQ(got, want);
}

TEST_F(BrennicEventsE2E, HeatmapCellsOnTheMaximumEdgeFallInTheLastColumn) {
  // With cells of 2 degrees, longitude 30 gives (30 - 20) / 2 = 5, one past the last index 4, and
  // so does latitude 70. Both must be counted in cell 4, whose centre is 4.5 cells from the
  // minimum.
  for (auto [lng, lat] : std::vector<std::pair<double, double>>{{20, 60}, {30, 65}, {30, 67.5}, {25.5, 70}}) {
    auto r = p.Call("POST", "/api/v1/map/features",
                    Json{{"name", "h"}, {"geometry_type", "point"}, {"coordinates", {lng, lat}}}.dump(), user);
    ASSERT_EQ(r.status, 201) << r.text;
  }
  // Box from (20,60) to (30,70), 5 × 5 cells of 2 degrees.
  auto heat = p.Call("GET", "/api/v1/map/heatmap?min_lng=20&min_lat=60&max_lng=30&max_lat=70&grid_size=5", "", user);
  ASSERT_EQ(heat.status, 200) << heat.text;
  std::map<std::pair<double, double>, Json> cells;
  // Keys are compared as exact doubles, which works here because the expected centres are whole
  // numbers.
  for (const auto& c : heat.body["data"]) cells[{c["lng"].get<double>(), c["lat"].get<double>()}] = c;
  ASSERT_EQ(cells.size(), 4u) << heat.text;
  // On the maximum longitude: the last column (centre 29); on the maximum
  // latitude: the last row (centre 69).
  EXPECT_EQ(cells.at({29, 65})["count"], 1) << heat.text;
  EXPECT_EQ(cells.at({29, 67})["count"], 1) << heat.text;
  EXPECT_EQ(cells.at({25, 69})["count"], 1) << heat.text;
  // The point on the minimum corner belongs to the first cell. Each of the four cells holds one
  // point, so this one ties for the highest count.
  EXPECT_EQ(cells.at({21, 61})["intensity"], 1) << heat.text;
}

}  // namespace
}  // namespace vantri::brennic::e2e
