// Disk vector store search latency over 10,000 and 100,000 vectors of 1024
// dimensions (top 10 of a full scan). The store file lives under /dev/shm
// when it exists, so filling it measures encoding rather than the disk.
//
//   vector_bench --benchmark_min_time=2
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "platform/vector/disk_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vantri;

// Fills one store per size with seeded random vectors and times a plain and a filtered search
// against it. Both benchmarks take their store from StoreOf, so whichever runs first at a size
// pays for the fill, outside its timed loop. The files share one directory per process, removed at
// exit.
constexpr int kDim = 1024;

std::vector<float> RandomVector(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kDim);
  for (auto& x : v) x = dist(rng);
  return v;
}

fs::path BenchDir() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("vector-bench-" + std::to_string(::getpid()));
}

// One filled store per size, built on first use.
std::shared_ptr<vector::DiskVectorStore> StoreOf(int n) {
  // The library may call a benchmark function several times while it settles the iteration count,
  // and this map keeps those calls from refilling. A failed fill is not recorded, so the next call
  // tries again.
  static std::map<int, std::shared_ptr<vector::DiskVectorStore>> stores;
  if (auto it = stores.find(n); it != stores.end()) return it->second;
  fs::create_directories(BenchDir());
  auto store = vector::NewDiskVectorStore((BenchDir() / ("store-" + std::to_string(n) + ".json")).string());
  if (!store) return nullptr;
  std::mt19937 rng(42);
  std::vector<vector::Item> items;
  items.reserve(static_cast<size_t>(n));
  auto even = std::make_shared<const Json>(Json{{"data_source", "1"}});
  auto odd = std::make_shared<const Json>(Json{{"data_source", "2"}});
  for (int i = 0; i < n; ++i) items.push_back({"v" + std::to_string(i), RandomVector(rng), i % 2 ? odd : even});
  if (!(*store)->UpsertBatch(ctx::Background(), "kb", items)) return nullptr;
  stores[n] = *store;
  return *store;
}

void BM_Search(benchmark::State& state) {
  auto store = StoreOf(static_cast<int>(state.range(0)));
  if (!store) return state.SkipWithError("could not fill the store");
  // Differs from the fill's seed: with 42 the query would equal the stored vector v0.
  std::mt19937 rng(7);
  const auto query = RandomVector(rng);
  const auto c = ctx::Background();
  for (auto _ : state) {
    auto hits = store->Search(c, "kb", query, 10);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_QueryWithFilter(benchmark::State& state) {
  auto store = StoreOf(static_cast<int>(state.range(0)));
  if (!store) return state.SkipWithError("could not fill the store");
  std::mt19937 rng(7);
  const auto query = RandomVector(rng);
  const auto c = ctx::Background();
  // Odd indices carry "2", so the filter matches half the store, 5,000 of 10,000 vectors.
  const vector::Filter filter{{"data_source", "2"}};
  for (auto _ : state) {
    auto hits = store->QueryWithFilter(c, "kb", query, 10, filter);
    benchmark::DoNotOptimize(hits);
  }
  // Counts stored vectors, not matches: 300 iterations over 10,000 vectors report 3,000,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Search)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_QueryWithFilter)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Runs after the stores are destroyed, since the map in StoreOf is initialized later than this
// global. The error code keeps a failed removal from throwing out of the destructor, which would
// terminate the program.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(BenchDir(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
