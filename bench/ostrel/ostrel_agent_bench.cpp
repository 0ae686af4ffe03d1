// An agent task (plan, two recorded steps, summary, task rows) with a model
// that answers at once, against its two tool calls through the pipeline
// directly, on the demonstration warehouse.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "bench/lib/compare.h"
#include "bench/lib/demo_warehouse.h"
#include "platform/auth/sql_testing.h"
#include "platform/auth/user_state.h"
#include "platform/connector/connector.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/connector_cache.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/ai_agents.h"
#include "platform/model/catalog.h"
#include "products/ostrel/agent/service.h"
#include "products/ostrel/nlq/nlq_testing.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/tools/builtin.h"
#include "products/ostrel/tools/pipeline.h"

using namespace vantri;

int main() {
  // Log records go to memory, and the level is set to Error, so logging neither mixes with the
  // results nor adds terminal output to the timings.
  const log::Logger quiet(std::make_shared<log::MemorySink>(), log::Level::Error);
  const ctx::Context c;
  auto setup = bench::OpenDemoWarehouse(c, quiet, "agent-bench", "", [&](db::Database& d) -> Status {
    VT_CHECK(db::Migrate<model::DataSource>(c, d));
    VT_CHECK(db::Migrate<model::AgentTask>(c, d));
    return db::Migrate<model::AgentStepLog>(c, d);
  });
  if (!setup) {
    std::fprintf(stderr, "demo warehouse: %s\n", ErrorText(setup.error()).c_str());
    return 1;
  }
  const std::string dir = setup->dir;
  // Points into setup, which therefore has to stay alive, and in place, for as long as the
  // services built on it are used.
  db::Database* platform = &setup->platform;
  auto cache = setup->cache;
  auth::SqlStores stores;
  // Role 1 gets its grant here, and the user loader below returns the same role ID and name. The
  // two must match for u1's queries to pass the permission check.
  stores.Grant("u1", 1, "admin");
  auto security = stores.Service(true, "sqlite");
  auto users = std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        model::User u;
        u.ID = id;
        u.Username = id;
        u.Roles = {model::Role{.ID = 1, .RoleName = "admin"}};
        return std::optional<model::User>(u);
      });
  const std::string sql = "SELECT customer_name, city FROM customers ORDER BY customer_id";
  // The answer is fixed in advance, so no real model's delay enters the timing. The pointer is
  // shared with the registered tools, and the SQL sits between the tags from which the nlq_to_sql
  // tool takes it.
  auto model = std::make_shared<ostrel::nlq::ScriptedLLM>();
  model->answer = "<SQL>" + sql + "</SQL><EXPLANATION>按问题查询</EXPLANATION>";
  auto registry = ostrel::tools::NewToolRegistry();
  // The catalog service handed to the tools reads table and column descriptions, so their tables
  // are created before the tools are registered.
  if (!db::Migrate<model::TableSchema>(c, *platform) || !db::Migrate<model::ColumnSchema>(c, *platform)) return 1;
  if (auto ok = ostrel::tools::RegisterBuiltins({.ConnectorCache = cache,
                                                 .Catalog = datasource::NewDataCatalogService(*platform),
                                                 .Security = security,
                                                 .LLM = model,
                                                 .DefaultDataSourceName = "ostrel_demo_warehouse",
                                                 .Logger = quiet,
                                                 .UserStates = users},
                                                *registry);
      !ok) {
    std::fprintf(stderr, "%s\n", ErrorText(ok.error()).c_str());
    return 1;
  }
  auto executor = ostrel::tools::NewExecutor(registry, security, nullptr, quiet);
  auto svc = ostrel::agent::NewService(*platform, ostrel::agent::NewRuleAgent(executor, quiet), nullptr, quiet);
  const std::string goal = "列出全部客户";
  // The direct tool calls take the user from the context, while RunSync is given the id as an
  // argument and the plain context.
  const ctx::Context as_user = ostrel::tools::WithUserID(c, "u1");
  // Chains the two tools by hand: the SQL that the first returns is the input of the second. There
  // is no plan, step log or summary, which is the extra work the comparison brings out.
  auto direct = [&] {
    auto first = executor->Execute(as_user, "nlq_to_sql", Json{{"question", goal}});
    return executor->Execute(as_user, "query_data", Json{{"sql", first.Value["sql"]}});
  };
  // Both paths run once before the timing, so that two quick failures are not compared. The task
  // must be completed and the query must return 3 rows; a missing task is caught first, before its
  // status is read.
  auto task = svc->RunSync(c, "", goal, "u1");
  auto check = direct();
  if (!task || task->Status != "completed" || check.Err || check.Value["rows"].size() != 3) {
    std::fprintf(stderr, "unexpected answer: %s %s\n", task ? task->Error.c_str() : ErrorText(task.error()).c_str(),
                 ErrorText(check.Err).c_str());
    return 1;
  }
  // Each pass stores another task with its steps, so the task tables grow during the run. The
  // direct side makes the same two tool calls without those rows.
  bench::Compare(
      "agent task vs its two tool calls", [&] { (void)svc->RunSync(c, "", goal, "u1"); }, [&] { (void)direct(); },
      200);
  std::filesystem::remove_all(dir);
  return 0;
}
