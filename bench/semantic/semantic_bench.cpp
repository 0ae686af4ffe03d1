// Object queries, their translation and semantic search against an anchor
// in the same run, alternated over 3 rounds; min and median of ours / anchor.
//
//   semantic_bench          (SQLite in a temp folder)
//
//  1. Execute of an object query of 1,000 rows, with no edit reader, with
//     0 and with 10,000 edit records of the type; anchor: the translated
//     statement run directly on the database.
//  2. Translate alone (per statement); anchor: the same text
//     put together by plain concatenation.
//  3. Search over 1,000 object types of 5 properties each; anchor: listing
//     them and loading every definition (what the search reads).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "products/caldrin/semantic/search.h"
#include "products/caldrin/semantic/service.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::caldrin;
using namespace vantri::caldrin::semantic;

namespace {

// Also called inside the timed lambdas, where it ends the process on a failed query, so no figure
// is printed for work that failed.
void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

// An in-memory catalogue that serves both interfaces from one vector. An object type's ID is its
// position in the vector plus one, so types have to be added in ID order, starting at 1.
class Types : public ObjectTypeLoader, public ObjectTypeProvider {
 public:
  std::vector<ObjectTypeDetail> all;
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    // ID 1 reads all[0]. ID 0, or one past the end, gives a detail with no object_type set, not an
    // error.
    return id >= 1 && id <= all.size() ? all[id - 1] : ObjectTypeDetail{};
  }
  Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context&, const std::string&) override {
    std::vector<ontology::ObjectTypeSummary> out;
    out.reserve(all.size());
    // Dereferences object_type, so every entry of the vector must have it set, as Type() does.
    for (const auto& d : all) out.push_back({*d.object_type, static_cast<int64_t>(d.properties.size()), 0, 0});
    return out;
  }
};

// An empty col leaves MappedColumn empty, for properties named like their column. Prop("amount",
// "amt") is the other case: queries say amount, the table has amt.
OntologyProperty Prop(std::string name, std::string col = "") {
  OntologyProperty p;
  p.Name = std::move(name);
  p.MappedColumn = std::move(col);
  // Reads p.Name because name has been moved from. The synonyms join two names with different
  // separators: status gets "status，别名|alias_status".
  p.DisplayName = p.Name + " display";
  p.Synonyms = p.Name + "，别名|alias_" + p.Name;
  return p;
}

ObjectTypeDetail Type(uint64_t id, std::string name, std::string table, std::vector<OntologyProperty> props) {
  ObjectTypeDetail d;
  // The optional needs a value before the lines below can write through it.
  d.object_type = OntologyObjectType{};
  d.object_type->ID = id;
  d.object_type->Name = std::move(name);
  // As in Prop, the name is read back from the object since the parameter is moved from by now.
  d.object_type->DisplayName = d.object_type->Name + " display";
  d.object_type->Category = id % 2 ? "sales" : "ops";
  d.object_type->BaseTable = std::move(table);
  d.object_type->PkColumn = "id";
  d.properties = std::move(props);
  return d;
}

}  // namespace

