// The query_data workflow node (template with bound values, data source
// choice, executor) against the executor alone on the same bound statement,
// on the demonstration warehouse, for a user with a row policy.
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
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/workflow/registry.h"

using namespace vantri;

// Measures what the query_data node adds on top of the query executor it calls. Both sides share
// one executor, one demonstration warehouse and one user whose role carries a row policy, so the
// difference lies in the node's own work: rendering the template, binding the value and choosing
// the data source. Each side is run once and the answers compared before timing starts, so two
// different queries are never timed against each other.
int main() {
  const log::Logger quiet(std::make_shared<log::MemorySink>(), log::Level::Error);
  const ctx::Context c;
  auto setup = bench::OpenDemoWarehouse(c, quiet, "workflow-query-bench", "", [&](db::Database& d) -> Status {
    return db::Migrate<model::DataSource>(c, d);
  });
  if (!setup) {
    std::fprintf(stderr, "demo warehouse: %s\n", ErrorText(setup.error()).c_str());
    return 1;
  }
  const std::string dir = setup->dir;
  auto cache = setup->cache;
  auth::SqlStores stores;
  stores.Grant("u1", 1, "analyst");
  // The policy leaves only customers 1 and 2 visible in orders. Grouped by customer_id, that gives
  // at most two rows, and the check below expects exactly 2.
  stores.AddRowPolicy(1, 1, "customer_id IN (1, 2)", "orders");
  auto users = std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        model::User u;
        u.ID = id;
        u.Username = id;
        // The role id and name repeat those granted in the stores above; the two must stay in step
        // for the policy to reach this user.
        u.Roles = {model::Role{.ID = 1, .RoleName = "analyst"}};
        return std::optional<model::User>(u);
      });
  ostrel::workflow::Deps deps;
  deps.Executor = ostrel::nlq::NewQueryDataExecutor(cache, stores.Service(true, "sqlite"), users, nullptr, quiet);
  // The node's config names no data source, so it falls back to this default, the same name the
  // direct calls pass.
  deps.DefaultDataSourceName = "ostrel_demo_warehouse";
  auto node = ostrel::workflow::NewRegistry(deps)->Create("query_data");
  const Json config{{"sql_template",
                     "SELECT customer_id, SUM(sales_amount) AS total FROM orders WHERE quantity >= {{.trigger.min}} "
                     "GROUP BY customer_id"}};
  const Json trigger{{"min", json::ExactNumber("1")}};
  ostrel::workflow::NodeInput in;
  // The input keeps pointers, so config and trigger must outlive each Execute call made with it.
  in.Config = &config;
  in.TriggerData = &trigger;
  in.UserID = "u1";
  const std::string bound = "SELECT customer_id, SUM(sales_amount) AS total FROM orders WHERE quantity >= ? GROUP BY customer_id";
  const Json params = Json::array({json::ExactNumber("1")});
  auto check = node->Execute(c, in);
  auto direct = deps.Executor->ExecuteQuery(c, bound, "ostrel_demo_warehouse", "u1", 0, 100, params);
  // The error and the direct result are tested first, so neither answer is dereferenced when it is
  // absent. Comparing sql with the bound text also proves that the placeholder became a ? and the
  // value was not pasted into the statement.
  if (check.Err || !direct || check.Output->Data["rows"] != (*direct)["rows"] ||
      check.Output->Data["row_count"] != 2 || check.Output->Data["sql"] != bound) {
    std::fprintf(stderr, "unexpected answer: %s %s\n", ErrorText(check.Err).c_str(),
                 check.Output ? check.Output->Data.dump().c_str() : "");
    return 1;
  }
  bench::Compare(
      "query_data node vs executor alone, same bound statement",
      [&] { (void)node->Execute(c, in); },
      [&] { (void)deps.Executor->ExecuteQuery(c, bound, "ostrel_demo_warehouse", "u1", 0, 100, params); }, 1000);
  std::filesystem::remove_all(dir);
  return 0;
}
