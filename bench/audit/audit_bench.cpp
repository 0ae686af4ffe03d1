// Audit trail throughput against raw inserts, and caller latency, on a
// fresh database.
//
//   audit_bench [sqlite|postgres] [events] [producers] [rounds]
//
// Throughput, alternated over `rounds` rounds, each on fresh tables of the
// audit table's definition (same columns, indexes and pragmas):
//   ours: `producers` threads call LogEvent as fast as they can; the rate is
//         events over the time until Stop has written every one of them
//         (four writers, queue overflow written by the callers, as in the
//         servers);
//   raw:  `producers` threads, each on its own connection of the client
//         library, insert rows of the same size one autocommit statement
//         at a time.
// Latency: the same producers paced to half our rate, so the queue keeps
// room; each LogEvent call is timed and p50/p99/max reported. PostgreSQL
// needs VANTRI_TEST_PG_DSN (scripts/test or testing/servers start).
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/audit/service.h"
#include "platform/db/migrate.h"
#include "testing/testdb.h"

namespace {

using namespace vantri;
using Clock = std::chrono::steady_clock;

// Counts the callers that had to write themselves.
class FallbackCounter final : public log::Sink {
 public:
  // The match is on the exact message text, so if that warning is reworded the count stays at zero
  // without an error. Records with other messages are dropped here and do not reach the terminal.
  void Write(const log::Record& r) override {
    if (r.message == "Audit log channel is full, saving synchronously.") ++n;
  }
  // Atomic because several producer threads can log the warning at the same time.
  std::atomic<int64_t> n{0};
};

// What one RunOurs call measured. The latencies are left sorted ascending, which Quantile relies
// on.
struct Phase {
  double seconds = 0;
  int64_t fallbacks = 0;
  std::vector<int64_t> latencies_ns;
};

// Migrates the audit model under another table name, so the service's table and the raw one get
// the same definition.
Status CreateTable(const db::Database& db, const std::string& table) {
  return db::Migrate(ctx::Background(), db, db::TableOf<model::AuditLog>().WithName(table));
}

// A pace of 0 means unpaced. Each thread makes events / producers calls and a remainder is not
// issued: 10 events over 4 producers give 8 calls.
Phase RunOurs(const db::Database& db, const std::string& product, int events, int producers, double pace_per_sec) {
  auto counter = std::make_shared<FallbackCounter>();
  auto svc = audit::NewAuditServiceForProduct(repository::NewAuditLogRepository(db),
                                              log::Logger(counter, log::Level::Warn), 4, product, "");
  const ctx::Context c = ctx::Background();
  const int per = events / producers;
  // One vector per thread, all created before the first thread starts, so each thread fills its
  // own element without a lock.
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(producers));
  // The extra count is for the calling thread: nobody passes until all producers exist, which
  // keeps thread creation out of the timing.
  std::latch go(producers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(static_cast<size_t>(per));
      // The interval is per thread, so it grows with the number of producers: 16 producers at
      // 8,000 events/s each wait 2 ms between calls, which adds up to 8,000/s.
      const auto gap = pace_per_sec > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 * producers / pace_per_sec))
                                        : std::chrono::nanoseconds(0);
      go.arrive_and_wait();
      auto next = Clock::now();
      for (int i = 0; i < per; ++i) {
        if (gap.count() > 0) {
          // The schedule advances by a fixed gap from its own last value, not from the current
          // time. After a slow call the next deadlines may already be past, sleep_until then
          // returns at once, and the average rate is kept.
          next += gap;
          std::this_thread::sleep_until(next);
        }
        // Taken after the sleep, so waiting for the schedule is not counted. Building the user
        // string and the Json argument happens inside the timed expression and is.
        auto t0 = Clock::now();
        (void)svc->LogEvent(c, "user-" + std::to_string(t), "BENCH_EVENT", vantri::Json{{"i", i}, {"t", t}}, "SUCCESS");
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  go.arrive_and_wait();
  auto start = Clock::now();
  // All producers must have returned before Stop, so that no LogEvent call meets a service that is
  // shutting down. The join also makes their latency vectors readable from this thread.
  for (auto& th : threads) th.join();
  (void)svc->Stop(c);
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.fallbacks = counter->n.load();
  for (auto& v : lat) p.latencies_ns.insert(p.latencies_ns.end(), v.begin(), v.end());
  std::sort(p.latencies_ns.begin(), p.latencies_ns.end());
  return p;
}

// The values of one row as the audit service writes them.
struct RawRow {
  std::string user, ts, details, prev, hash;
};

