// An object query of 1,000 order rows through the program's one object
// query service (the real start-up: demo warehouse, demo ontology, the
// server's security service and marking check) with 20 property bindings
// of markings the caller holds none of, against the same query with no
// bindings stored. Goal: within 1.1x.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/check.h"
#include "bench/lib/caldrin_start.h"
#include "bench/lib/compare.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "products/caldrin/governance/marking.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/server.h"

using namespace vantri;
using bench::Check;

namespace {

constexpr int kRows = 10'000;
constexpr int kBindings = 20;

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  log::SetLevel(log::Level::Error);
  auto start = bench::StartCaldrin(c, "caldrin-marking-bench", "marking-bench-signing-key-0123456789abcdef");
  const std::string& dir = start.dir;
  const std::string& demo = start.demo;
  auto& cfg = start.cfg;
  auto& logger = start.logger;
  db::Database* db = &start.db;
  bench::ReplaceOrders(c, demo, kRows, "'shipped'");
  auto server = caldrin::server::NewServer(cfg, logger, *db);
  Check(server, "server");
  auto& s = **server;
  auto admin = db->QueryRow(c, "SELECT id FROM users WHERE username = 'admin'");
  Check(admin, "admin");
  const std::string admin_id = *db::ToText((*admin)[0]);
  auto order_id = s.ontologySvc->ResolveObjectTypeID(c, "order");
  Check(order_id, "order type");
  auto order = s.ontologySvc->GetObjectType(c, *order_id);
  Check(order, "order type");
  const uint64_t source = order->object_type->DataSourceID;

  // Property names of the other object types: every binding is joined
  // against the properties, none hides an order column, so both sides
  // answer the same rows.
  auto names = db->Query(c,
                         "SELECT DISTINCT name FROM ontology_properties WHERE name NOT IN "
                         "(SELECT name FROM ontology_properties WHERE object_type_id = ?) ORDER BY name",
                         {static_cast<int64_t>(*order_id)});
  Check(names, "property names");
  if (names->empty()) return 1;
  for (int i = 0; i < kBindings; ++i) {
    auto m = s.markingSvc->CreateMarking(c, {.Name = "bench-" + std::to_string(i)});
    Check(m, "marking");
    Check(s.markingSvc->BindMarking(c, *m, "property", *db::ToText((*names)[i % names->size()][0])), "binding");
  }
  // The bindings set aside and put back, untimed, between the two sides.
  auto stored = [&](bool on) {
    Check(db->Exec(c, on ? "UPDATE cg_marking_bindings SET target_type = 'property'"
                         : "UPDATE cg_marking_bindings SET target_type = 'parked'"),
          "bindings");
  };

  const caldrin::semantic::Caller caller{admin_id, true};
  auto query = [&] {
    caldrin::semantic::QueryRequest req;
    req.ObjectTypeID = *order_id;
    req.Limit = 1000;
    auto r = s.semanticSvc->Execute(c, req, source, caller);
    Check(r, "object query");
    if (!r->Rows || r->Rows->size() != 1000 || (*r->Rows)[0][2].is_null()) {
      std::fprintf(stderr, "object query: %zu rows\n", r->Rows ? r->Rows->size() : 0);
      std::exit(1);
    }
  };
  stored(true);
  auto joined = db->QueryRow(c,
                             "SELECT COUNT(*) FROM cg_marking_bindings b JOIN ontology_properties p "
                             "ON p.name = b.target_id WHERE b.target_type = 'property'");
  Check(joined, "bindings");
  if (*db::ToInt((*joined)[0]) < kBindings) return 1;
  query();  // warm the page cache
  bench::Compare("object query, 1,000 rows, 20 bindings vs none", query, query, 20, bench::kMilliseconds,
                 [&] { stored(true); }, [&] { stored(false); });
  s.Stop();
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
