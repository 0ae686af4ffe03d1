// The ontology's hot and growing paths against an anchor in the same run,
// alternated over 3 rounds; min and median of ours / anchor are printed.
//
//   ontology_bench          (SQLite in a temp folder)
//
//  1. EvalCondition of a typical rule, with and without one stored-function
//     call; anchor: the same rule written directly in C++.
//  2. Listing object types and building the validation context (what every
//     change does) with 14, 200 and 1,000 object types; anchor: one query
//     per type (three for the listing). AddProperty is timed alone.
//  3. Impact analysis with 100,000 lineage edges; anchor: the database
//     filtering the same edges with LIKE.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "products/caldrin/workflow/expr.h"
#include "products/caldrin/ontology/functions.h"
#include "products/caldrin/ontology/service.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::caldrin::ontology;
using namespace vantri::caldrin::workflow;

namespace {

using bench::Alone;
using bench::Compare;

// Ends the process with status 1 on failure. It also wraps calls inside the timed lambdas, so a
// failing call stops the run and does not pass for a fast one.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

// Builds a small but complete type: a text primary key, one number property and one action. The
// index goes into the name, so types in one database stay distinct.
CreateObjectTypeRequest TypeReq(int i) {
  CreateObjectTypeRequest r;
  r.name = "type_" + std::to_string(i);
  r.display_name = r.name;
  PropertyInput id;
  id.name = "id";
  id.data_type = "text";
  id.is_primary_key = true;
  PropertyInput amount;
  amount.name = "amount";
  amount.data_type = "number";
  r.properties = {id, amount};
  ActionInput a;
  a.name = "close";
  a.param_schema = R"({"type":"object"})";
  r.actions = {a};
  return r;
}

}  // namespace

