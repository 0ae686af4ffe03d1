// A report run of the program's report service (the real start-up: demo
// warehouse, ontology and metrics, the server's chart, object query and
// metric services) with three data blocks over 200,000 order rows (a saved
// chart grouped by status, an aggregate object query, the total_gmv
// metric), against the same three queries asked of those services directly.
// The run also renders and stores its snapshot. Goal: within 1.3x.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/report/report.h"
#include "products/caldrin/server/bootstrap.h"
#include "platform/crypto/secret.h"
#include "platform/datasource/target_policy.h"
#include "platform/repository/catalog_repository.h"
#include "products/caldrin/server/connector_lookup.h"
#include "products/caldrin/server/report_wiring.h"
#include "products/caldrin/server/server.h"

using namespace vantri;
using bench::Check;

namespace {

constexpr int kRows = 200'000;

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  std::string dir = "/tmp/caldrin-report-bench.XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  const std::string demo = dir + "/demo.db";
  const caldrin::server::EnvFunc env = [&](std::string_view name) -> std::string {
    if (name == "PLATFORM_DB_PATH") return dir + "/platform.db";
    if (name == "CALDRIN_DEMO_DB_PATH") return demo;
    if (name == "DB_HOST") return "127.0.0.1";
    if (name == "DB_PORT") return "1";  // no PostgreSQL: the SQLite file
    return "";
  };
  auto cfg = std::make_shared<config::Config>();
  cfg->Security.SecretKey = "report-bench-signing-key-0123456789abcdef";
  cfg->App.SQLiteDataSourceDirs = {dir};
  log::Logger logger(std::make_shared<log::MemorySink>(), log::Level::Error);
  auto db = caldrin::server::Bootstrap(c, *cfg, logger, env);
  Check(db, "bootstrap");
  {
    auto file = db::Database::Open("sqlite://" + demo);
    Check(file, "demo file");
    Check(file->Exec(c, "DELETE FROM orders"), "orders");
    Check(file->Exec(c,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                     "INSERT INTO orders SELECT i, i % 7, (i * 37) % 1000 + 0.5, "
                     "CASE i % 3 WHEN 0 THEN 'shipped' WHEN 1 THEN 'pending' ELSE 'cancelled' END, "
                     "datetime('2025-01-01', '+' || (i % 365) || ' days'), datetime('2025-01-01'), 0, '' FROM n",
                     {kRows}),
          "orders");
  }
  auto server = caldrin::server::NewServer(cfg, logger, *db);
  Check(server, "server");
  auto admin = db->QueryRow(c, "SELECT id FROM users WHERE username = 'admin'");
  Check(admin, "admin");
  const std::string admin_id = *db::ToText((*admin)[0]);
  auto type = db->QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'order'");
  Check(type, "order type");
  const auto order = static_cast<uint64_t>(*db::ToInt((*type)[0]));

  caldrin::dashboard::Chart chart{.Name = "by status",
                                  .ChartType = "bar",
                                  .ObjectTypeID = order,
                                  .XAxis = caldrin::rawjson::JSON::Raw(R"({"property":"status"})"),
                                  .YAxis = caldrin::rawjson::JSON::Raw(R"({"property":"amount","aggregation":"sum"})")};
  Check(db::Insert(c, *db, chart), "chart");
  caldrin::semantic::OOLQuery ool{.Aggregate = "count", .MetricField = "order_id", .ObjectTypeID = order,
                                  .Dimensions = {"status"}, .Filters = {}, .UserID = ""};
  auto req = caldrin::report::CreateReportRequestFromJson(Json{
      {"name", "bench"},
      {"blocks",
       {{{"type", "chart"}, {"title", "chart"}, {"ref_chart_id", chart.ID}},
        {{"type", "table"},
         {"title", "ool"},
         {"object_query",
          {{"aggregate", "count"}, {"metric_field", "order_id"}, {"object_type_id", order}, {"dimensions", {"status"}}}}},
        {{"type", "table"}, {"title", "metric"}, {"metric_name", "total_gmv"}}}}});
  Check(req, "report request");
  req->Owner = admin_id;
  auto& reports = *(*server)->reportSvc;
  auto created = reports.CreateReport(c, *req);
  Check(created, "report");

  // The object query on a fresh connector per query, as the server's.
  auto targets = datasource::PlatformTargetPolicy(c, *db, *cfg);
  Check(targets, "target policy");
  auto executor = caldrin::server::ReportOOLExecutor(
      (*server)->semanticSvc, (*server)->ontologySvc,
      caldrin::server::NewConnectorLookup(repository::NewDataSourceRepository(*db), datasource::GuardedFactory(*targets, {}),
                                          crypto::DeriveMasterKey(cfg->Security.SecretKey), logger));
  auto run = [&] {
    auto r = reports.GenerateSnapshot(c, created->ID, admin_id);
    Check(r, "report run");
    auto s = caldrin::report::ParseSnapshot(&*r);
    for (const auto& b : s.Blocks)
      if (b.Rows.empty()) {
        std::fprintf(stderr, "block %s: %s\n", b.Title.c_str(), b.Note.c_str());
        std::exit(1);
      }
  };
  auto direct = [&] {
    auto d = (*server)->dashboardSvc->GetChartData(c, chart.ID, {.UserID = admin_id});
    Check(d, "chart data");
    auto o = executor->ExecuteOOL(c, ool, admin_id);
    Check(o, "object query");
    auto m = (*server)->metricSvc->QueryMetric(c, {.Name = "total_gmv", .UserID = admin_id});
    Check(m, "metric");
    if (d->Rows.size() != 3 || !o->Rows || o->Rows->size() != 3 || !m->Rows) {
      std::fprintf(stderr, "direct queries: unexpected rows\n");
      std::exit(1);
    }
  };
  run();
  direct();
  bench::Compare("report run, 3 data blocks vs the 3 queries", run, direct, 5, bench::kMilliseconds);
  (*server)->Stop();
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
