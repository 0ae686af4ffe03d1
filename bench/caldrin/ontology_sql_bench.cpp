// POST "/ontology/sql/execute" answering 500 rows from a SQLite data source
// (statement checks, parse, rewrite, the platform's row and column
// rewrites, a fresh connector, the read-only run and the JSON answer over
// HTTP) against the translated statement with its arguments run directly
// through a fresh connector of the same file. p50 and p95 of each over 3
// alternated rounds, and the min and median ratio of the p50s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/config/config.h"
#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/model/migrate.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "products/caldrin/query/service.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::caldrin;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

class oneType final : public query::OntologyReader {
 public:
  oneType() {
    d_.object_type = ontology::OntologyObjectType{};
    d_.object_type->ID = 1;
    d_.object_type->Name = "big_order";
    d_.object_type->DataSourceID = 1;
    d_.object_type->BaseTable = "orders";
    d_.object_type->PkColumn = "order_id";
    for (auto [n, c] : {std::pair{"id", "order_id"}, {"customer_id", ""}, {"amount", ""}, {"status", ""}, {"note", ""}}) {
      ontology::OntologyProperty p;
      p.Name = n;
      p.MappedColumn = c;
      d_.properties.push_back(p);
    }
  }
  Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t) override { return d_; }
  Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context&, const std::string&) override {
    return std::vector<ontology::ObjectTypeSummary>{{*d_.object_type}};
  }
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context&, const std::string& name) override {
    if (name == "big_order") return 1;
    return Fail(ierr::New(ierr::ErrNotFound, "object type not found"));
  }

 private:
  ontology::ObjectTypeDetail d_;
};

struct figures {
  double p50 = 0, p95 = 0;
};

// Latencies of n calls, in microseconds.
figures measure(int n, const std::function<void()>& call) {
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto s = std::chrono::steady_clock::now();
    call();
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(lat.begin(), lat.end());
  return {lat[lat.size() / 2], lat[lat.size() * 95 / 100]};
}

}  // namespace

int main() {
  const ctx::Context bg = ctx::Background();
  auto warehouse = vantri::testing::TempSQLite();
  auto platform = vantri::testing::TempSQLite();
  if (!warehouse || !platform) return fail("temp databases");
  const auto& w = warehouse->db();
  if (!w.Exec(bg, "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, status TEXT, "
                  "note TEXT)"))
    return fail("create");
  if (!w.Exec(bg, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO orders "
                  "SELECT i, i % 97, i * 1.25, CASE i % 2 WHEN 0 THEN 'open' ELSE 'shipped' END, 'order note ' || i "
                  "FROM n"))
    return fail("fill");
  const auto& p = platform->db();
  if (auto st = model::MigratePlatformTables(bg, p, {}); !st) return fail(ErrorText(st.error()));
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Type = "sqlite";
  auto security = auth::NewSecurityService(
      auth::FromPlatform(repository::NewUserRepository(p)), auth::FromPlatform(repository::NewRoleRepository(p)),
      auth::FromPlatform(repository::NewUserRoleRepository(p)),
      auth::FromPlatform(repository::NewRolePermissionRepository(p)),
      auth::FromPlatform(repository::NewRowLevelSecurityPolicyRepository(p)),
      auth::FromPlatform(repository::NewRoleRLSPolicyRepository(p)),
      auth::FromPlatform(repository::NewSettingRepository(p)), cfg, log::Logger());
  const auto source = connector::SourceForTestURL(warehouse->url(), db::Dialect::SQLite);
  auto fresh = [source](const ctx::Context&, uint64_t) { return connector::CreateConnector(source); };
  auto svc = std::make_shared<query::OntologySQLService>(std::make_shared<oneType>(),
                                                         std::make_shared<query::PlatformSecurity>(security));
  svc->WithConnectorProvider(fresh).WithRunner(std::make_shared<query::PlatformReadOnlyRunner>(p));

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
