// One probe pass of the monitoring service over 200 enabled HTTP checks of
// a local service (each probe stored with its status, as the 30 s loop
// does) against 200 sequential `curl` GETs of the same addresses; alternated
// over 3 rounds. Goal: within 2x of the curl loop.
//
//   dorvane_monitoring_bench            (SQLite in temp)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "products/dorvane/monitoring/service.h"
#include "testing/fake_target.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::dorvane;

namespace {

constexpr int kChecks = 200;

void Must(bool ok, const char* what) {
  if (!ok) bench::Check(Result<void>(Fail(NewError("failed"))), what);
}

}  // namespace

int main() {
  auto tdb = vantri::testing::TempSQLite();
  bench::Check(tdb, "sqlite");
  const auto& db = tdb->db();
  auto c = ctx::Background();
  bench::Check(monitoring::AutoMigrate(c, db), "migrate");
  vantri::testing::FakeTarget target;
  bench::Check(target.Start(), "target");
  const log::Logger quiet(nullptr, log::Level::Error);  // the per-probe records are not written
  auto svc = monitoring::NewMonitoringService(db, quiet);
  std::string urls;
  for (int i = 0; i < kChecks; ++i) {
    const std::string url = target.URL("/svc/" + std::to_string(i) + "/healthz");
    monitoring::HealthCheckRequest req{.EnvironmentID = 1, .Name = "c" + std::to_string(i), .CheckType = "http",
                                       .CheckConfig = monitoring::JSON::From(Json{{"url", url}, {"expect_status", 200}})};
    bench::Check(svc->CreateHealthCheck(c, 1, &req), "check");
    urls += " " + url;
  }
  const std::string loop = "for u in" + urls + "; do curl -s -o /dev/null \"$u\" || exit 1; done";
  bench::Compare(
      "200 HTTP checks: one probe pass vs 200 curl GETs", [&] { bench::Check(svc->RunOnce(), "pass"); },
      [&] { Must(std::system(loop.c_str()) == 0, "curl loop"); }, 1, bench::kMilliseconds);
  auto results = svc->ListResults(c, 1, 1000);
  bench::Check(results, "results");
  Must(results->size() == 3 && results->front().Status == "healthy", "results stored");
  return 0;
}
