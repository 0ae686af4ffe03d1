// Audit trail throughput and caller latency on a fresh database.
//
//   audit_bench [sqlite|postgres] [events] [producers]
//
// Throughput: `producers` threads call LogEvent as fast as they can; the
// rate is events over the time until Stop has written every one of them
// (four writers, queue overflow written by the callers, as in the servers).
// Latency: the same producers paced to half that rate, so the queue keeps
// room; each LogEvent call is timed and p50/p99/max reported. PostgreSQL
// needs VANTRI_TEST_PG_DSN (scripts/test or testing/servers start).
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
  void Write(const log::Record& r) override {
    if (r.message == "Audit log channel is full, saving synchronously.") ++n;
  }
  std::atomic<int64_t> n{0};
};

struct Phase {
  double seconds = 0;
  int64_t fallbacks = 0;
  std::vector<int64_t> latencies_ns;
};

constexpr const char* kProduct = "bench";

Phase Run(const db::Database& db, int events, int producers, double pace_per_sec) {
  auto counter = std::make_shared<FallbackCounter>();
  auto svc = audit::NewAuditServiceForProduct(
      repository::NewAuditLogRepository(db), log::Logger(counter, log::Level::Warn), 4, kProduct, "");
  const ctx::Context c = ctx::Background();
  const int per = events / producers;
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(producers));
  std::latch go(producers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(static_cast<size_t>(per));
      const auto gap = pace_per_sec > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 * producers / pace_per_sec))
                                        : std::chrono::nanoseconds(0);
      go.arrive_and_wait();
      auto next = Clock::now();
      for (int i = 0; i < per; ++i) {
        if (gap.count() > 0) {
          next += gap;
          std::this_thread::sleep_until(next);
        }
        auto t0 = Clock::now();
        (void)svc->LogEvent(c, "user-" + std::to_string(t), "BENCH_EVENT", vantri::Json{{"i", i}, {"t", t}}, "SUCCESS");
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  go.arrive_and_wait();
  auto start = Clock::now();
  for (auto& th : threads) th.join();
  (void)svc->Stop(c);
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.fallbacks = counter->n.load();
  for (auto& v : lat) p.latencies_ns.insert(p.latencies_ns.end(), v.begin(), v.end());
  std::sort(p.latencies_ns.begin(), p.latencies_ns.end());
  return p;
}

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
  if (events <= 0 || producers <= 0) {
    std::fprintf(stderr, "usage: audit_bench [sqlite|postgres] [events] [producers]\n");
    return 2;
  }
  auto d = dialect == "postgres" ? db::Dialect::Postgres : db::Dialect::SQLite;
  auto tdb = vantri::testing::OpenTestDB(d);
  if (!tdb) {
    std::fprintf(stderr, "audit_bench: %s\n", tdb.error()->Error().c_str());
    return 1;
  }
  const std::string table = std::string(kProduct) + "_audit_log";
  if (auto st = db::Migrate(ctx::Background(), tdb->db(), db::TableOf<model::AuditLog>().WithName(table)); !st) {
    std::fprintf(stderr, "audit_bench: %s\n", st.error()->Error().c_str());
    return 1;
  }

  Phase full = Run(tdb->db(), events, producers, 0);
  double rate = events / full.seconds;
  std::printf("%s: %d events from %d producers in %.2f s: %.0f events/s (%lld written by their callers)\n",
              dialect.c_str(), events, producers, full.seconds, rate, static_cast<long long>(full.fallbacks));

  int paced_events = std::max(producers, std::min(events, static_cast<int>(rate * 3)));
  Phase paced = Run(tdb->db(), paced_events, producers, rate / 2);
  std::printf("%s: LogEvent at %.0f events/s (queue with room, %lld written by their callers): "
              "p50 %.1f us, p99 %.1f us, max %.1f us\n",
              dialect.c_str(), rate / 2, static_cast<long long>(paced.fallbacks), Quantile(paced.latencies_ns, 0.5),
              Quantile(paced.latencies_ns, 0.99), Quantile(paced.latencies_ns, 1.0));
  return 0;
}
