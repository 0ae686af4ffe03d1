// GetMetrics over 1,000,000 question-log rows (and 100,000 model calls) on
// SQLite, computed afresh on every call, against its statements run alone
// (the same aggregates, the latencies read and dropped), and against the
// literal form of the percentile read: every latency sorted by the database
// and held as rows. GetHistory over the same rows (all within 28 days)
// against its read held as rows.
#include <cstdio>
#include <string>

#include "bench/lib/compare.h"
#include "platform/db/migrate.h"
#include "platform/model/llm.h"
#include "products/ostrel/monitoring/service.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace std::chrono_literals;

namespace {

// Counts rows and keeps none, so a scan pays for reading the values but not for holding them. The
// count starts again at zero when the columns of a new result arrive.
class dropSink final : public db::RowSink {
 public:
  size_t rows = 0;
  void Columns(std::vector<std::string>, std::vector<std::string>) override { rows = 0; }
  void Row(std::span<const db::FieldView>) override { ++rows; }
};

// Ends the process with status 1 when a result holds an error. The timed lambdas use it too, so a
// statement that failed early cannot pass for a fast one.
template <class R>
void Must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, ErrorText(r.error()).c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const auto c = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  if (!tdb) return 1;
  const db::Database& db = tdb->db();
  Must(db::Migrate<model::NLQQueryLog>(c, db), "migrate");
  Must(db::Migrate<model::LLMCallLog>(c, db), "migrate");
  // The rows follow from i alone, so apart from the dates the data is the same in every run. For i
  // = 7 the intent is knowledge, the status success, the latency 7 * 7919 % 5000 = 433 ms and the
  // age 7 days. As 7919 and 5000 share no factor, each latency from 0 to 4999 occurs 200 times;
  // the 200 zeros are left out of the latency reads.
  Must(db.Exec(c,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
               "INSERT INTO nlq_query_logs (id, user_id, question, intent, execution_status, latency_ms, created_at) "
               "SELECT 'q' || i, 'u' || (i % 50), 'question', CASE i % 4 WHEN 0 THEN '' WHEN 1 THEN 'data_query' "
               "WHEN 2 THEN 'chart' ELSE 'knowledge' END, CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'success' END, "
               "(i * 7919) % 5000, strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || (i % 28) || ' days') FROM n"),
       "fill questions");
  // Every twentieth call is marked as failed, 5,000 of the 100,000, and all of them have the same
  // creation time.
  Must(db.Exec(c,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
               "INSERT INTO llm_call_logs (trace_id, total_tokens, success, created_at) "
               "SELECT 't' || i, i % 900, i % 20 <> 0, '2026-03-07 04:00:00+00:00' FROM n"),
       "fill calls");

  // Each call 11 s after the last: never the cached snapshot.
  Time clock = text::Now();
  // The service reads its time through a reference to clock, and each reading moves it 11 s ahead,
  // so clock is declared first and outlives the service.
  auto svc = ostrel::monitoring::NewService(db, std::nullopt, [&clock] { return clock += 11s; });
  // SUM over no rows is NULL, which COALESCE turns into 0. The last two columns are the sum and
  // the number of the positive latencies, the parts of an average.
  const std::string totals =
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN execution_status = ? THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN latency_ms > 0 THEN latency_ms ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN latency_ms > 0 THEN 1 ELSE 0 END), 0) FROM nlq_query_logs";
  // Rows with an empty intent are left out: here the 250,000 whose number divides by four.
  const std::string intents = "SELECT intent, COUNT(*) FROM nlq_query_logs WHERE intent <> '' GROUP BY intent";
  // The placeholder is bound to false below, so this sum counts failed calls, while the one in
  // totals counts successes.
  const std::string calls =
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN success = ? THEN 1 ELSE 0 END), 0), COALESCE(SUM(total_tokens), 0) "
      "FROM llm_call_logs";
  // Both anchors of GetMetrics run these three statements; they differ only in how they then read
  // the latencies.
  auto aggregates = [&] {
    Must(db.QueryRow(c, totals, {"success"}), "totals");
    Must(db.Query(c, intents), "intents");
    Must(db.QueryRow(c, calls, {false}), "calls");
  };
  auto ours = [&] {
    auto m = svc->GetMetrics(c);
    Must(m, "GetMetrics");
  };
  // An untimed call, made for the printed line: it shows which percentile and row count the
  // timings belong to.
  auto m = svc->GetMetrics(c);
  Must(m, "GetMetrics");
  std::printf("p95 %.0f ms over %lld rows\n", m->P95LatencyMS, static_cast<long long>(m->TotalQueries));

  bench::Compare("GetMetrics vs its statements, 1,000,000 rows", ours,
                 [&] {
                   aggregates();
                   dropSink sink;
                   Must(db.Scan(c, "SELECT latency_ms FROM nlq_query_logs WHERE latency_ms > 0", {}, sink), "scan");
                 },
                 2, bench::kMilliseconds);
  bench::Compare("GetMetrics vs sorted latencies as rows", ours,
                 [&] {
                   aggregates();
                   // Sorts and holds 999,800 rows, where the anchor above streams the same values
                   // unsorted into the sink.
                   Must(db.Query(c, "SELECT latency_ms FROM nlq_query_logs WHERE latency_ms > 0 ORDER BY latency_ms ASC")
                            ,
                        "sorted");
                 },
                 2, bench::kMilliseconds);
  bench::Compare("GetHistory 30d vs its read as rows, 1,000,000 rows",
                 [&] { Must(svc->GetHistory(c, "30d"), "GetHistory"); },
                 [&] {
                   // The oldest row is 27 days old, so the 31-day bound drops nothing and all
                   // 1,000,000 rows are sorted by date and held.
                   Must(db.Query(c,
                                 "SELECT execution_status, latency_ms, created_at FROM nlq_query_logs "
                                 "WHERE created_at >= ? ORDER BY created_at ASC",
                                 {text::Now() - std::chrono::hours(24 * 31)}),
                        "history rows");
                 },
                 2, bench::kMilliseconds);
  return 0;
}
