// Publications through one change-capture watcher on a SQLite platform
// database: with one matching notification rule (the bus storing the
// event; one transaction with the rule's count, the in-app row per
// recipient, the delivery with its outcome and the event's delivered mark)
// against a watcher with no rule (the bus storing the event). Goal: within
// 3x.
//
// STREAM_BENCH_PATH=rule (or none) runs only that path, STREAM_BENCH_REPS
// times (default 20000), for a profiler.
#include <cstdio>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/cdc/cdc.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "products/caldrin/stream/stream.h"
#include "products/caldrin/workflow/model.h"
#include <stdlib.h>

#include <cstdlib>
#include <string_view>

#include <filesystem>

using namespace vantri;
using bench::Check;

int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  // The program's own SQLite settings: WAL, busy timeout.
  char dir[] = "/tmp/caldrin-stream-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  auto opened = db::Database::Open(std::string("sqlite://") + dir +
                                   "/platform.db?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  Check(opened, "database");
  const db::Database& db = *opened;
  Check(cdc::AutoMigrate(c, db), "cdc tables");
  Check(caldrin::stream::AutoMigrate(c, db), "stream tables");
  Check(caldrin::workflow::AutoMigrate(c, db), "workflow tables");

  auto bus = std::make_shared<cdc::EventBus>(db, log::Logger());
  auto svc = std::make_shared<caldrin::stream::Service>(db, bus, log::Logger(), crypto::DeriveMasterKey("bench"));
  auto hub = notify::NewHub(log::Logger());
  hub->Register(caldrin::stream::NewInAppChannel(std::make_shared<caldrin::workflow::WorkflowRepository>(db)));
  svc->SetNotifier(hub);
  caldrin::stream::CreateRuleRequest rule{
      .name = "notify",
      .watcher_id = "w-rule",
      .condition = "{{amount}} > 10",
      .action_type = "notification",
      .action_config = R"({"title":"order {{pk_value}}","body":"amount {{amount}}","recipients":["ops"]})"};
  Check(svc->CreateRule(c, rule, "admin"), "rule");

  auto publish = [&](const char* watcher) {
    bus->Publish({.WatcherID = watcher, .TableName = "orders", .ChangeType = "insert", .PKValue = "42",
                  .Payload = R"({"order_id":42,"amount":120.50,"status":"open"})"});
  };
  if (const char* only = std::getenv("STREAM_BENCH_PATH")) {
    const char* reps = std::getenv("STREAM_BENCH_REPS");
    const int n = reps ? std::atoi(reps) : 20000;
    const bool rule_path = std::string_view(only) == "rule";
    const double s = bench::Seconds([&] { publish(rule_path ? "w-rule" : "w-none"); }, n);
    std::printf("%s: %.3f us a publication over %d\n", rule_path ? "rule" : "none", s * 1e6, n);
    std::filesystem::remove_all(dir);
    return 0;
  }
  bench::Compare("publish, one matching notification rule vs none", [&] { publish("w-rule"); },
                 [&] { publish("w-none"); }, 5000, bench::kMicroseconds);
  auto n = db.QueryRow(c, "SELECT COUNT(*) FROM cst_deliveries WHERE status = 'success'");
  Check(n, "deliveries");
  std::printf("successful deliveries: %s\n", db::ToText((*n)[0]).value_or("?").c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
