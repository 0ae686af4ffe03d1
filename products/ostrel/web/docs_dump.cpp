// Serves the API document routes on 127.0.0.1 and writes what they answer
// into OUT_DIR, for validate-docs.mjs:
//   openapi.json, page.html, swagger-ui.css, swagger-ui-bundle.js (bodies)
//   answers.json ({path: {"status", "content_type"}}, the asset probes too)
#include <fstream>
#include <iostream>
#include <string>

#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "products/ostrel/server/server.h"

using namespace vantri;

// Exits with 2 on wrong usage and 1 when the server does not start or a request gets no answer.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ostrel_docs_dump OUT_DIR\n";
    return 2;
  }
  const std::string out = argv[1];
  http::Router router;
  ostrel::server::RegisterDocsRoutes(router);
  // Port 0 lets the system pick a free port, so the real number is read from Port() after Start.
  http::Server server(router, {.host = "127.0.0.1", .port = 0});
  if (auto st = server.Start(); !st) {
    std::cerr << "server: " << st.error()->Error() << "\n";
    return 1;
  }
  http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // The last four entries name no file: they only record how the asset route answers other names,
  // among them an encoded "../", a dot file and a missing one.
  struct Fetch {
    const char* path;
    const char* file;  // empty: answer only
  } fetches[] = {
      {"/api/docs", "openapi.json"},
      {"/api/docs/ui", "page.html"},
      {"/api/docs/ui/assets/swagger-ui.css", "swagger-ui.css"},
      {"/api/docs/ui/assets/swagger-ui-bundle.js", "swagger-ui-bundle.js"},
      {"/api/docs/ui/assets/package.json", ""},
      {"/api/docs/ui/assets/..%2Fswagger-ui-dist%2Fpackage.json", ""},
      {"/api/docs/ui/assets/.hidden", ""},
      {"/api/docs/ui/assets/no-such-file.js", ""},
  };
  Json answers = Json::object();
  int rc = 0;
  for (const auto& f : fetches) {
    http::Request req;
    req.method = "GET";
    req.url = base + f.path;
    auto res = client.Do(ctx::Background(), req);
    // Only a request without any answer counts as a failure; an HTTP error status is data and is
    // recorded below. The loop goes on, so one failure leaves just its own path out of
    // answers.json.
    if (!res) {
      std::cerr << f.path << ": " << res.error()->Error() << "\n";
      rc = 1;
      continue;
    }
    answers[f.path] = Json{{"status", res->status}, {"content_type", std::string(res->Header("Content-Type"))}};
    // Binary mode keeps the body's bytes free of newline translation.
    if (*f.file != '\0') std::ofstream(out + "/" + f.file, std::ios::binary) << res->body;
  }
  // Written even when some fetches failed, with the answers that did arrive.
  std::ofstream(out + "/answers.json") << json::Write(answers, {.indent = 2});
  (void)server.Stop();
  return rc;
}
