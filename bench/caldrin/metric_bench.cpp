// Metric queries of the program's metric service (the real start-up: demo
// warehouse, demo ontology and metric seed, the security service of the
// server) over 1,000,000 order rows, grouped by the day of the order,
// against the equivalent GROUP BY written by hand and run through a fresh
// connector of the same data source. Goal: within 1.2x.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/caldrin_program.h"
#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/config/config.h"
#include "platform/connector/connector.h"
#include "platform/db/db.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/server.h"

using namespace vantri;
using bench::Check;

namespace {

constexpr int kRows = 1'000'000;

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);  // the connectors' lines, on both sides
  log::Logger logger(std::make_shared<log::MemorySink>(), log::Level::Error);
  auto program = bench::OpenCaldrinProgram(c, "caldrin-metric-bench", kRows, logger);
  const std::string& demo = program.demo;
  const std::string& admin_id = program.admin_id;
  auto& metrics = *program.server->metricSvc;

  domain::ConnectionConfigSchema source;
  source.Database = demo;
  auto direct = [&](const std::string& sql) {
    auto conn = connector::NewSQLiteConnector(source);
    Check(conn, "connector");
    Check((*conn)->Connect(c), "connect");
    auto r = (*conn)->ExecuteSQL(c, sql, {});
    Check(r, "hand-written query");
    (void)(*conn)->Close();
    if (!r->Rows || r->Rows->size() != 365) {
      std::fprintf(stderr, "hand-written query: %zu groups\n", r->Rows ? r->Rows->size() : 0);
      std::exit(1);
    }
  };
  auto query = [&](const char* name) {
    auto r = metrics.QueryMetric(c, {.Name = name, .UserID = admin_id, .Dimensions = {"created_at"}});
    Check(r, name);
    if (!r->Rows || r->Rows->size() != 365) {
      std::fprintf(stderr, "%s: %zu groups\n", name, r->Rows ? r->Rows->size() : 0);
      std::exit(1);
    }
  };
  direct("SELECT COUNT(*), created_at FROM orders GROUP BY created_at");  // warm the page cache
  bench::Compare("total_gmv by day, 1,000,000 rows vs GROUP BY", [&] { query("total_gmv"); },
                 [&] { direct("SELECT SUM(amount) AS metric, created_at FROM orders GROUP BY created_at"); }, 3,
                 bench::kMilliseconds);
  bench::Compare("aov (ratio) by day vs GROUP BY", [&] { query("aov"); },
                 [&] {
                   direct("SELECT ((SUM(amount)) * 1.0) / (COUNT(order_id)) AS metric, created_at FROM orders "
                          "GROUP BY created_at");
                 },
                 3, bench::kMilliseconds);
  bench::Compare("cumulative_gmv by day vs GROUP BY", [&] { query("cumulative_gmv"); },
                 [&] {
                   direct("SELECT SUM(SUM(amount)) OVER (ORDER BY created_at ROWS BETWEEN UNBOUNDED PRECEDING AND "
                          "CURRENT ROW) AS metric, created_at FROM orders GROUP BY created_at");
                 },
                 3, bench::kMilliseconds);
  return program.Close() ? 0 : 1;
}
