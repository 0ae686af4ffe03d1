// The query_data workflow node (template with bound values, data source
// choice, executor) against the executor alone on the same bound statement,
// on the demonstration warehouse, for a user with a row policy.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "bench/lib/compare.h"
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

int main() {
  char tmpl[] = "/tmp/workflow-query-bench.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string demo = dir + "/demo.db";
  const log::Logger quiet(std::make_shared<log::MemorySink>(), log::Level::Error);
  if (auto ok = ostrel::server::createDemoDataFileAt(demo, text::Now(), quiet); !ok) {
    std::fprintf(stderr, "demo warehouse: %s\n", ErrorText(ok.error()).c_str());
    return 1;
  }
  const ctx::Context c;
  auto platform = db::Database::Open("sqlite://" + dir + "/platform.db");
  if (!platform || !db::Migrate<model::DataSource>(c, *platform)) return 1;
  model::DataSource ds{.Name = "ostrel_demo_warehouse", .Type = "SQLITE", .ConnectionConfig = "{}"};
  if (!db::Insert(c, *platform, ds)) return 1;
  datasource::ConnectorCacheService::Options opts;
  opts.factory = [demo](const domain::DataSource&) {
    domain::ConnectionConfigSchema cfg;
    cfg.Database = demo;
    return connector::NewSQLiteConnector(cfg);
  };
  auto cache = std::make_shared<datasource::ConnectorCacheService>(*platform, std::chrono::seconds(300), opts);
  auth::SqlStores stores;
  stores.Grant("u1", 1, "analyst");
  stores.AddRowPolicy(1, 1, "customer_id IN (1, 2)", "orders");
  auto users = std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        model::User u;
        u.ID = id;
        u.Username = id;
        u.Roles = {model::Role{.ID = 1, .RoleName = "analyst"}};
        return std::optional<model::User>(u);
      });
  ostrel::workflow::Deps deps;
  deps.Executor = ostrel::nlq::NewQueryDataExecutor(cache, stores.Service(true, "sqlite"), users, nullptr, quiet);
  deps.DefaultDataSourceName = "ostrel_demo_warehouse";
  auto node = ostrel::workflow::NewRegistry(deps)->Create("query_data");
  const Json config{{"sql_template",
                     "SELECT customer_id, SUM(sales_amount) AS total FROM orders WHERE quantity >= {{.trigger.min}} "
                     "GROUP BY customer_id"}};
  const Json trigger{{"min", json::ExactNumber("1")}};
  ostrel::workflow::NodeInput in;
  in.Config = &config;
  in.TriggerData = &trigger;
  in.UserID = "u1";
  const std::string bound = "SELECT customer_id, SUM(sales_amount) AS total FROM orders WHERE quantity >= ? GROUP BY customer_id";
  const Json params = Json::array({json::ExactNumber("1")});
  auto check = node->Execute(c, in);
  auto direct = deps.Executor->ExecuteQuery(c, bound, "ostrel_demo_warehouse", "u1", 0, 100, params);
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
