// A graph mapping of a 100,000-row SQLite table (id, name, created_at,
// dept_id, note; dept_id a foreign key to a 100-row dept table) against the
// keyset read of the same table alone, alternated over 3 rounds.
//
//   build/bench/brennic/graph_mapping_bench [rows] [store]
//
//   ours:   MapRowsToGraph: the node pass (one node per row) and the edge
//           pass (one edge per row), both paged 1000 rows at a time;
//   anchor: the keyset paging of the table once, 1000 rows a page, rows
//           handed to a callback that does nothing.
// store "memory" (default) writes to the in-memory graph store, which
// leaves the mapping's own cost; "disk" to the file store in a temp folder
// (each write appended to its journal and synced).
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/lib/compare.h"
#include "platform/connector/connector.h"
#include "platform/task/task.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/fusion/mapping/service.h"
#include "products/brennic/graph/disk.h"

namespace vantri {
namespace {

using namespace brennic;
using namespace brennic::fusion::mapping;

int Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

// The one database source of the bench.
class OneSource final : public IngestionSources {
 public:
  explicit OneSource(std::string file) {
    exec_.source.ID = 1;
    exec_.source.Name = "bench";
    exec_.source.SourceType = "database";
    exec_.connection.ConnectorType = "sqlite";
    exec_.connection.Database = std::move(file);
  }
  Result<fusion::IngestionSource> GetSource(const ctx::Context&, uint64_t) override { return exec_.source; }
  Result<std::vector<fusion::IngestionSource>> ListSources(const ctx::Context&) override {
    return std::vector<fusion::IngestionSource>{exec_.source};
  }
  Result<fusion::FusionService::SourceForExec> GetSourceForExec(const ctx::Context&, uint64_t) override {
    return exec_;
  }
  Result<connector::ConnectorPtr> BuildConnector(const fusion::IngestionSource&,
                                                 const fusion::ConnectionConfig& conn) override {
    domain::DataSource ds;
    ds.Type = "SQLITE";
    ds.ConnectionConfig.Database = conn.Database;
    return connector::CreateConnector(ds);
  }
  Result<fusion::IngestionBatch> Ingest(const ctx::Context&, uint64_t, const std::string&) override {
    return Fail(NewError("not in the bench"));
  }
  Status MarkBatchGraphMappingFailed(const ctx::Context&, uint64_t, const Error&) override { return {}; }
  void PublishBatchTerminal(const ctx::Context&, uint64_t) override {}

 private:
  fusion::FusionService::SourceForExec exec_;
};

void Exec(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) Die(sql, err ? err : "");
}

}  // namespace
}  // namespace vantri

int main(int argc, char** argv) {
  using namespace vantri;
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string store_kind = argc > 2 ? argv[2] : "memory";
  char tmpl[] = "/tmp/mapping-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp", "failed");
  const std::filesystem::path dir = tmpl;
  const std::string business = (dir / "business.db").string();

  sqlite3* h = nullptr;
  if (sqlite3_open(business.c_str(), &h) != SQLITE_OK) Die("open", business);
  Exec(h, "CREATE TABLE dept (id INTEGER PRIMARY KEY, name TEXT)");
  Exec(h, "CREATE TABLE emp (id INTEGER PRIMARY KEY, name VARCHAR(64), created_at TIMESTAMP, "
          "dept_id INTEGER REFERENCES dept(id), note TEXT)");
  Exec(h, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
          "INSERT INTO dept SELECT i, 'dept-' || i FROM n");
  Exec(h, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
              ") INSERT INTO emp SELECT i, 'person-' || i, '2024-03-05 14:30:00', i % 100 + 1, 'note ' || i FROM n");
  sqlite3_close(h);

  const ctx::Context c = ctx::Background();
  auto platform = db::Database::Open("sqlite://" + (dir / "platform.db").string());
  if (!platform) Die("platform database", ErrorText(platform.error()));
  if (auto st = task::AutoMigrate(c, *platform); !st) Die("tasks", ErrorText(st.error()));

  std::shared_ptr<graph::GraphStore> store;
  if (store_kind == "disk") {
    auto disk = graph::NewDiskGraphStore((dir / "graph.json").string());
    if (!disk) Die("graph store", ErrorText(disk.error()));
    store = *disk;
  } else {
    store = std::make_shared<analysis::MemoryStore>();
  }
  auto sources = std::make_shared<OneSource>(business);
  auto svc = NewGraphMappingService(*platform, sources, store);
  // The mapping as proposed for the table.
  auto suggested = svc->InferMapping(c, 1, "emp");
  if (!suggested) Die("suggest", ErrorText(suggested.error()));
  Json proposal = ToJson(*suggested);
  proposal.erase("columns");
  proposal.erase("foreign_keys");
  GraphMappingRequest req;
  if (auto st = FromJson(proposal, req); !st) Die("request", ErrorText(st.error()));
  if (auto saved = svc->SaveMapping(c, 1, &req); !saved) Die("save", ErrorText(saved.error()));
  // The dept nodes the edges point at.
  for (int i = 1; i <= 100; ++i) {
    if (auto st = store->UpsertNode(c, {.ID = "dept:" + std::to_string(i), .Type = "dept"}); !st)
      Die("dept node", ErrorText(st.error()));
  }

  domain::DataSource ds;
  ds.Type = "SQLITE";
  ds.ConnectionConfig.Database = business;
  auto conn = connector::CreateConnector(ds);
  if (!conn) Die("connector", ErrorText(conn.error()));
  auto* reader = dynamic_cast<connector::KeysetReader*>(conn->get());
  const MappingSettings spec{.Table = "emp", .NodeIDCol = "id", .NodeType = "emp", .TimeCol = "created_at"};

  int64_t mapped_edges = 0, read_rows = 0;
  auto ours = [&] {
    auto r = svc->MapRowsToGraph(c, 1, 0);
    if (!r) Die("map", ErrorText(r.error()));
    if (r->NodesImported != rows || r->EdgesCreated != rows) Die("map", "counts differ");
    mapped_edges = r->EdgesCreated;
  };
  auto anchor = [&] {
    read_rows = 0;
    auto pages = paginateRows(c, *reader, spec, 1000, [&](const auto&, const RowView&) -> Status {
      ++read_rows;
      return {};
    });
    if (!pages || read_rows != rows) Die("read", pages ? "row count" : ErrorText(pages.error()));
  };
  ours();  // warm: the graph holds every node and edge from here on
  std::printf("graph mapping of %d rows (%s store): node pass + edge pass against one keyset read\n", rows,
              store_kind.c_str());
  bench::Compare("map rows -> nodes + edges vs keyset read", ours, anchor, 1, bench::kMilliseconds);
  std::printf("(rows/s = %d / the median time of each; %lld edges a run)\n", rows, static_cast<long long>(mapped_edges));
  (void)(*conn)->Close();
  svc.reset();
  (void)store->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
