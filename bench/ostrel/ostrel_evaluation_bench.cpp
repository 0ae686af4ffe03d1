// An evaluation run of the 106 golden cases (schema text, an instant
// generator that writes each expected statement, the secured executor on
// the demonstration warehouse, the comparison and the stored rows) against
// executing the same 212 statements directly on the warehouse; then the
// statements through the secured executor alone against the same anchor.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "bench/lib/compare.h"
#include "bench/lib/demo_warehouse.h"
#include "platform/auth/sql_testing.h"
#include "platform/auth/user_state.h"
#include "platform/connector/connector.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/connector_cache.h"
#include "platform/db/crud.h"
#include "platform/model/migrate.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/text2sql.h"
#include "products/ostrel/server/bootstrap.h"

using namespace vantri;

namespace {

// Stands in for the data catalogue so that no lookup is timed: only the text form carries
// anything, three table names, while the schema list, the data source and the project text come
// back empty.
class FixedCatalog final : public datasource::DataCatalogService {
 public:
  Result<std::vector<Json>> GetAllSchemasAndMetrics(const ctx::Context&, const std::vector<std::string>&) override {
    return std::vector<Json>{};
  }
  Result<std::string> GetAllSchemasAndMetricsAsStr(const ctx::Context&, const std::vector<std::string>&) override {
    return std::string("Table: customers\nTable: products\nTable: orders\n");
  }
  Result<std::optional<model::DataSource>> GetDataSourceByName(const ctx::Context&, const std::string&) override {
    return std::optional<model::DataSource>();
  }
  std::string GetProjectInfo(const ctx::Context&, const std::vector<std::string>&) override { return ""; }
};

// Answers each golden question with its expected statement at once.
class InstantGenerator final : public ostrel::nlq::Text2SQLService {
 public:
  // Indexes the golden statements by the exact question text. If two cases had the same question,
  // the later statement would replace the earlier one.
  InstantGenerator() {
    for (const auto& g : ostrel::evaluation::goldenCases()) sql_[g.Question] = g.ExpectedSQL;
  }
  Result<ostrel::nlq::GeneratedSQL> GenerateSQL(const ctx::Context& c, const std::string& q, const std::string& r,
                                                const std::string& d) override {
    // This call and the one for fixes both end in GenerateSQLWithDialect, so the lookup lives in
    // one place; the dialect passed on has no effect there.
    return GenerateSQLWithDialect(c, q, r, d, "sqlite");
  }
  Result<ostrel::nlq::GeneratedSQL> GenerateSQLWithDialect(const ctx::Context&, const std::string& q,
                                                           const std::string&, const std::string&,
                                                           const std::string&) override {
    // at() throws std::out_of_range for an unknown question, so this generator serves golden
    // questions only.
    return ostrel::nlq::GeneratedSQL{sql_.at(q), ""};
  }
  Result<ostrel::nlq::GeneratedSQL> GenerateSQLWithFix(const ctx::Context& c, const std::string& q,
                                                       const std::string& r, const std::string& d,
                                                       const std::string& dialect, const std::string&,
                                                       const std::string&) override {
    // A request for a fix returns the same statement as before and drops the last two arguments,
    // so a retry cannot turn a failing case into a passing one.
    return GenerateSQLWithDialect(c, q, r, d, dialect);
  }

 private:
  std::map<std::string, std::string> sql_;
};

}  // namespace

int main() {
  const log::Logger quiet(std::make_shared<log::MemorySink>(), log::Level::Error);
  const ctx::Context c;
  // The callback fills the platform database: the tables have to exist before the cases are seeded
  // into them. WAL lets reads go on beside a write, and the busy timeout makes a connection wait
  // up to 5 seconds for a lock instead of failing at once.
  auto setup = bench::OpenDemoWarehouse(c, quiet, "evaluation-bench", "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)", [&](db::Database& d) -> Status {
    VT_CHECK(model::MigratePlatformTables(c, d));
    VT_CHECK(model::MigrateAIProductTables(c, d));
    return ostrel::evaluation::SeedTestCases(c, d, quiet);
  });
  if (!setup) {
    std::fprintf(stderr, "demo warehouse: %s\n", ErrorText(setup.error()).c_str());
    return 1;
  }
  const std::string dir = setup->dir;
  const std::string demo = setup->demo;
  // Points into setup, which therefore has to stay alive and in place as long as the pointer is
  // used.
  db::Database* platform = &setup->platform;
  auto cache = setup->cache;
  auth::SqlStores stores;
  // The user u1 is set up twice: granted the role here, and given the same admin role by the user
  // loader below.
  stores.Grant("u1", 1, "admin");
  auto security = stores.Service(true, "sqlite");
  // The loader answers every id with an admin user named after that id, so it reads no database
  // itself.
  auto users = std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        model::User u;
        u.ID = id;
        u.Username = id;
        u.Roles = {model::Role{.ID = 1, .RoleName = "admin"}};
        return std::optional<model::User>(u);
      });
  auto executor = ostrel::nlq::NewQueryExecutor(
      cache, ostrel::nlq::NewPlatformSecurityEnforcer(security, users, quiet), nullptr, quiet);
  // The service gets the same executor that the second comparison calls directly, so both
  // comparisons measure one path.
  auto svc = ostrel::evaluation::NewService(*platform, std::make_shared<InstantGenerator>(), executor,
                                            std::make_shared<FixedCatalog>(), quiet);
  // Calls through the service and the executor carry the granted user's id in their context; the
  // direct queries use the bare context.
  const ctx::Context as_user = c.WithValue(std::string(ctx::kUserID), std::string("u1"));

  // One untimed run has to pass all 106 cases before anything is measured. The timed runs drop
  // their results, so this is the place where a wrong setup shows, rather than as a misleading
  // time.
  auto check = svc->RunEval(as_user);
  if (!check || check->PassedCases != 106) {
    std::fprintf(stderr, "unexpected run: %s\n", check ? ostrel::evaluation::ToJson(*check).dump().substr(0, 2000).c_str()
                                                       : ErrorText(check.error()).c_str());
    return 1;
  }
  // A second handle on the same demonstration file, which keeps the executor and its connector
  // cache out of the anchor.
  auto warehouse = db::Database::Open("sqlite://" + demo);
  if (!warehouse) return 1;
  std::vector<std::string> statements;
  for (const auto& g : ostrel::evaluation::goldenCases()) statements.push_back(g.ExpectedSQL);
  bench::Compare(
      "evaluation run, 106 cases vs 212 statements alone",
      [&] { (void)svc->RunEval(as_user); },
      [&] {
        // Two passes over 106 statements make the 212. With the instant generator, a case's
        // generated and expected statements are the same text, so repeating the list gives the
        // same work.
        for (int twice = 0; twice < 2; ++twice)
          for (const auto& sql : statements) (void)warehouse->Query(c, sql);
      },
      5, bench::kMilliseconds);
  // Where the difference goes: the same statements through the secured
  // executor alone, as the run calls it.
  bench::Compare(
      "212 statements: secured executor vs directly",
      [&] {
        // The passes and their order match the anchor's, and both sides drop the rows, so what
        // remains is the executor's own work around each statement.
        for (int twice = 0; twice < 2; ++twice)
          for (const auto& sql : statements)
            (void)executor->ExecuteQuery(as_user, sql, "ostrel_demo_warehouse", "u1", 0, 1000, Json());
      },
      [&] {
        for (int twice = 0; twice < 2; ++twice)
          for (const auto& sql : statements) (void)warehouse->Query(c, sql);
      },
      5, bench::kMilliseconds);
  std::filesystem::remove_all(dir);
  return 0;
}
