// ExecuteSQL("SELECT *") over a 100,000-row table of 10 columns (integers,
// reals, texts, dates and times) against raw scans of the client library,
// alternated over rounds, with the memory a result takes.
//
//   build/bench/connector/connector_bench sqlite|postgres|mysql [rows] [rounds]
//
// Each round times, in alternating order (best of three runs each):
//   ours: the connector's ExecuteSQL, every value rendered as text;
//   raw:  the client library's own scan reading every value once
//         (sqlite3_step and sqlite3_column_*, PQexec and PQgetvalue,
//         mysql_real_query, mysql_use_result and mysql_fetch_row);
//   copy: the same raw scan copying every value's text into a string;
//   and on MySQL the client library's prepared-statement scan into text
//   buffers (the protocol the connector reads).
// Memory: the resident size the result keeps and the peak above it while
// ExecuteSQL runs. PostgreSQL and MariaDB come from VANTRI_TEST_PG_DSN /
// VANTRI_TEST_MYSQL_DSN (scripts/test or testing/servers start).
#include <libpq-fe.h>
#include <malloc.h>
#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "testing/testdb.h"

namespace vantri {
namespace {

using Clock = std::chrono::steady_clock;

int Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// VmRSS or VmHWM of this process in KiB.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

// Resets the peak resident size to the current one.
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// What a raw scan returns: values read and a checksum that keeps the reads.
struct Scan {
  size_t rows = 0;
  uint64_t sum = 0;
};

void Touch(Scan& s, const char* p, size_t n) {
  s.sum += n;
  if (n) s.sum += static_cast<unsigned char>(p[0]) + static_cast<unsigned char>(p[n - 1]);
}

Scan RawSQLite(const std::string& path, bool copy, std::vector<std::string>& keep) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Die("raw open", path);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM b", -1, &st, nullptr) != SQLITE_OK) Die("raw prepare", sqlite3_errmsg(db));
  Scan s;
  const int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++s.rows;
    for (int i = 0; i < n; ++i) {
      if (copy) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        keep.emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
        continue;
      }
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          s.sum += static_cast<uint64_t>(sqlite3_column_int64(st, i));
          break;
        case SQLITE_FLOAT:
          s.sum += static_cast<uint64_t>(sqlite3_column_double(st, i));
          break;
        case SQLITE_NULL:
          break;
        default:
          Touch(s, reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                static_cast<size_t>(sqlite3_column_bytes(st, i)));
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return s;
}

Scan RawPostgres(const std::string& url, bool copy, std::vector<std::string>& keep) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) Die("raw connect", PQerrorMessage(conn));
  PGresult* r = PQexec(conn, "SELECT * FROM b");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) Die("raw select", PQerrorMessage(conn));
  Scan s;
  const int rows = PQntuples(r), n = PQnfields(r);
  for (int row = 0; row < rows; ++row) {
    ++s.rows;
    for (int i = 0; i < n; ++i) {
      if (PQgetisnull(r, row, i)) continue;
      const char* p = PQgetvalue(r, row, i);
      size_t len = static_cast<size_t>(PQgetlength(r, row, i));
      if (copy) {
        keep.emplace_back(p, len);
      } else {
        Touch(s, p, len);
      }
    }
  }
  PQclear(r);
  PQfinish(conn);
  return s;
}

Scan RawMySQL(const domain::ConnectionConfigSchema& c, bool copy, std::vector<std::string>& keep) {
  MYSQL* m = mysql_init(nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, c.Host.c_str(), c.User.c_str(), c.Password.c_str(), c.Database.c_str(),
                          static_cast<unsigned>(c.Port), nullptr, 0))
    Die("raw connect", mysql_error(m));
  if (mysql_real_query(m, "SELECT * FROM b", 15) != 0) Die("raw select", mysql_error(m));
  MYSQL_RES* res = mysql_use_result(m);
  if (!res) Die("raw result", mysql_error(m));
  Scan s;
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    ++s.rows;
    unsigned long* lens = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) {
      if (!row[i]) continue;
      if (copy) {
        keep.emplace_back(row[i], lens[i]);
      } else {
        Touch(s, row[i], lens[i]);
      }
    }
  }
  mysql_free_result(res);
  mysql_close(m);
  return s;
}

