// query_data through the whole execution pipeline (lookup, parameter check,
// permission, time limit, crash containment) against the tool's own
// Execute of the same statement, on the demonstration warehouse, for a user
// with a row policy.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "bench/lib/compare.h"
#include "bench/lib/demo_warehouse.h"
#include "platform/auth/sql_testing.h"
#include "platform/auth/user_state.h"
#include "platform/connector/connector.h"
#include "platform/datasource/connector_cache.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/catalog.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/tools/builtin.h"
#include "products/ostrel/tools/pipeline.h"

using namespace vantri;

// Builds one setup and times two routes through it: the connector cache and security service feed
// the built-in tools, the registry holds those tools, and the executor finds them there by name.
// One answer is verified before timing starts, because the timed calls discard their results. A
// setup failure or a wrong answer ends the run with status 1.
int main() {
  const log::Logger quiet(std::make_shared<log::MemorySink>(), log::Level::Error);
  const ctx::Context c;
  auto setup = bench::OpenDemoWarehouse(c, quiet, "tools-bench", "", [&](db::Database& d) -> Status {
    return db::Migrate<model::DataSource>(c, d);
  });
  if (!setup) {
    std::fprintf(stderr, "demo warehouse: %s\n", ErrorText(setup.error()).c_str());
    return 1;
  }
  const std::string dir = setup->dir;
  auto cache = setup->cache;
  auth::SqlStores stores;
  stores.Grant("u1", 1, "admin");
  stores.AddRowPolicy(1, 1, "customer_id IN (1, 2)", "orders");
  auto security = stores.Service(true, "sqlite");
  // The loader answers for whatever id it is asked about, without a database. Role 1, admin,
  // matches the role granted to u1 above.
  auto users = std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        model::User u;
        u.ID = id;
        u.Username = id;
        u.Roles = {model::Role{.ID = 1, .RoleName = "admin"}};
        return std::optional<model::User>(u);
      });
  auto registry = ostrel::tools::NewToolRegistry();
  if (auto ok = ostrel::tools::RegisterBuiltins({.ConnectorCache = cache,
                                                 .Security = security,
                                                 .DefaultDataSourceName = "ostrel_demo_warehouse",
                                                 .Logger = quiet,
                                                 .UserStates = users},
                                                *registry);
      !ok) {
    std::fprintf(stderr, "%s\n", ErrorText(ok.error()).c_str());
    return 1;
  }
  // The null argument stands in the audit service's place, so no audit record is part of the
  // measured cost.
  auto executor = ostrel::tools::NewExecutor(registry, security, nullptr, quiet);
  auto tool = *registry->Get("query_data");
  const Json params{{"sql", "SELECT customer_id, SUM(sales_amount) AS total FROM orders GROUP BY customer_id"}};
  const ctx::Context as_user = ostrel::tools::WithUserID(c, "u1");
  auto check = executor->Execute(as_user, "query_data", params);
  // The statement groups by customer_id and the row policy admits only customers 1 and 2, so the
  // answer must have exactly two rows; with another count the timings would describe a different
  // query. Err is tested first, so rows is read only after a successful call.
  if (check.Err || check.Value["rows"].size() != 2) {
    std::fprintf(stderr, "unexpected answer: %s %s\n", ErrorText(check.Err).c_str(), check.Value.dump().c_str());
    return 1;
  }
  bench::Compare(
      "query_data: pipeline Execute vs tool Execute",
      [&] { (void)executor->Execute(as_user, "query_data", params); },
      [&] { (void)tool->Execute(as_user, params); }, 1000);
  std::filesystem::remove_all(dir);
  return 0;
}
