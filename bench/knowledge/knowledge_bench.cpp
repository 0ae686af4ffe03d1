// Knowledge base throughput: parsing and indexing a 100-page PDF (our
// layout reading, tree, node rows and vectors, with an embedding that
// costs nothing) against poppler's own pdftotext on the same file; and
// search over 100,000 chunks (embedding, vector scan, both keyword queries,
// fusion, node paths) against the vector scan alone.
//
//   knowledge_bench --benchmark_repetitions=3
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "platform/crypto/base64.h"
#include "platform/db/db.h"
#include "platform/model/migrate.h"
#include "platform/vector/disk_store.h"
#include "products/ostrel/knowledge/service.h"
#include "products/ostrel/knowledge/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace vantri;
using namespace vantri::ostrel::knowledge;

// Shared memory is preferred where it exists, so that disk speed weighs less on the figures. The
// process id keeps concurrent runs apart. Only the path is made here; callers create the
// directory.
fs::path BenchDir() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("knowledge-bench-" + std::to_string(::getpid()));
}

// Members are destroyed in reverse order, so the service lets go before the store and the database
// do.
struct Fixture {
  db::Database db;
  std::shared_ptr<vector::DiskVectorStore> store;
  std::shared_ptr<KnowledgeService> svc;
};

// The name picks the database and vector files, so "index" and "search" never mix their documents.
// The files stay until the process exits, and a repeated call with the same name opens them again.
// Any failed step gives null, which the benchmarks report as an error.
std::unique_ptr<Fixture> NewFixture(const std::string& name) {
  fs::create_directories(BenchDir());
  auto f = std::make_unique<Fixture>();
  auto db = db::Database::Open("sqlite://" + (BenchDir() / (name + ".db")).string());
  if (!db) return nullptr;
  f->db = *db;
  if (!model::MigrateAIProductTables(ctx::Background(), f->db)) return nullptr;
  auto store = vector::NewDiskVectorStore((BenchDir() / (name + ".json")).string());
  if (!store) return nullptr;
  f->store = *store;
  ServiceOptions opts;
  opts.UserQuotaBytes = 0;  // the same document, stored again and again
  f->svc = NewService(f->db, f->store, std::make_shared<testing::WordEmbedding>(), log::Logger(), opts);
  return f;
}

// Built on the first call and kept; both PDF benchmarks make that call before their timed loop.
const std::string& HundredPages() {
  static const std::string pdf = testing::HundredPagePDF();
  return pdf;
}

void BM_ParseAndIndexPDF(benchmark::State& state) {
  auto f = NewFixture("index");
  if (!f) return state.SkipWithError("fixture");
  const std::string b64 = crypto::EncodeBase64(HundredPages());
  const auto c = ctx::Background();
  for (auto _ : state) {
    auto r = f->svc->CreateDocument(c, {.Title = "Manual", .Format = "pdf", .Content = b64});
    // A call can succeed and still count failed parts; accepting it would time less work than a
    // full index.
    if (!r || r->Failed > 0) return state.SkipWithError("indexing failed");
    benchmark::DoNotOptimize(r);
  }
  // Each iteration handles 100 pages and kIsRate divides by the elapsed time: 20 iterations in 2 s
  // give 1,000 pages per second.
  state.counters["pages_per_s"] = benchmark::Counter(100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The anchor: poppler's command-line text extraction of the same file.
void BM_PdftotextAnchor(benchmark::State& state) {
  fs::create_directories(BenchDir());
  const auto path = BenchDir() / "manual.pdf";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // pdftotext opens it.
  std::ofstream(path, std::ios::binary) << HundredPages();
  const std::string cmd = "pdftotext -layout '" + path.string() + "' - > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("pdftotext failed");
  }
  state.counters["pages_per_s"] = benchmark::Counter(100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// 100 documents of 1,000 chunks each.
Fixture* SearchFixture() {
  // Filled once and shared by both search benchmarks. A failed build stays null, so both of them
  // skip.
  static std::unique_ptr<Fixture> f = [] {
    auto f = NewFixture("search");
    if (!f) return f;
    const char* words[] = {"refund", "shipping", "invoice", "warranty", "password"};
    for (int d = 0; d < 100; ++d) {
      std::string content;
      for (int k = 0; k < 1000; ++k) {
        // The blank line ends a paragraph, and each is expected to become one chunk. The words
        // rotate with d + k, so "warranty" (index 3) is in 200 paragraphs of each document, 20,000
        // in all.
        content += "Paragraph " + std::to_string(d) + "-" + std::to_string(k) + " about " + words[(d + k) % 5] + ".\n\n";
      }
      auto r = f->svc->CreateDocument(ctx::Background(),
                                      {.Title = "Doc " + std::to_string(d), .Format = "md", .Content = content,
                                       .ByAdministrator = true});
      if (!r || r->ChunkCount != 1000) return std::unique_ptr<Fixture>();
    }
    return f;
  }();
  return f.get();
}

void BM_Search100k(benchmark::State& state) {
  auto* f = SearchFixture();
  if (!f) return state.SkipWithError("fixture");
  const auto c = ctx::Background();
  for (auto _ : state) {
    auto hits = f->svc->Search(c, "warranty", 10);
    if (!hits || hits->empty()) return state.SkipWithError("no hits");
    benchmark::DoNotOptimize(hits);
  }
}

void BM_VectorScanAnchor100k(benchmark::State& state) {
  auto* f = SearchFixture();
  if (!f) return state.SkipWithError("fixture");
  const auto c = ctx::Background();
  // Embedded once outside the loop, so only the scan is timed, with the same word and limit as
  // BM_Search100k.
  auto q = testing::WordEmbedding().Embed(c, {"warranty"});
  for (auto _ : state) {
    auto hits = f->store->Search(c, kCollection, (*q)[0], 10);
    benchmark::DoNotOptimize(hits);
  }
}

// Wall time is needed for the PDF pair: pdftotext works in a child process, whose CPU time the
// benchmark's own thread does not show.
BENCHMARK(BM_ParseAndIndexPDF)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PdftotextAnchor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Search100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VectorScanAnchor100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Constructed before main, so it is destroyed after the static search fixture, and the files go
// once that is closed. The error_code overload keeps a failed removal from throwing out of the
// destructor.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(BenchDir(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
