// The map and timeline reads over HTTP against the sqlite3 shell on the
// same file, alternated over 3 rounds:
//
//   "/map/features/bbox" and "/map/heatmap" at 50,000 features: the route
//   reads every feature and parses its coordinates; the anchor is sqlite3
//   printing the coordinates column of every row (to /dev/null);
//   "/timeline/aggregate" (day buckets) over 1,000,000 events: the route's
//   grouped count per day, summed into buckets; the anchor is sqlite3 running
//   the equivalent GROUP BY.
//
//   build/bench/brennic/geo_timeline_bench [features] [events]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "bench/lib/latency.h"
#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "products/brennic/geo/routes.h"
#include "products/brennic/timeline/routes.h"

namespace vantri {
namespace {

// Ends the process, so callers may use a result right after the check that calls this.
int Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

void Check(const Status& st, const char* what) {
  if (!st) Die(what, ErrorText(st.error()));
}

}  // namespace
}  // namespace vantri

int main(int argc, char** argv) {
  using namespace vantri;
  namespace geo = brennic::geo;
  namespace timeline = brennic::timeline;
  const int features = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 1000000;
  char tmpl[] = "/tmp/geo-timeline-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the template is a writable array.
  if (!::mkdtemp(tmpl)) Die("mkdtemp", "failed");
  const std::filesystem::path dir = tmpl;
  const std::string file = (dir / "platform.db").string();
  const ctx::Context c = ctx::Background();
  // In WAL mode the sqlite3 shell can read the file while this process keeps it open.
  auto db = db::Database::Open("sqlite://" + file + "?_pragma=journal_mode(WAL)");
  if (!db) Die("database", ErrorText(db.error()));
  Check(geo::AutoMigrate(c, *db), "migrate geo");
  Check(timeline::AutoMigrate(c, *db), "migrate timeline");

  // The fixed seed gives the same features and events on each run with the same arguments.
  std::mt19937_64 rng(7);
  // Positions fill a square of 25 by 25 degrees, and the minutes span three years of 365 days, or
  // 1,095 days.
  std::uniform_real_distribution<double> lng(100, 125), lat(20, 45), minute(0, 3 * 365 * 24 * 60);
  {
    std::vector<geo::GeoFeature> rows;
    for (int i = 0; i < features; ++i) {
      // Every tenth feature is a line of two points, the others a single point: 5,000 lines and
      // 45,000 points at the default size.
      Json coords = i % 10 == 0 ? Json::array({Json::array({lng(rng), lat(rng)}), Json::array({lng(rng), lat(rng)})})
                                : Json::array({lng(rng), lat(rng)});
      rows.push_back({.Name = "f" + std::to_string(i), .GeometryType = i % 10 == 0 ? "linestring" : "point",
                      .Coordinates = brennic::envelope::ToJSON(coords), .Properties = brennic::envelope::JSON("{}"),
                      .Region = "r" + std::to_string(i % 30)});
    }
    Check(db::InsertMany(c, *db, rows), "features");
  }
  {
    const Time start = Time(std::chrono::seconds(1672531200));  // 2023-01-01
    // No step here because the inner loop advances done. Batches hold at most 20,000 rows to bound
    // memory: 45,000 events go in as 20,000, 20,000 and 5,000.
    for (int done = 0; done < events;) {
      std::vector<timeline::TimelineEvent> rows;
      for (int i = 0; i < 20000 && done < events; ++i, ++done)
        rows.push_back({.Title = "e", .EventTime = start + std::chrono::minutes(static_cast<int64_t>(minute(rng))),
                        .EventType = done % 4 == 0 ? "transaction" : "call", .Properties = brennic::envelope::JSON("{}")});
      Check(db::InsertMany(c, *db, rows), "events");
    }
  }

  http::Router router;
  auto& api = router.Group("/api/v1");
  geo::RegisterRoutes(api, geo::NewGeoService(*db), {});
  timeline::RegisterRoutes(api, timeline::NewTimelineService(*db), {});
  // Port 0 lets the system pick a free port, so the base address can only be built after Start.
  http::Server server(router, {.host = "127.0.0.1", .port = 0});
  Check(server.Start(), "server");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1";
  http::Client client;
  // An answer other than 200 ends the run, so an error page is not timed as a read.
  auto get = [&](const std::string& path) {
    auto r = client.Do(c, {.url = base + path});
    if (!r || r->status != 200) Die(path, r ? r->body.substr(0, 300) : ErrorText(r.error()));
  };
  // The statement is wrapped in single quotes for the shell, so it must not contain one itself.
  // Starting the sqlite3 process is part of each anchor timing.
  auto shell = [&](const std::string& sql) {
    const std::string cmd = "sqlite3 -readonly '" + file + "' '" + sql + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) Die("sqlite3", cmd);
  };

  std::printf("map reads at %d features and a day aggregate over %d events (SQLite, WAL)\n", features, events);
  // The box is 5 by 5 degrees, a twenty-fifth of the area, so about 1,800 of the 45,000 points
  // fall inside.
  bench::CompareP95("/map/features/bbox vs sqlite3 coordinates", 20,
                    [&] { get("/map/features/bbox?minLng=110&minLat=30&maxLng=115&maxLat=35"); },
                    [&] { shell("SELECT coordinates FROM geo_features"); });
  // This box covers the whole generated area, so no feature lies outside it.
  bench::CompareP95("/map/heatmap vs sqlite3 coordinates", 20,
                    [&] { get("/map/heatmap?min_lng=100&min_lat=20&max_lng=125&max_lat=45&grid_size=100"); },
                    [&] { shell("SELECT coordinates FROM geo_features"); });
  bench::CompareP95("/timeline/aggregate vs sqlite3 GROUP BY", 5, [&] { get("/timeline/aggregate?bucket=day"); },
                    [&] {
                      // The first ten characters of the stored time are its date, such as
                      // 2023-01-01, so each group is one day.
                      shell("SELECT substr(event_time, 1, 10) AS d, COUNT(*) FROM timeline_events GROUP BY d "
                            "ORDER BY d");
                    });
  (void)server.Stop();
  // The server is stopped first, since its routes read the database in this directory.
  std::filesystem::remove_all(dir);
  return 0;
}