// MySQL's binary protocol, as the connector reads: a prepared statement
// whose fields the client library converts into text buffers.
Scan RawMySQLPrepared(const domain::ConnectionConfigSchema& c) {
  MYSQL* m = mysql_init(nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, c.Host.c_str(), c.User.c_str(), c.Password.c_str(), c.Database.c_str(),
                          static_cast<unsigned>(c.Port), nullptr, 0))
    Die("raw connect", mysql_error(m));
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (mysql_stmt_prepare(st, "SELECT * FROM b", 15) || mysql_stmt_execute(st)) Die("raw prepared", mysql_stmt_error(st));
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  const unsigned n = mysql_num_fields(meta);
  std::vector<MYSQL_BIND> out(n);
  std::vector<std::vector<char>> bufs(n, std::vector<char>(128));
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = bufs[i].data();
    out[i].buffer_length = bufs[i].size();
    out[i].length = &lens[i];
    out[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(st, out.data())) Die("raw bind", mysql_stmt_error(st));
  Scan s;
  while (mysql_stmt_fetch(st) == 0) {
    ++s.rows;
    for (unsigned i = 0; i < n; ++i) {
      if (!nulls[i]) Touch(s, bufs[i].data(), std::min<size_t>(lens[i], bufs[i].size()));
    }
  }
  mysql_free_result(meta);
  mysql_stmt_close(st);
  mysql_close(m);
  return s;
}

