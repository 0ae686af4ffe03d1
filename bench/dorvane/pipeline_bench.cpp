// 100 one-step pipeline runs ("true") through the pipeline service with its
// workers, each from its start to "success", against 100 `sh -c true` from
// a shell loop; alternated over 3 rounds. Then the median time from a run's
// start to its first stage, over the last round.
//
//   dorvane_pipeline_bench            (SQLite and the folders in temp)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "products/dorvane/gitops/records.h"
#include "products/dorvane/pipeline/service.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::dorvane;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

// The anchor's shell loop and the printed title carry their own literal 100, so a new value here
// has to be made in those too, or the two sides do unequal work.
constexpr int kRuns = 100;

}  // namespace

int main() {
  auto tdb = vantri::testing::TempSQLite();
  Check(bool(tdb), "sqlite");
  const auto& db = tdb->db();
  auto c = ctx::Background();
  Check(bool(gitops::AutoMigrate(c, db)) && bool(pipeline::AutoMigrate(c, db)), "migrate");
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/pipeline-bench.XXXXXX";
  Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "repo");
  // One stage with one step. The quotes around true keep YAML from reading the command as a
  // boolean.
  std::ofstream(root / "repo/.meravoy.yml") << "stages:\n  - name: s\n    steps:\n      - {name: t, command: 'true'}\n";
  gitops::GitRepository repo{.ProjectID = 1, .Name = "r", .URL = (root / "repo").string()};
  Check(bool(db::Insert(c, db, repo)), "repo");
  auto runner = std::make_shared<pipeline::ShellRunner>();
  // The logs go under the temporary root, so the final remove_all deletes them too.
  runner->LogBaseDir = (root / "data/pipeline_logs").string();
  const log::Logger quiet(nullptr, log::Level::Error);  // the per-run records are not written
  auto svc = pipeline::NewPipelineService(db, runner, nullptr, nullptr, 0, quiet);
  svc->StartWorker(c);
  auto def = svc->CreateDefinition(c, {.ProjectID = 1, .Name = "bench", .GitRepoID = repo.ID});
  Check(bool(def), "definition");

  std::vector<uint64_t> last;
  bench::Compare(
      "100 one-step runs, start to success",
      [&] {
        // Cleared at the start of each round, so after Compare the list holds just the last
        // round's run IDs, which the figures below are taken from.
        last.clear();
        for (int i = 0; i < kRuns; ++i) {
          auto r = svc->StartRun(c, def->ID, "", "bench");
          Check(!r.Err && r.Run, "start");
          last.push_back(r.Run->ID);
        }
        // Waiting begins once all runs are started. Going through them in start order costs
        // nothing extra: a run that finished early passes at its first poll, and the round ends
        // with the slowest one.
        for (uint64_t id : last) {
          for (;;) {
            auto r = svc->GetRun(c, id);
            Check(bool(r), "get");
            if (r->Status == "success") break;
            // Any status besides these two and "success" stops the benchmark, so a failed run
            // cannot keep the loop polling forever.
            Check(r->Status == "pending" || r->Status == "running", "run failed");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
      },
      [&] { Check(std::system("sh -c 'i=0; while [ $i -lt 100 ]; do sh -c true; i=$((i+1)); done'") == 0, "anchor"); },
      1, bench::kMilliseconds);

  std::vector<double> waits;
  for (uint64_t id : last) {
    auto run = svc->GetRun(c, id);
    auto stages = svc->GetStageRuns(c, id);
    // Runs without a start time or a stage are left out, so the printed count can be below 100.
    if (!run || !stages || stages->empty() || !run->StartedAt) continue;
    waits.push_back(std::chrono::duration<double, std::milli>((*stages)[0].CreatedAt - *run->StartedAt).count());
  }
  // The median is read by position, so the values must be sorted. With 100 values index 50 is
  // taken, the upper of the two middle ones.
  std::sort(waits.begin(), waits.end());
  if (!waits.empty())
    std::printf("start to first stage: median %.2f ms over %zu runs\n", waits[waits.size() / 2], waits.size());
  // Lets go of the service before the folder with its repository and logs is deleted.
  svc.reset();
  std::filesystem::remove_all(root);
  return 0;
}