int main() {
  auto ctx = ctx::Background();
  // 1. Conditions.
  {
    // Each part opens its own temporary database, so rows from one measurement cannot slow down
    // another.
    auto tdb = vantri::testing::TempSQLite();
    Check(tdb.has_value(), "temp database");
    Check(AutoMigrate(ctx, tdb->db()).has_value(), "migrate");
    auto fs = NewFunctionService(tdb->db());
    FunctionInput big;
    big.name = "is_big";
    // The parameter x is filled into the body's {{x}}. With the amount below, is_big({{amount}})
    // comes down to 1500 > 1000, which is true.
    big.params = R"([{"name":"x","required":true}])";
    big.body = "{{x}} > 1000";
    Check(fs->Create(ctx, big).has_value(), "function");
    // Chosen so that both rules come out true. With a false left side, && could settle the result
    // without the status comparison, and less work would be timed.
    Json vars = Json::parse(R"({"amount":1500,"status":"pending","customer":{"tier":"gold"}})");
    const char* rule = "{{amount}} > 1000 && {{status}} == 'pending'";
    const char* with_fn = "is_big({{amount}}) && {{status}} == 'pending'";
    // Writes to a volatile must be carried out, so the compiler cannot discard the evaluations
    // whose result lands here.
    volatile bool sink = false;
    auto anchor = [&] {
      // vars is not const, so operator[] would insert a null for an unknown key; both keys exist,
      // and the object stays as it was. The type tests come before the typed reads, which would
      // throw on another type.
      const Json& a = vars["amount"];
      const Json& s = vars["status"];
      sink = a.is_number() && a.get<double>() > 1000 && s.is_string() && s.get_ref<const std::string&>() == "pending";
    };
    Compare("EvalCondition rule", [&] { sink = *EvalCondition(rule, vars); }, anchor, 200000);
    Compare("EvalCondition rule with a stored function", [&] { sink = *EvalCondition(with_fn, vars); }, anchor, 5000);
    // The plain rule takes the anchor's place here. Both sides now go through EvalCondition, so
    // the ratio shows what the stored function adds and no longer includes the gap between
    // expressions and native C++.
    Compare("  stored function call vs plain rule", [&] { sink = *EvalCondition(with_fn, vars); },
            [&] { sink = *EvalCondition(rule, vars); }, 5000);
  }
  // 2. Listing and changes at growing ontology sizes.
  for (int n : {14, 200, 1000}) {
    // A new database for each size, so it holds exactly n types when the timing starts.
    auto tdb = vantri::testing::TempSQLite();
    Check(tdb.has_value(), "temp database");
    Check(AutoMigrate(ctx, tdb->db()).has_value(), "migrate");
    auto repo = NewOntologyRepository(tdb->db());
    auto svc = NewOntologyService(tdb->db(), repo);
    for (int i = 0; i < n; ++i) {
      OntologyObjectType t{.Name = "type_" + std::to_string(i), .DisplayName = "t"};
      auto req = TypeReq(i);
      std::vector<OntologyProperty> props;
      for (auto& p : req.properties) props.push_back(toModel(*p, 0));
      // Left empty, so the anchor's link query is still made for each type but finds nothing.
      std::vector<OntologyLink> links;
      std::vector<OntologyAction> actions = {toModel(*req.actions[0], 0)};
      // Stored through the repository and not through the service, whose changes build the
      // validation context each time; at 1,000 types that would make the setup itself grow with
      // the square of n.
      Check(repo->CreateObjectTypeWithSnapshot(ctx, t, props, links, actions).has_value(), "create");
    }
    char label[64];
    std::snprintf(label, sizeof label, "ListObjectTypes, %d types", n);
    Compare(label, [&] { Check(svc->ListObjectTypes(ctx, "").has_value(), "list"); },
            [&] {
              // One call for the types and three per type after it: 200 types make 601 repository
              // calls, and 1,000 make 3,001.
              auto types = repo->ListObjectTypes(ctx, "", 0, 0);
              for (const auto& t : *types) {
                Check(repo->GetPropertiesByObjectType(ctx, t.ID).has_value(), "p");
                Check(repo->GetLinksByObjectType(ctx, t.ID).has_value(), "l");
                Check(repo->GetActionsByObjectType(ctx, t.ID).has_value(), "a");
              }
            },
            n >= 1000 ? 5 : 20);
    std::snprintf(label, sizeof label, "validation context, %d types", n);
    Compare(label, [&] { Check(svc->buildValidateContext(ctx).has_value(), "ctx"); },
            [&] {
              // Collects the property names of each type under its ID, with one call per type: 200
              // types make 201 calls. The context is dropped at the end of the pass, so the next
              // one starts from nothing.
              ValidateContext vc;
              auto types = repo->ListObjectTypes(ctx, "", 0, 0);
              for (const auto& t : *types) {
                auto props = repo->GetPropertiesByObjectType(ctx, t.ID);
                auto& names = vc.ObjectTypes[t.ID];
                for (const auto& p : *props) names.insert(p.Name);
              }
            },
            n >= 1000 ? 5 : 20);
    std::snprintf(label, sizeof label, "AddProperty, %d types", n);
    // Lives outside the lambda so the number goes on rising between calls: extra_0, extra_1 and so
    // on. No name is added twice to the type, which gains one property per call.
    int k = 0;
    Alone(label, [&] {
      PropertyInput p;
      p.name = "extra_" + std::to_string(k++);
      p.data_type = "text";
      Check(svc->AddProperty(ctx, 1, p).has_value(), "add");
    }, 10);
  }
  // 3. Impact analysis over 100,000 lineage edges.
  {
    auto tdb = vantri::testing::TempSQLite();
    Check(tdb.has_value(), "temp database");
    const auto& db = tdb->db();
    Check(AutoMigrate(ctx, db).has_value(), "migrate");
    auto repo = NewOntologyRepository(db);
    auto svc = NewOntologyService(db, repo);
    // The type is called type_0, the name that the lineage rows and the anchor's pattern below
    // rely on.
    auto id = svc->CreateObjectType(ctx, TypeReq(0));
    Check(id.has_value(), "type");
    // Created by hand, after the migration. The statement has no IF NOT EXISTS, so it would fail,
    // and Check would stop the run, if AutoMigrate had already made this table.
    Check(db.Exec(ctx, "CREATE TABLE data_lineage (id integer primary key, upstream_id text, downstream_id text)")
              .has_value(), "lineage table");
    Check(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
            // Every thousandth edge points at type_0_view, from i = 0 to i = 99,000, so 100 of the
            // 100,000 edges mention the type. The others lead to sink_ names that do not match.
            for (int i = 0; i < 100000; ++i)
              VT_CHECK(tx.Exec(ctx, "INSERT INTO data_lineage (upstream_id, downstream_id) VALUES (?, ?)",
                               {"table_" + std::to_string(i), i % 1000 == 0 ? "type_0_view" : "sink_" + std::to_string(i)}));
            return {};
          }).has_value(), "edges");
    Compare("AnalyzeImpact, 100000 lineage edges", [&] { Check(svc->AnalyzeImpact(ctx, *id).has_value(), "impact"); },
            [&] {
              // The pattern starts with %, so the database has to look at all the edges. In LIKE
              // the underscore matches any one character, but no table_ or sink_ name contains
              // "type", so the result is still the 100 edges.
              Check(db.Query(ctx, "SELECT id, upstream_id FROM data_lineage WHERE upstream_id LIKE ? OR downstream_id LIKE ?",
                             {"%type_0%", "%type_0%"}).has_value(), "anchor");
            },
            3);
  }
  std::printf("ratio = ours / anchor (below 1: ours is faster)\n");
  return 0;
}
