// The pipeline run route over HTTP (the real start-up: demo warehouse,
// task manager) for a pipeline of one quick step, against calling the
// pipeline service's run directly on the same server. Goal: under 5 ms
// added per run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/caldrin_api.h"
#include "bench/lib/caldrin_program.h"
#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/http/server.h"
#include "products/caldrin/pipeline/service.h"

using namespace vantri;
using bench::Check;

// Starts the program with a server on a local port, creates one pipeline through the API and then
// runs that same pipeline in two ways. The route lambda goes through HTTP, while the direct lambda
// calls the service object inside the same process. Both end the program on an unsuccessful run,
// so failed runs never enter the timings. The ratio is printed first, then the difference in
// milliseconds.
int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  log::Logger logger(std::make_shared<log::MemorySink>(), log::Level::Error);
  const std::string prefix = "caldrin-pipeline-run-bench";
  auto program = bench::OpenCaldrinProgram(c, prefix, 1'000, logger);
  // Port 0 lets the system pick a free port, so http.Port() is read only after Start.
  http::Server http(program.server->Handler(), http::ServerOptions{.host = "127.0.0.1", .port = 0});
  Check(http.Start(), "http");
  const auto api = bench::AdminApi(program, http.Port(), prefix + "-signing-key-0123456789abcdef");

  auto source = program.db.QueryRow(c, "SELECT id FROM data_sources WHERE name = 'caldrin_demo_warehouse'");
  Check(source, "demo source");
  const auto source_id = static_cast<uint64_t>(*db::ToInt((*source)[0]));
  // The ID in the 201 answer is used by both sides, which therefore run the same stored pipeline.
  const uint64_t id = api.Call("POST", "/pipelines",
                               Json{{"name", "quick"},
                                    {"source_connector_id", source_id},
                                    {"sql_steps", {{{"name", "read"}, {"sql", "SELECT * FROM customers"},
                                                    {"transform_type", "select"}}}}},
                               201)["id"];
  const std::string run_path = "/pipelines/" + std::to_string(id) + "/run";

  auto route = [&] {
    Json run = api.Call("POST", run_path, Json::object(), 200);
    // A string task_id is required as well as success, since the route is meant to be measured
    // with its task.
    if (run["status"] != "success" || !run["task_id"].is_string()) {
      std::fprintf(stderr, "route run: %s\n", json::Write(run).c_str());
      std::exit(1);
    }
  };
  auto direct = [&] {
    auto run = program.server->pipelineSvc->RunPipeline(c, id, "bench");
    Check(run, "direct run");
    if (run->Status != "success") {
      std::fprintf(stderr, "direct run: %s\n", run->Error.c_str());
      std::exit(1);
    }
  };
  route();
  direct();
  const int reps = 50;
  bench::Compare("pipeline run: POST /pipelines/:id/run vs service", route, direct, reps, bench::kMilliseconds);
  // The added time itself, over the same alternation.
  double added[3];
  // Seconds gives the time per call, so 0.0040 s against 0.0025 s becomes 1.5 ms added. Noise can
  // make a value negative.
  for (double& a : added) a = (bench::Seconds(route, reps) - bench::Seconds(direct, reps)) * 1e3;
  // After sorting, index 1 of the three is the median and index 0 the minimum.
  std::sort(added, added + 3);
  std::printf("%-52s added median %.3f ms  (min %.3f ms, goal < 5 ms)\n", "pipeline run route", added[1], added[0]);
  (void)http.Stop();
  // The HTTP server is stopped before this, because its handler comes from program.server.
  return program.Close() ? 0 : 1;
}
