// The program's application routes over HTTP (the real start-up: demo
// warehouse with 5,000 orders, ontology, object queries):
//   - the page data of a page of 10 list components of 100 order rows
//     against the 10 equivalent POST "/api/v1/objects/:id/query" calls
//     (goal: within 1.2x);
//   - installing a marketplace application of 10 pages with 10 components
//     each against creating the same records through the "/apps" routes
//     (goal: faster).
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
#include "platform/security/jwt.h"
#include "platform/text/text.h"

using namespace vantri;
using bench::Check;

namespace {

// Runs the program in-process behind a loopback HTTP server and drives it with one administrator
// client. Setup builds an app page and, beside it, a list of query bodies that ask for the same
// rows as its components. The second half builds a source app, publishes it and times an install
// against a rebuild through the routes. The lambdas share the client, ids and bodies by reference,
// so each must run after the setup it captures. A short row count or an unsuccessful install ends
// the process with exit code 1.
constexpr int kRows = 5'000;

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  log::Logger logger(std::make_shared<log::MemorySink>(), log::Level::Error);
  const std::string prefix = "caldrin-apps-bench";
  auto program = bench::OpenCaldrinProgram(c, prefix, kRows, logger);
  // Port 0 lets the system choose a free port; the number is known only once Start has succeeded,
  // so the client is built after it.
  http::Server http(program.server->Handler(), http::ServerOptions{.host = "127.0.0.1", .port = 0});
  Check(http.Start(), "http");
  const auto api = bench::AdminApi(program, http.Port(), prefix + "-signing-key-0123456789abcdef");

  auto type = program.db.QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'order'");
  Check(type, "order type");
  const auto order = static_cast<uint64_t>(*db::ToInt((*type)[0]));

  // A page of 10 lists, each of 100 orders of one status.
  const char* statuses[] = {"shipped", "pending", "cancelled"};
  uint64_t app = api.Call("POST", "/apps", Json{{"name", "bench_page"}, {"display_name", "Bench"}}, 201)["id"];
  const std::string A = "/apps/" + std::to_string(app);
  uint64_t page = api.Call("POST", A + "/pages", Json{{"name", "orders"}}, 201)["id"];
  std::vector<Json> queries;
  for (int i = 0; i < 10; ++i) {
    // The statuses repeat over the ten lists: i = 0, 3, 6 and 9 ask for shipped, while pending and
    // cancelled get three lists each.
    Json filters = Json::array({{{"field", "status"}, {"op", "eq"}, {"value", statuses[i % 3]}}});
    Json fields = Json::array({"order_id", "customer_id", "amount", "status"});
    api.Call("POST", A + "/pages/" + std::to_string(page) + "/components",
             Json{{"component_type", "table"}, {"title", "list"}, {"position_y", i}, {"object_type_id", order},
                  {"data_binding", {{"properties", fields}, {"filters", filters}, {"page_size", 100}}}},
             201);
    // Mirrors the component's binding, with limit standing where the component has page_size.
    // Change fields, filters or the 100 in both places, or the two sides no longer do the same
    // work.
    queries.push_back(Json{{"fields", fields}, {"filters", filters}, {"limit", 100}});
  }
  // One request answers for the whole page. Each returned component must hold exactly 100 rows, so
  // the warehouse needs at least 100 orders of each of the three statuses.
  auto pageData = [&] {
    Json d = api.Call("POST", A + "/pages/" + std::to_string(page) + "/data", Json{{"params", Json::object()}}, 200);
    for (const auto& comp : d["components"])
      if (!comp["rows"].is_array() || comp["rows"].size() != 100) {
        std::fprintf(stderr, "page data: %s\n", json::Write(comp).substr(0, 300).c_str());
        std::exit(1);
      }
  };
  auto tenQueries = [&] {
    for (const auto& q : queries) {
      Json d = api.Call("POST", "/objects/" + std::to_string(order) + "/query", q, 200);
      if (!d["rows"].is_array() || d["rows"].size() != 100) {
        std::fprintf(stderr, "object query: %s\n", json::Write(d).substr(0, 300).c_str());
        std::exit(1);
      }
    }
  };
  // An untimed call of each side checks the answers and takes the first-call costs before the
  // timing starts.
  pageData();
  tenQueries();
  bench::Compare("page data, 10 lists x 100 rows vs 10 object queries", pageData, tenQueries, 5,
                 bench::kMilliseconds);

