// The ontology SQL service of caldrin's benchmarks: the object type
// big_order over 5000 rows of a temporary SQLite warehouse (2500 "open"),
// the platform's row and column rewrites over a temporary platform
// database, a fresh connector per statement; and the latency figures the
// benchmarks print.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/config/config.h"
#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "platform/model/migrate.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "products/caldrin/query/service.h"
#include "testing/testdb.h"

namespace vantri::caldrin::bench {


// Builds an ontology SQL service over two temporary SQLite databases and supplies the timing used
// to measure calls to it. The builder fills the warehouse, migrates the platform tables, and joins
// both to an in-memory ontology of one object type. A benchmark keeps the returned fixture alive
// while it passes closures to the timing function. Errors in main are printed by the helper here,
// whose result of 1 doubles as the exit code.
inline int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Serves the ontology from memory, so that metadata lookups cost no database read. Ids are
// ignored: any id gets the same detail, and only the lookup by name can fail.
class oneType final : public query::OntologyReader {
 public:
  oneType() {
    d_.object_type = ontology::OntologyObjectType{};
    d_.object_type->ID = 1;
    d_.object_type->Name = "big_order";
    d_.object_type->DataSourceID = 1;
    d_.object_type->BaseTable = "orders";
    d_.object_type->PkColumn = "order_id";
    // Only id is mapped to a differently named column, order_id; the others leave the mapping
    // empty and bear the names of warehouse columns. The first element spells out std::pair
    // because the list's type is deduced from it; the bare braces convert to that type.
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

// Both values are in microseconds when filled by measure.
struct figures {
  double p50 = 0, p95 = 0;
};

// Latencies of n calls, in microseconds.
inline figures measure(int n, const std::function<void()>& call) {
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The steady clock never runs backwards, so a change of the system time cannot distort a
    // sample.
    auto s = std::chrono::steady_clock::now();
    call();
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(lat.begin(), lat.end());
  // Indexes into the sorted samples, without interpolation: n = 200 reads positions 100 and 190, n
  // = 20 reads 10 and 19, the latter being the largest sample. n must be at least 1, since an
  // empty vector has no element to read.
  return {lat[lat.size() / 2], lat[lat.size() * 95 / 100]};
}


// The warehouse, the platform database and the service over them.
struct OntologySQLFixture {
  // Optional, so that the fixture can exist before its databases are opened. Members are destroyed
  // in reverse order, so the fixture drops its hold on the service before the databases go.
  std::optional<vantri::testing::TestDB> warehouse, platform;
  domain::DataSource source;
  std::shared_ptr<query::OntologySQLService> svc;
};

inline Result<OntologySQLFixture> NewOntologySQLFixture() {
  const ctx::Context bg = ctx::Background();
  OntologySQLFixture f;
  VT_TRY(auto warehouse, vantri::testing::TempSQLite());
  VT_TRY(auto platform, vantri::testing::TempSQLite());
  f.warehouse.emplace(std::move(warehouse));
  f.platform.emplace(std::move(platform));
  const auto& w = f.warehouse->db();
  VT_CHECK(w.Exec(bg, "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, "
                      "status TEXT, note TEXT)"));
  // Row 194 gets customer 0, amount 242.5 and status 'open'. As 5000 = 97 * 51 + 53, customers 1
  // to 53 have 52 rows and the rest 51, which satisfies the notebook benchmark's demand for at
  // least 50 rows per cell.
  VT_CHECK(w.Exec(bg, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO "
                      "orders SELECT i, i % 97, i * 1.25, CASE i % 2 WHEN 0 THEN 'open' ELSE 'shipped' END, "
                      "'order note ' || i FROM n"));
  const auto& p = f.platform->db();
  // The platform tables must exist before the repositories below are queried for users, roles and
  // policies.
  VT_CHECK(model::MigratePlatformTables(bg, p, {}));
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Type = "sqlite";
  auto security = auth::NewSecurityService(
      auth::FromPlatform(repository::NewUserRepository(p)), auth::FromPlatform(repository::NewRoleRepository(p)),
      auth::FromPlatform(repository::NewUserRoleRepository(p)),
      auth::FromPlatform(repository::NewRolePermissionRepository(p)),
      auth::FromPlatform(repository::NewRowLevelSecurityPolicyRepository(p)),
      auth::FromPlatform(repository::NewRoleRLSPolicyRepository(p)),
      auth::FromPlatform(repository::NewSettingRepository(p)), cfg, log::Logger());
  f.source = connector::SourceForTestURL(f.warehouse->url(), db::Dialect::SQLite);
  // The source is copied into the closure, because f is a local that leaves this function while
  // the provider lives on in the service. The id is ignored, so each request opens a new connector
  // to the warehouse.
  auto fresh = [source = f.source](const ctx::Context&, uint64_t) { return connector::CreateConnector(source); };
  f.svc = std::make_shared<query::OntologySQLService>(std::make_shared<oneType>(),
                                                      std::make_shared<query::PlatformSecurity>(security));
  f.svc->WithConnectorProvider(fresh).WithRunner(std::make_shared<query::PlatformReadOnlyRunner>(p));
  return f;
}

}  // namespace vantri::caldrin::bench
