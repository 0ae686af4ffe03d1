// A pipeline run over 1,000,000 rows (a create-table step, then a snapshot
// write into the object type's base table) against the same statements
// run by the sqlite3 program on the same file. Goal: within 1.3x.
#include <cstdio>
#include <cstdlib>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "products/caldrin/pipeline/service.h"
#include "testing/testdb.h"

using namespace vantri;
using bench::Check;

namespace {

// Two temporary SQLite databases are set up: the platform one keeps the pipeline service's own
// tables, the source one holds facts, out_facts and target_facts. The object type reader and the
// connector provider answer with fixed values, which lead the service to target_facts and to the
// source file. One lambda runs the pipeline through the service, the other sends matching SQL to
// the same file through a shell. Each rebuilds out_facts and refills target_facts, so either can
// follow the other.
constexpr int kRows = 1'000'000;

// Ignores the requested ID and answers with one fixed type, whose BaseTable names the table that
// the snapshot write fills.
class oneType final : public caldrin::pipeline::ObjectTypeReader {
 public:
  Result<std::optional<caldrin::ontology::OntologyObjectType>> GetObjectTypeByID(const ctx::Context&,
                                                                                 uint64_t) override {
    caldrin::ontology::OntologyObjectType t;
    t.ID = 1;
    t.Name = "fact";
    t.BaseTable = "target_facts";
    t.PkColumn = "id";
    return std::optional<caldrin::ontology::OntologyObjectType>(t);
  }
};

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  auto platform = vantri::testing::TempSQLite();
  auto source = vantri::testing::TempSQLite();
  if (!platform || !source) return 1;
  const db::Database& db = platform->db();
  Check(caldrin::pipeline::AutoMigrate(c, db), "migrate");
  Check(db.Exec(c, "CREATE TABLE data_sources (id integer PRIMARY KEY, name text)"), "data sources");
  // The id 1 here is the SourceConnectorID given to the pipeline below.
  Check(db.Exec(c, "INSERT INTO data_sources (id, name) VALUES (1, 'facts')"), "data sources");
  Check(source->db().Exec(c, "CREATE TABLE facts (id INTEGER PRIMARY KEY, amount REAL, note TEXT)"), "source");
  // The recursion stops at the bound value, so ids run from 1 to kRows; id 3, for example, gets
  // amount 1.5 and note 'row 3'.
  Check(source->db().Exec(c,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                          "INSERT INTO facts SELECT i, i * 0.5, 'row ' || i FROM n",
                          {kRows}),
        "rows");
  // The loaded column has no counterpart in out_facts, so inserted rows take its default 'y'.
  Check(source->db().Exec(c, "CREATE TABLE target_facts (id INTEGER, amount REAL, note TEXT, loaded TEXT DEFAULT 'y')"),
        "target");
  const std::string path = source->url().substr(std::string("sqlite://").size());
  // The path is captured by value, and both arguments are ignored: whatever ID is asked for, the
  // connector opens the source file.
  caldrin::pipeline::ConnectorProvider provider = [path](const ctx::Context&, uint64_t)
      -> Result<connector::ConnectorPtr> {
    domain::ConnectionConfigSchema cfg;
    cfg.Database = path;
    return connector::NewSQLiteConnector(cfg);
  };
  auto svc = caldrin::pipeline::NewPipelineServiceWithLineage(db, std::make_shared<oneType>(), provider,
                                                              caldrin::pipeline::NewQualityService(db), nullptr);
  // The drop step has to come first, since CREATE TABLE would fail on the out_facts left by the
  // previous run.
  auto id = svc->CreatePipeline(
      c, {.Name = "facts", .SourceConnectorID = 1, .TargetObjectTypeID = 1,
          .SQLSteps = {{"drop", "DROP TABLE IF EXISTS out_facts", "update"},
                       {"build", "CREATE TABLE out_facts AS SELECT id, amount, note FROM facts", "create_table_as"}},
          .WriteMode = "snapshot_replace"});
  Check(id, "pipeline");

  auto ours = [&] {
    auto run = svc->RunPipeline(c, *id, "bench");
    Check(run, "run");
    // The row count is compared too, so a run that reports success but wrote fewer rows is not
    // timed as a good one.
    if (run->Status != "success" || run->RowsOut != kRows) {
      std::fprintf(stderr, "run: %s %s\n", run->Status.c_str(), run->Error.c_str());
      std::exit(1);
    }
  };
  // What the run sends, under the connection settings of our SQLite layer.
  const std::string script =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
      "DROP TABLE IF EXISTS out_facts; CREATE TABLE out_facts AS SELECT id, amount, note FROM facts; "
      "SELECT COUNT(*) FROM out_facts; SELECT COUNT(*) FROM out_facts; SELECT * FROM out_facts WHERE 1=0; "
      "BEGIN; DELETE FROM target_facts; "
      "INSERT INTO target_facts (id, amount, note) SELECT id, amount, note FROM out_facts; COMMIT; "
      "SELECT COUNT(*) FROM target_facts;";
  // The shell sees the script inside double quotes and the path inside single quotes, so neither
  // may contain its own quote character.
  const std::string cmd = "sqlite3 '" + path + "' \"" + script + "\" > /dev/null";
  auto anchor = [&] {
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "sqlite3 failed\n");
      std::exit(1);
    }
  };
  // This run also leaves out_facts and target_facts filled, so the timed runs on both sides have
  // full tables to drop and empty.
  ours();  // warm the file
  bench::Compare("pipeline: 1,000,000 rows, create table + snapshot vs sqlite3", ours, anchor, 1,
                 bench::kMilliseconds);
  return 0;
}
