// POST "/ontology/sql/execute" answering 500 rows from a SQLite data source
// (statement checks, parse, rewrite, the platform's row and column
// rewrites, a fresh connector, the read-only run and the JSON answer over
// HTTP) against the translated statement with its arguments run directly
// through a fresh connector of the same file. p50 and p95 of each over 3
// alternated rounds, and the min and median ratio of the p50s.
#include "bench/caldrin/ontology_sql_fixture.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

using namespace vantri;
using namespace vantri::caldrin;
using namespace vantri::caldrin::bench;

int main() {
  const ctx::Context bg = ctx::Background();
  auto fixture = bench::NewOntologySQLFixture();
  if (!fixture) return fail(ErrorText(fixture.error()));
  const auto& source = fixture->source;
  auto svc = fixture->svc;

  http::Router router;
  auto& api = router.Group("/api/v1", {[](http::Context& c) { c.Set(std::string(ctx::kUserID), std::string("u1")); }});
  query::RegisterRoutes(api, svc);
  http::Server server(router, {.port = 0});
  if (auto st = server.Start(); !st) return fail(ErrorText(st.error()));
  http::Client client;
  const std::string sql = "SELECT id, customer_id, amount, status, note FROM big_order WHERE status = 'open'";
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1/ontology/sql/execute";
  req.body = json::Write(Json{{"sql", sql}});
  req.headers.push_back({"Content-Type", "application/json"});
  auto route = [&] {
    auto res = client.Do(bg, req);
    if (!res || res->status != 200 || res->body.find("\"row_count\":500") == std::string::npos) {
      std::fprintf(stderr, "execute: %s\n", res ? res->body.substr(0, 300).c_str() : ErrorText(res.error()).c_str());
      std::exit(1);
    }
  };

  auto translated = svc->Translate(bg, sql, "u1");
  if (!translated) return fail(ErrorText(translated.error()));
  const db::Args args(translated->Args.begin(), translated->Args.end());
  // The same run under a context that can be cancelled, as a request's is.
  const ctx::Context cancellable = bg.WithCancel();
  auto run_on = [&](const ctx::Context& c) {
    auto conn = connector::CreateConnector(source);
    if (!conn) std::exit(1);
    auto rows = connector::ExecuteReadOnlySQL(**conn, c, translated->SQL, connector::ReadLimits{}, nullptr, args);
    (void)(*conn)->Close();
    if (!rows || !rows->Rows || rows->Rows->size() != 500) {
      std::fprintf(stderr, "direct: %s\n", rows ? "wrong row count" : ErrorText(rows.error()).c_str());
      std::exit(1);
    }
  };
  auto direct = [&] { run_on(bg); };
  auto direct_cancellable = [&] { run_on(cancellable); };

  route();
  direct();
  constexpr int kCalls = 400;
  std::vector<figures> ours, anchor, anchor_c;
  std::vector<double> ratio, ratio_c;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(measure(kCalls, route));
    anchor.push_back(measure(kCalls, direct));
    anchor_c.push_back(measure(kCalls, direct_cancellable));
    ratio.push_back(ours.back().p50 / anchor.back().p50);
    ratio_c.push_back(ours.back().p50 / anchor_c.back().p50);
  }
  auto by_p50 = [](const figures& a, const figures& b) { return a.p50 < b.p50; };
  for (auto* v : {&ours, &anchor, &anchor_c}) std::sort(v->begin(), v->end(), by_p50);
  std::sort(ratio.begin(), ratio.end());
  std::sort(ratio_c.begin(), ratio_c.end());
  std::printf("ontology SQL execute, 500 rows (%s)\n", translated->SQL.c_str());
  std::printf("  route                     p50 %9.1f us  p95 %9.1f us\n", ours[1].p50, ours[1].p95);
  std::printf("  direct                    p50 %9.1f us  p95 %9.1f us  p50 ratio min %.2f median %.2f\n",
              anchor[1].p50, anchor[1].p95, ratio[0], ratio[1]);
  std::printf("  direct, cancellable ctx   p50 %9.1f us  p95 %9.1f us  p50 ratio min %.2f median %.2f\n",
              anchor_c[1].p50, anchor_c[1].p95, ratio_c[0], ratio_c[1]);
  server.Stop();
  return 0;
}