// Called inside the timed insert loops, so formatting the time and writing the JSON count towards
// the raw side's cost.
RawRow MakeRow(int t, int i) {
  RawRow r;
  r.user = "user-" + std::to_string(t);
  r.ts = db::FormatDatabaseTime(std::chrono::floor<std::chrono::microseconds>(text::Now()));
  r.details = json::WriteSorted(vantri::Json{{"i", i}, {"t", t}});
  // Filler of fixed length in place of computed hashes; RawSQLite binds these two with a literal
  // length of 64, so the lengths must change together.
  r.prev = std::string(64, 'a');
  r.hash = std::string(64, 'b');
  return r;
}

// The column order is the parameter order in RawSQLite and RawPostgres. A column added here needs
// another mark in InsertSQL and another value in both.
constexpr const char* kRawInsert =
    "INSERT INTO %s (user_id, timestamp, event_type, action_details, result, ref_type, ref_id, step_type, "
    "prev_hash, hash) VALUES (%s)";

// Gives "$1, $2, ..., $10" for libpq and "?, ?, ..." for SQLite. The table name is pasted in as
// text because a placeholder cannot stand for an identifier.
std::string InsertSQL(const std::string& table, bool numbered) {
  std::string marks;
  for (int i = 1; i <= 10; ++i) {
    if (i > 1) marks += ", ";
    marks += numbered ? "$" + std::to_string(i) : "?";
  }
  // The longest mark list is 39 characters, so template and table name fit well within 512;
  // snprintf would cut a longer statement, not overrun the buffer.
  std::vector<char> buf(512);
  std::snprintf(buf.data(), buf.size(), kRawInsert, table.c_str(), marks.c_str());
  return buf.data();
}