int Main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "sqlite";
  int rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  db::Dialect d = which == "postgres" ? db::Dialect::Postgres : which == "mysql" ? db::Dialect::MySQL : db::Dialect::SQLite;
  auto ctx = ctx::Background();
  auto tdb = testing::OpenTestDB(d);
  if (!tdb) Die("database", tdb.error()->Error());
  const db::Database& db = tdb->db();
  const char* real = d == db::Dialect::Postgres ? "DOUBLE PRECISION" : d == db::Dialect::MySQL ? "DOUBLE" : "REAL";
  const char* ts = d == db::Dialect::Postgres ? "TIMESTAMP" : d == db::Dialect::MySQL ? "DATETIME(6)" : "DATETIME";
  std::string create = std::string("CREATE TABLE b (id INTEGER PRIMARY KEY, a INTEGER, b ") + real +
                       ", c VARCHAR(40), d " + ts + ", e INTEGER, f " + real + ", g VARCHAR(40), h " + ts +
                       ", i VARCHAR(40))";
  if (auto st = db.Exec(ctx, create); !st) Die("create", st.error()->Error());
  auto start = Clock::now();
  auto tx = db.Begin(ctx);
  if (!tx) Die("begin", tx.error()->Error());
  const std::string insert =
      "INSERT INTO b (id, a, b, c, d, e, f, g, h, i) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Dates of 2024 and 2025 a few minutes apart; every third with a fraction.
  const Time base = *text::ParseRFC3339("2024-01-01T00:00:00Z");
  for (int i = 1; i <= rows; ++i) {
    Time t = base + std::chrono::seconds(i * 317LL);
    Time frac = t + std::chrono::microseconds(i % 3 == 0 ? 250000 + i % 1000 : 0);
    auto st = tx->Exec(ctx, insert,
                       {i, i * 7, i / 3.0, "name " + std::to_string(i), t, -i, i * 0.25,
                        "some text value " + std::to_string(i % 97), frac, std::to_string(i)});
    if (!st) Die("insert", st.error()->Error());
  }
  if (auto st = tx->Commit(); !st) Die("commit", st.error()->Error());
  double fill = Since(start);

  domain::DataSource ds = connector::SourceForTestURL(tdb->url(), d);
  auto conn = connector::CreateConnector(ds);
  if (!conn) Die("connector", conn.error()->Error());
  if (auto st = (*conn)->TestConnection(ctx); !st) Die("connect", st.error()->Error());
  // Each side is timed up to the point where its values are in hand; what
  // it built is freed after the clock stops.
  auto ours = [&](double& secs) {
    auto t0 = Clock::now();
    auto res = (*conn)->ExecuteSQL(ctx, "SELECT * FROM b");
    secs = Since(t0);
    if (!res) Die("select", res.error()->Error());
    return res->Rows ? res->Rows->size() : 0;
  };
  std::string url = tdb->url();
  auto raw = [&](bool copy, double& secs) {
    std::vector<std::string> keep;
    if (copy) keep.reserve(static_cast<size_t>(rows) * 10);
    auto t0 = Clock::now();
    Scan s = d == db::Dialect::SQLite   ? RawSQLite(ds.ConnectionConfig.Database, copy, keep)
             : d == db::Dialect::Postgres ? RawPostgres(url, copy, keep)
                                          : RawMySQL(ds.ConnectionConfig, copy, keep);
    secs = Since(t0);
    return s.rows + (s.sum == 42 ? 1 : 0);
  };

  // One untimed pass each warms caches and connections.
  double warm = 0;
  (void)ours(warm);
  (void)raw(false, warm);
  auto raw_prepared = [&](double& secs) {
    auto t0 = Clock::now();
    Scan s = RawMySQLPrepared(ds.ConnectionConfig);
    secs = Since(t0);
    return s.rows;
  };
  std::vector<double> vs_raw, vs_copy, vs_prepared;
  for (int r = 1; r <= rounds; ++r) {
    double t_ours = 0, t_raw = 0, t_copy = 0, t_prepared = 0;
    size_t got = 0;
    // Best of three runs each: the servers share a busy machine.
    auto best = [](double& out, auto&& run) {
      out = 1e300;
      for (int k = 0; k < 3; ++k) {
        double secs = 0;
        run(secs);
        out = std::min(out, secs);
      }
    };
    auto time_ours = [&] { best(t_ours, [&](double& secs) { got = ours(secs); }); };
    auto time_raw = [&] {
      best(t_raw, [&](double& secs) { (void)raw(false, secs); });
      best(t_copy, [&](double& secs) { (void)raw(true, secs); });
      if (d == db::Dialect::MySQL) best(t_prepared, [&](double& secs) { (void)raw_prepared(secs); });
    };
    if (r % 2 == 1) {
      time_ours();
      time_raw();
    } else {
      time_raw();
      time_ours();
    }
    vs_raw.push_back(t_raw / t_ours);
    vs_copy.push_back(t_copy / t_ours);
    vs_prepared.push_back(t_prepared / t_ours);
    std::printf("%s round %d: %zu rows x 10 columns: ours %.3f s (%.0f rows/s), raw scan %.3f s, raw copy %.3f s; "
                "ours/raw %.2f, ours/copy %.2f\n",
                which.c_str(), r, got, t_ours, got / t_ours, t_raw, t_copy, t_raw / t_ours, t_copy / t_ours);
  }
  std::sort(vs_raw.begin(), vs_raw.end());
  std::sort(vs_copy.begin(), vs_copy.end());
  std::sort(vs_prepared.begin(), vs_prepared.end());
  if (d == db::Dialect::MySQL)
    std::printf("%s: ours/raw prepared-statement scan min %.2f median %.2f\n", which.c_str(), vs_prepared.front(),
                vs_prepared[vs_prepared.size() / 2]);
  std::printf("%s: ours/raw scan min %.2f median %.2f; ours/raw copy min %.2f median %.2f (fill %.1f s)\n",
              which.c_str(), vs_raw.front(), vs_raw[vs_raw.size() / 2], vs_copy.front(), vs_copy[vs_copy.size() / 2],
              fill);

  // Memory: what the result keeps, and the peak above it while it is built.
  malloc_trim(0);
  long before = StatusKiB("VmRSS:");
  ResetPeak();
  {
    auto res = (*conn)->ExecuteSQL(ctx, "SELECT * FROM b");
    if (!res) Die("select", res.error()->Error());
    long peak = StatusKiB("VmHWM:");
    // What was freed goes back; the result stays.
    malloc_trim(0);
    long held = StatusKiB("VmRSS:");
    std::printf("%s: result %.1f MiB resident, peak %.1f MiB above the result while it was built\n", which.c_str(),
                (held - before) / 1024.0, (peak - held) / 1024.0);
  }
  (void)(*conn)->Close();
  return 0;
}

}  // namespace
}  // namespace vantri

int main(int argc, char** argv) { return vantri::Main(argc, argv); }
