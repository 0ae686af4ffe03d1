// Indexing one document (50 chunks of 1024 dimensions) into a disk store that
// already holds 100,000 vectors, against the same into a store of 100: a write
// should cost what it changes, not what the store holds. Then the whole-file
// save, which every write used to cost.
//
//   vector_upsert_bench
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "bench/lib/compare.h"
#include "platform/vector/disk_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vantri;

constexpr int kDim = 1024;
constexpr int kChunks = 50;

std::vector<vector::Item> Items(std::mt19937& rng, int n, const std::string& prefix) {
  std::normal_distribution<float> dist;
  std::vector<vector::Item> items;
  auto payload = std::make_shared<const Json>(Json{{"uri", "res://doc/" + prefix}});
  for (int i = 0; i < n; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = dist(rng);
    items.push_back({prefix + "-" + std::to_string(i), std::move(v), payload});
  }
  return items;
}

}  // namespace

int main() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("vector-upsert-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(42);
  auto open = [&](const std::string& name, int n) {
    auto store = vector::NewDiskVectorStore((dir / name).string());
    if (!store) std::exit(1);
    for (int done = 0; done < n; done += 10'000) {
      if (!(*store)->UpsertBatch(ctx::Background(), "kb", Items(rng, std::min(10'000, n - done), "fill" + std::to_string(done))))
        std::exit(1);
    }
    if (!(*store)->Compact()) std::exit(1);
    return *store;
  };
  auto big = open("big.json", 100'000);
  auto small = open("small.json", 100);
  const auto doc = Items(rng, kChunks, "doc");
  const auto c = ctx::Background();
  bench::Compare("index one document: 100,000 stored vs 100 stored",
                 [&] { (void)big->UpsertBatch(c, "kb", doc); }, [&] { (void)small->UpsertBatch(c, "kb", doc); }, 20,
                 bench::kMilliseconds);
  // What every write of the store cost before the change log.
  bench::Alone("whole-file save of the 100,000-vector store", [&] { (void)big->Compact(); }, 1, bench::kMilliseconds);
  big.reset();
  small.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
