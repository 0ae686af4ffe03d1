// Datasets and lineage: a 1,000,000-row CSV upload through the upload route
// against sqlite3's own .import of the same file, and a depth-10 trace over
// 10,000 edges against one recursive query of the same walk.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/lib/compare.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/dataset/handler.h"
#include "products/caldrin/lineage/lineage.h"
#include "testing/testdb.h"

using namespace vantri;

namespace {

// Makes two separate comparisons, each on its own temporary SQLite database. The CSV is generated
// once, then held in memory for the upload and written to disk for the sqlite3 command. The timed
// lambdas cannot return errors, so they record them in ok or as an edge count of 0, which main
// looks at after the timing. The lineage half fills a graph of known size, so its edge counts
// decide the exit code. This helper prints the message and yields 1, which lets main leave with a
// single return.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto bg = ctx::Background();
  // The process id in the name keeps two runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("caldrin_dataset_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // ---- upload
  std::string csv = "id,name,amount,city\n";
  // Room for 41,943,040 bytes. The longest row, such as 999999,name_999999,999.25,Lima with its
  // newline, takes 31 bytes, so a million rows fit without the string growing again.
  csv.reserve(40u << 20);
  for (int i = 0; i < 1000000; ++i)
    csv += std::to_string(i) + ",name_" + std::to_string(i) + "," + std::to_string(i % 1000) + ".25," +
           (i % 3 ? "Oslo" : "Lima") + "\n";
  auto csv_path = dir / "rows.csv";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before sqlite3 reads it.
  std::ofstream(csv_path, std::ios::binary) << csv;

  auto tdb = vantri::testing::TempSQLite();
  if (!tdb) return fail(ErrorText(tdb.error()));
  if (auto st = caldrin::dataset::AutoMigrate(bg, tdb->db()); !st) return fail(ErrorText(st.error()));
  auto svc = caldrin::dataset::NewDatasetService(tdb->db(), nullptr, {});
  svc->SetDataDir((dir / "kept").string());
  http::Router router;
  // Stands in front of the routes in place of a login: requests in this group run as user u1.
  auto& api = router.Group("/api/v1", {[](http::Context& c) { c.Set(std::string(ctx::kUserID), std::string("u1")); }});
  caldrin::dataset::RegisterRoutes(api, svc, {});
  http::Server server(router, {.port = 0});
  if (auto st = server.Start(); !st) return fail(ErrorText(st.error()));
  http::Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1/datasets/upload";
  bool ok = true;
  int n = 0;
  auto upload = [&] {
    http::Request req{.method = "POST", .url = url, .timeout = std::chrono::minutes(5)};
    req.form.push_back({.name = "file", .value = csv, .filename = "rows.csv", .content_type = "text/csv"});
    auto res = client.Do(bg, req);
    // Can only turn from true to false, so one failed call is still seen after later good ones.
    ok = ok && res && res->status == 200;
  };
  auto import = [&] {
    // A new database name for each import (anchor_0.db, then anchor_1.db). Table t is therefore
    // absent, and .import creates it with the header line as column names; into an existing table
    // the header would go in as a row.
    auto db = dir / ("anchor_" + std::to_string(n++) + ".db");
    std::string cmd = "sqlite3 " + db.string() + " '.import --csv " + csv_path.string() + " t'";
    ok = ok && std::system(cmd.c_str()) == 0;
    std::filesystem::remove(db);
  };
  bench::Compare("CSV upload, 1,000,000 rows / sqlite3 .import", upload, import, 1, bench::kMilliseconds);
  if (!ok) return fail("an upload or import failed");

  // ---- trace: a root, 1,000 children, then 9 more levels of 1,000 edges.
  auto gdb = vantri::testing::TempSQLite();
  if (!gdb) return fail(ErrorText(gdb.error()));
  if (auto st = caldrin::lineage::AutoMigrate(bg, gdb->db()); !st) return fail(ErrorText(st.error()));
  caldrin::lineage::LineageService lineage(gdb->db());
  auto st = gdb->db().Transaction(bg, [&](db::Tx& tx) -> Status {
    // Each j adds one chain from root through n1_j to n10_j: 1 edge here and 9 in the inner loop.
    // A thousand chains make 10,000 edges, and the last nodes lie exactly at depth 10. One
    // transaction spares a commit for each insert.
    for (int j = 0; j < 1000; ++j) {
      VT_CHECK(tx.Exec(bg, "INSERT INTO data_lineage (upstream_type, upstream_id, downstream_type, downstream_id, "
                           "created_by, created_at) VALUES ('dataset', 'root', 'dataset', ?, 'system', '2026-01-01')",
                       {"n1_" + std::to_string(j)}));
      for (int l = 1; l < 10; ++l)
        VT_CHECK(tx.Exec(bg, "INSERT INTO data_lineage (upstream_type, upstream_id, downstream_type, downstream_id, "
                             "created_by, created_at) VALUES ('dataset', ?, 'dataset', ?, 'system', '2026-01-01')",
                         {"n" + std::to_string(l) + "_" + std::to_string(j),
                          "n" + std::to_string(l + 1) + "_" + std::to_string(j)}));
    }
    return {};
  });
  if (!st) return fail(ErrorText(st.error()));
  size_t edges = 0, cte_edges = 0;
  auto trace = [&] {
    auto g = lineage.Trace(bg, "dataset", "root", "downstream", 10);
    edges = g ? g->Edges.size() : 0;
  };
  // The walk gives nodes with their distance d, and the outer join reads the edges leaving those
  // with d < 10. Root yields 1,000 edges and levels 1 to 9 yield 1,000 each, so the expected count
  // is 10,000.
  auto cte = [&] {
    auto rows = gdb->db().Query(
        bg,
        "WITH RECURSIVE walk(t, id, d) AS (SELECT 'dataset', 'root', 0 UNION "
        "SELECT l.downstream_type, l.downstream_id, w.d + 1 FROM data_lineage l JOIN walk w "
        "ON l.upstream_type = w.t AND l.upstream_id = w.id WHERE w.d < 10) "
        "SELECT l.id, l.upstream_type, l.upstream_id, l.downstream_type, l.downstream_id, l.field_map "
        "FROM walk w JOIN data_lineage l ON l.upstream_type = w.t AND l.upstream_id = w.id WHERE w.d < 10");
    cte_edges = rows ? rows->size() : 0;
  };
  bench::Compare("trace depth 10, 10,000 edges / recursive CTE", trace, cte, 3, bench::kMilliseconds);
  std::printf("edges: trace %zu, recursive query %zu\n", edges, cte_edges);
  (void)server.Stop();
  std::filesystem::remove_all(dir);
  // Success depends on both walks finding the full graph; a failed query left its count at 0 and
  // so ends in exit code 1.
  return edges == 10000 && cte_edges == 10000 ? 0 : 1;
}
