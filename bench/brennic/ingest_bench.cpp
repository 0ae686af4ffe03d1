// A CSV ingest of 100,000 rows through the run route against the sqlite3
// shell's .import of the same file into an indexed table, alternated over
// 3 rounds.
//
//   build/bench/brennic/ingest_bench [rows]
//
//   ours:   POST /api/v1/ingestion/sources/:id/run on a fresh source over
//           the file, then GET /api/v1/ingestion/batches/:id until the
//           batch is over: the read, the quality report, and 200 chunks of
//           500 fused entities (fingerprint, properties, raw record), each
//           chunk one transaction with its resume point saved;
//   anchor: sqlite3 <fresh file> with the table and an index on its id,
//           then ".import --csv --skip 1" of the file (the shell's start
//           included).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/lib/compare.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/task/task.h"
#include "products/brennic/fusion/routes.h"

namespace vantri {
namespace {

int Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

Json Body(const http::Response& r) {
  auto j = r.JSON();
  if (!j) Die("answer", r.body);
  return *j;
}

}  // namespace
}  // namespace vantri

int main(int argc, char** argv) {
  using namespace vantri;
  using namespace std::chrono_literals;
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/ingest-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp", "failed");
  const std::filesystem::path dir = tmpl;
  const std::string csv = (dir / "people.csv").string();
  {
    std::ofstream out(csv);
    out << "id,name,phone,city\n";
    for (int i = 0; i < rows; ++i)
      out << "p" << i << ",Person " << i << "," << 13800000000LL + i << ",City " << i % 97 << "\n";
  }

  const ctx::Context c = ctx::Background();
  auto platform = db::Database::Open("sqlite://" + (dir / "platform.db").string());
  if (!platform) Die("platform database", ErrorText(platform.error()));
  if (auto st = brennic::fusion::AutoMigrate(c, *platform); !st) Die("migrate", ErrorText(st.error()));
  if (auto st = task::AutoMigrate(c, *platform); !st) Die("tasks", ErrorText(st.error()));
  auto svc = brennic::fusion::NewFusionService(*platform, nullptr, {});
  http::Router router;
  auto& api = router.Group("/api/v1");
  brennic::fusion::RegisterRoutes(api, svc, {});
  http::Server server(router, {.host = "127.0.0.1", .port = 0});
  if (auto st = server.Start(); !st) Die("server", ErrorText(st.error()));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1/ingestion";
  http::Client client;

  int round = 0;
  auto ours = [&] {
    const Json source{{"name", "people-" + std::to_string(++round)},
                      {"source_type", "file_csv"},
                      {"connection_config", {{"path", csv}}},
                      {"mapping_config",
                       {{"node_type", "person"}, {"id_field", "id"}, {"label_field", "name"},
                        {"property_fields", {"name", "phone", "city"}}}}};
    auto created = client.Do(c, http::Request::JSON("POST", base + "/sources", source));
    if (!created || created->status != 201) Die("create", created ? created->body : ErrorText(created.error()));
    const auto id = std::to_string(Body(*created)["data"]["id"].get<uint64_t>());
    auto run = client.Do(c, http::Request::JSON("POST", base + "/sources/" + id + "/run", nullptr));
    if (!run || run->status != 200) Die("run", run ? run->body : ErrorText(run.error()));
    const auto batch = std::to_string(Body(*run)["data"]["id"].get<uint64_t>());
    while (true) {
      auto b = client.Do(c, {.url = base + "/batches/" + batch});
      if (!b) Die("batch", ErrorText(b.error()));
      const Json data = Body(*b)["data"];
      if (data["status"] == "running") {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (data["status"] != "success" || data["imported_records"] != rows) Die("batch", data.dump());
      break;
    }
  };
  int anchor_round = 0;
  auto anchor = [&] {
    const std::string file = (dir / ("anchor-" + std::to_string(++anchor_round) + ".db")).string();
    const std::string cmd = "sqlite3 '" + file +
                            "' 'CREATE TABLE people (id TEXT, name TEXT, phone TEXT, city TEXT)' "
                            "'CREATE INDEX idx_people_id ON people (id)' '.import --csv --skip 1 " + csv + " people'";
    if (std::system(cmd.c_str()) != 0) Die("sqlite3", cmd);
  };
  std::printf("CSV ingest of %d rows: the run route to its end against sqlite3 .import into an indexed table\n", rows);
  // Each timing of ours starts from an empty entity table, as the anchor's
  // starts from an empty file.
  auto reset = [&] {
    if (auto st = platform->Exec(c, "DELETE FROM fused_entities"); !st) Die("reset", ErrorText(st.error()));
  };
  bench::Compare("ingest through the route vs sqlite3 .import", ours, anchor, 1, bench::kMilliseconds, reset);
  std::printf("(records/s = %d / the median time of each)\n", rows);
  (void)server.Stop();
  svc->Stop(ctx::Background().WithTimeout(5s));
  std::filesystem::remove_all(dir);
  return 0;
}
