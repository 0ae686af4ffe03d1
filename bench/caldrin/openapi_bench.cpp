// The program's router over HTTP on 127.0.0.1 (the real start-up): GET
// "/api/docs", built and checked against the router on every request,
// against GET "/health" in the same run; p50 and p95 of each.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/caldrin_start.h"
#include "bench/lib/check.h"
#include "bench/lib/latency.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "products/caldrin/server/server.h"

using namespace vantri;
using bench::Check;

// Runs the program in-process behind a listener on a free port and times two GETs through one
// client. Both go through a helper that records success in a shared sticky flag and the size of
// the latest body. Each path is called once untimed, and a failure there ends the run before any
// figures are printed.
int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  const std::string key = "openapi-bench-signing-key-0123456789abcdef";
  auto start = bench::StartCaldrin(c, "caldrin-openapi-bench", key);
  auto server = caldrin::server::NewServer(start.cfg, start.logger, start.db);
  Check(server, "server");
  auto& s = **server;
  http::Server web(s.Handler(), {.host = "127.0.0.1", .port = 0});
  Check(web.Start(), "listen");
  http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(web.Port());
  bool ok = true;
  size_t doc_bytes = 0;
  auto get = [&](const char* path, const char* want) {
    auto r = client.Do(c, {.method = "GET", .url = base + path});
    ok = ok && r && r->status == 200 && r->body.find(want) != std::string::npos;
    if (r) doc_bytes = r->body.size();
  };
  auto docs = [&] { get("/api/docs", R"("openapi":"3.0.3")"); };
  auto health = [&] { get("/health", R"("status":"ok")"); };
  docs();
  // Copied now because the next call overwrites doc_bytes with the size of the health reply.
  const size_t size = doc_bytes;
  health();
  if (!ok) {
    std::fprintf(stderr, "a warm-up call failed\n");
    return 1;
  }
  std::printf("document: %zu bytes\n", size);
  bench::CompareP95("GET /api/docs / GET /health", 200, docs, health);
  (void)web.Stop();
  s.Stop();
  const std::string rm = "rm -rf '" + start.dir + "'";
  // Failures during the timed calls show up here, as exit code 1; the directory is then left in
  // place.
  return ok && std::system(rm.c_str()) == 0 ? 0 : 1;
}