int main() {
  auto ctx = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  Must(tdb.has_value(), "temp database");
  const db::Database& d = tdb->db();
  Must(ontology::AutoMigrate(ctx, d).has_value(), "migrate");
  Must(d.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, name TEXT, status TEXT, amt INTEGER, "
                   "customer_id INTEGER)")
           .has_value(),
       "table");
  Must(d.Exec(ctx, "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, seg TEXT)").has_value(), "table");
  // Ids 1 to 1000 with amt = 3 * id and customer_id = id % 50: order 120 has amt 360 and customer
  // 20. The customers below have ids 0 to 49, so each order finds exactly one.
  Must(d.Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                   "INSERT INTO orders SELECT i, 'order ' || i, 'open', i * 3, i % 50 FROM n")
           .has_value(),
       "rows");
  // Even ids are smb and odd ones ent, 25 of each.
  Must(d.Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
                   "INSERT INTO customers SELECT i, 'c' || i, CASE WHEN i % 2 = 0 THEN 'smb' ELSE 'ent' END FROM n")
           .has_value(),
       "customers");
  auto types = std::make_shared<Types>();
  auto order = Type(1, "order", "orders", {Prop("id"), Prop("name"), Prop("status"), Prop("amount", "amt"),
                                           Prop("customer_id")});
  ontology::OntologyLink link;
  link.Name = "customer";
  // The customer type's ID, and so its place in types->all: second.
  link.TargetObjectTypeID = 2;
  link.SourceProperty = "customer_id";
  link.TargetProperty = "id";
  link.Cardinality = "many_to_one";
  order.links = {link};
  // The list copies order, so its links have to be set before this line.
  types->all = {order, Type(2, "customer", "customers", {Prop("id"), Prop("name"), Prop("segment", "seg")})};

  // 1. Execute of 1,000 rows.
  auto repo = std::make_shared<ontology::OntologyRepository>(d);
  auto runner = std::make_shared<PlatformDBQueryRunner>(d);
  // Two services over the same types and runner, differing only in the edit reader, so the gap
  // between their times is the cost of overlaying edits.
  SemanticQueryService plain(types, nullptr);
  plain.WithRunner(runner);
  SemanticQueryService overlaid(types, nullptr);
  overlaid.WithRunner(runner).WithEditReader(std::make_shared<RepositoryEditReader>(repo));
  QueryRequest req;
  req.ObjectTypeID = 1;
  req.Fields = {"name", "status", "amount"};
  // As many as the table has rows. The check in run relies on getting all 1,000 back.
  req.Limit = 1000;
  // The anchor reuses this SQL and its arguments, so both sides put the same statement to the
  // database and the ratio shows what Execute adds around it.
  auto t = plain.Translate(ctx, req, db::Dialect::SQLite, Caller::Scheduler());
  Must(t.has_value(), "translate");
  auto args = toDBArgs(t->Args);
  Must(args.has_value(), "args");
  auto raw = [&] { Must(d.Query(ctx, t->SQL, *args).has_value(), "raw query"); };
  auto run = [&](const SemanticQueryService& s) {
    auto r = s.Execute(ctx, req, 1, Caller::Scheduler());
    // The row count is checked on each run, so an Execute that returned fewer rows could not pass
    // for a fast one.
    Must(r.has_value() && r->Rows && r->Rows->size() == 1000, "execute");
  };
  for (int i = 0; i < 20; ++i) raw();  // warm the page cache
  bench::Compare("Execute 1,000 rows, no edit reader", [&] { run(plain); }, raw, 20, bench::kMilliseconds);
  // Has to run before the insert below: the same overlaid service is timed again once the edits
  // exist.
  bench::Compare("Execute 1,000 rows, 0 edits of the type", [&] { run(overlaid); }, raw, 20, bench::kMilliseconds);
  // Ten edits for each of the 1,000 orders. As 1000 is even, an object's edits all fall on one
  // property: i = 0, 1000, ... 9000 edit the status of object 1, and i = 1, 1001, ... 9001 the
  // amount of object 2. object_version is i, so the highest i is an object's newest edit.
  // new_value holds JSON text, hence the quotes inside "closed" and none around 7.
  Must(d.Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                   "INSERT INTO ontology_edits (operation_id, action_id, object_type_id, object_id, property_api_name, "
                   "old_value, new_value, prior_state, object_version, mode, created_by, created_at, updated_at) "
                   "SELECT 'op' || i, 1, 1, CAST(i % 1000 + 1 AS TEXT), CASE WHEN i % 2 = 0 THEN 'status' ELSE "
                   "'amount' END, '', CASE WHEN i % 2 = 0 THEN '\"closed\"' ELSE '7' END, '', i, 'direct', 'bench', "
                   "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP FROM n")
           .has_value(),
       "edits");
  // Records written without the latest-value table are folded in by migration.
  Must(ontology::AutoMigrate(ctx, d).has_value(), "latest edit values");
  bench::Compare("Execute 1,000 rows, 10,000 edits of the type", [&] { run(overlaid); }, raw, 10, bench::kMilliseconds);
  bench::Compare("  10,000 edits vs no edit reader", [&] { run(overlaid); }, [&] { run(plain); }, 10, bench::kMilliseconds);
  std::vector<std::string> ids;
  // The orders' keys as text, the form in which the edits above store object_id.
  for (int i = 1; i <= 1000; ++i) ids.push_back(std::to_string(i));
  bench::Compare("  of which the repository's edit read", [&] { Must(repo->GetLatestEditValues(ctx, 1, ids).has_value(), "edits"); },
         [&] { run(plain); }, 10, bench::kMilliseconds);

  // 2. Translation alone.
  QueryRequest tr;
  tr.ObjectTypeID = 1;
  // customer.name goes through the link named customer, which is what brings the join into the
  // translation.
  tr.Fields = {"name", "amount", "customer.name"};
  tr.Filters = {Filter{"status", "eq", Json("open")}, Filter{"customer.segment", "in", Json::array({"smb", "ent"})}};
  tr.OrderBy = "amount";
  tr.OrderDesc = true;
  tr.Limit = 50;
  // Both sides add their result sizes to this volatile, so the compiler can't drop the work being
  // timed.
  volatile size_t sink = 0;
  bench::Compare("Translate (3 fields, 2 filters, a join)",
         [&] {
           auto x = plain.Translate(ctx, tr, db::Dialect::SQLite, Caller::Scheduler());
           sink = sink + x->SQL.size();
         },
         [&] {
           // The same query written by hand: amount appears as amt and segment as seg, the mapped
           // columns.
           std::string s = "SELECT t0.name AS name, t0.amt AS amount, t1.name AS \"customer.name\" FROM orders AS t0";
           s += " LEFT JOIN customers AS t1 ON t0.customer_id = t1.id WHERE t0.status = ? AND t1.seg IN (?, ?)";
           s += " ORDER BY t0.amt DESC LIMIT ?";
           // One value for each of the four placeholders: the status, the two segments and the
           // limit.
           std::vector<Json> a = {"open", "smb", "ent", 50};
           sink = sink + s.size() + a.size();
         },
         20000);

  // 3. Search over 1,000 object types.
  auto catalogue = std::make_shared<Types>();
  // Starts at 1 so that each ID matches its position in the vector, which GetObjectType depends
  // on.
  for (uint64_t i = 1; i <= 1000; ++i) {
    std::string n = "entity_" + std::to_string(i);
    catalogue->all.push_back(Type(i, n, n, {Prop("id"), Prop("name_" + std::to_string(i)), Prop("status"),
                                            Prop("amount"), Prop("created_at")}));
  }
  SemanticSearchService search(catalogue, nullptr);
  SemanticSearchRequest sr;
  // entity_77 is the name of one type and the beginning of ten more, entity_770 to entity_779,
  // while amount is a property of all 1,000.
  sr.Query = "entity_77 amount";
  bench::Compare("Search, 1,000 types of 5 properties",
         [&] { Must(search.Search(ctx, sr).has_value(), "search"); },
         [&] {
           auto list = catalogue->ListObjectTypes(ctx, "");
           // Fetches each definition by ID though the list is in memory, since that is the reading
           // the search is compared with.
           for (const auto& s : *list) sink = sink + catalogue->GetObjectType(ctx, s.object_type.ID)->properties.size();
         },
         20, bench::kMilliseconds);
  return 0;
}