// One thread of raw SQLite inserts on its own connection.
bool RawSQLite(const std::string& path, const std::string& table, int t, int n) {
  sqlite3* db = nullptr;
  // Without the CREATE flag a wrong path fails instead of making an empty file. NOMUTEX is allowed
  // because one thread alone uses this connection.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string sql = InsertSQL(table, false);
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < n; ++i) {
    RawRow r = MakeRow(t, i);
    // SQLITE_STATIC means SQLite keeps the pointer and copies nothing, so r must stay alive and
    // unchanged until the step is done.
    sqlite3_bind_text(st, 1, r.user.data(), static_cast<int>(r.user.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.ts.data(), static_cast<int>(r.ts.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "BENCH_EVENT", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, r.details.data(), static_cast<int>(r.details.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "SUCCESS", -1, SQLITE_STATIC);
    // Parameters 6 to 8 are ref_type, ref_id and step_type.
    for (int k = 6; k <= 8; ++k) sqlite3_bind_null(st, k);
    sqlite3_bind_text(st, 9, r.prev.data(), 64, SQLITE_STATIC);
    sqlite3_bind_text(st, 10, r.hash.data(), 64, SQLITE_STATIC);
    // Past the busy timeout under contention: the insert is tried again.
    int rc = sqlite3_step(st);
    while (rc == SQLITE_BUSY) {
      // Reset keeps the bound values, so the same row can be stepped again without binding it
      // anew.
      sqlite3_reset(st);
      rc = sqlite3_step(st);
    }
    ok = rc == SQLITE_DONE;
    // A statement has to be reset before new values can be bound to it in the next pass.
    sqlite3_reset(st);
  }
  if (!ok) std::fprintf(stderr, "raw sqlite insert: %s\n", sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return ok;
}

// One thread of raw PostgreSQL inserts on its own connection.
bool RawPostgres(const std::string& url, const std::string& table, int t, int n) {
  PGconn* conn = PQconnectdb(url.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    // With no parameter types given, the server infers them from the columns, and the values can
    // all be sent as text.
    PGresult* r = PQprepare(conn, "ins", InsertSQL(table, true).c_str(), 0, nullptr);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  for (int i = 0; ok && i < n; ++i) {
    RawRow row = MakeRow(t, i);
    // A null pointer is sent as SQL NULL. The other pointers borrow from row, which outlives the
    // call below.
    const char* values[10] = {row.user.c_str(), row.ts.c_str(), "BENCH_EVENT", row.details.c_str(), "SUCCESS",
                              nullptr, nullptr, nullptr, row.prev.c_str(), row.hash.c_str()};
    PGresult* r = PQexecPrepared(conn, "ins", 10, values, nullptr, nullptr, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  if (!ok) std::fprintf(stderr, "raw postgres insert: %s\n", PQerrorMessage(conn));
  PQfinish(conn);
  return ok;
}

// The target is a file path for SQLite and a connection URL for PostgreSQL. Threads connect and
// prepare after the latch, so that is part of the time returned.
double RunRaw(db::Dialect d, const std::string& target, const std::string& table, int events, int producers) {
  const int per = events / producers;
  std::latch go(producers + 1);
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      bool done = d == db::Dialect::Postgres ? RawPostgres(target, table, t, per) : RawSQLite(target, table, t, per);
      if (!done) ok = false;
    });
  }
  go.arrive_and_wait();
  auto start = Clock::now();
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Ends the whole run, so no rate is printed for inserts that were only partly made.
  if (!ok) std::exit(1);
  return secs;
}

// Takes nanoseconds sorted ascending and returns microseconds. The index is q times the count,
// rounded down and capped at the last element: with 150 samples, 0.5 reads index 75, 0.99 reads
// 148, and 1.0 gives 150, capped to 149, the maximum.
double Quantile(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[i]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dialect = argc > 1 ? argv[1] : "sqlite";
  int events = argc > 2 ? std::atoi(argv[2]) : 20000;
  int producers = argc > 3 ? std::atoi(argv[3]) : 16;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  // Text that is not a number becomes 0 in atoi and is caught here too.
  if (events <= 0 || producers <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: audit_bench [sqlite|postgres] [events] [producers] [rounds]\n");
    return 2;
  }
  auto d = dialect == "postgres" ? db::Dialect::Postgres : db::Dialect::SQLite;
  auto tdb = vantri::testing::OpenTestDB(d);
  if (!tdb) {
    std::fprintf(stderr, "audit_bench: %s\n", tdb.error()->Error().c_str());
    return 1;
  }
  // The raw threads open the same database: a file path or a libpq URL.
  std::string target = tdb->url();
  if (d == db::Dialect::SQLite) target = target.substr(target.find("://") + 3);
  // Makes the count divisible, so both sides write exactly the number the rates are computed from:
  // 20,000 events with 3 producers become 19,998.
  events -= events % producers;

  std::vector<double> ratios;
  double last_rate = 0;
  for (int r = 1; r <= rounds; ++r) {
    // The service is given only the product name, so its table has to be called product plus
    // "_audit_log".
    const std::string product = "bench" + std::to_string(r);
    const std::string raw_table = "raw" + std::to_string(r) + "_audit_log";
    for (const auto& table : {product + "_audit_log", raw_table}) {
      if (auto st = CreateTable(tdb->db(), table); !st) {
        std::fprintf(stderr, "audit_bench: %s\n", st.error()->Error().c_str());
        return 1;
      }
    }
    // Alternate which side runs first.
    Phase ours;
    double raw_secs = 0;
    // Odd rounds start with ours, so with the default of 3 rounds ours goes first twice.
    if (r % 2 == 1) {
      ours = RunOurs(tdb->db(), product, events, producers, 0);
      raw_secs = RunRaw(d, target, raw_table, events, producers);
    } else {
      raw_secs = RunRaw(d, target, raw_table, events, producers);
      ours = RunOurs(tdb->db(), product, events, producers, 0);
    }
    double ours_rate = events / ours.seconds, raw_rate = events / raw_secs;
    last_rate = ours_rate;
    ratios.push_back(ours_rate / raw_rate);
    std::printf("%s round %d: %d events from %d producers: audit chain %.0f/s (%lld written by their callers), "
                "raw autocommit inserts %.0f/s, ratio %.2f\n",
                dialect.c_str(), r, events, producers, ours_rate, static_cast<long long>(ours.fallbacks), raw_rate,
                ours_rate / raw_rate);
  }
  // Sorted for the minimum and the median. With an even number of rounds the median printed is the
  // upper of the middle two.
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: audit chain / raw inserts: min %.2f, median %.2f\n", dialect.c_str(), ratios.front(),
              ratios[ratios.size() / 2]);

  if (auto st = CreateTable(tdb->db(), "paced_audit_log"); !st) return 1;
  // At most three seconds' worth of events at the full rate, which takes about six seconds at half
  // of it, and at least one event per producer.
  int paced_events = std::max(producers, std::min(events, static_cast<int>(last_rate * 3)));
  Phase paced = RunOurs(tdb->db(), "paced", paced_events, producers, last_rate / 2);
  std::printf("%s: LogEvent at %.0f events/s (queue with room, %lld written by their callers): "
              "p50 %.1f us, p99 %.1f us, max %.1f us\n",
              dialect.c_str(), last_rate / 2, static_cast<long long>(paced.fallbacks),
              Quantile(paced.latencies_ns, 0.5), Quantile(paced.latencies_ns, 0.99), Quantile(paced.latencies_ns, 1.0));
  return 0;
}