  // An application of 10 pages x 10 components, published once.
  uint64_t src = api.Call("POST", "/apps", Json{{"name", "bench_src"}, {"display_name", "Src"}}, 201)["id"];
  const Json comp = {{"component_type", "table"}, {"title", "c"}, {"object_type_id", order},
                     {"data_binding", {{"properties", {"order_id", "amount"}}, {"page_size", 20}}}};
  // Sends 110 requests for one app: 10 for pages and 10 x 10 for components. A component needs the
  // id its page was given, so the calls cannot be reordered.
  auto build = [&](uint64_t id) {
    const std::string base = "/apps/" + std::to_string(id);
    for (int p = 0; p < 10; ++p) {
      uint64_t pid = api.Call("POST", base + "/pages", Json{{"name", "p" + std::to_string(p)}, {"ordinal", p}}, 201)["id"];
      for (int k = 0; k < 10; ++k) {
        // A fresh copy of the shared template for each component; position_y is the only field
        // that differs.
        Json b = comp;
        b["position_y"] = k;
        api.Call("POST", base + "/pages/" + std::to_string(pid) + "/components", b, 201);
      }
    }
  };
  build(src);
  const std::string item =
      api.Call("POST", "/marketplace/items", Json{{"source_type", "app"}, {"source_id", std::to_string(src)}}, 200)["id"];
  auto install = [&] {
    Json rec = api.Call("POST", "/marketplace/items/" + item + "/install", nullptr, 200);
    // HTTP status 200 is not enough here: the returned record carries its own status, and that has
    // to say success.
    if (rec["status"] != "success") {
      std::fprintf(stderr, "install: %s\n", json::Write(rec).c_str());
      std::exit(1);
    }
  };
  int made = 0;
  // Counts 111 requests against the single one of install. The counter gives each copy a new name
  // (bench_copy_1, bench_copy_2), and dropCopies does not match those names.
  auto byRoutes = [&] {
    uint64_t id = api.Call("POST", "/apps", Json{{"name", "bench_copy_" + std::to_string(++made)}, {"display_name", "Copy"}}, 201)["id"];
    build(id);
  };
  // Each install takes the source's name with this second's suffix: the
  // copies of earlier timings go first.
  auto dropCopies = [&] {
    // Children go before parents, because each subquery finds its rows through the parent tables.
    // With the applications deleted first, the other two statements would match nothing. The
    // pattern needs the _imported_ part, so the source bench_src itself stays.
    Check(program.db.Exec(c, "DELETE FROM app_components WHERE page_id IN (SELECT p.id FROM app_pages p JOIN applications a "
                             "ON a.id = p.application_id WHERE a.name LIKE 'bench_src_imported_%')"),
          "drop components");
    Check(program.db.Exec(c, "DELETE FROM app_pages WHERE application_id IN (SELECT id FROM applications WHERE name LIKE "
                             "'bench_src_imported_%')"),
          "drop pages");
    Check(program.db.Exec(c, "DELETE FROM applications WHERE name LIKE 'bench_src_imported_%'"), "drop apps");
  };
  dropCopies();
  // A first untimed install, cleared again at once so that its name is free for the timed one.
  install();
  dropCopies();
  bench::Compare("install, 10 pages x 10 components vs /apps routes", install, byRoutes, 1, bench::kMilliseconds,
                 dropCopies);
  (void)http.Stop();
  return program.Close() ? 0 : 1;
}
