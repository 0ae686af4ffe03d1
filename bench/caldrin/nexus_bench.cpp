// GET "/nexus/search" over the program's router on 127.0.0.1 (the real
// start-up) with 10,000 matching rows in each of cd_datasets, dashboards and
// cn_notebooks, as the administrator: p95 of the search over all default
// scopes against the slowest scope's search alone, 200 calls a round, the
// two alternated over 3 rounds.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/caldrin/ontology_sql_fixture.h"
#include "bench/lib/caldrin_start.h"
#include "bench/lib/check.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "products/caldrin/server/server.h"

using namespace vantri;
using vantri::bench::Check;

// Starts the program in-process, fills three tables by SQL, then times searches through a real
// HTTP client. A first pass times each scope by itself to find the slowest. The closures made by
// the search lambda are then replayed in rounds, and each round yields one p95 ratio. The closures
// share the flag ok, which is reset between phases and finally decides the exit code.
int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  const std::string key = "nexus-bench-signing-key-0123456789abcdef";
  auto start = vantri::bench::StartCaldrin(c, "caldrin-nexus-bench", key);
  auto server = caldrin::server::NewServer(start.cfg, start.logger, start.db);
  Check(server, "server");
  auto& s = **server;
  // A recursive counter yielding i from 1 to 10000, spliced between each INSERT's column list and
  // its SELECT. For i = 51 the dataset row is id 'd51', name 'order set 51', owner 'u1', so the
  // rows spread over 50 owners and each name contains the searched word "order".
  const char* rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) ";
  Check(start.db.Exec(c, std::string("INSERT INTO cd_datasets (id, rid, name, description, source_type, owner, "
                                     "created_at, updated_at) ") + rows +
                             "SELECT 'd' || i, 'r' || i, 'order set ' || i, 'orders', 'upload', 'u' || (i % 50), "
                             "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP FROM n"),
        "datasets");
  Check(start.db.Exec(c, std::string("INSERT INTO dashboards (name, description, owner_id, created_at, updated_at) ") +
                             rows + "SELECT 'order board ' || i, 'orders', 'u' || (i % 50), CURRENT_TIMESTAMP, "
                                    "CURRENT_TIMESTAMP FROM n"),
        "dashboards");
  Check(start.db.Exec(c, std::string("INSERT INTO cn_notebooks (id, rid, name, description, owner, created_at, "
                                     "updated_at) ") + rows +
                             "SELECT 'n' || i, 'nr' || i, 'order notes ' || i, 'orders', 'u' || (i % 50), "
                             "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP FROM n"),
        "notebooks");
  const std::string token = vantri::bench::AdminToken(c, start, key);
  // Port 0 lets the system pick a free port, so the URL below can be built only after Start has
  // succeeded.
  http::Server web(s.Handler(), {.host = "127.0.0.1", .port = 0});
  Check(web.Start(), "listen");
  http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(web.Port()) + "/api/v1/nexus/search?q=order&limit=20";
  const http::Headers headers = {{"Authorization", "Bearer " + token}};
  bool ok = true;
  auto search = [&](const std::string& scopes) {
    // The URL is built once and stored in the closure, which keeps string building out of the
    // timed calls. The client, headers and ok are captured by reference and must outlive it.
    return [&, url = base + (scopes.empty() ? "" : "&scopes=" + scopes)] {
      auto r = client.Do(c, {.method = "GET", .url = url, .headers = headers, .body = ""});
      // The flag is sticky: one bad reply keeps it false until the next reset. The test of r comes
      // before its fields are read, and the expected total equals the limit of 20 in the URL.
      ok = ok && r && r->status == 200 && r->body.find("\"total\":20") != std::string::npos;
    };
  };

  // The slowest scope alone, by its median over 20 calls.
  std::string slowest;
  double slowest_p50 = 0;
  for (const char* scope : {"objects", "metrics", "datasets", "dashboards", "notebooks"}) {
    auto one = search(scope);
    // Reset per scope, so that the "fewer hits" note speaks of this scope alone. Such a scope is
    // still timed and may become the slowest; the warm-up below then ends the run.
    ok = true;
    // One untimed call first, so that first-use costs stay out of the 20 samples.
    one();
    const auto f = caldrin::bench::measure(20, one);
    std::printf("  scope %-10s alone  p50 %9.1f us  p95 %9.1f us%s\n", scope, f.p50, f.p95, ok ? "" : "  (fewer hits)");
    // The strict comparison keeps the earlier scope on a tie.
    if (f.p50 > slowest_p50) slowest = scope, slowest_p50 = f.p50;
  }
  // The probing loop may have left the flag false for its last scope; from here on a failure
  // counts against the whole run.
  ok = true;
  auto all = search("");
  auto alone = search(slowest);
  all();
  alone();
  if (!ok) {
    std::fprintf(stderr, "a warm-up search failed\n");
    return 1;
  }
  std::vector<double> ratio;
  for (int round = 0; round < 3; ++round) {
    const auto f = caldrin::bench::measure(200, all);
    const auto g = caldrin::bench::measure(200, alone);
    // Both figures come from the same round, so a slow spell of the machine tends to weigh on both
    // sides of the ratio.
    ratio.push_back(f.p95 / g.p95);
    std::printf("  round %d: all scopes p50 %9.1f us p95 %9.1f us | %s alone p50 %9.1f us p95 %9.1f us\n", round + 1,
                f.p50, f.p95, slowest.c_str(), g.p50, g.p95);
  }
  std::sort(ratio.begin(), ratio.end());
  std::printf("%-52s p95 ratio min %7.2f median %7.2f\n", "/nexus/search all scopes / slowest scope alone", ratio[0],
              ratio[1]);
  (void)web.Stop();
  s.Stop();
  const std::string rm = "rm -rf '" + start.dir + "'";
  // The directory goes last, after the listener and the server have stopped. If a search failed,
  // the short circuit skips the removal and the directory stays behind.
  return ok && std::system(rm.c_str()) == 0 ? 0 : 1;
}
