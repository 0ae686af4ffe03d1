// Metadata recall over 10,000 indexed columns: one retrieval with only the
// metadata channel on (question embedding, vector search of 50 over the
// metadata index, explicit mentions, fusion and the schema context) against
// its anchor, the bare vector-store query of 50 over the same index.
// Alternated over 3 rounds; prints the mean of each and min/median ratios.
//
//   nlq_metadata_bench [iterations per round, default 50]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/datasource/catalog_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/llm/embedding.h"
#include "platform/model/ai_retrieval.h"
#include "platform/model/catalog.h"
#include "platform/model/llm.h"
#include "platform/vector/disk_store.h"
#include "products/ostrel/nlq/rag.h"
#include "testing/testdb.h"

namespace {

using namespace vantri;
namespace fs = std::filesystem;

// Says it is not available, yet Embed still returns vectors made by DegradeAllEmbeddings. The same
// object serves the index build, the retrieval and the anchor's query vector, so all of them work
// with vectors from one source.
class FallbackEmbedding final : public llm::EmbeddingService {
 public:
  bool Available() const override { return false; }
  Result<std::vector<llm::Vector>> Embed(const ctx::Context&, const std::vector<std::string>& texts) const override {
    return llm::DegradeAllEmbeddings(texts);
  }
  std::string Model() const override { return "fallback"; }
};

// Reads the clock once before and once after the whole loop, so clock overhead is spread over n
// calls. n must be above zero, which main ensures.
double MeanMicros(int n, const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max lifts that to 1, so "abc" or "-5" means
  // one iteration per round.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const ctx::Context c;
  auto t = vantri::testing::TempSQLite();
  if (!t) return std::fprintf(stderr, "temp db: %s\n", ErrorText(t.error()).c_str()), 1;
  const auto& db = t->db();
  // All the migrations run while this array is built; the loop after it then stops at the first
  // one that failed.
  const Status migrated[] = {db::Migrate<model::DataSource>(c, db), db::Migrate<model::TableSchema>(c, db),
                             db::Migrate<model::ColumnSchema>(c, db), db::Migrate<model::RAGChannelConfig>(c, db),
                             db::Migrate<model::RAGCallLog>(c, db), db::Migrate<model::RAGIndexState>(c, db),
                             db::Migrate<model::NLQQueryLog>(c, db)};
  for (const auto& st : migrated)
    if (!st) return std::fprintf(stderr, "migrate: %s\n", ErrorText(st.error()).c_str()), 1;
  // The name "wh" ties the run together: the index rebuild, the retrieval and the anchor's filter
  // all refer to it.
  model::DataSource ds{.Name = "wh", .Type = "SQLITE", .ConnectionConfig = "{}"};
  (void)db::Insert(c, db, ds);
  // 500 tables of 20 columns: 10,000 columns.
  auto filled = db.Transaction(c, [&](db::Tx& tx) -> Status {
    // One transaction covers the 10,500 rows, which spares SQLite a commit per insert. A table
    // goes in before its columns because they carry its ID.
    for (int ti = 0; ti < 500; ++ti) {
      model::TableSchema table{.DataSourceID = ds.ID, .TableName = "table_" + std::to_string(ti),
                               .Description = "业务表 " + std::to_string(ti)};
      VT_CHECK(db::Insert(c, tx, table));
      for (int ci = 0; ci < 20; ++ci) {
        // Table 42, column 7 becomes col_42_7 with the description "指标 7". The column name occurs
        // once, while the description is shared by 500 columns, one per table.
        model::ColumnSchema col{.TableSchemaID = table.ID, .ColumnName = "col_" + std::to_string(ti) + "_" +
                                                                        std::to_string(ci),
                                .DataType = "REAL", .Description = std::string("指标 ") + std::to_string(ci)};
        VT_CHECK(db::Insert(c, tx, col));
      }
    }
    return {};
  });
  if (!filled) return std::fprintf(stderr, "fill: %s\n", ErrorText(filled.error()).c_str()), 1;
  // Prefers the memory-backed /dev/shm where it exists, which keeps disk speed out of the figures.
  // The process id in the name keeps parallel runs out of each other's folder.
  const fs::path dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       ("nlq-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = vector::NewDiskVectorStore((dir / "vectors.json").string());
  if (!store) return 1;
  auto embedding = std::make_shared<FallbackEmbedding>();
  auto rag = ostrel::nlq::NewMultiRAGService(log::Logger(), db, *store, embedding, nullptr,
                                             datasource::NewDataCatalogService(db), nullptr);
  // Must come before the first query: the retrieval and the anchor both read the index that this
  // call fills in the shared store.
  auto built = rag->RebuildMetadataIndex(c, "wh");
  if (!built) return std::fprintf(stderr, "rebuild: %s\n", ErrorText(built.error()).c_str()), 1;
  std::printf("indexed: %s\n", json::Write(*built).c_str());
  std::vector<model::RAGChannelConfig> only_metadata;
  for (auto ch : ostrel::nlq::defaultRAGChannels()) {
    // The other channels stay in the list but are switched off, so their work does not count
    // towards the retrieval's time.
    ch.Enabled = ch.Channel == "metadata";
    only_metadata.push_back(ch);
  }
  if (auto st = rag->UpdateChannels(c, only_metadata); !st) return 1;

  // Names one indexed column literally and also quotes a description, so both the explicit mention
  // and the vector search have something to find.
  const std::string question = "各城市 col_42_7 的指标 7 汇总";
  // Embedded once, ahead of the timing. The anchor therefore pays for the vector search alone,
  // while the retrieval gets the plain question and has to embed it itself.
  const auto query = embedding->Embed(c, {question});
  const vector::Filter filter{{"data_source", "wh"}};
  size_t docs = 0;
  auto ours = [&] {
    auto r = rag->RetrieveMulti(c, question, "wh", 0);
    if (r) docs = r->Documents.size();
  };
  auto anchor = [&] { (void)(*store)->QueryWithFilter(c, ostrel::nlq::kMetadataCollection, (*query)[0], 50, filter); };
  // One call of each outside the timing, so that first-use costs do not land in round 1.
  ours();
  anchor();
  std::vector<double> ratios;
  for (int round = 1; round <= 3; ++round) {
    // The two initialisers run in order, so the retrieval is timed before the anchor in each
    // round.
    const double a = MeanMicros(iterations, ours), b = MeanMicros(iterations, anchor);
    ratios.push_back(a / b);
    std::printf("round %d: metadata recall %.0f us, anchor vector query %.0f us, ratio %.2f\n", round, a, b, a / b);
  }
  // With three sorted values, index 0 is the minimum and index 1 the median: 1.9, 1.5 and 1.7
  // print as min 1.5 and median 1.7.
  std::sort(ratios.begin(), ratios.end());
  std::printf("documents per recall: %zu\nratio ours/anchor: min %.2f median %.2f\n", docs, ratios[0], ratios[1]);
  fs::remove_all(dir);
  return 0;
}
