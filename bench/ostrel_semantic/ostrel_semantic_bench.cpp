// ostrel's semantic context against anchors in the same run, alternated
// over 3 rounds; min and median of ours / anchor are printed.
//
//   ostrel_semantic_bench   (SQLite in a temp folder)
//
//  1. Masking 10,000 result rows x 10 columns, three of them registered
//     (hash, partial_mask, full_mask), two matched by their origin only;
//     anchor: copying the same rows (what every masked query pays anyway).
//  2. A schema inference run on the demonstration warehouse with a model
//     that answers at once; anchor: the run's own reads (the catalogue and
//     one sampling statement per table) without the inference.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/log/log.h"
#include "platform/model/migrate.h"
#include "products/ostrel/schemaai/schemaai_testing.h"
#include "products/ostrel/schemaai/service.h"
#include "products/ostrel/security/masking.h"
#include "products/ostrel/server/bootstrap.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::ostrel;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

void Masking() {
  std::vector<std::string> columns, origins;
  for (int i = 0; i < 10; ++i) {
    columns.push_back("c" + std::to_string(i));
    origins.push_back("");
  }
  columns[1] = "email";
  columns[4] = "contact";  // SELECT phone AS contact
  origins[4] = "phone";
  columns[7] = "x";  // SELECT id_card AS x
  origins[7] = "id_card";
  std::vector<std::vector<Json>> rows(10000);
  for (size_t r = 0; r < rows.size(); ++r)
    for (int i = 0; i < 10; ++i) rows[r].push_back("value-" + std::to_string(r) + "-" + std::to_string(i) + "-北京");
  std::vector<model::SensitiveColumn> records(3);
  records[0].ColumnName = "email";
  records[0].MaskingMethod = "hash";
  records[1].ColumnName = "phone";
  records[1].MaskingMethod = "partial_mask";
  records[2].ColumnName = "ID_CARD";
  records[2].MaskingMethod = "full_mask";
  size_t sink = 0;
  bench::Compare(
      "ApplyColumnMasking, 10,000 rows x 10 columns",
      [&] {
        auto copy = rows;
        auto [masked, n] = security::ApplyColumnMasking(columns, copy, records, origins);
        sink += static_cast<size_t>(n) + (masked ? 1 : 0);
      },
      [&] {
        auto copy = rows;
        sink += copy.size();
      },
      5, bench::kMilliseconds);
  if (sink == 0) std::printf("(nothing masked)\n");
}

void Inference() {
  const auto c = ctx::Background();
  auto platform = vantri::testing::TempSQLite();
  Check(bool(platform), "platform database");
  Check(bool(model::MigratePlatformTables(c, platform->db(), {})), "platform tables");
  const auto dir = std::filesystem::path(platform->url().substr(std::string("sqlite://").size())).parent_path();
  const std::string file = (dir / "demo.db").string();
  Check(bool(ostrel::server::createDemoDataFileAt(file, text::Now(), log::Logger())), "demo warehouse");
  domain::ConnectionConfigSchema cfg;
  cfg.Database = file;
  auto conn = connector::NewSQLiteConnector(cfg);
  Check(bool(conn), "connector");
  Check(bool(schemaai::testing::CatalogueTables(c, platform->db(), 1, **conn)), "catalogue");
  auto llm = std::make_shared<schemaai::testing::ScriptedLLM>(
      std::deque<std::string>{},
      R"({"relationships":[{"from_table":"orders","from_column":"customer_id","to_table":"customers","to_column":"customer_id","relation_type":"fk","confidence":0.95,"reason":"r"}],)"
      R"("annotations":[{"table_name":"orders","column_name":"sales_amount","semantic_type":"currency","description":"d","confidence":0.9}]})");
  auto svc = schemaai::NewSchemaAIService(
      platform->db(), nullptr, llm, [&](const ctx::Context&, const std::string&) { return *conn; }, nullptr,
      log::Logger(std::make_shared<log::MemorySink>()));
  auto reader = schemaai::catalogMetaReader(platform->db());
  bench::Compare(
      "schema inference run, demo warehouse, instant model",
      [&] { Check(bool(svc->InferDataSource(c, "1", "bench")), "inference run"); },
      [&] {
        auto tables = reader->ListTables(c, "1");
        Check(bool(tables), "catalogue read");
        for (const auto& t : *tables) Check(bool((*conn)->ExecuteSQL(c, "SELECT * FROM " + t.Name + " LIMIT 20")), "sample");
        (void)(*conn)->Close();
      },
      20, bench::kMilliseconds);
}

}  // namespace

int main() {
  Masking();
  Inference();
  std::printf("ratio = ours / anchor (above 1: the cost ours adds)\n");
  return 0;
}
