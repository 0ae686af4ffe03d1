// The audit CSV export of 1,000,000 events, streamed as the program serves
// it, against `sqlite3 -csv` of the same rows in the same order (goal:
// within 2x), each in a process of its own so that its peak memory is its
// own; the built export (the whole file in memory) shows what streaming
// saves. Then a scrape of "/metrics" with 1,000 request keys against one
// with none.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/audit/service.h"
#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "platform/log/log.h"
#include "platform/metrics/prometheus_testing.h"
#include "platform/model/audit.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/task.h"
#include "products/caldrin/monitoring/monitoring.h"

using namespace vantri;
using bench::Check;

namespace {

constexpr int kEvents = 1'000'000;
constexpr const char* kTable = "caldrin_audit_log";

// Runs fn in a child process; its peak resident memory in MiB.
double InChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (%d)\n", status);
    std::exit(1);
  }
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The export through the audit service to /dev/null; streamed or built.
int Export(const std::string& url, bool streamed) {
  auto db = db::Database::Open(url);
  if (!db) return 2;
  auto base = repository::NewAuditLogRepository(*db);
  auto svc = audit::NewAuditServiceForProduct(base, log::Logger(std::make_shared<log::MemorySink>()), 1, "caldrin", "");
  FILE* out = std::fopen("/dev/null", "w");
  domain::AuditExportFilter all;
  Status st;
  if (streamed) {
    st = svc->WriteCSV(ctx::Background(), all, [&](std::string_view s) -> Status {
      std::fwrite(s.data(), 1, s.size(), out);
      return {};
    });
  } else {
    auto whole = svc->ExportCSV(ctx::Background(), all);
    if (whole) std::fwrite(whole->data(), 1, whole->size(), out);
    else st = Fail(whole.error());
  }
  std::fclose(out);
  (void)svc->Stop(ctx::Background());
  return st ? 0 : 3;
}

// The archive of every event into a JSON Lines file in dir.
int Archive(const std::string& url, const std::string& dir) {
  auto db = db::Database::Open(url);
  if (!db) return 2;
  auto base = repository::NewAuditLogRepository(*db);
  auto svc = audit::NewAuditServiceForProduct(base, log::Logger(std::make_shared<log::MemorySink>()), 1, "caldrin", dir);
  if (!db::Migrate(ctx::Background(), *db, db::TableOf<model::AuditArchive>())) return 4;
  auto res = svc->Archive(ctx::Background(), 0);
  (void)svc->Stop(ctx::Background());
  if (!res) std::fprintf(stderr, "archive: %s\n", ErrorText(res.error()).c_str());
  return res && res->Count == kEvents ? 0 : 3;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("caldrin-oversight-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "platform.db").string();
  const std::string url = "sqlite://" + file;
  {
    auto db = db::Database::Open(url);
    Check(db, "open");
    const ctx::Context c = ctx::Background();
    Check(db::Migrate(c, *db, db::TableOf<model::AuditLog>().WithName(kTable)), "migrate");
    Check(db->Exec(c, std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                                  "INSERT INTO ") +
                          kTable +
                          " (id, user_id, timestamp, event_type, action_details, result, prev_hash, hash) "
                          "SELECT i, 'user-' || (i % 97), strftime('%Y-%m-%d %H:%M:%S+00:00', 1600000000 + i, "
                          "'unixepoch'), 'EVENT_' || (i % 13), '{\"note\":\"a, \"\"b\"\"\",\"i\":' || i || '}', "
                          "'success', '', '' FROM n",
                          {kEvents}),
          "events");
  }
  const std::string anchor_sql =
      std::string("SELECT id, user_id, timestamp, event_type, action_details, result, ref_type, ref_id, step_type FROM ") +
      kTable + " ORDER BY timestamp DESC, id DESC";
  const std::string anchor_cmd = "sqlite3 -csv '" + file + "' \"" + anchor_sql + "\" > /dev/null";

  double ours_mb = 0, built_mb = 0, anchor_mb = 0;
  bench::Compare(
      "audit CSV export, 1,000,000 events (streamed)", [&] { ours_mb = std::max(ours_mb, InChild([&] { return Export(url, true); })); },
      [&] {
        anchor_mb = std::max(anchor_mb, InChild([&] {
          execl("/bin/sh", "sh", "-c", anchor_cmd.c_str(), static_cast<char*>(nullptr));
          return 127;
        }));
      },
      1, bench::kMilliseconds);
  bench::Alone("audit CSV export, 1,000,000 events (built)", [&] { built_mb = std::max(built_mb, InChild([&] { return Export(url, false); })); },
               1, bench::kMilliseconds);
  std::printf("peak memory: streamed %.1f MiB, built %.1f MiB, sqlite3 -csv %.1f MiB\n", ours_mb, built_mb, anchor_mb);

  // The archive of the same events (it deletes them: on a copy), its peak
  // memory beside the streamed export's.
  const auto copy = dir / "archive.db";
  std::filesystem::copy_file(file, copy);
  const double archive_mb =
      InChild([&] { return Archive("sqlite://" + copy.string(), (dir / "archives").string()); });
  std::printf("peak memory: archive of 1,000,000 events %.1f MiB\n", archive_mb);

  // A scrape with 1,000 request keys (one per route) against one with none,
  // both over a database with the task and scheduler tables.
  {
    auto db = db::Database::Open("sqlite://" + (dir / "metrics.db").string());
    Check(db, "open metrics");
    Check(scheduler::AutoMigrate(ctx::Background(), *db), "scheduler tables");
    Check(task::AutoMigrate(ctx::Background(), *db), "task tables");
    log::Logger quiet(std::make_shared<log::MemorySink>());
    auto busy = caldrin::monitoring::NewPrometheusRegistry(*db, quiet);
    auto idle = caldrin::monitoring::NewPrometheusRegistry(*db, quiet);
    metrics::testing::ServedRouter served;
    served.router.Use(busy->Middleware());
    for (int i = 0; i < 1000; ++i)
      served.router.GET("/api/v1/r" + std::to_string(i) + "/:id", [](http::Context& c) { c.String(200, "ok"); });
    Check(served.Start(), "serve");
    for (int i = 0; i < 1000; ++i) served.Call("GET", "/api/v1/r" + std::to_string(i) + "/7");
    bench::Compare("scrape, 1,000 request keys vs none", [&] { (void)busy->render(); }, [&] { (void)idle->render(); },
                   200, bench::kMicroseconds);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
