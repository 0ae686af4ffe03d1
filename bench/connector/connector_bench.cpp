// ExecuteSQL throughput: rows rendered per second for a 100,000-row table
// of 10 columns, and the peak resident memory of the process.
//
//   build/bench/connector/connector_bench sqlite|postgres|mysql [rows]
//
// PostgreSQL and MariaDB come from VANTRI_TEST_PG_DSN / VANTRI_TEST_MYSQL_DSN
// (scripts/test or testing/servers start). Run one dialect per process so
// that the peak memory is that dialect's.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "testing/testdb.h"

namespace vantri {
namespace {

int Die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err->Error().c_str());
  return 1;
}


int Main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "sqlite";
  int rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  db::Dialect d = which == "postgres" ? db::Dialect::Postgres : which == "mysql" ? db::Dialect::MySQL : db::Dialect::SQLite;
  auto ctx = ctx::Background();
  auto tdb = testing::OpenTestDB(d);
  if (!tdb) return Die("database", tdb.error());
  const db::Database& db = tdb->db();
  const char* real = d == db::Dialect::Postgres ? "DOUBLE PRECISION" : d == db::Dialect::MySQL ? "DOUBLE" : "REAL";
  const char* ts = d == db::Dialect::Postgres ? "TIMESTAMP" : "DATETIME";
  std::string create = std::string("CREATE TABLE b (id INTEGER PRIMARY KEY, a INTEGER, b ") + real +
                       ", c VARCHAR(40), d " + ts + ", e INTEGER, f " + real + ", g VARCHAR(40), h " + ts +
                       ", i VARCHAR(40))";
  if (auto st = db.Exec(ctx, create); !st) return Die("create", st.error());
  auto start = std::chrono::steady_clock::now();
  auto tx = db.Begin(ctx);
  if (!tx) return Die("begin", tx.error());
  const std::string insert =
      "INSERT INTO b (id, a, b, c, d, e, f, g, h, i) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  for (int i = 1; i <= rows; ++i) {
    Time t = Time{} + std::chrono::seconds(63800000000LL + i);
    auto st = tx->Exec(ctx, insert,
                       {i, i * 7, i / 3.0, "name " + std::to_string(i), t, -i, i * 0.25,
                        "some text value " + std::to_string(i % 97), t, std::to_string(i)});
    if (!st) return Die("insert", st.error());
  }
  if (auto st = tx->Commit(); !st) return Die("commit", st.error());
  double fill = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto conn = connector::CreateConnector(connector::SourceForTestURL(tdb->url(), d));
  if (!conn) return Die("connector", conn.error());
  if (auto st = (*conn)->TestConnection(ctx); !st) return Die("connect", st.error());
  const int runs = 5;
  double best = 1e300;
  size_t got = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = (*conn)->ExecuteSQL(ctx, "SELECT * FROM b");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!res) return Die("select", res.error());
    got = res->Rows ? res->Rows->size() : 0;
    best = std::min(best, secs);
  }
  (void)(*conn)->Close();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s: %zu rows x 10 columns, best of %d: %.3f s, %.0f rows/s; peak RSS %.1f MiB (fill %.1f s)\n",
              which.c_str(), got, runs, best, got / best, ru.ru_maxrss / 1024.0, fill);
  return 0;
}

}  // namespace
}  // namespace vantri

int main(int argc, char** argv) { return vantri::Main(argc, argv); }
