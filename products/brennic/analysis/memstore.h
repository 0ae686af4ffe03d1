// An in-memory GraphStore for tests and benchmarks: lists in insertion
// order, a node's edges outgoing first, then incoming, each in insertion
// order. Listings and node reads can be made to fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "products/brennic/graph/graph.h"

namespace vantri::brennic::analysis {

class MemoryStore final : public graph::GraphStore {
 public:
  // Test set-up without the contract's checks (an edge may name a node that
  // does not exist). An edge id left empty becomes "e<position>".
  MemoryStore& Node(std::string id, std::string type = "", std::string label = "", Json props = nullptr);
  MemoryStore& Edge(std::string source, std::string target, Json props = nullptr, std::string direction = "directed",
                    std::string id = "", std::string type = "rel");

  // Failures to inject: "INTERNAL" errors of the store.
  bool fail_list_nodes = false;
  bool fail_list_edges = false;

  Status Close() override { return {}; }
  graph::GraphCount Count(const ctx::Context& c) override;
  Status DeleteEdge(const ctx::Context& c, const std::string& id) override;
  Status DeleteNode(const ctx::Context& c, const std::string& id) override;
  Status Flush(const ctx::Context&) override { return {}; }
  Result<graph::GraphEdge> GetEdge(const ctx::Context& c, const std::string& id) override;
  Result<std::vector<graph::GraphNode>> GetNeighbors(const ctx::Context& c, const std::string& id, int depth) override;
  Result<std::vector<graph::GraphEdge>> GetNeighborsWithEdges(const ctx::Context& c, const std::string& id) override;
  Result<graph::GraphNode> GetNode(const ctx::Context& c, const std::string& id) override;
  Status Health(const ctx::Context&) override { return {}; }
  Result<std::vector<graph::GraphEdge>> ListEdges(const ctx::Context& c) override;
  Result<std::vector<graph::GraphNode>> ListNodes(const ctx::Context& c) override;
  Status MergeNode(const ctx::Context& c, const std::string& primary_id,
                   const std::vector<std::string>& secondary_ids) override;
  Result<graph::GraphStats> Stats(const ctx::Context& c) override;
  Result<graph::Subgraph> SubgraphFilter(const ctx::Context& c, const graph::SubgraphFilterOptions& options) override;
  Status UpsertEdge(const ctx::Context& c, graph::GraphEdge edge) override;
  Status UpsertNode(const ctx::Context& c, graph::GraphNode node) override;
  std::uint64_t Revision() const override;
  // Kept per revision, as the file store does.
  std::shared_ptr<const graph::CompactGraph> Compact(const ctx::Context& c) override;

 private:
  void Reindex();

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::vector<graph::GraphNode> nodes_;
  std::vector<graph::GraphEdge> edges_;
  std::unordered_map<std::string, size_t> node_at_, edge_at_;
  std::unordered_map<std::string, std::vector<size_t>> out_, in_;
  std::uint64_t revision_ = 1;
  std::shared_ptr<const graph::CompactGraph> compact_;
  std::uint64_t compact_revision_ = 0;
};

// A small seeded generator (splitmix64) for generated test and benchmark
// graphs: the same seed gives the same sequence everywhere.
struct SplitMix64 {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough for test graphs in [0, n).
  int64_t Below(int64_t n) { return static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }
};

}  // namespace vantri::brennic::analysis
