// One change-capture poll of a 1,000,000-row SQLite table.
//
//   cdc_bench [rows] [rounds]
//
// The source table (id integer key, name, ver integer watermark with an
// index) and the platform tables live in one temp SQLite file. Each round
// times one Poll: the first poll (snapshot), a poll with nothing changed,
// and a poll after 1,000 inserted and 1,000 modified rows (1,000 insert and
// 1,000 update events, each stored). Medians over the rounds are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cdc/cdc.h"
#include "platform/db/crud.h"
#include "testing/testdb.h"

namespace {

using namespace vantri;
using Clock = std::chrono::steady_clock;

// Builds the items table, then lets a change detector poll it through a connector opened on the
// same file. Each round creates its own watcher, times three polls in a fixed order and deletes
// the watcher again. The order matters: the first poll sets the starting point, the second finds
// nothing new, and the third sees rows written just before it. Samples gather in three vectors,
// whose medians are printed at the end.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 10, 20, 30, 40 gives 30. The
  // vector must not be empty.
  return v[v.size() / 2];
}

// Returns 1 instead of exiting, so main can return it and its locals, the temp database among
// them, are still destroyed.
int Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e ? e->Error().c_str() : "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  // A count of 0 or text that is not a number becomes 1, so each vector has a sample for Median.
  const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 5, 1, 50);
  auto ctx = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  if (!tdb) return Die("temp database", tdb.error());
  const db::Database& db = tdb->db();
  const std::string path = tdb->url().substr(tdb->url().find("://") + 3);

  auto t0 = Clock::now();
  for (const char* sql : {"CREATE TABLE items (id integer PRIMARY KEY, name text, ver integer)",
                          "CREATE INDEX idx_items_ver ON items (ver, id)"}) {
    if (auto r = db.Exec(ctx, sql); !r) return Die(sql, r.error());
  }
  // ver is i % 1000, so the stored values run from 0 to 999 and many rows share each one.
  if (auto r = db.Exec(ctx,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                       "INSERT INTO items (id, name, ver) SELECT i, 'row ' || i, i % 1000 FROM n",
                       {rows});
      !r)
    return Die("fill", r.error());
  if (auto st = cdc::AutoMigrate(ctx, db); !st) return Die("migrate", st.error());
  std::printf("table of %lld rows built in %.1f s\n", static_cast<long long>(rows),
              std::chrono::duration<double>(Clock::now() - t0).count());

  auto bus = std::make_shared<cdc::EventBus>(db, log::Logger(std::make_shared<log::MemorySink>()));
  // The callback holds path by reference, so path has to outlive the detector.
  cdc::Detector det(db, bus, [&](const std::string&) {
    domain::DataSource ds;
    ds.Type = "sqlite";
    ds.ConnectionConfig.Database = path;
    return connector::CreateConnector(ds);
  }, nullptr, log::Logger(std::make_shared<log::MemorySink>()));

  std::vector<double> snapshot, steady, changed;
  int64_t next_id = rows;
  // Starts above the highest filled value, 999, so every later change lies past the watermark.
  int64_t ver = 1000;
  for (int r = 0; r < rounds; ++r) {
    // A new watcher has no earlier state, which makes its first poll a snapshot in every round.
    cdc::CDCWatcher w{.Name = "bench" + std::to_string(r), .DatasourceID = "src", .Table = "items", .WatermarkCol = "ver"};
    if (auto st = det.CreateWatcher(ctx, w); !st) return Die("create", st.error());
    auto time_poll = [&](std::vector<double>& out) -> Status {
      auto s = Clock::now();
      VT_CHECK(det.Poll(ctx, w.ID));
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      return {};
    };
    if (auto st = time_poll(snapshot); !st) return Die("snapshot poll", st.error());
    if (auto st = time_poll(steady); !st) return Die("steady poll", st.error());
    // Raised once per round, so round 0 writes 1001 and round 1 writes 1002, each above all values
    // stored before.
    ++ver;
    if (auto e = db.Exec(ctx,
                         "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                         "INSERT INTO items (id, name, ver) SELECT i, 'new', ? FROM n",
                         {next_id + 1, next_id + 1000, ver});
        !e)
      return Die("insert", e.error());
    next_id += 1000;
    // Each round moves another block of ids: 1 to 1000 in round 0, 2001 to 3000 in round 2. With
    // at least 1,000 starting rows the block never overlaps the rows just inserted, so inserts and
    // updates stay separate.
    if (auto e = db.Exec(ctx, "UPDATE items SET ver = ? WHERE id BETWEEN ? AND ?", {ver, r * 1000 + 1, r * 1000 + 1000});
        !e)
      return Die("update", e.error());
    if (auto st = time_poll(changed); !st) return Die("changed poll", st.error());
    if (auto st = det.DeleteWatcher(ctx, w.ID); !st) return Die("delete", st.error());
  }
  auto n = db.QueryRow(ctx, "SELECT COUNT(*) FROM cdc_events");
  // A failed count prints -1 and does not discard the timings.
  std::printf("rounds: %d, events stored: %lld\n", rounds,
              n ? static_cast<long long>(*db::ToInt((*n)[0])) : -1LL);
  std::printf("snapshot poll:               median %.1f ms\n", Median(snapshot));
  std::printf("poll, nothing changed:       median %.1f ms\n", Median(steady));
  std::printf("poll, 1000 new + 1000 moved: median %.1f ms (2000 events)\n", Median(changed));
  return 0;
}
