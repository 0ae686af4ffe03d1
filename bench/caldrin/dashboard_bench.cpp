// Chart data over HTTP (the real start-up: demo warehouse with 20,000
// generated orders, ontology, the server's chart and object query
// services), for a user who may read orders (no administrator, whose
// object queries skip the security rewriting): POST
// "/api/v1/charts/:id/data" of a chart on the user's dashboard (order_id,
// status, amount; 1,000 rows) against POST "/api/v1/objects/:id/query"
// asking the same fields and limit. Goal: within 1.1x.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/caldrin_api.h"
#include "bench/lib/caldrin_program.h"
#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/model/identity.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"

using namespace vantri;
using bench::Check;

namespace {

// Starts the program in-process, writes an analyst, a role and its grant straight through the
// repositories, and signs a token for that user. From then on the work goes through HTTP as the
// analyst: it creates a chart, places it on a dashboard and reads its data. The chart and the
// plain object query name the same three properties and share one limit and one row check, so both
// sides answer the same question. Both are called once before the timing.
constexpr int kRows = 20'000;
// Used in both request bodies and in the row check. It must not exceed kRows, since a shorter
// answer ends the run.
constexpr int kLimit = 1'000;

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  log::Logger logger(std::make_shared<log::MemorySink>(), log::Level::Error);
  const std::string prefix = "caldrin-dashboard-bench";
  auto program = bench::OpenCaldrinProgram(c, prefix, kRows, logger);
  http::Server http(program.server->Handler(), http::ServerOptions{.host = "127.0.0.1", .port = 0});
  Check(http.Start(), "http");
  // The token's exp claim counts whole seconds since the epoch; two hours ahead outlasts the run.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       (text::Now() + std::chrono::hours(2)).time_since_epoch()).count();
  // An analyst reading orders.
  model::User analyst;
  // The id is chosen here, and the token's id claim and the role assignment both use it. No
  // password login takes place, as the token is signed directly.
  analyst.ID = "bench-analyst";
  analyst.Username = "analyst";
  analyst.HashedPassword = "no-hash";
  Check(repository::NewUserRepository(program.db)->Create(c, analyst), "user");
  model::Role readers;
  readers.RoleName = "order_readers";
  Check(repository::NewRoleRepository(program.db)->Create(c, readers), "role");
  // The single permission this role gets. The grant and the assignment below both need readers.ID,
  // which this function does not set itself, so they follow the role's Create.
  model::RolePermission read;
  read.RoleID = readers.ID;
  read.PermissionType = "ontology";
  read.ResourceName = "ontology:order:read";
  Check(repository::NewRolePermissionRepository(program.db)->Create(c, read), "grant");
  Check(repository::NewUserRoleRepository(program.db)->AssignRoleToUser(c, analyst.ID, readers.ID), "assign");
  // HS256 uses one key for signing and checking, so this text has to equal the server's key or the
  // calls below are refused.
  auto token = security::SignToken("HS256", Json{{"sub", "analyst"}, {"id", analyst.ID}, {"exp", exp}},
                                   prefix + "-signing-key-0123456789abcdef");
  Check(token, "token");
  bench::CaldrinApi api{http::Client(http::ClientOptions{.timeout = std::chrono::seconds(60)}),
          "http://127.0.0.1:" + std::to_string(http.Port()) + "/api/v1", "Bearer " + *token};

  auto type = program.db.QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'order'");
  Check(type, "order type");
  const auto order = static_cast<uint64_t>(*db::ToInt((*type)[0]));
  // The three properties are spread over x_axis, y_axis and group_by; together they match the
  // fields of the object query below. Change them in both places.
  uint64_t chart = api.Call("POST", "/charts",
                            Json{{"name", "orders"},
                                 {"chart_type", "table"},
                                 {"object_type_id", order},
                                 {"x_axis", {{"property", "order_id"}}},
                                 {"y_axis", {{"property", "status"}}},
                                 {"group_by", {{"property", "amount"}}}},
                            201)["id"];
  // On a dashboard: the access check walks its placements.
  uint64_t board = api.Call("POST", "/dashboards", Json{{"name", "bench"}}, 201)["id"];
  api.Call("POST", "/dashboards/" + std::to_string(board) + "/charts", Json{{"chart_id", chart}}, 201);

  // Accepts exactly kLimit rows. Otherwise it prints the first 300 characters of the answer and
  // exits, so a quick error reply cannot pass as a good timing.
  auto rows = [](const Json& d, const char* what) {
    if (!d["rows"].is_array() || d["rows"].size() != static_cast<size_t>(kLimit)) {
      std::fprintf(stderr, "%s: %s\n", what, json::Write(d).substr(0, 300).c_str());
      std::exit(1);
    }
  };
  const std::string data_path = "/charts/" + std::to_string(chart) + "/data";
  const std::string query_path = "/objects/" + std::to_string(order) + "/query";
  const Json query = {{"fields", {"order_id", "status", "amount"}}, {"limit", kLimit}};
  // The row check runs inside both timed lambdas and so adds the same kind of cost to each side.
  auto chartData = [&] { rows(api.Call("POST", data_path, Json{{"limit", kLimit}}, 200), "chart data"); };
  auto objectQuery = [&] { rows(api.Call("POST", query_path, query, 200), "object query"); };
  // Untimed first calls, so that neither side alone pays for cold caches in the comparison.
  chartData();
  objectQuery();
  bench::Compare("chart data, 1,000 rows vs object query", chartData, objectQuery, 50, bench::kMilliseconds);
  (void)http.Stop();
  return program.Close() ? 0 : 1;
}
