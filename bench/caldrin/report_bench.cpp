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

#include "bench/lib/caldrin_program.h"
#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/config/config.h"
#include "platform/crypto/secret.h"
#include "platform/datasource/target_policy.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/repository/catalog_repository.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/report/report.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/connector_lookup.h"
#include "products/caldrin/server/report_wiring.h"
#include "products/caldrin/server/server.h"

using namespace vantri;
using bench::Check;

namespace {

// Sets up a chart, an object query and a metric so that they can be asked for in two ways: as
// blocks of one stored report, or one by one from the services. The run lambda generates a
// snapshot and checks its blocks, while the direct lambda makes the three calls itself. Both act
// as the admin user and share the chart ID and order type ID, which keeps the queries the same. A
// missing result ends the program, so an empty answer cannot pass for a fast one.
constexpr int kRows = 200'000;

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  log::Logger logger(std::make_shared<log::MemorySink>(), log::Level::Error);
  auto program = bench::OpenCaldrinProgram(c, "caldrin-report-bench", kRows, logger);
  const std::string& admin_id = program.admin_id;
  // The type's ID is looked up by name because the chart and both forms of the object query refer
  // to it by number.
  auto type = program.db.QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'order'");
  Check(type, "order type");
  const auto order = static_cast<uint64_t>(*db::ToInt((*type)[0]));

  caldrin::dashboard::Chart chart{.Name = "by status",
                                  .ChartType = "bar",
                                  .ObjectTypeID = order,
                                  .XAxis = caldrin::rawjson::JSON::Raw(R"({"property":"status"})"),
                                  .YAxis = caldrin::rawjson::JSON::Raw(R"({"property":"amount","aggregation":"sum"})")};
  // The insert must come before the request below, which refers to the saved chart by chart.ID.
  Check(db::Insert(c, program.db, chart), "chart");
  // These fields repeat the "ool" block of the report request; a change to one must be made to the
  // other, or the two sides time different queries.
  caldrin::semantic::OOLQuery ool{.Aggregate = "count", .MetricField = "order_id", .ObjectTypeID = order,
                                  .Dimensions = {"status"}, .Filters = {}, .UserID = ""};
  // The blocks show three ways to name data: by the ID of a saved chart, by a query written
  // inline, and by a metric's name.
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
  // The owner is not part of the JSON and is set here to the user who later generates the
  // snapshots.
  req->Owner = admin_id;
  auto& reports = *program.server->reportSvc;
  auto created = reports.CreateReport(c, *req);
  Check(created, "report");

  // The object query on a fresh connector per query, as the server's.
  auto targets = datasource::PlatformTargetPolicy(c, program.db, *program.cfg);
  Check(targets, "target policy");
  auto executor = caldrin::server::ReportOOLExecutor(
      program.server->semanticSvc, program.server->ontologySvc,
      caldrin::server::NewConnectorLookup(repository::NewDataSourceRepository(program.db), datasource::GuardedFactory(*targets, {}),
                                          crypto::DeriveMasterKey(program.cfg->Security.SecretKey), logger));
  auto run = [&] {
    auto r = reports.GenerateSnapshot(c, created->ID, admin_id);
    Check(r, "report run");
    // Parsing the stored snapshot counts towards the time of the report side.
    auto s = caldrin::report::ParseSnapshot(&*r);
    // GenerateSnapshot can succeed while a block has no rows, so each block is checked and its
    // note printed as the reason.
    for (const auto& b : s.Blocks)
      if (b.Rows.empty()) {
        std::fprintf(stderr, "block %s: %s\n", b.Title.c_str(), b.Note.c_str());
        std::exit(1);
      }
  };
  auto direct = [&] {
    auto d = program.server->dashboardSvc->GetChartData(c, chart.ID, {.UserID = admin_id});
    Check(d, "chart data");
    auto o = executor->ExecuteOOL(c, ool, admin_id);
    Check(o, "object query");
    auto m = program.server->metricSvc->QueryMetric(c, {.Name = "total_gmv", .UserID = admin_id});
    Check(m, "metric");
    // Grouping by status gives one row per status, three in the demo orders. The object query's
    // Rows is tested before it is dereferenced, so the order of these conditions matters.
    if (d->Rows.size() != 3 || !o->Rows || o->Rows->size() != 3 || !m->Rows) {
      std::fprintf(stderr, "direct queries: unexpected rows\n");
      std::exit(1);
    }
  };
  // One untimed call of each side checks the results and warms caches before the comparison.
  run();
  direct();
  bench::Compare("report run, 3 data blocks vs the 3 queries", run, direct, 5, bench::kMilliseconds);
  return program.Close() ? 0 : 1;
}
