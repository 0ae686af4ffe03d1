// A whole run of a 20-cell notebook (POST "/notebooks/:id/run": every SQL
// cell through the ontology SQL service, the results stored as one run and
// answered) against the same 20 statements sent to POST
// "/ontology/sql/execute" one by one, both over HTTP to one server. p50 and
// p95 of each over 3 alternated rounds, and the min and median ratio of the
// p50s.
#include <cstdio>
#include <string>

#include "bench/caldrin/ontology_sql_fixture.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "products/caldrin/notebook/notebook.h"

using namespace vantri;
using namespace vantri::caldrin;
using namespace vantri::caldrin::bench;

int main() {
  const ctx::Context bg = ctx::Background();
  auto fixture = NewOntologySQLFixture();
  if (!fixture) return fail(ErrorText(fixture.error()));
  const auto& p = fixture->platform->db();
  if (auto st = notebook::AutoMigrate(bg, p); !st) return fail(ErrorText(st.error()));
  auto notebooks = std::make_shared<notebook::Service>(
      p, std::make_shared<notebook::OntologySQLAdapter>(fixture->svc), log::Logger());

  http::Router router;
  auto& api = router.Group("/api/v1", {[](http::Context& c) { c.Set(std::string(ctx::kUserID), std::string("u1")); }});
  query::RegisterRoutes(api, fixture->svc);
  notebook::RegisterRoutes(api, notebooks);
  http::Server server(router, {.port = 0});
  if (auto st = server.Start(); !st) return fail(ErrorText(st.error()));

  // Twenty statements of about 50 rows each.
  const ctx::Context as_user = bg.WithValue(std::string(ctx::kUserID), std::string("u1"));
  auto nb = notebooks->CreateNotebook(as_user, "bench", "", "u1");
  if (!nb) return fail(ErrorText(nb.error()));
  std::vector<std::string> statements;
  for (int i = 0; i < 20; ++i) {
    statements.push_back("SELECT id, amount, status, note FROM big_order WHERE customer_id = " + std::to_string(i));
    if (!notebooks->AddCell(as_user, nb->ID, "sql", statements.back(), {})) return fail("add cell");
  }

  http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1";
  auto post = [&](const std::string& path, const std::string& body, const char* must_hold) {
    http::Request req;
    req.method = "POST";
    req.url = base + path;
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    auto res = client.Do(bg, req);
    if (!res || res->status != 200 || res->body.find(must_hold) == std::string::npos) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(),
                   res ? res->body.substr(0, 300).c_str() : ErrorText(res.error()).c_str());
      std::exit(1);
    }
  };
  std::vector<std::string> bodies;
  for (const auto& sql : statements) bodies.push_back(json::Write(Json{{"sql", sql}}));
  auto whole_run = [&] { post("/notebooks/" + nb->ID + "/run", "", "\"status\":\"success\""); };
  auto one_by_one = [&] {
    for (const auto& b : bodies) post("/ontology/sql/execute", b, "\"row_count\":");
  };
  // Every cell must succeed: an error would make the run look cheap.
  auto first = notebooks->RunAll(as_user, nb->ID, "u1");
  if (!first) return fail(ErrorText(first.error()));
  for (const auto& [id, r] : first->Results())
    if (r.Status != "success" || r.RowCount < 50) return fail("cell " + id + ": " + r.Status + " " + r.Error);

  whole_run();
  one_by_one();
  constexpr int kCalls = 40;
  std::vector<figures> ours, anchor;
  std::vector<double> ratio;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(measure(kCalls, whole_run));
    anchor.push_back(measure(kCalls, one_by_one));
    ratio.push_back(ours.back().p50 / anchor.back().p50);
  }
  auto by_p50 = [](const figures& a, const figures& b) { return a.p50 < b.p50; };
  for (auto* v : {&ours, &anchor}) std::sort(v->begin(), v->end(), by_p50);
  std::sort(ratio.begin(), ratio.end());
  std::printf("notebook run of 20 SQL cells (~50 rows each) against the 20 statements executed one by one\n");
  std::printf("  POST /notebooks/:id/run        p50 %9.1f us  p95 %9.1f us\n", ours[1].p50, ours[1].p95);
  std::printf("  20 x POST /ontology/sql/execute p50 %9.1f us  p95 %9.1f us  p50 ratio min %.2f median %.2f\n",
              anchor[1].p50, anchor[1].p95, ratio[0], ratio[1]);
  server.Stop();
  return 0;
}
