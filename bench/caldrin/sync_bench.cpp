// An incremental sync that adds 10,000 rows to a dataset of 1,000,000
// against a full sync of the same 1,010,000 rows, both from a SQLite source
// into a SQLite platform database. Goal: a fifth of the full sync or less.
#include <cstdio>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "products/caldrin/sync/service.h"
#include "testing/testdb.h"

using namespace vantri;
using bench::Check;

namespace {

constexpr int kStored = 1'000'000;
constexpr int kAdded = 10'000;

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  auto platform = vantri::testing::TempSQLite();
  auto source = vantri::testing::TempSQLite();
  if (!platform || !source) return 1;
  const db::Database& db = platform->db();
  Check(caldrin::sync::AutoMigrate(c, db), "migrate");
  Check(caldrin::dataset::AutoMigrate(c, db), "migrate datasets");
  Check(source->db().Exec(c, "CREATE TABLE facts (id INTEGER PRIMARY KEY, amount REAL, note TEXT)"), "source");
  Check(source->db().Exec(c,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                          "INSERT INTO facts SELECT i, i * 0.5, 'row ' || i FROM n",
                          {kStored + kAdded}),
        "rows");
  const std::string path = source->url().substr(std::string("sqlite://").size());
  caldrin::dataset::ConnectorProvider provider = [path](const ctx::Context&, const std::string&)
      -> Result<connector::ConnectorPtr> {
    domain::ConnectionConfigSchema cfg;
    cfg.Database = path;
    return connector::NewSQLiteConnector(cfg);
  };
  auto datasets = caldrin::dataset::NewDatasetService(db, provider, {});
  auto svc = caldrin::sync::NewSyncService(db, datasets, provider, nullptr);
  const auto cols = std::vector<caldrin::dataset::ColumnDef>{
      {.Name = "id", .Type = "number"}, {.Name = "amount", .Type = "number"}, {.Name = "note", .Type = "text"}};
  auto add_dataset = [&](const std::string& id) {
    caldrin::dataset::Dataset d{.ID = id, .RID = "ri." + id, .URI = caldrin::dataset::DatasetURI("ri." + id),
                                .Name = id, .SchemaJSON = caldrin::dataset::encodeColumnsJSON(cols)};
    Check(db::Insert(c, db, d), "dataset");
  };
  add_dataset("full");
  add_dataset("incr");
  auto target = [&](const std::string& ds, const std::string& mode, caldrin::sync::FieldMap keys = {}) {
    caldrin::sync::CreateTargetRequest req{.name = mode, .dataset_id = ds, .source_type = "platform_ds",
                                           .source_ref = {.DsID = "1", .Query = "SELECT id, amount, note FROM facts",
                                                          .WatermarkCol = "id"},
                                           .mode = mode, .field_map = keys};
    auto t = svc->CreateTarget(c, req, "bench");
    Check(t, "target");
    return t->ID;
  };
  const std::string full = target("full", "full");
  const std::string incr = target("incr", "incremental");
  // The same with the id as key column: every stored key is read first.
  const std::string keyed = target("incr", "incremental", {{"id", "id"}});
  const std::string incr_table = caldrin::dataset::RowTableName(caldrin::dataset::DatasetURI("ri.incr"));

  // The incremental dataset holds the first 1,000,000 rows, its watermark
  // at the last of them; each round adds the 10,000 after it.
  auto run = [&](const std::string& id) {
    auto out = svc->RunSync(c, id, "bench");
    Check(out, "run");
    if (out->error) {
      std::fprintf(stderr, "run: %s\n", ErrorText(out->error).c_str());
      std::exit(1);
    }
  };
  // Seed: a run over ids up to 1,000,000 (the rest hidden for it).
  Check(source->db().Exec(c, "CREATE TABLE hidden AS SELECT * FROM facts WHERE id > ?", {kStored})
            ,
        "hide");
  Check(source->db().Exec(c, "DELETE FROM facts WHERE id > ?", {kStored}), "hide");
  run(incr);
  Check(source->db().Exec(c, "INSERT INTO facts SELECT * FROM hidden"), "show");
  auto reset = [&] {
    Check(db.Exec(c, "DELETE FROM \"" + incr_table + "\" WHERE id > ?", {kStored}), "reset");
    Check(db.Exec(c, "UPDATE cs_sync_targets SET watermark_value = ? WHERE dataset_id = 'incr'",
                  {std::to_string(kStored)}),
          "reset");
  };
  bench::Compare(
      "sync: incremental +10,000 on 1,000,000 vs full",
      [&] {
        reset();
        run(incr);
      },
      [&] { run(full); }, 1, bench::kMilliseconds);
  bench::Compare(
      "sync: incremental +10,000 with key column vs full",
      [&] {
        reset();
        run(keyed);
      },
      [&] { run(full); }, 1, bench::kMilliseconds);
  return 0;
}
