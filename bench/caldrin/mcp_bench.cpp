// The program's router over HTTP on 127.0.0.1 (the real start-up: demo
// warehouse with 1,000 generated orders, demo ontology, security):
// tools/call query_objects of 100 rows against POST "/api/v1/objects/:id/query"
// with the same query, both as the administrator. Goal: within 1.2x.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/caldrin_start.h"
#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/server/server.h"

using namespace vantri;
using bench::Check;

// Starts the server in-process and sends both kinds of call through one client, one administrator
// token and one post helper, so the two sides differ only in path, body and expected text. Each is
// tried once before the timing, and a failure there stops the run. The ok flag gathers every later
// result and decides the exit code.
int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  const std::string key = "mcp-bench-signing-key-0123456789abcdef";
  auto start = bench::StartCaldrin(c, "caldrin-mcp-bench", key);
  bench::ReplaceOrders(c, start.demo, 1000, "'shipped'");
  // Has to be set before NewServer receives the configuration, as the server is built from it.
  start.cfg->Caldrin.MCP.Enabled = true;
  auto server = caldrin::server::NewServer(start.cfg, start.logger, start.db);
  Check(server, "server");
  auto& s = **server;
  auto order = s.ontologySvc->ResolveObjectTypeID(c, "order");
  Check(order, "order type");
  const std::string token = vantri::bench::AdminToken(c, start, key);
  http::Server web(s.Handler(), {.host = "127.0.0.1", .port = 0});
  Check(web.Start(), "listen");
  http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(web.Port()) + "/api/v1";
  const http::Headers headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  bool ok = true;
  auto post = [&](const std::string& path, const std::string& body, const char* want) {
    auto r = client.Do(c, {.method = "POST", .url = base + path, .headers = headers, .body = body});
    // The flag never returns to true after a failure. The order of the tests matters: r is checked
    // before its status and body are read.
    ok = ok && r && r->status == 200 && r->body.find(want) != std::string::npos;
  };
  const std::string rpc =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_objects","arguments":{"object_type":"order","limit":100}}})";
  const std::string route = "/objects/" + std::to_string(*order) + "/query";
  // The backslashes are part of the searched text: the tool's result is JSON carried inside a JSON
  // string, so its quotes arrive escaped. The direct route's answer is plain JSON and is matched
  // without them.
  auto tool = [&] { post("/mcp", rpc, R"(\"total\":100)"); };
  auto direct = [&] { post(route, R"({"limit":100})", R"("code":0)"); };
  tool();
  direct();
  if (!ok) {
    std::fprintf(stderr, "a warm-up call failed\n");
    return 1;
  }
  bench::Compare("tools/call query_objects 100 rows / object query route", tool, direct, 50, bench::kMilliseconds);
  (void)web.Stop();
  // Stopped before the directory under it is removed.
  s.Stop();
  const std::string rm = "rm -rf '" + start.dir + "'";
  // The removal runs only when all calls succeeded; after a failure the directory stays and the
  // exit code is 1.
  return ok && std::system(rm.c_str()) == 0 ? 0 : 1;
}
