// Writes of the snapshot file store on a large graph: one node write (an
// upsert of an existing node) and one merge of two nodes, each beside the
// floor of a durable write, an append of a record of the same size to a file
// followed by fdatasync. 3 alternated rounds; ratios ours / anchor. Then the
// cost of one whole snapshot, which a write pays when the journal is folded.
// First the load of the snapshot beside `jq . file > /dev/null` reading it
// (when jq is on the path).
//
//   graph_store_bench [nodes [reps [edges]]]   (default 100000 nodes, twice
//                                               as many edges; 20 calls per round)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/lib/compare.h"
#include "products/brennic/graph/disk.h"

namespace {

namespace fs = std::filesystem;
namespace graph = vantri::brennic::graph;

std::string NodeID(long i) { return "graph:person:n" + std::to_string(i); }

// A snapshot of `nodes` nodes and 2 x `nodes` edges written straight into
// the file's format, so that building it costs no store writes.
void WriteSnapshot(const fs::path& file, long nodes, long edge_count) {
  std::ofstream out(file, std::ios::trunc);
  const char* t = "2026-01-01T00:00:00Z";
  out << "{\n  \"nodes\": {";
  for (long i = 0; i < nodes; ++i) {
    out << (i ? "," : "") << "\n    \"" << NodeID(i) << "\": {\"id\": \"" << NodeID(i)
        << "\", \"type\": \"person\", \"label\": \"person " << i
        << "\", \"properties\": {\"classification\": \"internal\", \"region\": \"r" << i % 7
        << "\", \"score\": " << i % 100 << "}, \"created_at\": \"" << t << "\", \"updated_at\": \"" << t << "\"}";
  }
  out << "\n  },\n  \"edges\": {";
  for (long i = 0; i < edge_count; ++i) {
    const long s = i % nodes, d = (i * 7919 + 1) % nodes;
    out << (i ? "," : "") << "\n    \"e" << i << "\": {\"id\": \"e" << i << "\", \"type\": \"knows\", \"source\": \""
        << NodeID(s) << "\", \"target\": \"" << NodeID(d == s ? (d + 1) % nodes : d)
        << "\", \"direction\": \"directed\", \"properties\": {\"weight\": 1}, \"created_at\": \"" << t << "\"}";
  }
  out << "\n  },\n  \"updated_at\": \"" << t << "\"\n}";
}

// Appends `record` to an open file and syncs it: the least a durable write
// of that record costs.
struct Floor {
  explicit Floor(const fs::path& file) : fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~Floor() { ::close(fd); }
  void Write(const std::string& record) const {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) || ::fdatasync(fd) != 0)
      std::abort();
  }
  int fd;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long nodes = argc > 1 ? std::atol(argv[1]) : 100000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 20;
  const long edges = argc > 3 ? std::atol(argv[3]) : 2 * nodes;
  const fs::path dir = fs::temp_directory_path() / ("graph-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  WriteSnapshot(dir / "graph.json", nodes, edges);
  const std::string file = (dir / "graph.json").string();
  if (std::system("command -v jq >/dev/null 2>&1") == 0) {
    const std::string jq = "jq . '" + file + "' > /dev/null";
    vantri::bench::Compare(
        "load of the snapshot (jq . file)",
        [&] {
          if (!graph::NewDiskGraphStore(file)) std::abort();
        },
        [&] {
          if (std::system(jq.c_str()) != 0) std::abort();
        },
        1, vantri::bench::kMilliseconds);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = graph::NewDiskGraphStore((dir / "graph.json").string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", vantri::ErrorText(opened.error()).c_str());
    return 1;
  }
  auto store = *opened;
  const auto c = vantri::ctx::Background();
  Floor floor(dir / "floor.log");
  std::printf("%ld nodes, %ld edges, snapshot %.1f MB, opened in %.1f s\n", nodes, edges,
              static_cast<double>(fs::file_size(dir / "graph.json")) / 1e6,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::fflush(stdout);

  long next = 0;
  const std::string node_record(220, 'x');  // about one node's JSON
  vantri::bench::Compare(
      "node write (upsert of an existing node)",
      [&] {
        const long i = next++ % nodes;
        auto st = store->UpsertNode(
            c, graph::GraphNode{.ID = NodeID(i), .Properties = vantri::Json{{"score", next}, {"region", "moved"}}});
        if (!st) std::abort();
      },
      [&] { floor.Write(node_record); }, reps, vantri::bench::kMilliseconds);

  // Each merge folds a node that still exists into its neighbour.
  long pair = 0;
  const std::string merge_record(1200, 'x');  // the primary, a deleted node and its moved edges
  vantri::bench::Compare(
      "merge of two nodes",
      [&] {
        const long p = 2 * (pair++ % (nodes / 2));
        auto st = store->MergeNode(c, NodeID(p), {NodeID(p + 1)});
        if (!st) std::abort();
      },
      [&] { floor.Write(merge_record); }, reps, vantri::bench::kMilliseconds);

  // What a write costs when the journal is folded into a new snapshot.
  vantri::bench::Alone(
      "full snapshot (Flush)", [&] {
        if (!store->Flush(c)) std::abort();
      },
      1, vantri::bench::kMilliseconds);

  store.reset();
  fs::remove_all(dir);
  return 0;
}
